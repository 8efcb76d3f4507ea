/*
 * Holds the rules behind recovery, working on one workspace's Recovery record and on times passed
 * in by the caller. Process ends are counted in a sliding window, retry pauses grow with the
 * number of retries, and unread counts are held back after a page was lost. A hold ends either
 * through a report in filter_unread_report or through expire_unread_hold.
 */
#include "workspaces/recovery_state.h"

#include <algorithm>
#include <array>

namespace lumaret::workspaces {

void reset_recovery(Recovery& recovery) {
    // The generation outlives the reset and moves on, so a timer callback from before it, say with
    // 7, no longer matches the current 8.
    const uint64_t generation = recovery.retry_generation + 1;
    recovery = Recovery{};
    recovery.retry_generation = generation;
}

CrashAnswer note_process_end(Recovery& recovery, platform::Millis now) {
    auto& ends = recovery.process_ends;
    // An end exactly kCrashWindow old no longer counts. With a limit of three in one minute, ends
    // at 0, 20 and 50 seconds stop the page; with the last at 60 seconds, the first has dropped
    // out and the page reloads.
    ends.erase(std::remove_if(ends.begin(), ends.end(),
                              [now](platform::Millis t) { return now - t >= kCrashWindow; }),
               ends.end());
    ends.push_back(now);
    return ends.size() >= kCrashLimit ? CrashAnswer::Stop : CrashAnswer::Reload;
}

platform::Millis retry_pause(size_t retries_done) {
    static constexpr std::array<platform::Millis, 4> kPauses{
        platform::Millis{5000}, platform::Millis{10000}, platform::Millis{30000},
        platform::Millis{60000}};
    // No retries yet gives 5 seconds, then 10, 30, and 60 for the third and every later one.
    return kPauses[std::min(retries_done, kPauses.size() - 1)];
}

bool retries_by_itself(platform::LoadFailureKind kind) {
    return kind != platform::LoadFailureKind::Certificate;
}

void hold_unread(Recovery& recovery, platform::Millis now) {
    recovery.unread_held_since = now;
    recovery.held_report.reset();
}

std::optional<uint32_t> filter_unread_report(Recovery& recovery, uint32_t count,
                                             platform::Millis now) {
    // A local page has no unread count of its own, so reports are dropped while one is shown.
    if (recovery.page != LocalPage::None) {
        return std::nullopt;
    }
    if (!recovery.unread_held_since) {
        return count;
    }
    // A count above zero is believed at once; zero may just mean the page is still loading, so it
    // waits until the window is over.
    if (count > 0 || now - *recovery.unread_held_since >= kUnreadHoldWindow) {
        recovery.unread_held_since.reset();
        recovery.held_report.reset();
        return count;
    }
    recovery.held_report = count;
    return std::nullopt;
}

std::optional<uint32_t> expire_unread_hold(Recovery& recovery, platform::Millis now) {
    // A hold does not run out while a local page is shown, however long that lasts.
    if (!recovery.unread_held_since || recovery.page != LocalPage::None ||
        now - *recovery.unread_held_since < kUnreadHoldWindow) {
        return std::nullopt;
    }
    recovery.unread_held_since.reset();
    // Taken before the reset below. Empty when the page reported nothing during the hold, which
    // the caller sees the same way as a hold still running.
    auto waiting = recovery.held_report;
    recovery.held_report.reset();
    return waiting;
}

const char* process_end_name(platform::WebProcessEnd reason) {
    switch (reason) {
        case platform::WebProcessEnd::Crashed:
            return "crashed or killed";
        case platform::WebProcessEnd::MemoryLimit:
            return "over its memory limit";
        case platform::WebProcessEnd::Terminated:
            return "terminated";
    }
    // Outside the switch and without a default label, so a value that matches no enumerator still
    // gets a text.
    return "ended";
}

const char* failure_kind_name(platform::LoadFailureKind kind) {
    switch (kind) {
        case platform::LoadFailureKind::Offline:
            return "offline";
        case platform::LoadFailureKind::ProxyUnreachable:
            return "proxy unreachable";
        case platform::LoadFailureKind::ProxyRefused:
            return "proxy refused the credentials";
        case platform::LoadFailureKind::Certificate:
            return "untrusted certificate";
        case platform::LoadFailureKind::ServerError:
            return "server error";
        case platform::LoadFailureKind::Other:
            return "load failed";
    }
    return "load failed";
}

}  // namespace lumaret::workspaces
