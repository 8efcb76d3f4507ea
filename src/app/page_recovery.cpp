/*
 * Turns events about web processes, page loads and the network into calls on the workspace
 * registry, and logs what came of them. The registry holds each workspace's recovery state and
 * decides on reloads and retries; the handlers here add what it lacks: the time, the network state
 * and the look of the local pages. A failed load starts a loop that runs through a timer and a
 * posted event back to on_retry_due, while the network's return starts retries at once. The
 * sidebar has no workspace id and is simply loaded again.
 */
#include "app/page_recovery.h"

#include "app/attention.h"
#include "app/commands.h"
#include "util/log.h"
#include "workspaces/recovery.h"

namespace lumaret::app {
namespace {

// Put together afresh for each call, so a local page gets the name, language and theme of that
// moment.
workspaces::PageLook page_look(const App& app, const std::string& id) {
    return workspaces::PageLook{toast_workspace_name(app, id), is_vietnamese(app),
                                effective_dark(app)};
}

void reload_sidebar(AppContext& ctx, platform::WebProcessEnd reason) {
    if (!ctx.sidebar) {
        return;
    }
    log::warning(log::kSidebar, "The sidebar's web process ended (",
                 workspaces::process_end_name(reason), "); loading the sidebar again");
    // An open dialog went with the page; the workspace must not stay hidden
    // behind a sidebar that covers the window.
    if (ctx.app.modal_open) {
        // Closed through the command before the new page loads, since the page that would have
        // reported the dialog's end no longer exists.
        cmd_set_modal(ctx, false);
    }
    // Its "ready" brings the list, the badges and the settings back.
    ctx.app.sidebar_ready = false;
    ctx.sidebar->load_html(ctx.sidebar_html);
}

}  // namespace

void restyle_local_pages(AppContext& ctx) {
    App& app = ctx.app;
    // The look is passed as a function because the name differs from one workspace to the next,
    // while language and theme are shared.
    workspaces::restyle_local_pages(app.workspaces, ctx.services.deployment,
                                    [&app](const std::string& id) { return page_look(app, id); });
}

void on_web_process_ended(AppContext& ctx, const events::WebProcessEnded& ev) {
    // An event without an id is about the sidebar's own process.
    if (!ev.id) {
        reload_sidebar(ctx, ev.reason);
        return;
    }
    const std::string& id = *ev.id;
    auto answer = workspaces::recover_workspace(ctx.app.workspaces, id, ctx.services.deployment,
                                                page_look(ctx.app, id), ctx.services.clock.now());
    if (!answer) {
        return;  // rested or removed meanwhile: nothing to bring back
    }
    const char* reason = workspaces::process_end_name(ev.reason);
    if (*answer == workspaces::CrashAnswer::Reload) {
        log::warning(log::kWorkspaces, "The web process of workspace ", id, " ended (", reason,
                     "); loading its page again");
    } else {
        log::warning(log::kWorkspaces, "The web process of workspace ", id, " ended (", reason,
                     ") for the third time within a minute; it stays stopped until reloaded");
    }
}

void on_page_load_failed(AppContext& ctx, const events::PageLoadFailed& ev) {
    // The event may arrive after the workspace was removed or put to rest; then there is no view
    // to show a failure in.
    auto it = ctx.app.workspaces.find(ev.id);
    if (it == ctx.app.workspaces.end() || !it->second.view) {
        return;
    }
    // A copy, because the kind may be corrected below and the event is const.
    platform::LoadFailure failure = ev.failure;
    // A proxy is out of reach too when the whole network is.
    if (!ctx.app.network_available && failure.kind == platform::LoadFailureKind::ProxyUnreachable) {
        failure.kind = platform::LoadFailureKind::Offline;
    }
    const auto& recovery = it->second.recovery;
    // Worked out before show_load_failure, since `recovery` refers to the live entry. It compares
    // the corrected kind: an unreachable proxy during an outage counts as a repeat when the
    // offline page is already on show.
    const bool again =
        recovery.page == workspaces::LocalPage::LoadFailed && recovery.failure == failure.kind;
    // The timer's callback keeps a copy of the proxy instead of `ctx` and only posts an event; the
    // retry itself happens in on_retry_due. The generation travels along so that run_due_retry can
    // match the timer to the current failure.
    EventProxy proxy = ctx.proxy;
    workspaces::RetryTimers timers{ctx.services.loop,
                                   [proxy](const std::string& id, uint64_t generation) {
                                       proxy.post(events::RetryDue{id, generation});
                                   }};
    workspaces::show_load_failure(ctx.app.workspaces, ev.id, failure, ctx.services.deployment,
                                  page_look(ctx.app, ev.id), timers);
    const char* kind = workspaces::failure_kind_name(failure.kind);
    if (again) {
        log::info(log::kWorkspaces, "Workspace ", ev.id, " still cannot load its page (", kind,
                  "): ", failure.detail);
    } else {
        log::warning(log::kWorkspaces, "Workspace ", ev.id, " could not load its page (", kind,
                     "): ", failure.detail);
    }
}

void on_page_committed(AppContext& ctx, const events::PageCommitted& ev) {
    auto it = ctx.app.workspaces.find(ev.id);
    if (it == ctx.app.workspaces.end()) {
        return;
    }
    // Read before the commit is noted, so that the line is logged only on the change from a local
    // page to a real one. `it` is used again after the call, which therefore must leave the entry
    // in the map.
    const bool was_local = it->second.recovery.page != workspaces::LocalPage::None;
    workspaces::note_page_committed(ctx.app.workspaces, ev.id, ev.uri, ctx.services.clock.now());
    if (was_local && it->second.recovery.page == workspaces::LocalPage::None) {
        log::info(log::kWorkspaces, "Workspace ", ev.id, " shows its page again");
    }
}

void on_retry_due(AppContext& ctx, const events::RetryDue& ev) {
    // A retry that the registry does not run, by its answer here, passes without a log line.
    if (workspaces::run_due_retry(ctx.app.workspaces, ev.id, ev.generation,
                                  ctx.services.deployment)) {
        log::info(log::kWorkspaces, "Trying the page of workspace ", ev.id, " again");
    }
}

void on_network_changed(AppContext& ctx, const events::NetworkChanged& ev) {
    // Compared with the old flag before it is overwritten: unavailable to available retries the
    // failed pages, while a repeated "available" does not.
    const bool back = ev.available && !ctx.app.network_available;
    ctx.app.network_available = ev.available;
    log::info(log::kApp, ev.available ? "The network is available" : "The network went away");
    if (back) {
        for (const auto& id :
             workspaces::retry_failed_pages(ctx.app.workspaces, ctx.services.deployment)) {
            log::info(log::kWorkspaces, "The network is back; trying the page of workspace ", id,
                      " again");
        }
    }
}

void apply_expired_unread_holds(AppContext& ctx) {
    // A count held back until now takes effect through update_unread, one call for each workspace
    // whose hold ran out.
    for (const auto& [id, count] :
         workspaces::expire_unread_holds(ctx.app.workspaces, ctx.services.clock.now())) {
        update_unread(ctx, id, count);
    }
}

}  // namespace lumaret::app
