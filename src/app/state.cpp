#include "app/state.h"

#include <algorithm>
#include <utility>

#include "icon/icon.h"
#include "sidebar/page_calls.h"

namespace lumaret::app {

sidebar::SnapshotInput snapshot_input(const App& app) {
    sidebar::SnapshotInput in{app.config,           app.workspaces,      app.data_dir,
                              app.system_lang,      app.cloud_locations, app.backup_toast,
                              app.update_info,      app.system_dark,     app.update_checking,
                              app.update_installing};
    in.update_check_failed = app.update_check_failed;
    in.installed_copy = app.installed_copy;
    return in;
}

uint32_t total_unread(const App& app) {
    return sidebar::total_unread(app.config, app.workspaces);
}

void push_state(AppContext& ctx) {
    auto& app = ctx.app;
    uint32_t total = total_unread(app);
    if (ctx.window) {
        ctx.window->set_title(sidebar::window_title(total));
    }
    uint32_t capped = std::min<uint32_t>(total, 100);
    if (app.icon_badge != capped) {
        app.icon_badge = capped;
        if (ctx.window) {
            ctx.window->set_icon(icon::render_app_icon(64, total));
        }
        if (app.tray) {
            app.tray->set_icon(icon::render_app_icon(32, total));
            app.tray->set_tooltip(sidebar::tray_tooltip(total, is_vietnamese(app)));
        }
    }
    auto snapshot = sidebar::snapshot_value(snapshot_input(app));
    // A page that is not ready yet would drop the banner; it waits for "ready".
    if (app.sidebar_ready) {
        app.backup_toast.reset();
    }
    if (ctx.sidebar) {
        ctx.sidebar->run_script(sidebar::page_call(sidebar::kRenderState, snapshot));
    }
}

void push_progress(AppContext& ctx, const sidebar::Banner& banner) {
    // push_state may clear the banner slot, so the pending one is held here and put back
    // afterwards.
    std::optional<Banner> pending = std::exchange(ctx.app.backup_toast, banner);
    push_state(ctx);
    ctx.app.backup_toast = std::move(pending);
}

}  // namespace lumaret::app
