#pragma once
// Bringing workspace pages back, on the registry: after an unexpected end of
// a view's web process, and after a failed load of the chat page.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/deployment.h"
#include "platform/event_loop.h"
#include "platform/web_view.h"
#include "workspaces/local_page.h"
#include "workspaces/recovery_state.h"
#include "workspaces/registry.h"

namespace lumaret::workspaces {

// Forwards a view's lifecycle callbacks to `lifecycle`, tagged with the
// workspace id.
void connect_lifecycle(platform::WebViewCallbacks& callbacks, const ViewLifecycle& lifecycle,
                       const std::string& id);

// The web process of workspace `id` ended unexpectedly: loads the chat page
// in a fresh process, or, at the third end within a minute, shows the
// stopped page. The unread count stays until the page reports again.
// nullopt when the workspace has no view.
std::optional<CrashAnswer> recover_workspace(Registry& registry, const std::string& id,
                                             const Deployment& deployment, const PageLook& look,
                                             platform::Millis now);

// The automatic retries run on the loop's timer; `due` is called (on the UI
// thread, from the timer) with the workspace and the retry's generation.
struct RetryTimers {
    platform::EventLoop& loop;
    std::function<void(const std::string& id, uint64_t generation)> due;
};

// A load of the chat page failed: shows the failure page and, unless the
// failure is an untrusted certificate, starts the pause before the next
// retry. False when the workspace has no view.
bool show_load_failure(Registry& registry, const std::string& id,
                       const platform::LoadFailure& failure, const Deployment& deployment,
                       const PageLook& look, RetryTimers& timers);

// The retry `generation` of workspace `id` came due: loads the chat page
// again. False when that retry is no longer wanted.
bool run_due_retry(Registry& registry, const std::string& id, uint64_t generation,
                   const Deployment& deployment);

// The network came back: every failure page that retries by itself loads
// the chat page now. Returns the workspaces tried.
std::vector<std::string> retry_failed_pages(Registry& registry, const Deployment& deployment);

// The interface language or the theme changed: every stopped and failure
// page is shown again as `look` has it now. Returns how many.
size_t restyle_local_pages(Registry& registry, const Deployment& deployment,
                           const std::function<PageLook(const std::string& id)>& look);

// The view of `id` shows a document from `uri`: one from the network ends a
// failure or a stop, and keeps the count until the chat page reports.
void note_page_committed(Registry& registry, const std::string& id, const std::string& uri,
                         platform::Millis now);

// "Reload Page": the chat page again when a local page is shown, otherwise
// the page in the view reloads itself.
void reload_page(Registry& registry, const std::string& id, const Deployment& deployment);

// Holds that ran their time, with the count each page reported meanwhile.
std::vector<std::pair<std::string, uint32_t>> expire_unread_holds(Registry& registry,
                                                                  platform::Millis now);

}  // namespace lumaret::workspaces
