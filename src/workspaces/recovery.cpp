/*
 * Brings a workspace's chat page back after its web process ended or its load failed, working on
 * the Recovery record in each registry entry. Lifecycle callbacks lead to recover_workspace or
 * show_load_failure, which load the chat page or a local page in its place. A failure page may
 * start a timer whose callback carries a generation number back to run_due_retry. Later,
 * note_page_committed sees a document from the network arrive and clears the failure. Functions
 * that replace a pending retry go through cancel_retry, so a late timer call finds its number out
 * of date.
 */
#include "workspaces/recovery.h"

#include "workspaces/address.h"

namespace lumaret::workspaces {
namespace {

// A resting workspace has an entry but no view, and counts here the same as an unknown id.
WorkspaceRuntime* live_entry(Registry& registry, const std::string& id) {
    auto it = registry.find(id);
    return it != registry.end() && it->second.view ? &it->second : nullptr;
}

// Dropping the timer is not enough when its due call is already on the way; the new generation
// makes run_due_retry turn that call down. With generation 4 pending, a cancel moves it to 5, and
// a late call with 4 does nothing.
void cancel_retry(Recovery& recovery) {
    recovery.retry_timer.reset();
    ++recovery.retry_generation;
}

}  // namespace

// Each handler is copied along with the id, so `lifecycle` need not outlive the view. A handler
// that is not set leaves its callback as it was.
void connect_lifecycle(platform::WebViewCallbacks& callbacks, const ViewLifecycle& lifecycle,
                       const std::string& id) {
    if (auto ended = lifecycle.process_ended) {
        callbacks.process_ended = [ended, id](platform::WebProcessEnd reason) {
            ended(id, reason);
        };
    }
    if (auto failed = lifecycle.load_failed) {
        callbacks.load_failed = [failed, id](const platform::LoadFailure& failure) {
            failed(id, failure);
        };
    }
    if (auto committed = lifecycle.load_committed) {
        callbacks.load_committed = [committed, id](const std::string& uri) { committed(id, uri); };
    }
}

std::optional<CrashAnswer> recover_workspace(Registry& registry, const std::string& id,
                                             const Deployment& deployment, const PageLook& look,
                                             platform::Millis now) {
    WorkspaceRuntime* entry = live_entry(registry, id);
    if (entry == nullptr) {
        return std::nullopt;
    }
    auto& recovery = entry->recovery;
    // The reload replaces a pending retry of a failure page.
    cancel_retry(recovery);
    hold_unread(recovery, now);
    // Ends at 0, 20 and 50 s give Reload, Reload, Stop, as the third falls within kCrashWindow.
    CrashAnswer answer = note_process_end(recovery, now);
    if (answer == CrashAnswer::Reload) {
        // Set here and not at the commit, so note_page_committed does not start the hold a second
        // time for this reload.
        recovery.page = LocalPage::None;
        entry->view->load_uri(deployment.chat_start_url);
    } else {
        recovery.page = LocalPage::Stopped;
        entry->view->load_html(stopped_page_html(look, deployment.chat_start_url));
    }
    return answer;
}

bool show_load_failure(Registry& registry, const std::string& id,
                       const platform::LoadFailure& failure, const Deployment& deployment,
                       const PageLook& look, RetryTimers& timers) {
    WorkspaceRuntime* entry = live_entry(registry, id);
    if (entry == nullptr) {
        return false;
    }
    auto& recovery = entry->recovery;
    recovery.page = LocalPage::LoadFailed;
    recovery.failure = failure.kind;
    recovery.failure_status = failure.http_status;
    entry->view->load_html(load_failed_page_html(look, failure, deployment.chat_start_url));
    // Also done for a failure that is not retried, so a timer from an earlier failure cannot
    // reload the page behind the user's back.
    cancel_retry(recovery);
    if (retries_by_itself(failure.kind)) {
        // Read after cancel_retry, which has just changed it; the timer must carry the new number
        // or its retry would be refused.
        const uint64_t generation = recovery.retry_generation;
        recovery.retry_timer = timers.loop.start_timer(retry_pause(recovery.retries),
                                                       [due = timers.due, id, generation] {
                                                           if (due) {
                                                               due(id, generation);
                                                           }
                                                       });
    }
    return true;
}

bool run_due_retry(Registry& registry, const std::string& id, uint64_t generation,
                   const Deployment& deployment) {
    WorkspaceRuntime* entry = live_entry(registry, id);
    if (entry == nullptr) {
        return false;
    }
    auto& recovery = entry->recovery;
    // Both must hold: the failure page is still shown, and no later failure, reload or commit has
    // replaced this retry.
    if (recovery.page != LocalPage::LoadFailed || recovery.retry_generation != generation) {
        return false;
    }
    // One-shot: the next failure starts the next pause.
    cancel_retry(recovery);
    // Lengthens the next pause if this load fails too: with one retry done, the next waits 10 s
    // instead of 5. `page` stays LoadFailed until a commit, which is how note_page_committed knows
    // to hold the unread count.
    ++recovery.retries;
    entry->view->load_uri(deployment.chat_start_url);
    return true;
}

std::vector<std::string> retry_failed_pages(Registry& registry, const Deployment& deployment) {
    std::vector<std::string> tried;
    for (auto& [id, entry] : registry) {
        auto& recovery = entry.recovery;
        if (!entry.view || recovery.page != LocalPage::LoadFailed ||
            !retries_by_itself(recovery.failure)) {
            continue;
        }
        // `retries` is left alone: this attempt does not count as an automatic one, so another
        // failure waits as long as the last one did.
        cancel_retry(recovery);
        entry.view->load_uri(deployment.chat_start_url);
        tried.push_back(id);
    }
    return tried;
}

size_t restyle_local_pages(Registry& registry, const Deployment& deployment,
                           const std::function<PageLook(const std::string& id)>& look) {
    size_t shown = 0;
    for (auto& [id, entry] : registry) {
        const auto& recovery = entry.recovery;
        if (!entry.view || recovery.page == LocalPage::None) {
            continue;
        }
        // The same page in the new look: a pending retry stays as it was.
        if (recovery.page == LocalPage::Stopped) {
            entry.view->load_html(stopped_page_html(look(id), deployment.chat_start_url));
        } else {
            // The failure page is rebuilt from the kind and status that show_load_failure stored.
            platform::LoadFailure failure;
            failure.kind = recovery.failure;
            failure.http_status = recovery.failure_status;
            entry.view->load_html(
                load_failed_page_html(look(id), failure, deployment.chat_start_url));
        }
        ++shown;
    }
    return shown;
}

void note_page_committed(Registry& registry, const std::string& id, const std::string& uri,
                         platform::Millis now) {
    WorkspaceRuntime* entry = live_entry(registry, id);
    // Our own local pages and placeholders come as HTML.
    if (entry == nullptr || is_inline_address(uri)) {
        return;
    }
    auto& recovery = entry->recovery;
    if (recovery.page != LocalPage::None) {
        hold_unread(recovery, now);
    }
    recovery.page = LocalPage::None;
    // The next failure starts again with the shortest pause.
    recovery.retries = 0;
    cancel_retry(recovery);
}

void reload_page(Registry& registry, const std::string& id, const Deployment& deployment) {
    WorkspaceRuntime* entry = live_entry(registry, id);
    if (entry == nullptr) {
        return;
    }
    if (entry->recovery.page == LocalPage::None) {
        reload_workspace(registry, id);
        return;
    }
    // A local page is left by loading the chat address, as reloading it would not lead there.
    // `page` changes once the document commits.
    cancel_retry(entry->recovery);
    entry->view->load_uri(deployment.chat_start_url);
}

std::vector<std::pair<std::string, uint32_t>> expire_unread_holds(Registry& registry,
                                                                  platform::Millis now) {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (auto& [id, entry] : registry) {
        // Tests whether a report waited, not its value: a waiting count of 0 is returned as well,
        // so the shown count can drop to it.
        if (auto waiting = expire_unread_hold(entry.recovery, now)) {
            out.emplace_back(id, *waiting);
        }
    }
    return out;
}

}  // namespace lumaret::workspaces
