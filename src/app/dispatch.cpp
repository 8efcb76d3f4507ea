#include "app/dispatch.h"

#include "app/actions.h"
#include "app/attention.h"
#include "app/backups.h"
#include "app/commands.h"
#include "app/downloads.h"
#include "app/jobs.h"
#include "app/page_recovery.h"
#include "app/state.h"
#include "app/window_ops.h"
#include "updater/install.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/overloaded.h"
#include "workspaces/notifications.h"
#include "workspaces/page_message.h"
#include "workspaces/registry.h"
#include "workspaces/unread_title.h"

namespace lumaret::app {
namespace {

// Beside the configuration, whose fields the system's own reader knows.
constexpr const char* kTrayNoticeMarker = "tray_notice_shown";

// The first close to the tray says, once ever, where the program went.
// Without a notification server it waits for a close that can say it.
void tell_once_still_in_tray(AppContext& ctx) {
    const auto marker = ctx.app.data_dir / kTrayNoticeMarker;
    std::error_code ec;
    if (std::filesystem::exists(marker, ec) || ec || !ctx.toasts || !ctx.toasts->notifier ||
        !ctx.toasts->notifier->available()) {
        return;
    }
    const bool vi = is_vietnamese(ctx.app);
    ctx.toasts->notifier->show(
        "", vi ? "Lumaret Web vẫn đang chạy" : "Lumaret Web is still running",
        vi ? "Các không gian làm việc vẫn đăng nhập và vẫn báo tin nhắn mới. Mở lại cửa sổ "
             "hoặc thoát từ biểu tượng ở khay hệ thống."
           : "Your workspaces stay signed in and still tell you of new messages. Open the "
             "window again or quit from the icon in the system tray.",
        nullptr);
    if (Status written = write_file_atomically(marker, "", 0600); !written) {
        // Said again at the next close, which is better than never.
        log::warning(log::kApp, "Could not note that the tray notice was shown: ", written.error());
    }
}

void on_window_event(AppContext& ctx, platform::WindowEventKind kind) {
    auto& app = ctx.app;
    auto& window = *ctx.window;
    switch (kind) {
        case platform::WindowEventKind::Resized:
        case platform::WindowEventKind::ScaleChanged:
            app::layout(app, window, ctx.sidebar.get());
            app::remember_bounds(app, window);
            break;
        case platform::WindowEventKind::Moved:
            app::remember_bounds(app, window);
            break;
        case platform::WindowEventKind::CloseRequested:
            app::remember_bounds(app, window);
            if (app.config.settings.close_to_tray && app.tray) {
                ctx.save();
                app::hide_main_window(window);
                tell_once_still_in_tray(ctx);
            } else {
                quit_app(ctx);
            }
            break;
        case platform::WindowEventKind::FocusGained:
            app::request_attention(window, false);
            break;
        case platform::WindowEventKind::FocusLost:
            break;
    }
}

void on_shortcut(AppContext& ctx, const workspaces::ShortcutMsg& msg) {
    if (auto action = shortcut_action(msg)) {
        run_action(ctx, action->id, action->args);
    }
}

void on_tray_item(AppContext& ctx, const std::string& id) {
    if (const ActionRow* row = tray_action(id)) {
        run_action(ctx, *row);
    } else {
        log::warning(log::kApp, "Dropped a click on an unknown tray item ", id);
    }
}

void on_page_message(AppContext& ctx, const events::PageMessage& ev) {
    auto msg = workspaces::parse_account_ipc_msg(ev.text);
    if (!msg) {
        // Pages send what they like; only the reason is kept, at a level
        // hidden by default.
        log::info(log::kWorkspaces, "Dropped a message from workspace ", ev.id, ": ", msg.error());
        return;
    }
    std::visit(
        Overloaded{
            [&](const workspaces::NotifyMsg& m) { handle_notify(ctx, ev.id, m); },
            [&](const workspaces::UnreadSyncMsg& m) { app::handle_unread_sync(ctx, ev.id, m); },
            // Any page script can hand over a text: the user's shortcuts in
            // a page come as key presses (ViewEnv::on_page_key) instead.
            [&](const workspaces::ShortcutMsg&) {
                log::info(log::kWorkspaces, "Dropped a shortcut message from workspace ", ev.id,
                          ": shortcuts come from key presses only");
            },
        },
        *msg);
}

void on_title_changed(AppContext& ctx, const events::PageTitleChanged& ev) {
    auto& app = ctx.app;
    uint32_t n = workspaces::unread_from_title(ev.title);
    auto synced = app.unread_sync_times.find(ev.id);
    auto entry = app.workspaces.find(ev.id);
    if (n == 0 && synced != app.unread_sync_times.end() && entry != app.workspaces.end() &&
        entry->second.unread != 0 &&
        ctx.services.clock.now() - synced->second < kTitleAfterSyncWindow) {
        return;
    }
    app::update_unread(ctx, ev.id, n);
}

void on_tick(AppContext& ctx) {
    bool rested = false;
    if (ctx.app.config.settings.auto_sleep_minutes != 0) {
        for (const auto& id : idle_workspaces(ctx.app, ctx.services.clock.now())) {
            workspaces::rest_workspace(ctx.app.workspaces, id);
            rested = true;
        }
    }
    apply_expired_unread_holds(ctx);
    bool woke = run_keep_alive_cycle(ctx);
    if (rested || woke) {
        push_state(ctx);
    }
}

void set_banner(App& app, std::string message, bool ok) {
    app.backup_toast = Banner{std::move(message), ok};
}

void on_update_checked(AppContext& ctx, const events::UpdateChecked& ev) {
    auto& app = ctx.app;
    app.update_checking = false;
    bool vi = is_vietnamese(app);
    std::visit(
        Overloaded{
            [&](const events::UpdateChecked::NoUpdate&) {
                app.update_check_failed = false;
                app.update_info.reset();
                if (ev.manual) {
                    set_banner(app,
                               std::string(kProductName) + " v" + updater::kAppVersion +
                                   (vi ? " đã là bản mới nhất." : " is up to date."),
                               true);
                }
            },
            [&](const std::string& error) {
                app.update_check_failed = true;
                if (ev.manual) {
                    set_banner(
                        app,
                        (vi ? "Không thể kiểm tra cập nhật: " : "Update check failed: ") + error,
                        false);
                }
            },
            [&](const updater::UpdateInfo& u) {
                app.update_check_failed = false;
                if (ev.manual) {
                    set_banner(
                        app,
                        (vi ? "Có bản mới v" : "New version v") + u.version + ": " + u.whats_new,
                        true);
                }
                app.update_info = u;
            },
        },
        ev.result);
    push_state(ctx);
}

void on_update_installed(AppContext& ctx, const events::UpdateInstalled& ev) {
    auto& app = ctx.app;
    app.update_installing = false;
    if (auto* error = std::get_if<std::string>(&ev.result)) {
        set_banner(app, *error, false);
        push_state(ctx);
        return;
    }
    const auto& staged = std::get<updater::StagedUpdate>(ev.result);
    auto& updates = ctx.services.updates;
    Status started = updater::start_update_install(
        updater::install_request(staged, updates.machine), updates.launcher);
    if (!started) {
        set_banner(app, started.error(), false);
        push_state(ctx);
        return;
    }
    // The script replaces the program once this process has ended.
    log::info(log::kUpdater, "Update staged at ", staged.path,
              " handed to the installer; quitting");
    app::remember_bounds(app, *ctx.window);
    ctx.save_now();
    if (app.tray) {
        app.tray->remove();
        app.tray.reset();
    }
    ctx.exit_code = 0;
    ctx.services.loop.quit(0);
}

void on_app_event(AppContext& ctx, AppEvent& event) {
    std::visit(Overloaded{
                   [&](events::SidebarMessage& ev) {
                       auto command = parse_sidebar_command(ev.text);
                       if (!command) {
                           // The reader's text names fields, never their values.
                           log::warning(log::kSidebar,
                                        "Dropped a sidebar message: ", command.error());
                           return;
                       }
                       handle_sidebar_command(ctx, *command);
                   },
                   [&](events::PageMessage& ev) { on_page_message(ctx, ev); },
                   [&](events::PageTitleChanged& ev) { on_title_changed(ctx, ev); },
                   [&](events::ToastActivated& ev) {
                       app::show_main_window(*ctx.window);
                       app::switch_workspace(ctx, ev.id);
                       // The page's own click handlers (which open the
                       // conversation) run as in a browser.
                       if (auto entry = ctx.app.workspaces.find(ev.id);
                           entry != ctx.app.workspaces.end() && entry->second.view) {
                           entry->second.view->notification_clicked();
                       }
                   },
                   [&](events::TrayIcon& ev) {
                       bool left_release = ev.kind == events::TrayIcon::Kind::Click &&
                                           ev.button == events::TrayIcon::Button::Left &&
                                           ev.state == events::TrayIcon::State::Released;
                       if (left_release || ev.kind == events::TrayIcon::Kind::DoubleClick) {
                           app::show_main_window(*ctx.window);
                       }
                   },
                   [&](events::Menu& ev) { on_tray_item(ctx, ev.id); },
                   [&](events::Action& ev) { run_action(ctx, ev.id, ev.args); },
                   [&](events::Tick&) { on_tick(ctx); },
                   [&](events::ToastSummariesDue&) { app::show_toast_summaries(ctx); },
                   [&](events::UpdateChecked& ev) { on_update_checked(ctx, ev); },
                   [&](events::UpdateInstalled& ev) { on_update_installed(ctx, ev); },
                   [&](events::WebProcessEnded& ev) { on_web_process_ended(ctx, ev); },
                   [&](events::PageLoadFailed& ev) { on_page_load_failed(ctx, ev); },
                   [&](events::PageCommitted& ev) { on_page_committed(ctx, ev); },
                   [&](events::RetryDue& ev) { on_retry_due(ctx, ev); },
                   [&](events::NetworkChanged& ev) { on_network_changed(ctx, ev); },
                   [&](events::ShortcutPressed& ev) { on_shortcut(ctx, ev.shortcut); },
                   [&](events::DownloadChanged& ev) { on_download_changed(ctx, ev); },
                   [&](events::DownloadNotificationClicked& ev) { on_download_clicked(ctx, ev); },
                   [&](events::ZoomRequested& ev) {
                       if (workspaces::apply_zoom_gesture(ctx.app.workspaces, ev.id, ev.gesture)) {
                           ctx.save_zoom();
                       }
                   },
               },
               event);
}

}  // namespace

std::vector<std::string> idle_workspaces(const App& app, platform::Millis now) {
    std::vector<std::string> out;
    uint64_t minutes = app.config.settings.auto_sleep_minutes;
    auto limit = std::chrono::duration_cast<platform::Millis>(std::chrono::minutes(minutes));
    const auto& active = app.config.active_account_id;
    for (const auto& [id, entry] : app.workspaces) {
        if (active && id == *active) {
            continue;
        }
        // A downloading one rests at the first tick after its downloads end.
        if (!entry.view || entry.wake_deadline || !entry.downloads.empty()) {
            continue;
        }
        auto idle = entry.last_used_at > now ? platform::Millis(0) : now - entry.last_used_at;
        if (idle >= limit) {
            out.push_back(id);
        }
    }
    return out;
}

namespace {

void end_quit(AppContext& ctx) {
    // What was changed last (the window's placement, a burst's tail, the
    // backups' times) is written now.
    ctx.save_now();
    if (ctx.app.tray) {
        ctx.app.tray->remove();
        ctx.app.tray.reset();
    }
    ctx.exit_code = 0;
    ctx.services.loop.quit(0);
}

}  // namespace

void quit_app(AppContext& ctx) {
    if (ctx.app.config.settings.auto_backup_on_exit) {
        // No banner: the program is leaving. The next start tells of failures.
        backup_at_quit(ctx, [&ctx] { end_quit(ctx); });
        return;
    }
    end_quit(ctx);
}

void handle_event(AppContext& ctx, LoopEvent& event) {
    if (ctx.exit_code) {
        return;  // the loop is ending; nothing more may change
    }
    if (ctx.jobs && ctx.jobs->hold(event)) {
        return;  // handled once the long work has ended
    }
    if (auto* kind = std::get_if<platform::WindowEventKind>(&event)) {
        on_window_event(ctx, *kind);
    } else {
        on_app_event(ctx, std::get<AppEvent>(event));
    }
}

}  // namespace lumaret::app
