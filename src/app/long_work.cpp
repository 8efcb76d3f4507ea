/*
 * Takes a workspace's view away for the length of some long work and puts it back afterwards. The
 * release is a chain of job steps that share one record: the cookies are exported while the view
 * still lives, then the workspace rests, then the job waits for the profile to come free. What
 * must survive lands in a ReleasedView, which the caller keeps and hands to give_view_back once
 * its own work is over. The remaining code limits how often progress reaches the banner and
 * formats its megabyte figure.
 */
#include "app/long_work.h"

#include <cstdio>
#include <memory>

#include "app/commands.h"
#include "app/state.h"
#include "app/window_ops.h"
#include "util/log.h"
#include "workspaces/registry.h"

namespace lumaret::app {
void add_release_steps(AppContext& ctx, Job& job, std::string id,
                       std::shared_ptr<ReleasedView> released, bool pause_when_resting,
                       std::function<bool()> wanted, bool pause_after_release) {
    // One record for the four steps below. It is shared because the steps run after this function
    // has returned, and the view's callbacks hold it too.
    struct Release {
        bool go = true;
        bool live = false;
        // Set only by the view's release callback, so it stays false after a timeout and for a
        // workspace that had no view.
        bool let_go = false;
        platform::Millis rested_at{0};
        // Starts as an error, so an export that never answers is treated by the next step just
        // like one that failed.
        Result<std::vector<platform::ViewCookie>> cookies = make_error("not answered");
    };
    auto r = std::make_shared<Release>();
    job.then([&ctx, id, released, r, wanted](const Job::Next& next) {
        // An empty `wanted` counts as yes. It is asked once, here; the later steps go by the
        // stored answer.
        r->go = !wanted || wanted();
        auto entry = ctx.app.workspaces.find(id);
        if (!r->go || entry == ctx.app.workspaces.end() || !entry->second.view) {
            next();
            return;
        }
        r->live = true;
        released->was_live = true;
        released->last_used_at = entry->second.last_used_at;
        released->wake_deadline = entry->second.wake_deadline;
        wait_for(
            ctx, kCookieExportTimeout,
            [view = entry->second.view.get(), r](const Job::Next& answered) {
                view->export_cookies(
                    [r, answered](Result<std::vector<platform::ViewCookie>> cookies) {
                        // An answer that comes after the timeout still writes into a living
                        // record, but the step that passes the cookies on may have run by then.
                        r->cookies = std::move(cookies);
                        answered();
                    });
            },
            [] {
                log::warning(log::kBackup,
                             "The cookie export did not answer; going on without cookies");
            })(next);
    });
    job.then_do([released, r] {
        if (!r->live) {
            return;
        }
        if (!r->cookies) {
            log::warning(log::kBackup, "The cookie export failed; going on without cookies: ",
                         r->cookies.error());
            return;
        }
        released->cookies = std::move(r->cookies).value();
    });
    // Whether the rest and its wait apply: a workspace without a view waits
    // only when asked to.
    auto rests = [r, pause_when_resting] { return r->go && (r->live || pause_when_resting); };
    job.then([&ctx, id, r, rests](const Job::Next& next) {
        if (!rests()) {
            next();
            return;
        }
        // Taken before the view goes, so the time spent waiting for its processes counts towards
        // the pause in the last step.
        r->rested_at = ctx.services.clock.now();
        // Whatever view the workspace has by now goes.
        auto entry = ctx.app.workspaces.find(id);
        if (entry == ctx.app.workspaces.end() || !entry->second.view) {
            workspaces::rest_workspace(ctx.app.workspaces, id);
            next();
            return;
        }
        wait_for(
            ctx, kProcessExitTimeout,
            [&ctx, id, r, view = entry->second.view.get()](const Job::Next& answered) {
                // Registered before the rest, because `view` must not be used once the workspace
                // has given it up.
                view->when_released([r, answered] {
                    r->let_go = true;
                    answered();
                });
                workspaces::rest_workspace(ctx.app.workspaces, id);
            },
            [] {
                log::warning(
                    log::kBackup, "The browser processes of a rested workspace are still running",
                    " after ", kProcessExitTimeout.count(), " ms; using its profile anyway");
            })(next);
    });
    job.then([&ctx, r, rests, pause_after_release](const Job::Next& next) {
        // A seen release skips the pause only if the caller asked for that. After a timeout
        // `let_go` is false, so the pause step applies either way.
        if (!rests() || (r->let_go && !pause_after_release)) {
            next();
            return;
        }
        // Only the remainder is waited for: if the processes took 300 ms to end, the pause is 300
        // ms shorter.
        pause_for(ctx, kViewReleasePause - (ctx.services.clock.now() - r->rested_at))(next);
    });
}

void give_view_back(AppContext& ctx, const std::string& id, const ReleasedView& released) {
    auto& app = ctx.app;
    const config::AccountProfile* found = find_account(app, id);
    if (!released.was_live || found == nullptr) {
        return;
    }
    // A copy, so nothing below depends on the pointer that find_account returned.
    const config::AccountProfile account = *found;
    const auto& s = app.config.settings;
    auto env = ctx.view_env();
    const auto rect = workspace_rect(app, *ctx.window);
    Status shown;
    // Goes by the workspace that is active now, not at the release: after a switch during the
    // work, the view comes back hidden.
    if (app.config.active_account_id == id) {
        shown = workspaces::create_view(app.workspaces, env, app.data_dir, account,
                                        {.rect = rect,
                                         .visible = !app.modal_open,
                                         .low_memory = s.low_memory_background,
                                         .shortcuts_enabled = s.shortcuts_enabled},
                                        released.cookies);
        // The cookies went in with create_view, so this activation is given none.
        if (shown) {
            // Shown, focused and the others hidden, as any switch to it does.
            shown = workspaces::activate_workspace(app.workspaces, env, app.data_dir,
                                                   app.config.accounts, id,
                                                   {.rect = rect,
                                                    .modal_open = app.modal_open,
                                                    .shortcuts_enabled = s.shortcuts_enabled});
        }
    } else {
        // A keep-alive wake's view is a low-memory one, whatever the setting.
        const bool low_memory = s.low_memory_background || released.wake_deadline.has_value();
        shown = workspaces::create_view(app.workspaces, env, app.data_dir, account,
                                        {.rect = rect,
                                         .visible = false,
                                         .low_memory = low_memory,
                                         .shortcuts_enabled = s.shortcuts_enabled},
                                        released.cookies);
        if (shown) {
            // Being let go and made again is no use of it: it rests when it
            // would have, and a keep-alive wake still ends on time.
            auto& entry = app.workspaces[id];
            entry.last_used_at = released.last_used_at;
            entry.wake_deadline = released.wake_deadline;
        }
    }
    if (!shown) {
        report_view_failure(ctx, id, shown.error());
    }
}

void ProgressShow::operator()(const std::function<std::string(bool vietnamese)>& describe) {
    const platform::Millis now = ctx_.services.clock.now();
    // With a start at 0, calls at 450, 500, 600 and 700 ms show the second and the fourth: the
    // first is before the delay, the third only 100 ms after a show. A call that is too early is
    // dropped, not kept for later. `last_shown_` means nothing until `shown_` is set.
    if (now - start_ >= kProgressDelay && (!shown_ || now - last_shown_ >= kProgressPeriod)) {
        shown_ = true;
        last_shown_ = now;
        push_progress(ctx_, sidebar::Banner{describe(is_vietnamese(ctx_.app)), true});
    }
}

std::string megabytes_text(uint64_t bytes) {
    char text[32];
    // 5767168 bytes give "5.5". Even the largest uint64_t needs only 16 characters here, so the
    // buffer cannot cut the text.
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace lumaret::app
