#include "app/startup.h"

#include <gtest/gtest.h>

#include "config/json.h"
#include "config/storage.h"
#include "fakes/app_harness.h"
#include "workspaces/bridge.h"

namespace lumaret::app {
namespace {

struct StartupHarness {
    testing::FakeMachine machine;
    testing::FakeClock clock;
    testing::FakeSleeper sleeper{&clock};
    testing::FakeDataProtection protection;
    testing::FakeEventLoop loop;
    testing::FakeWindowFactory windows;
    testing::FakeWebViewHost views;
    testing::FakeDesktop desktop;
    testing::FakeSingleInstance instance;
    Deployment deployment = testing::test_deployment();
    testing::TempDir dir;
    Platform platform{machine,
                      clock,
                      sleeper,
                      protection,
                      loop,
                      windows,
                      views,
                      desktop,
                      instance,
                      nullptr,
                      {},
                      deployment,
                      "<html>sidebar</html>",
                      ""};

    StartupHarness() {
        // A portable copy: the data folder sits beside the executable.
        machine.exe = dir / "app" / "lumaret-web";
        std::filesystem::create_directories(dir / "app" / "data");
        // Quit at once unless a test posts something else first.
        loop.on_run = [this] { loop.quit(0); };
    }
    std::filesystem::path data() const { return dir / "app" / "data"; }

    void write_config(const config::AppConfig& c) {
        ASSERT_TRUE(config::save_config(data(), c, protection).ok());
    }
};

config::AppConfig three_accounts() {
    config::AppConfig c;
    for (const char* id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"}) {
        config::AccountProfile a;
        a.id = id;
        a.name = std::string("W-") + id[0];
        a.folder_name = a.name;
        c.accounts.push_back(a);
    }
    c.accounts[2].auto_wake = true;
    c.active_account_id = "bbbbbbbbbbbb";
    c.settings.window_bounds = config::WindowBounds{-1900, 40, 1000, 700, true};
    c.settings.theme = " Dark ";
    return c;
}

TEST(Startup, SecondInstanceExitsAtOnceWithoutAWindow) {
    StartupHarness h;
    h.instance.first = false;
    EXPECT_EQ(run_app(h.platform), 0);
    EXPECT_EQ(h.windows.last, nullptr);
    EXPECT_FALSE(std::filesystem::exists(h.data() / "config.json"));
}

TEST(Startup, StartsActiveAndAutoWakeViewsWithRecordedPlacement) {
    StartupHarness h;
    h.write_config(three_accounts());
    platform::WindowSpec spec;
    h.loop.on_run = [&] {
        spec = h.windows.last->spec;  // the window is gone after the loop
        h.loop.quit(0);
    };
    EXPECT_EQ(run_app(h.platform), 0);

    EXPECT_EQ(spec.width, 1000u);
    EXPECT_EQ(spec.height, 700u);
    ASSERT_TRUE(spec.position);
    EXPECT_EQ(spec.position->x, 0);  // clamped from -1900
    EXPECT_TRUE(spec.maximized);
    ASSERT_TRUE(spec.icon);
    EXPECT_EQ(spec.icon->size, 64u);

    auto sidebar = h.views.sidebar();
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->spec.data_dir, h.data() / "sidebar_cache");
    EXPECT_EQ(sidebar->loads, std::vector<std::string>{"html:<html>sidebar</html>"});
    EXPECT_EQ(sidebar->bounds, (platform::Rect{0, 0, 256, 800}));
    ASSERT_EQ(sidebar->spec.user_scripts.size(), 1u);
    EXPECT_EQ(sidebar->spec.channel_scripts,
              std::vector<std::string>{workspaces::sidebar_channel_script()});
    // The sidebar keeps its own page; links it holds open in the browser.
    EXPECT_TRUE(sidebar->callbacks.allow_navigation("about:blank"));
    EXPECT_FALSE(sidebar->callbacks.allow_navigation("https://example.com/help"));
    EXPECT_FALSE(sidebar->callbacks.allow_new_window("https://example.com/new"));
    EXPECT_FALSE(sidebar->callbacks.allow_new_window("about:blank"));
    EXPECT_FALSE(sidebar->callbacks.allow_navigation("file:///etc/hosts"));
    EXPECT_EQ(h.desktop.opened,
              (std::vector<std::string>{"https://example.com/help", "https://example.com/new"}));

    // The active workspace visible, the auto-wake one hidden, the third none.
    auto active = h.views.for_dir("W-b");
    auto woken = h.views.for_dir("W-c");
    ASSERT_EQ(active.size(), 1u);
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_TRUE(h.views.for_dir("W-a").empty());
    EXPECT_TRUE(active[0]->spec.visible);
    EXPECT_FALSE(woken[0]->spec.visible);
    EXPECT_EQ(active[0]->bounds, (platform::Rect{256, 0, 984, 800}));
    // Every view is gone once the loop ends.
    EXPECT_FALSE(active[0]->alive);
    EXPECT_FALSE(sidebar->alive);
}

TEST(Startup, TheTickComesFromALoopTimerThroughTheQueueAndStopsWithTheLoop) {
    StartupHarness h;
    auto c = three_accounts();
    c.settings.auto_sleep_minutes = 1;
    h.write_config(c);
    std::vector<platform::Millis> periods;
    size_t woken_alive_after_tick = 1;
    size_t fired = 0;
    h.loop.on_run = [&] {
        periods = h.loop.timer_periods();
        h.clock.advance(std::chrono::minutes(2));
        fired = h.loop.fire_timers();
        // The tick is a queued event, not a call from inside the timer.
        size_t before = h.views.for_dir("W-c").front()->alive ? 1 : 0;
        EXPECT_EQ(before, 1u);
        h.loop.run_pending();
        woken_alive_after_tick = h.views.for_dir("W-c").front()->alive ? 1 : 0;
        h.loop.quit(0);
    };
    EXPECT_EQ(run_app(h.platform), 0);
    EXPECT_EQ(periods, std::vector<platform::Millis>{kTickPeriod});
    EXPECT_EQ(fired, 1u);
    // The idle auto-wake workspace in the background was put to rest.
    EXPECT_EQ(woken_alive_after_tick, 0u);
    EXPECT_TRUE(h.loop.timer_periods().empty());
}

TEST(Startup, CloseRequestWithoutTraySavesPlacementAndQuits) {
    StartupHarness h;
    h.write_config(three_accounts());
    h.loop.on_run = [&] { h.windows.last->sink(platform::WindowEventKind::CloseRequested); };
    EXPECT_EQ(run_app(h.platform), 0);
    auto saved = config::parse_config_json(testing::read_file(h.data() / "config.json"));
    ASSERT_TRUE(saved.ok());
    // The close remembered the window's placement and saved it.
    EXPECT_EQ(saved->settings.window_bounds, (config::WindowBounds{100, 50, 1240, 800, false}));
}

TEST(Startup, TerminateSignalRunsTheQuitSequence) {
    StartupHarness h;
    h.write_config(three_accounts());
    h.loop.on_run = [&] {
        h.windows.last->outer = {7, 8};
        h.loop.terminate();
    };
    EXPECT_EQ(run_app(h.platform), 0);
    auto saved = config::parse_config_json(testing::read_file(h.data() / "config.json"));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->settings.window_bounds->x, 7);
}

TEST(Startup, ActivationFromASecondStartPresentsTheWindow) {
    StartupHarness h;
    int presents = -1;
    h.loop.on_run = [&] {
        h.windows.last->visible = false;
        h.instance.activate();
        h.loop.invoke([&] {
            presents = h.windows.last->presents;
            h.loop.quit(0);
        });
    };
    EXPECT_EQ(run_app(h.platform), 0);
    EXPECT_EQ(presents, 1);
}

TEST(Startup, WindowFailureShowsTheMessageAndExitsZero) {
    StartupHarness h;
    h.windows.fail_with = "cannot open display";
    EXPECT_EQ(run_app(h.platform), 0);
    ASSERT_EQ(h.desktop.errors.size(), 1u);
    EXPECT_EQ(h.desktop.errors[0].first, "Lumaret Web");
    EXPECT_EQ(h.desktop.errors[0].second, "Could not create window: cannot open display");
}

TEST(Startup, SidebarFailureNamesWebKitGtkAndExitsZero) {
    StartupHarness h;
    h.views.fail_sidebar = true;
    EXPECT_EQ(run_app(h.platform), 0);
    ASSERT_EQ(h.desktop.errors.size(), 1u);
    const auto& text = h.desktop.errors[0].second;
    EXPECT_NE(text.find("WebKitGTK"), std::string::npos);
    EXPECT_NE(text.find("libwebkit2gtk-4.1-0"), std::string::npos);
    EXPECT_NE(text.find("\n\nDetail: view host refused"), std::string::npos);
    EXPECT_TRUE(h.views.for_dir("profiles").empty());  // no workspace started
}

TEST(Startup, AnActiveWorkspaceWhoseViewFailsShowsABannerOnceThePageIsReady) {
    StartupHarness h;
    h.write_config(three_accounts());
    h.views.fail_workspaces = true;
    h.loop.on_run = [&] {
        h.views.sidebar()->callbacks.message(R"({"action":"ready"})");
        h.loop.run_pending();
        h.loop.quit(0);
    };
    EXPECT_EQ(run_app(h.platform), 0);
    const auto& scripts = h.views.sidebar()->scripts;
    ASSERT_FALSE(scripts.empty());
    EXPECT_NE(scripts.back().find(
                  R"("backup_toast":{"ok":false,"message":"Could not open the workspace \"W-b\": )"
                  R"(view host refused"})"),
              std::string::npos)
        << scripts.back();
}

TEST(Startup, DarkThemeAndLanguageFollowSettingsOverSystem) {
    StartupHarness h;
    h.write_config(three_accounts());  // theme " Dark "
    std::optional<bool> dark;
    h.loop.on_run = [&] {
        dark = h.windows.last->dark_title;
        h.loop.quit(0);
    };
    EXPECT_EQ(run_app(h.platform), 0);
    EXPECT_EQ(dark, true);
}

TEST(Startup, TrayInStartupLanguageAndCloseHidesToIt) {
    StartupHarness h;
    auto c = three_accounts();
    c.settings.language = "VI";
    h.write_config(c);
    testing::FakeTrayFactory trays;
    h.platform.trays = &trays;
    bool hidden = false;
    h.loop.on_run = [&] {
        h.windows.last->sink(platform::WindowEventKind::CloseRequested);
        h.loop.invoke([&] {
            hidden = !h.windows.last->visible;
            trays.menu_event("tray_quit");
        });
    };
    EXPECT_EQ(run_app(h.platform), 0);
    ASSERT_EQ(trays.menu.size(), 5u);
    EXPECT_EQ(trays.menu[0].label, "Mở Lumaret Web");
    EXPECT_EQ(trays.tooltip, "Lumaret Web");
    EXPECT_TRUE(hidden);  // close_to_tray with a tray: hidden, still running
    EXPECT_TRUE(trays.last != nullptr);
}

TEST(Startup, WithoutATrayClosingQuits) {
    StartupHarness h;
    testing::FakeTrayFactory trays;
    trays.fail = true;
    h.platform.trays = &trays;
    h.loop.on_run = [&] { h.windows.last->sink(platform::WindowEventKind::CloseRequested); };
    EXPECT_EQ(run_app(h.platform), 0);
    EXPECT_TRUE(h.loop.quit_called());
}

TEST(Startup, FreshInstallWritesDefaultsAndShowsWorkspace1) {
    StartupHarness h;
    EXPECT_EQ(run_app(h.platform), 0);
    auto saved = config::parse_config_json(testing::read_file(h.data() / "config.json"));
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->accounts.size(), 1u);
    EXPECT_EQ(saved->accounts[0].name, "Workspace 1");
    EXPECT_EQ(h.views.for_dir("Workspace 1").size(), 1u);
}

TEST(Startup, TheFirstCloudFolderBecomesTheDefaultBackupFolderOnlyWhenNoneIsSet) {
    struct Case {
        std::optional<std::string> configured;
        bool dropbox;
        std::optional<std::string> want;  // "<dropbox>" stands for its backup path
    };
    const Case cases[] = {
        {std::nullopt, true, "<dropbox>"},
        {"/mine", true, "/mine"},
        {std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        StartupHarness h;
        h.machine.home = h.dir / "home";
        std::filesystem::create_directories(*h.machine.home);
        if (c.dropbox) {
            std::filesystem::create_directories(*h.machine.home / "Dropbox");
            std::filesystem::create_directories(*h.machine.home / "Nextcloud");
        }
        auto cfg = three_accounts();
        cfg.settings.default_backup_dir = c.configured;
        h.write_config(cfg);
        EXPECT_EQ(run_app(h.platform), 0);
        auto saved = config::parse_config_json(testing::read_file(h.data() / "config.json"));
        ASSERT_TRUE(saved.ok());
        std::optional<std::string> want = c.want;
        if (want == "<dropbox>") {
            want = (*h.machine.home / "Dropbox" / "LumaretWeb_Backup").string();
        }
        EXPECT_EQ(saved->settings.default_backup_dir, want);
    }
}

}  // namespace
}  // namespace lumaret::app
