#include "app/long_work.h"

#include <cstdio>
#include <memory>

#include "app/commands.h"
#include "app/state.h"
#include "app/window_ops.h"
#include "util/log.h"
#include "workspaces/registry.h"

namespace lumaret::app {
std::vector<platform::ViewCookie> export_view_cookies(AppContext& ctx, platform::WebView& view) {
    struct Export {
        bool done = false;
        Result<std::vector<platform::ViewCookie>> result = make_error("not answered");
    };
    auto state = std::make_shared<Export>();
    view.export_cookies([state](Result<std::vector<platform::ViewCookie>> cookies) {
        state->result = std::move(cookies);
        state->done = true;
    });
    if (!ctx.services.loop.run_until([&] { return state->done; }, kCookieExportTimeout)) {
        log::warning(log::kBackup, "The cookie export did not answer; going on without cookies");
        return {};
    }
    if (!state->result) {
        log::warning(log::kBackup,
                     "The cookie export failed; going on without cookies: ", state->result.error());
        return {};
    }
    return std::move(state->result).value();
}

ReleasedView release_view(AppContext& ctx, const std::string& id, bool pause_after_release) {
    ReleasedView released;
    auto entry = ctx.app.workspaces.find(id);
    if (entry == ctx.app.workspaces.end() || !entry->second.view) {
        return released;
    }
    released.was_live = true;
    released.last_used_at = entry->second.last_used_at;
    released.wake_deadline = entry->second.wake_deadline;
    released.cookies = export_view_cookies(ctx, *entry->second.view);
    // Whatever view the workspace has after the export's wait goes too.
    rest_and_wait_for_release(ctx, id, pause_after_release);
    return released;
}

void give_view_back(AppContext& ctx, const std::string& id, const ReleasedView& released) {
    auto& app = ctx.app;
    const config::AccountProfile* found = find_account(app, id);
    if (!released.was_live || found == nullptr) {
        return;
    }
    const config::AccountProfile account = *found;
    const auto& s = app.config.settings;
    auto env = ctx.view_env();
    const auto rect = workspace_rect(app, *ctx.window);
    Status shown;
    if (app.config.active_account_id == id) {
        shown = workspaces::create_view(app.workspaces, env, app.data_dir, account, rect,
                                        !app.modal_open, s.low_memory_background,
                                        s.shortcuts_enabled, released.cookies);
        if (shown) {
            // Shown, focused and the others hidden, as any switch to it does.
            shown = workspaces::activate_workspace(app.workspaces, env, app.data_dir,
                                                   app.config.accounts, id, rect, app.modal_open,
                                                   s.low_memory_background, s.shortcuts_enabled);
        }
    } else {
        // A keep-alive wake's view is a low-memory one, whatever the setting.
        const bool low_memory = s.low_memory_background || released.wake_deadline.has_value();
        shown = workspaces::create_view(app.workspaces, env, app.data_dir, account, rect, false,
                                        low_memory, s.shortcuts_enabled, released.cookies);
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

void rest_and_wait_for_release(AppContext& ctx, const std::string& id, bool pause_after_release) {
    auto released = std::make_shared<bool>(false);
    auto entry = ctx.app.workspaces.find(id);
    const bool live = entry != ctx.app.workspaces.end() && entry->second.view;
    if (live) {
        entry->second.view->when_released([released] { *released = true; });
    }
    const platform::Millis start = ctx.services.clock.now();
    workspaces::rest_workspace(ctx.app.workspaces, id);
    if (live && !ctx.services.loop.run_until([&] { return *released; }, kProcessExitTimeout)) {
        log::warning(log::kBackup, "The browser processes of a rested workspace are still running",
                     " after ", kProcessExitTimeout.count(), " ms; using its profile anyway");
    }
    const platform::Millis waited = ctx.services.clock.now() - start;
    if (waited < kViewReleasePause && (pause_after_release || !*released)) {
        ctx.services.loop.run_until([] { return false; }, kViewReleasePause - waited);
    }
}

void ProgressShow::operator()(const std::function<std::string(bool vietnamese)>& describe) {
    const platform::Millis now = ctx_.services.clock.now();
    if (now - start_ >= kProgressDelay && (!shown_ || now - last_shown_ >= kProgressPeriod)) {
        shown_ = true;
        last_shown_ = now;
        push_progress(ctx_, sidebar::Banner{describe(is_vietnamese(ctx_.app)), true});
    }
    ctx_.services.loop.run_until([] { return false; }, platform::Millis{0});
}

std::string megabytes_text(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace lumaret::app
