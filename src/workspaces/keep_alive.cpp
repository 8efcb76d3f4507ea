/*
 * Wakes resting workspaces briefly in the background, one at a time, and puts them back to rest.
 * Each pass first ends the wakes that are over, then stops if one is still running, and otherwise
 * tries to wake the first account in list order that is due. All state between passes lives in the
 * registry entries, so progress depends on the pass being run repeatedly.
 */
#include "workspaces/keep_alive.h"

#include <chrono>

namespace lumaret::workspaces {

size_t request_refresh_all(Registry& registry, const std::optional<std::string>& active_id) {
    size_t count = 0;
    for (auto& [id, entry] : registry) {
        if (!entry.view && (!active_id || id != *active_id)) {
            entry.refresh_requested = true;
            ++count;
        }
    }
    return count;
}

bool keep_alive_cycle(Registry& registry, ViewEnv& env, const std::filesystem::path& data_dir,
                      const std::vector<config::AccountProfile>& accounts,
                      const std::optional<std::string>& active_id, const platform::Rect& rect,
                      uint32_t keep_alive_hours, bool shortcuts_enabled) {
    const auto now = env.clock.now();
    bool changed = false;

    // The ids are gathered first because resting a workspace is handed the registry itself, which
    // should not be changed in the middle of this walk.
    std::vector<std::string> ended;
    for (const auto& [id, entry] : registry) {
        if ((!active_id || id != *active_id) && entry.wake_deadline &&
            *entry.wake_deadline <= now) {
            ended.push_back(id);
        }
    }
    for (const auto& id : ended) {
        // A download started meanwhile ends first; the wake is over either way.
        registry[id].wake_deadline.reset();
        if (rest_workspace_when_idle(registry, id)) {
            changed = true;
        }
    }

    for (const auto& [id, entry] : registry) {
        if (entry.wake_deadline) {
            return changed;  // one wake at a time
        }
    }

    const auto period = std::chrono::duration_cast<platform::Millis>(
        std::chrono::hours(static_cast<int64_t>(keep_alive_hours)));
    for (const auto& account : accounts) {
        if (registry.empty()) {
            break;
        }
        if (active_id && account.id == *active_id) {
            continue;
        }
        auto it = registry.find(account.id);
        if (it == registry.end() || it->second.view) {
            continue;
        }
        auto& entry = it->second;
        bool due = entry.refresh_requested;
        // Zero hours turns off wakes by age; requested refreshes are still served.
        if (!due && keep_alive_hours != 0) {
            // A refresh stamped later than now, as after the clock was set back, counts as just
            // done instead of giving a negative age.
            auto since =
                entry.last_refresh_at > now ? platform::Millis(0) : now - entry.last_refresh_at;
            due = since >= period;
        }
        if (!due) {
            continue;
        }
        Status woke = create_view(registry, env, data_dir, account,
                                  {.rect = rect,
                                   .visible = false,
                                   .low_memory = true,
                                   .shortcuts_enabled = shortcuts_enabled});
        // Looked up anew, since create_view was given the registry to work on.
        auto& woken = registry[account.id];
        if (woke) {
            woken.wake_deadline = now + kWakeLength;
            woken.last_refresh_at = now;
            woken.refresh_requested = false;
            changed = true;
        } else {
            // The request is dropped so that a failed wake is not repeated on its account. The
            // refresh time is not moved here, so an account due by age remains due.
            woken.refresh_requested = false;
        }
        // One attempt per pass, whether it worked or not.
        break;
    }
    return changed;
}

}  // namespace lumaret::workspaces
