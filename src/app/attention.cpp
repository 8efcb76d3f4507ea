/*
 * Turns unread counts and web notifications from chat pages into the sidebar's counts, a request
 * for attention and desktop notifications. A page may report the same message both ways, so
 * handle_notify() notes its time in notify_times and update_unread() shows no second notification
 * shortly after. Both start a timer when summaries are pending; its event leads to
 * show_toast_summaries(), which stops it.
 */
#include "app/attention.h"

#include <algorithm>

#include "app/state.h"
#include "app/window_ops.h"
#include "workspaces/notifications.h"
#include "workspaces/unread_title.h"

namespace lumaret::app {
namespace {

// A summary must show even when the page falls silent after its burst, so
// a timer looks at it until none is pending.
void watch_summaries(AppContext& ctx) {
    // show_due_summaries() both shows what is due and tells whether more is pending. A running
    // timer already does this work, so a second one is not started.
    if (ctx.toast_summary_timer || !ctx.toasts || !workspaces::show_due_summaries(*ctx.toasts)) {
        return;
    }
    ctx.toast_summary_timer = ctx.services.loop.start_timer(
        kToastSummaryCheck, [proxy = ctx.proxy] { proxy.post(events::ToastSummariesDue{}); });
}

}  // namespace

void update_unread(AppContext& ctx, const std::string& id, uint32_t count) {
    auto& app = ctx.app;
    auto it = app.workspaces.find(id);
    if (it == app.workspaces.end()) {
        return;
    }
    // After a reload the page's first reports may not know its count yet.
    auto reported =
        workspaces::filter_unread_report(it->second.recovery, count, ctx.services.clock.now());
    // No value means the report is to be ignored, so the old count stands and nothing is shown.
    if (!reported) {
        return;
    }
    count = *reported;
    uint32_t old = it->second.unread;
    if (count == old) {
        return;
    }
    it->second.unread = count;
    // Only a rise alerts the user; a fall, as when messages are read, just updates the sidebar.
    if (count > old) {
        bool front = ctx.window && is_foreground(*ctx.window);
        if (!front && ctx.window) {
            request_attention(*ctx.window, true);
        }
        auto now = ctx.services.clock.now();
        auto notified = app.notify_times.find(id);
        // A notification at 10,000 ms silences a rise at 12,500 ms, since 2,500 is below the 3,000
        // of kRecentWindow; at 13,000 ms the rise is shown again.
        bool recent = notified != app.notify_times.end() && now - notified->second < kRecentWindow;
        const auto& s = app.config.settings;
        bool active = app.config.active_account_id == id;
        // The workspace the user is looking at needs notify_when_active as well. One in the
        // background, or any while the window is not in front, needs just the general setting.
        bool toast = (front && active)
                         ? (s.notifications_enabled && s.notify_when_active && !recent)
                         : (s.notifications_enabled && !recent);
        if (toast && ctx.toasts) {
            bool vi = is_vietnamese(app);
            workspaces::show_unread_toast(
                *ctx.toasts, id, toast_workspace_name(app, id), vi ? "Tin nhắn mới" : "New message",
                vi ? "Bạn có " + std::to_string(count) + " tin nhắn chưa đọc"
                   : "You have " + std::to_string(count) + " unread messages",
                vi ? "vi" : "en");
            watch_summaries(ctx);
        }
    }
    push_state(ctx);
}

void handle_unread_sync(AppContext& ctx, const std::string& id,
                        const workspaces::UnreadSyncMsg& msg) {
    ctx.app.unread_sync_times[id] = ctx.services.clock.now();
    // The larger of the two sources wins: a count of 0 with a title that yields 3 gives 3.
    uint32_t n = std::max(msg.count, workspaces::unread_from_title(msg.title));
    update_unread(ctx, id, n);
}

std::string toast_workspace_name(const App& app, const std::string& id) {
    const auto& accounts = app.config.accounts;
    auto account = std::find_if(accounts.begin(), accounts.end(),
                                [&](const config::AccountProfile& a) { return a.id == id; });
    return account != accounts.end() ? account->name : "Workspace";
}

void handle_notify(AppContext& ctx, const std::string& id, const workspaces::NotifyMsg& msg) {
    App& app = ctx.app;
    // Noted before the settings are checked, so the time is kept even when no notification is
    // shown.
    app.notify_times[id] = ctx.services.clock.now();
    bool front = ctx.window && is_foreground(*ctx.window);
    if (!front && ctx.window) {
        request_attention(*ctx.window, true);
    }
    const auto& s = app.config.settings;
    bool active = app.config.active_account_id == id;
    // The attention request above does not depend on these settings; only the desktop notification
    // does.
    if (!s.notifications_enabled || (active && front && !s.notify_when_active)) {
        return;
    }
    if (ctx.toasts) {
        workspaces::show_toast(*ctx.toasts, id, toast_workspace_name(app, id), msg.title, msg.body,
                               effective_language(app));
        watch_summaries(ctx);
    }
}

void show_toast_summaries(AppContext& ctx) {
    if (!ctx.toasts || !workspaces::show_due_summaries(*ctx.toasts)) {
        ctx.toast_summary_timer.reset();
    }
}

}  // namespace lumaret::app
