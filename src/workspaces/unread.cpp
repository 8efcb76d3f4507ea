#include "workspaces/unread.h"

#include <algorithm>

#include "shell/window_ops.h"
#include "sidebar/snapshot.h"
#include "sidebar/unread_title.h"
#include "workspaces/notifications.h"

namespace lumaret::workspaces {

void update_unread(AppContext& ctx, const std::string& id, uint32_t count) {
    auto& app = ctx.app;
    auto it = app.workspaces.find(id);
    if (it == app.workspaces.end()) {
        return;
    }
    uint32_t old = it->second.unread;
    if (count == old) {
        return;
    }
    it->second.unread = count;
    if (count > old) {
        bool front = ctx.window && shell::is_foreground(*ctx.window);
        if (!front && ctx.window) {
            shell::request_attention(*ctx.window, true);
        }
        auto now = ctx.services.clock.now();
        auto notified = app.notify_times.find(id);
        bool recent = notified != app.notify_times.end() && now - notified->second < kRecentWindow;
        const auto& s = app.config.settings;
        bool active = app.config.active_account_id == id;
        bool toast = (front && active)
                         ? (s.notifications_enabled && s.notify_when_active && !recent)
                         : (s.notifications_enabled && !recent);
        if (toast && ctx.toasts) {
            bool vi = is_vietnamese(app);
            show_toast(*ctx.toasts, id, toast_workspace_name(app, id),
                       vi ? "Tin nhắn mới" : "New message",
                       vi ? "Bạn có " + std::to_string(count) + " tin nhắn chưa đọc"
                          : "You have " + std::to_string(count) + " unread messages",
                       vi ? "vi" : "en");
        }
    }
    sidebar::push_state(ctx);
}

void handle_unread_sync(AppContext& ctx, const std::string& id, const UnreadSyncMsg& msg) {
    ctx.app.unread_sync_times[id] = ctx.services.clock.now();
    uint32_t n = std::max(msg.count, sidebar::unread_from_title(msg.title));
    update_unread(ctx, id, n);
}

}  // namespace lumaret::workspaces
