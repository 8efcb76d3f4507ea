#include "app/startup.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "app/backups.h"
#include "app/commands.h"
#include "app/dispatch.h"
#include "app/tray_menu.h"
#include "app/window_ops.h"
#include "backup/cloud_folders.h"
#include "backup/restore.h"
#include "config/data_folder.h"
#include "config/load.h"
#include "config/zoom_levels.h"
#include "icon/icon.h"
#include "sidebar/confirm_buttons.h"
#include "workspaces/address.h"
#include "workspaces/bridge.h"
#include "workspaces/context_menu.h"
#include "workspaces/notifications.h"
#include "workspaces/registry.h"
#include "workspaces/shortcuts.h"

namespace lumaret::app {

std::string sidebar_failure_text(const std::string& detail) {
    return std::string(kProductName) +
           " requires WebKitGTK (the Debian package libwebkit2gtk-4.1-0) to run.\n"
           "Please install it (sudo apt install libwebkit2gtk-4.1-0) and try again.\n\nDetail: " +
           detail;
}

std::string engine_failure_text(const std::string& detail) {
    // WebKit's sandbox is bubblewrap, with xdg-dbus-proxy for the buses.
    static constexpr std::string_view kSandboxMarks[] = {"dbus-proxy", "bwrap", "bubblewrap",
                                                         "sandbox"};
    const bool sandbox =
        std::any_of(std::begin(kSandboxMarks), std::end(kSandboxMarks),
                    [&](std::string_view m) { return detail.find(m) != std::string::npos; });
    std::string text = std::string(kProductName);
    if (sandbox) {
        text +=
            " cannot start: the web engine's sandbox could not be set up here, and no page is "
            "opened without it.\n\n"
            "This happens in containers, chroots and virtual machines that do not let programs "
            "create user namespaces. Start the program in your desktop session, or allow "
            "unprivileged user namespaces (bubblewrap must be able to run), then try again.";
    } else {
        text +=
            " had to close: the web engine stopped with an error it cannot recover from.\n\n"
            "Start the program again; if this happens every time, reinstall WebKitGTK "
            "(sudo apt install --reinstall libwebkit2gtk-4.1-0).";
    }
    return text + "\n\nDetail: " + detail;
}

std::string already_running_text(bool vietnamese, const std::filesystem::path& data_dir) {
    return vietnamese
               ? std::string(kProductName) + " đang chạy với thư mục dữ liệu " + data_dir.string() +
                     " trong một phiên khác mà lần khởi động này không liên lạc được. Hãy "
                     "chuyển sang cửa sổ của nó, hoặc thoát nó rồi khởi động lại."
               : std::string(kProductName) + " is already running with the data folder " +
                     data_dir.string() +
                     ", in another session that this start cannot reach. Switch to its "
                     "window, or quit it and start again.";
}

namespace {

// The sidebar's page, held back until the active chat page shows (or could
// not load): the sidebar's web and network processes then start after the
// page's, which is what the user waits for. A timer loads it in any case.
struct PendingSidebarPage {
    platform::WebView* view = nullptr;  // none once loaded or the loop ended
    std::string html;
    std::unique_ptr<platform::Timer> fallback;

    void load() {
        platform::WebView* target = std::exchange(view, nullptr);
        if (target != nullptr) {
            target->load_html(html);
        }
        fallback.reset();
    }
};

// The active page's first report that it shows something, or never will,
// loads the sidebar's page on the UI thread; the reports go on as before.
void load_sidebar_after(workspaces::ViewLifecycle& lifecycle, platform::EventLoop& loop,
                        std::shared_ptr<PendingSidebarPage> pending) {
    auto release = [&loop, pending] { loop.invoke([pending] { pending->load(); }); };
    lifecycle.process_ended = [release, next = std::move(lifecycle.process_ended)](
                                  const std::string& id, platform::WebProcessEnd reason) {
        release();
        if (next) {
            next(id, reason);
        }
    };
    lifecycle.load_failed = [release, next = std::move(lifecycle.load_failed)](
                                const std::string& id, const platform::LoadFailure& failure) {
        release();
        if (next) {
            next(id, failure);
        }
    };
    lifecycle.load_committed = [release, next = std::move(lifecycle.load_committed)](
                                   const std::string& id, const std::string& uri) {
        release();
        if (next) {
            next(id, uri);
        }
    };
}

}  // namespace

int run_app(Platform& p) {
    AppContext ctx{Services{p.clock, p.sleeper, p.protection, p.views, p.desktop, p.loop,
                            p.deployment, p.updates},
                   {},
                   {},
                   nullptr,
                   nullptr,
                   p.bridge_script,
                   std::nullopt,
                   {}};
    App& app = ctx.app;
    ctx.dialogs = p.dialogs;
    app.data_dir = config::choose_data_folder(p.machine);
    app.installed_copy = config::running_installed_copy(p.machine);

    // 1. One instance per data folder: a later start hands over to the
    // first, or says why it cannot, before it reads or writes anything.
    switch (p.instance.acquire(app.data_dir)) {
        case platform::InstanceClaim::First:
            break;
        case platform::InstanceClaim::HandedOver:
            return 0;
        case platform::InstanceClaim::Unreachable:
            p.desktop.show_error(
                kProductName,
                already_running_text(p.desktop.system_language() == "vi", app.data_dir));
            return 0;
    }

    // 2, 4. Configuration and language.
    config::LoadReport load_report;
    app.config = config::load_config(app.data_dir, p.protection, p.sleeper, &load_report);
    // Before any view opens a profile: a restore or import cut short by a
    // crash leaves the old session tree aside and staging folders behind.
    backup::recover_interrupted_restores(app.data_dir, app.config);
    app.system_lang = p.desktop.system_language() == "vi" ? "vi" : "en";
    // Banners in the language just chosen, shown once the sidebar is ready.
    ctx.apply_load_report(load_report);
    tell_of_failed_quit_backup(ctx);
    ctx.sidebar_html = p.sidebar_html;

    // 5. The event queue and its proxy.
    auto queue = std::make_shared<EventQueue>(p.loop);
    ctx.proxy = EventProxy(queue);
    // A log-out's SIGTERM, or Ctrl+C, quits as the tray's quit item does. It
    // is caught from here on, so a signal during start-up waits for the loop
    // instead of killing the program with nothing saved.
    EventProxy control = ctx.proxy;
    p.loop.on_terminate_signal([control] { control.post(events::Action{ActionId::Quit}); });

    // 6-7. The main window with the recorded placement.
    auto spec = initial_window_spec(app.config.settings, p.windows.screens());
    spec.icon = icon::render_app_icon(64, 0);
    EventProxy window_proxy = ctx.proxy;
    // Called on the UI thread while the window lives, which the App outlives.
    spec.key_filter = [window_proxy,
                       &settings = app.config.settings](const platform::KeyChord& key) {
        auto shortcut = workspaces::match_shortcut(key, settings.shortcuts_enabled);
        return shortcut && window_proxy.post(events::ShortcutPressed{std::move(*shortcut)});
    };
    auto window = p.windows.create_main_window(
        spec,
        [window_proxy](platform::WindowEventKind kind) { window_proxy.post_window_event(kind); });
    if (!window) {
        p.desktop.show_error(kProductName, "Could not create window: " + window.error());
        queue->close();
        return 0;
    }
    ctx.window = std::move(window).value();

    // 11. Cloud folders; the first one found becomes the default backup
    // folder when none is set yet.
    app.cloud_locations = backup::discover_cloud_locations(p.machine);
    if (!app.config.settings.default_backup_dir && !app.cloud_locations.empty()) {
        app.config.settings.default_backup_dir = app.cloud_locations.front().path.string();
        ctx.save();
    }

    // 13. The rest of the application record.
    app.icon_badge = 0;

    // 14. A resting entry for every workspace, at its stored zoom. Levels of
    // workspaces that are gone are written out of the file.
    for (const auto& account : app.config.accounts) {
        workspaces::register_workspace(app.workspaces, account.id, p.clock.now());
    }
    if (!workspaces::restore_zoom_levels(app.workspaces, config::load_zoom_levels(app.data_dir))) {
        ctx.save_zoom();
    }

    auto size = content_size(*ctx.window);
    auto geometry = compute_layout(size, app.config.settings.sidebar_collapsed, false);

    // 16-17. The active workspace, and the auto-wake ones in the background.
    auto rect = geometry.workspace;
    auto env = ctx.view_env();
    auto sidebar_page = std::make_shared<PendingSidebarPage>();
    sidebar_page->html = p.sidebar_html;
    auto active_env = env;
    load_sidebar_after(active_env.lifecycle, p.loop, sidebar_page);
    bool active_loading = false;
    const auto& settings = app.config.settings;
    for (const auto& account : app.config.accounts) {
        bool active = app.config.active_account_id == account.id;
        if (active || account.auto_wake) {
            auto created = workspaces::create_view(
                app.workspaces, active ? active_env : env, app.data_dir, account,
                {.rect = rect,
                 .visible = active,
                 .low_memory = settings.low_memory_background,
                 .shortcuts_enabled = settings.shortcuts_enabled});
            active_loading = active_loading || (created && active);
            // The view host logs the failure; the user sees it for the
            // workspace on screen.
            if (!created && active) {
                report_view_failure(ctx, account.id, created.error());
            }
        }
    }
    // The tray and the notification identity wait for the chat pages to
    // start too: they ask the session bus, and nothing of theirs is seen
    // before the loop runs.
    // 9-10. Tray icon and menu in the start-up language; without one the
    // program runs trayless and closing the window quits.
    if (p.trays != nullptr) {
        auto tray = create_tray(*p.trays, is_vietnamese(app), ctx.proxy);
        if (tray) {
            app.tray = std::move(tray).value();
        }
    }

    // 12. The notification identity and state; without a server the
    // program simply shows none.
    ctx.toasts = workspaces::register_toast_identity(
        p.machine, p.clock, p.notifier_factory ? p.notifier_factory() : nullptr,
        [proxy = ctx.proxy](const std::string& tag) { proxy.post(events::ToastActivated{tag}); });

    // 3, 8. The system theme and the title bar's, once the chat pages have
    // started: asking the desktop holds the UI thread. Nothing is drawn
    // before the loop runs.
    app.system_dark = p.desktop.system_dark();
    apply_title_bar(*ctx.window, effective_dark(app));

    // 15. The sidebar view, after the chat pages: the one on screen starts
    // loading before the engine sets up a second profile.
    platform::WebViewSpec sidebar_spec;
    sidebar_spec.layer = platform::ViewLayer::Sidebar;
    sidebar_spec.data_dir = app.data_dir / config::kSidebarDataFolder;
    sidebar_spec.cache_dir = app.data_dir / config::kSidebarDataFolder / "Cache";
    sidebar_spec.user_scripts.push_back(workspaces::ipc_definition_script());
    sidebar_spec.channel_scripts.push_back(workspaces::sidebar_channel_script());
    sidebar_spec.bounds = geometry.sidebar;
    sidebar_spec.visible = true;
    // Loaded from memory: a reload or a step back would leave it blank.
    sidebar_spec.program_page_only = true;
    platform::WebViewCallbacks sidebar_callbacks;
    EventProxy sidebar_proxy = ctx.proxy;
    platform::Desktop* desktop = &p.desktop;
    sidebar_callbacks.message = [sidebar_proxy](const std::string& text) {
        sidebar_proxy.post(events::SidebarMessage{text});
    };
    // The page is ours and loads from memory; links it holds open outside.
    sidebar_callbacks.allow_navigation = [desktop](const std::string& url, bool) {
        return workspaces::keep_or_open_outside(url, workspaces::is_inline_address(url), *desktop);
    };
    sidebar_callbacks.allow_new_window = [desktop](const std::string& url, bool) {
        return workspaces::keep_or_open_outside(url, false, *desktop);
    };
    // No engine menu anywhere on the page; its rows have menus of their own.
    sidebar_callbacks.context_menu = [](const std::vector<platform::MenuAction>& stock,
                                        const platform::MenuTarget& target) {
        workspaces::MenuPolicy policy;
        policy.sidebar = true;
        return workspaces::context_menu_items(stock, target, policy);
    };
    // The page's confirm() in a dialog of its own, centred on the window.
    sidebar_callbacks.confirm_buttons = [&app](const std::string& question) {
        return sidebar::confirm_buttons(question, is_vietnamese(app));
    };
    sidebar_callbacks.process_ended = [sidebar_proxy](platform::WebProcessEnd reason) {
        sidebar_proxy.post(events::WebProcessEnded{std::nullopt, reason});
    };
    auto sidebar = p.views.create_view(*ctx.window, sidebar_spec, std::move(sidebar_callbacks));
    if (!sidebar) {
        // Nothing of a chat page may show behind the message.
        app.workspaces.clear();
        p.desktop.show_error(kProductName, sidebar_failure_text(sidebar.error()));
        queue->close();
        return 0;
    }
    ctx.sidebar = std::move(sidebar).value();

    sidebar_page->view = ctx.sidebar.get();
    if (active_loading) {
        sidebar_page->fallback =
            p.loop.start_timer(kSidebarPageWait, [sidebar_page] { sidebar_page->load(); });
    } else {
        sidebar_page->load();
    }

    // Failed pages try again as soon as the network is back.
    if (p.network != nullptr) {
        app.network_available = p.network->available();
        p.network->on_change(
            [proxy = ctx.proxy](bool available) { proxy.post(events::NetworkChanged{available}); });
    }

    // 18. The tick, through the queue like every other event; then the
    // automatic update check, once, on a worker started from a timer (it
    // reads no App state, and its result comes through the queue too).
    auto tick =
        p.loop.start_timer(kTickPeriod, [proxy = ctx.proxy] { proxy.post(events::Tick{}); });
    std::unique_ptr<platform::Timer> first_check;
    first_check = p.loop.start_timer(kFirstUpdateCheckDelay, [&ctx, &first_check] {
        start_update_check(ctx.services, ctx.proxy, false);
        first_check.reset();
    });

    // 19. Hand everything to the loop.
    queue->set_handler([&ctx](LoopEvent& event) { app::handle_event(ctx, event); });
    p.instance.on_activate([control] { control.post(events::Action{ActionId::ShowWindow}); });
    int code = p.loop.run();

    // The quit sequence has written already; this catches a loop that ended
    // some other way.
    ctx.flush_save();
    tick.reset();
    if (p.network != nullptr) {
        p.network->on_change({});
    }
    first_check.reset();
    sidebar_page->view = nullptr;
    sidebar_page->fallback.reset();
    // A check or download still running notices the flag within about a
    // second; the loop has ended, so its result is never handled.
    p.updates.workers.stop();
    queue->close();
    ctx.toasts.reset();
    // Views go before the window that holds them.
    app.workspaces.clear();
    ctx.sidebar.reset();
    ctx.window.reset();
    return ctx.exit_code.value_or(code);
}

}  // namespace lumaret::app
