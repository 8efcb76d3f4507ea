/*
 * Handlers that change the application's state and then push it to the sidebar.
 */
#include "sidebar/commands.h"

#include "shell/window_ops.h"
#include "sidebar/snapshot.h"

namespace lumaret::sidebar {

void cmd_toggle_collapse(AppContext& ctx) {
    auto& settings = ctx.app.config.settings;
    settings.sidebar_collapsed = !settings.sidebar_collapsed;
    ctx.save();
    // The window may be absent; the setting is still saved and pushed.
    if (ctx.window) {
        shell::layout(ctx.app, *ctx.window, ctx.sidebar.get());
    }
    push_state(ctx);
}

void cmd_sleep_background(AppContext& ctx) {
    // Nothing is pushed when the count is 0.
    if (workspaces::rest_background_workspaces(ctx.app.workspaces, ctx.app.config.active_account_id) >
        0) {
        push_state(ctx);
    }
}

}  // namespace lumaret::sidebar
