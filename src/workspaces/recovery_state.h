#pragma once
// What a workspace remembers while its page is being brought back: recent
// ends of its web process, the local page it shows instead of the chat
// page, the next retry of a failed load, and the unread count it keeps.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/web_view.h"

namespace lumaret::workspaces {

// The third unexpected end within this window stops the reloads.
inline constexpr platform::Millis kCrashWindow{60000};
inline constexpr size_t kCrashLimit = 3;
// After a reload, a page that reports no unread messages is believed only
// this long after it started; a count above zero is believed at once.
inline constexpr platform::Millis kUnreadHoldWindow{30000};

enum class LocalPage {
    None,        // the chat page (or on its way)
    Stopped,     // "This workspace stopped unexpectedly"
    LoadFailed,  // the failed load's explanation
};

struct Recovery {
    // Unexpected ends of the web process within the last kCrashWindow.
    std::vector<platform::Millis> process_ends;
    LocalPage page = LocalPage::None;
    platform::LoadFailureKind failure = platform::LoadFailureKind::Other;
    unsigned failure_status = 0;  // the failure's HTTP status, which its page names
    // Automatic retries since the chat page last loaded.
    size_t retries = 0;
    // Tells a due retry from one that was replaced meanwhile.
    uint64_t retry_generation = 0;
    std::unique_ptr<platform::Timer> retry_timer;
    // Set while the count from before a reload is kept.
    std::optional<platform::Millis> unread_held_since;
    // The page's latest report while held, applied once the hold ends.
    std::optional<uint32_t> held_report;
};

// A new or resting view starts afresh; a retry posted for the old one
// still finds its generation out of date.
void reset_recovery(Recovery& recovery);

enum class CrashAnswer { Reload, Stop };

// Notes an unexpected end at `now`: the kCrashLimit-th within kCrashWindow
// stops, the others reload.
CrashAnswer note_process_end(Recovery& recovery, platform::Millis now);

// Pause before automatic retry number `retries_done` + 1: 5, 10, 30 and
// 60 s, then every 60 s.
platform::Millis retry_pause(size_t retries_done);

// Every failure is tried again by itself but an untrusted certificate,
// which only the user's "Try again" loads again.
bool retries_by_itself(platform::LoadFailureKind kind);

// Keeps the unread count from before a reload until the page reports again.
void hold_unread(Recovery& recovery, platform::Millis now);
// The count to show for a page's report, or nullopt to keep the shown one:
// a local page says nothing about messages, and while held a report of no
// messages waits for the hold to end.
std::optional<uint32_t> filter_unread_report(Recovery& recovery, uint32_t count,
                                             platform::Millis now);
// Ends a hold that has run its time; returns the report that waited, if any.
std::optional<uint32_t> expire_unread_hold(Recovery& recovery, platform::Millis now);

// For the log.
const char* process_end_name(platform::WebProcessEnd reason);
const char* failure_kind_name(platform::LoadFailureKind kind);

}  // namespace lumaret::workspaces
