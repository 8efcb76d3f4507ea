/*
 * Runs the whole program, from run_app's first step to its return, against fakes for the loop, the
 * windows, the views, the desktop and other platform parts. A test prepares the data folder and
 * the fakes first, then puts into loop.on_run what happens while the program is up: page messages,
 * window events, timers and a quit. What the window shows must be copied inside on_run, since the
 * window is gone afterwards; view records, shown errors and files are read after the return.
 * Helpers further down recover the banners the sidebar got and make large random files.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/backups.h"
#include "config/json.h"
#include "config/storage.h"
#include "config/zoom_levels.h"
#include "fakes/app_harness.h"
#include "fakes/startup_harness.h"
#include "workspaces/bridge.h"

namespace lumaret::app {
namespace {

// Holds the fakes of one start. The loop callback captures this, so a harness must stay where it
// was built. A test that replaces on_run also takes over the duty to end the loop.
struct StartupHarness : testing::StartupFakes {
    StartupHarness() {
        // Quit at once unless a test posts something else first.
        loop.on_run = [this] { loop.quit(0); };
    }
    void write_config(const config::AppConfig& c) {
        ASSERT_TRUE(config::save_config(data(), c, protection).ok());
    }
};

// Second account active, third woken at start, first left at rest: later tests rely on these as
// W-b, W-c and W-a. The window lies off the screen to the left, and the theme has blanks and a
// capital letter, so start-up has to clamp the one and normalise the other.
config::AppConfig three_accounts() {
    config::AppConfig c = testing::three_workspaces();
    c.accounts[2].auto_wake = true;
    c.active_account_id = "bbbbbbbbbbbb";
    c.settings.window_bounds = config::WindowBounds{-1900, 40, 1000, 700, true};
    c.settings.theme = " Dark ";
    return c;
}

TEST(Startup, SecondInstanceExitsAtOnceWithoutAWindow) {
    // Both outcomes mean that another instance holds the lock. Neither may open a window, create a
    // view or write a configuration, and the result is 0 because this is no error.
    for (auto claim : {platform::InstanceClaim::HandedOver, platform::InstanceClaim::Unreachable}) {
        SCOPED_TRACE(static_cast<int>(claim));
        StartupHarness h;
        h.instance.claim = claim;
        EXPECT_EQ(run_app(h.platform), 0);
        // The lock lives in the data folder the program would use.
        EXPECT_EQ(h.instance.asked_for, h.data());
        EXPECT_EQ(h.windows.last, nullptr);
        EXPECT_FALSE(std::filesystem::exists(h.data() / "config.json"));
        EXPECT_TRUE(h.views.for_dir("").empty());
    }
}

TEST(Startup, ASecondStartThatCannotReachTheFirstSaysSo) {
    for (const char* language : {"en", "vi"}) {
        StartupHarness h;
        h.desktop.language = language;
        h.instance.claim = platform::InstanceClaim::Unreachable;
        EXPECT_EQ(run_app(h.platform), 0);
        ASSERT_EQ(h.desktop.errors.size(), 1u);
        EXPECT_EQ(h.desktop.errors[0].first, "Lumaret Web");
        EXPECT_EQ(h.desktop.errors[0].second,
                  already_running_text(std::string(language) == "vi", h.data()));
    }
    // The comparison above uses the function itself for the expected text, so the English words
    // are pinned here once in full.
    EXPECT_EQ(already_running_text(false, "/home/u/.local/share/LumaretWeb/data"),
              "Lumaret Web is already running with the data folder "
              "/home/u/.local/share/LumaretWeb/data, in another session that this start cannot "
              "reach. Switch to its window, or quit it and start again.");
}

TEST(Startup, StartsActiveAndAutoWakeViewsWithRecordedPlacement) {
    StartupHarness h;
    h.write_config(three_accounts());
    platform::WindowSpec spec;
    std::vector<platform::MenuItem> chat_menu;
    h.loop.on_run = [&] {
        spec = h.windows.last->spec;  // the window is gone after the loop
        auto active = h.views.for_dir("W-b");
        // The sidebar's page comes once the active one shows.
        ASSERT_EQ(active.size(), 1u);
        // Stands for the engine's report that the chat page has begun to show. run_pending then
        // lets the program act on it, which is when the sidebar's page gets loaded.
        active[0]->callbacks.load_committed(h.platform.deployment.chat_start_url);
        h.loop.run_pending();
        if (!active.empty() && active[0]->callbacks.context_menu) {
            chat_menu = active[0]->callbacks.context_menu(
                {platform::MenuAction::Reload, platform::MenuAction::Copy,
                 platform::MenuAction::InspectElement},
                platform::MenuTarget{});
        }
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
    // The fake window measures 1240 by 800 although 1000 by 700 was asked for: the sidebar takes
    // 256 at the left and the active page the remaining 1240 - 256 = 984.
    EXPECT_EQ(sidebar->bounds, (platform::Rect{0, 0, 256, 800}));
    ASSERT_EQ(sidebar->spec.user_scripts.size(), 1u);
    EXPECT_EQ(sidebar->spec.channel_scripts,
              std::vector<std::string>{workspaces::sidebar_channel_script()});
    // The sidebar keeps its own page; links it holds open in the browser.
    EXPECT_TRUE(sidebar->callbacks.allow_navigation("about:blank", false));
    // Four requests are refused, but only the two https links reach the browser. about:blank in a
    // new window and the file address are dropped without opening anything.
    EXPECT_FALSE(sidebar->callbacks.allow_navigation("https://example.com/help", true));
    EXPECT_FALSE(sidebar->callbacks.allow_new_window("https://example.com/new", true));
    EXPECT_FALSE(sidebar->callbacks.allow_new_window("about:blank", true));
    EXPECT_FALSE(sidebar->callbacks.allow_navigation("file:///etc/hosts", true));
    EXPECT_EQ(h.desktop.opened,
              (std::vector<std::string>{"https://example.com/help", "https://example.com/new"}));
    // Nothing but the program loads it, and it shows no engine menu.
    EXPECT_TRUE(sidebar->spec.program_page_only);
    ASSERT_TRUE(sidebar->callbacks.context_menu);
    using platform::MenuAction;
    EXPECT_TRUE(sidebar->callbacks
                    .context_menu({MenuAction::GoBack, MenuAction::Reload, MenuAction::Copy},
                                  platform::MenuTarget{})
                    .empty());

    // The active workspace visible, the auto-wake one hidden, the third none.
    auto active = h.views.for_dir("W-b");
    auto woken = h.views.for_dir("W-c");
    ASSERT_EQ(active.size(), 1u);
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_TRUE(h.views.for_dir("W-a").empty());
    EXPECT_TRUE(active[0]->spec.visible);
    EXPECT_FALSE(woken[0]->spec.visible);
    EXPECT_EQ(active[0]->bounds, (platform::Rect{256, 0, 984, 800}));
    // Chat pages: spell-checked in the interface language and English, a
    // menu of the program's choice, no developer tools in the shipped build.
    for (const auto& view : {active[0], woken[0]}) {
        EXPECT_EQ(view->spec.spell_languages, std::vector<std::string>{"en_US"});
        EXPECT_FALSE(view->spec.program_page_only);
        EXPECT_FALSE(view->spec.developer_tools);
        EXPECT_TRUE(view->callbacks.context_menu);
    }
    ASSERT_EQ(chat_menu.size(), 1u);  // asked while the program ran
    EXPECT_EQ(chat_menu[0].action, MenuAction::Copy);
    // "Open Link in Browser" goes to the default browser even for a chat link.
    h.desktop.opened.clear();
    // The record keeps the callbacks after the view is gone, which is why they can still be called
    // here. The list was emptied first, so just this one link is expected.
    active[0]->callbacks.open_in_browser(h.platform.deployment.chat_start_url);
    EXPECT_EQ(h.desktop.opened, std::vector<std::string>{h.platform.deployment.chat_start_url});
    // Every view is gone once the loop ends.
    EXPECT_FALSE(active[0]->alive);
    EXPECT_FALSE(sidebar->alive);
}

// Zoom is stored in percent by workspace id and handed to a view as a factor: 150 becomes 1.5 and
// 70 becomes 0.7. The id removed00000 belongs to no account, so its entry must be gone from the
// file after the run, while the other two are kept.
TEST(Startup, ViewsStartAtTheirStoredZoomAndGoneWorkspacesLeaveTheFile) {
    StartupHarness h;
    h.write_config(three_accounts());
    testing::write_file(h.data() / "zoom.json",
                        R"({"bbbbbbbbbbbb": 150, "cccccccccccc": 70, "removed00000": 200})");
    EXPECT_EQ(run_app(h.platform), 0);
    // The active one and the auto-wake one; the first workspace rests.
    ASSERT_EQ(h.views.for_dir("W-b").size(), 1u);
    ASSERT_EQ(h.views.for_dir("W-c").size(), 1u);
    EXPECT_TRUE(h.views.for_dir("W-a").empty());
    EXPECT_EQ(h.views.for_dir("W-b")[0]->spec.zoom_level, 1.5);
    EXPECT_EQ(h.views.for_dir("W-c")[0]->spec.zoom_level, 0.7);
    EXPECT_EQ(h.views.sidebar()->spec.zoom_level, 1.0);
    // Workspace views report zoom gestures; the sidebar keeps its keys.
    EXPECT_TRUE(h.views.for_dir("W-b")[0]->callbacks.zoom_gesture);
    EXPECT_FALSE(h.views.sidebar()->callbacks.zoom_gesture);
    EXPECT_EQ(config::load_zoom_levels(h.data()),
              (config::ZoomLevels{{"bbbbbbbbbbbb", 150}, {"cccccccccccc", 70}}));
}

TEST(Startup, TheTickComesFromALoopTimerThroughTheQueueAndStopsWithTheLoop) {
    StartupHarness h;
    auto c = three_accounts();
    // One idle minute is allowed and two pass on the fake clock before the timers fire, so the
    // tick finds W-c idle for too long.
    c.settings.auto_sleep_minutes = 1;
    h.write_config(c);
    std::vector<platform::Millis> periods;
    // Starts at 1, so the check for 0 at the end also fails if the callback never gets that far.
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
    // The sidebar page's wait, the tick's timer, and the one of the
    // automatic update check.
    EXPECT_EQ(periods, (std::vector<platform::Millis>{kSidebarPageWait, kTickPeriod,
                                                      kFirstUpdateCheckDelay}));
    EXPECT_EQ(fired, 3u);
    // The idle auto-wake workspace in the background was put to rest.
    EXPECT_EQ(woken_alive_after_tick, 0u);
    EXPECT_TRUE(h.loop.timer_periods().empty());
}

TEST(Startup, TheUpdateCheckRunsOnceAfterTwoSecondsAndTheWorkersStopWithTheLoop) {
    StartupHarness h;
    h.deployment.update_base_url = "https://updates.example";
    h.http.answer = [](const platform::HttpRequest&) {
        return testing::FakeHttpClient::body(
            R"({"apps":[{"id":"lumaret-web","name":"L","version":"2.5","sha256":")" +
            std::string(64, 'c') + R"("}]})");
    };
    // These starting values differ from what is expected (9 workers started, already stopped), so
    // a callback that did not run cannot pass.
    size_t started_before = 9;
    std::vector<platform::Millis> periods_after;
    std::optional<std::string> offered;
    bool stopped_in_loop = true;
    h.loop.on_run = [&] {
        started_before = h.workers.started();
        // The first firing ends the page wait and starts the update check. Both timers are single
        // shots, so only the repeating tick is left for the second firing.
        h.loop.fire_timers();
        // Once only: the check's timer is gone after it fired.
        periods_after = h.loop.timer_periods();
        h.loop.fire_timers();
        stopped_in_loop = h.workers.stopped();
        // Performs the check's work here; its result goes to the loop's queue. The quit has to be
        // queued behind it, or the loop would end before the offer reached the sidebar.
        h.workers.run_all();
        // After the result the worker posted.
        h.loop.invoke([&] { h.loop.quit(0); });
    };
    EXPECT_EQ(run_app(h.platform), 0);
    auto sidebar = h.views.sidebar();
    ASSERT_NE(sidebar, nullptr);
    ASSERT_FALSE(sidebar->scripts.empty());
    // The offer reached the sidebar through the queue; an automatic check
    // shows no banner.
    const std::string last_script = sidebar->scripts.back();
    EXPECT_EQ(started_before, 0u);
    EXPECT_EQ(periods_after, std::vector<platform::Millis>{kTickPeriod});
    // One start and one request over the whole run, although the timers were fired twice.
    EXPECT_EQ(h.workers.started(), 1u);
    EXPECT_FALSE(stopped_in_loop);
    EXPECT_TRUE(h.workers.stopped());
    EXPECT_NE(last_script.find(R"("update_info":{)"), std::string::npos) << last_script;
    EXPECT_NE(last_script.find(R"("version":"2.5")"), std::string::npos);
    EXPECT_NE(last_script.find(R"("backup_toast":null)"), std::string::npos);
    EXPECT_EQ(h.http.urls().size(), 1u);
}

TEST(Startup, CloseRequestWithoutTraySavesPlacementAndQuits) {
    StartupHarness h;
    h.write_config(three_accounts());
    // No quit here: without a tray the close request itself has to end the loop.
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
        // Moved just before the signal: only a placement read during the quit sequence can save x
        // as 7.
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
        // The second start reaches the program through this callback. The count is read in a step
        // queued behind it, so work the activation queues has run by then.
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
    // The message has three parts the user can act on: the library's name, the package that brings
    // it, and the engine's own words after a blank line.
    EXPECT_NE(text.find("WebKitGTK"), std::string::npos);
    EXPECT_NE(text.find("libwebkit2gtk-4.1-0"), std::string::npos);
    EXPECT_NE(text.find("\n\nDetail: view host refused"), std::string::npos);
    // The chat pages start first, and go with the failure.
    for (const auto& view : h.views.for_dir("profiles")) {
        EXPECT_FALSE(view->alive);
    }
}

TEST(Startup, AnActiveWorkspaceWhoseViewFailsShowsABannerOnceThePageIsReady) {
    StartupHarness h;
    h.write_config(three_accounts());
    // Only the workspace views fail; the sidebar's is created, so the run goes on and has a place
    // to show the message.
    h.views.fail_workspaces = true;
    h.loop.on_run = [&] {
        h.views.sidebar()->callbacks.message(R"({"action":"ready"})");
        h.loop.run_pending();
        h.loop.quit(0);
    };
    EXPECT_EQ(run_app(h.platform), 0);
    const auto& scripts = h.views.sidebar()->scripts;
    ASSERT_FALSE(scripts.empty());
    // Searched as raw JSON: the quotes round the workspace's name appear with their backslashes,
    // and ok stands before message.
    EXPECT_NE(scripts.back().find(
                  R"("backup_toast":{"ok":false,"message":"Could not open the workspace \"W-b\": )"
                  R"(view host refused"})"),
              std::string::npos)
        << scripts.back();
}

// The sidebar learns whether the package manager updates this copy: the same
// test of the program's path that keeps an installed copy's data in the
// user's folder.
TEST(Startup, TheSnapshotSaysWhetherThisCopyIsInstalled) {
    struct Case {
        const char* label;
        std::optional<std::filesystem::path> exe;  // relative: under the test's folder
        bool installed;
    };
    const std::vector<Case> cases = {
        {"unpacked in a folder of the user's own", std::filesystem::path("app/lumaret-web"), false},
        {"the package's place", std::filesystem::path("/usr/bin/lumaret-web"), true},
        {"a folder under /opt", std::filesystem::path("/opt/Lumaret Web/lumaret-web"), true},
        {"its path unknown", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StartupHarness h;
        // An installed copy keeps its data here rather than beside the program, so the cases with
        // /usr/bin and /opt also stay inside the test's folder.
        h.machine.data_dir = h.dir / "share";
        h.machine.exe = c.exe && c.exe->is_relative() ? std::optional(h.dir / *c.exe) : c.exe;
        h.loop.on_run = [&] {
            h.views.sidebar()->callbacks.message(R"({"action":"ready"})");
            h.loop.run_pending();
            h.loop.quit(0);
        };
        EXPECT_EQ(run_app(h.platform), 0);
        const auto& scripts = h.views.sidebar()->scripts;
        ASSERT_FALSE(scripts.empty());
        const std::string& last = scripts.back();
        const std::string open = "window.__renderState(";
        // The guard in front names the function without a bracket, so the search lands on the
        // call. The last closing bracket ends it; an earlier one might belong to a text inside the
        // JSON.
        const auto start = last.find(open) + open.size();
        const auto state = nlohmann::json::parse(last.substr(start, last.rfind(')') - start));
        EXPECT_EQ(state["installed_copy"], c.installed);
    }
}

TEST(Startup, DarkThemeAndLanguageFollowSettingsOverSystem) {
    StartupHarness h;
    h.write_config(three_accounts());  // theme " Dark "
    std::optional<bool> dark;
    h.loop.on_run = [&] {
        // The stored theme has to count as dark in spite of its blanks and capital letter. It is
        // read here because the window does not outlive the loop.
        dark = h.windows.last->dark_title;
        h.loop.quit(0);
    };
    EXPECT_EQ(run_app(h.platform), 0);
    EXPECT_EQ(dark, true);
}

TEST(Startup, TrayInStartupLanguageAndCloseHidesToIt) {
    StartupHarness h;
    auto c = three_accounts();
    // Capital letters in the stored language still select Vietnamese.
    c.settings.language = "VI";
    h.write_config(c);
    testing::FakeTrayFactory trays;
    h.platform.trays = &trays;
    bool hidden = false;
    h.loop.on_run = [&] {
        // With a tray the close hides the window and leaves the loop running. The step queued
        // after it sees this and ends the run through the menu's quit entry.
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
    // The factory is there but cannot make a tray. A hidden window would then have no tray entry
    // to bring it back, so the close has to end the program; on_run does not quit by itself.
    trays.fail = true;
    h.platform.trays = &trays;
    h.loop.on_run = [&] { h.windows.last->sink(platform::WindowEventKind::CloseRequested); };
    EXPECT_EQ(run_app(h.platform), 0);
    EXPECT_TRUE(h.loop.quit_called());
}

// The sidebar's page loads once, at the active chat page's first report
// (shown, failed, or its process gone) or when its wait is over, whichever
// comes first; on first use too, where the one workspace is new.
TEST(Startup, TheSidebarPageWaitsForTheActivePageButNoLongerThanItsTimer) {
    using Report = std::function<void(testing::ViewRecord&)>;
    // Each entry is one way the active page can make its first report. The last has no function,
    // which tests as false below and leaves only the timer. With and without a stored
    // configuration this gives 4 times 2 = 8 starts.
    const std::vector<std::pair<const char*, Report>> reports = {
        {"committed", [](testing::ViewRecord& v) { v.callbacks.load_committed("about:blank"); }},
        {"failed",
         [](testing::ViewRecord& v) {
             v.callbacks.load_failed(platform::LoadFailure{platform::LoadFailureKind::Other,
                                                           "https://chat.example/", "refused", 0});
         }},
        {"process ended",
         [](testing::ViewRecord& v) {
             v.callbacks.process_ended(platform::WebProcessEnd::Crashed);
         }},
        {"never", nullptr},
    };
    const std::string page = "html:<html>sidebar</html>";
    for (bool first_use : {false, true}) {
        for (const auto& [name, report] : reports) {
            SCOPED_TRACE(std::string(name) + (first_use ? ", first use" : ""));
            StartupHarness h;
            if (!first_use) {
                h.write_config(three_accounts());
            }
            std::vector<std::string> before, after_report, after_timer;
            std::vector<platform::Millis> waits;
            h.loop.on_run = [&] {
                auto active = h.views.for_dir(first_use ? "Workspace 1" : "W-b");
                ASSERT_EQ(active.size(), 1u);
                h.loop.run_pending();
                before = h.views.sidebar()->loads;
                waits = h.loop.timer_periods();
                if (report) {
                    report(*active[0]);
                    h.loop.run_pending();
                }
                after_report = h.views.sidebar()->loads;
                // After a report the page is loaded already, so firing the timers may load it only
                // in the case without one. The committed load that follows must change nothing in
                // either.
                h.loop.fire_timers();
                h.loop.run_pending();
                // A later report loads nothing again.
                active[0]->callbacks.load_committed("about:blank");
                h.loop.run_pending();
                after_timer = h.views.sidebar()->loads;
                h.loop.quit(0);
            };
            EXPECT_EQ(run_app(h.platform), 0);
            EXPECT_TRUE(before.empty());
            EXPECT_NE(std::find(waits.begin(), waits.end(), kSidebarPageWait), waits.end());
            EXPECT_EQ(after_report,
                      report ? std::vector<std::string>{page} : std::vector<std::string>{});
            EXPECT_EQ(after_timer, std::vector<std::string>{page});
        }
    }
}

// Without a chat page starting there is nothing to wait for.
TEST(Startup, WhenTheActiveViewCannotBeCreatedTheSidebarPageLoadsAtOnce) {
    StartupHarness h;
    h.write_config(three_accounts());
    h.views.fail_workspaces = true;
    std::vector<std::string> loads;
    std::vector<platform::Millis> waits;
    h.loop.on_run = [&] {
        loads = h.views.sidebar()->loads;
        waits = h.loop.timer_periods();
        h.loop.quit(0);
    };
    EXPECT_EQ(run_app(h.platform), 0);
    EXPECT_EQ(loads, std::vector<std::string>{"html:<html>sidebar</html>"});
    // With the page loaded there is nothing to wait for, so the timer must not be set at all.
    EXPECT_EQ(std::find(waits.begin(), waits.end(), kSidebarPageWait), waits.end());
}

// No configuration is written first and the default callback quits at once, so what is found
// afterwards was made by start-up and quit: a file with one account, and its view.
TEST(Startup, FreshInstallWritesDefaultsAndShowsWorkspace1) {
    StartupHarness h;
    EXPECT_EQ(run_app(h.platform), 0);
    auto saved = config::parse_config_json(testing::read_file(h.data() / "config.json"));
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->accounts.size(), 1u);
    EXPECT_EQ(saved->accounts[0].name, "Workspace 1");
    EXPECT_EQ(h.views.for_dir("Workspace 1").size(), 1u);
}

namespace fs = std::filesystem;

// The banners the sidebar was given, in order.
std::vector<std::string> banners(const testing::ViewRecord& sidebar) {
    constexpr std::string_view prefix = "window.__renderState && window.__renderState(";
    std::vector<std::string> out;
    for (const auto& script : sidebar.scripts) {
        if (script.starts_with(prefix)) {
            std::string body = script.substr(prefix.size());
            // Cuts the two characters of the closing bracket and semicolon, leaving only the JSON.
            // A null banner is skipped, so a message that is delivered once appears once in the
            // result.
            auto toast = nlohmann::json::parse(body.substr(0, body.size() - 2))["backup_toast"];
            if (toast.is_object()) {
                out.push_back(toast["message"]);
            }
        }
    }
    return out;
}

// Pseudo-random bytes, the same for the same seed, made fast enough for
// hundreds of megabytes.
class RandomBytes {
  public:
    // An xorshift state of zero would stay zero for ever. The added 1 prevents this for seed 0,
    // which starts at state 1.
    explicit RandomBytes(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    void fill(std::string& block) {
        // Writes whole groups of 8 bytes; a shorter rest at the end would keep its old contents.
        // The blocks used here are 1 MiB, which 8 divides evenly. The state carries on from call
        // to call, so a file does not repeat its first block.
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            std::memcpy(block.data() + i, &state_, 8);
        }
    }

  private:
    uint64_t state_;
};

constexpr size_t kBlock = 1 << 20;

void write_random(const fs::path& path, size_t blocks, uint64_t seed) {
    RandomBytes random(seed);
    std::string block(kBlock, '\0');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < blocks; ++i) {
        random.fill(block);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // A failed write leaves the stream in an error state, so this one check after the loop covers
    // the earlier blocks too, including data still buffered.
    ASSERT_TRUE(out.flush());
}

// Makes the same sequence again from the seed and compares block by block, so the whole file is
// never held in memory. The result is false for a missing or short file as well as for a differing
// byte.
bool holds_random(const fs::path& path, size_t blocks, uint64_t seed) {
    RandomBytes random(seed);
    std::string expected(kBlock, '\0');
    std::string got(kBlock, '\0');
    std::ifstream in(path, std::ios::binary);
    for (size_t i = 0; i < blocks; ++i) {
        random.fill(expected);
        if (!in.read(got.data(), static_cast<std::streamsize>(got.size())) || got != expected) {
            return false;
        }
    }
    // After the last block nothing may follow: a longer file is no match.
    return in.peek() == std::char_traits<char>::eof();
}

// Case i leaves its bad file as config.json. The start must keep it under the name with number i +
// 1, tell the user that name in a single banner, and leave fresh defaults in its place. As the
// data folder is shared, number 1 is taken when the second case runs, and so on up to 7.
TEST(Startup, EveryUnreadableFileIsKeptUnderAFreeNameToldAndSurvivesTheQuit) {
    // One data folder for all cases: each start finds the copies the
    // earlier ones kept.
    testing::TempDir shared;
    const fs::path data = shared / "app" / "data";
    constexpr size_t kRandomBlocks = 200;  // 200 MiB
    struct Case {
        const char* what;
        std::string bytes;
        bool random = false;
    };
    // The NUL case gives its length because a plain literal would end at the NUL: 14 characters up
    // to the opening square bracket, then the NUL and two closing brackets make 17. The random
    // case has no bytes here; its file comes from write_random.
    const std::vector<Case> cases = {
        {"invalid UTF-8 in a name",
         "{\"accounts\": [{\"id\": \"aaaaaaaaaaaa\", \"name\": \"Caf\xE9\"}]}"},
        {"a lone surrogate escape", R"({"accounts": [{"id": "aaaaaaaaaaaa", "name": "\ud800"}]})"},
        {"a 200 MiB random file", "", true},
        {"a wrong type", R"({"accounts": [], "settings": {"auto_sleep_minutes": "5"}})"},
        {"a trailing comma", R"({"accounts": [{"id": "aaaaaaaaaaaa", "name": "Work"},]})"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"accounts\": []}"},
        {"a NUL", std::string("{\"accounts\": [\0]}", 17)},
    };
    auto kept_intact = [&](size_t i) {
        // Cases count from 0, kept names from 1. The index is also the seed the random file was
        // written with.
        const fs::path copy = data / config::kept_copy_name(static_cast<int>(i) + 1);
        return cases[i].random ? holds_random(copy, kRandomBlocks, i)
                               : testing::read_file(copy) == cases[i].bytes;
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        StartupHarness h;
        h.machine.exe = shared / "app" / "lumaret-web";
        fs::create_directories(data);
        if (cases[i].random) {
            write_random(data / config::kConfigFile, kRandomBlocks, i);
        } else {
            testing::write_file(data / config::kConfigFile, cases[i].bytes);
        }
        h.loop.on_run = [&] {
            h.views.sidebar()->callbacks.message(R"({"action":"ready"})");
            h.loop.run_pending();
            h.loop.terminate();  // SIGTERM: the quit sequence
        };
        EXPECT_EQ(run_app(h.platform), 0);

        const std::string name = config::kept_copy_name(static_cast<int>(i) + 1);
        auto told = banners(*h.views.sidebar());
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find("\"" + name + "\""), std::string::npos) << told[0];
        EXPECT_TRUE(kept_intact(i)) << name;
        // The quit wrote the defaults the run had; the user's file is the
        // kept copy.
        auto saved = config::parse_config_json(testing::read_file(data / config::kConfigFile));
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(saved->accounts.at(0).name, "Workspace 1");
    }
    // No later file replaced an earlier copy.
    std::set<std::string> expected = {config::kConfigFile, "profiles", "sidebar_cache"};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (!cases[i].random) {
            EXPECT_TRUE(kept_intact(i));
        }
        expected.insert(config::kept_copy_name(static_cast<int>(i) + 1));
    }
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(data)) {
        entries.insert(entry.path().filename().string());
    }
    // Seven kept copies with config.json and the two folders make 10 entries; one more would be
    // something a save left behind.
    EXPECT_EQ(entries, expected) << "no temporary file is left";
}

TEST(Startup, AWorkspaceWithTheIdOfAnEarlierOneIsLeftOutToldAndNotDeletedWithIt) {
    StartupHarness h;
    // The third entry repeats the id of the first, so an id alone no longer tells Work from Home.
    // Only the first is taken over; the later delete by that id must reach Work's folder and leave
    // Home's.
    const std::string text = R"({"active_account_id": "bbbbbbbbbbbb", "accounts": [
      {"id": "aaaaaaaaaaaa", "name": "Work", "folder_name": "Work"},
      {"id": "bbbbbbbbbbbb", "name": "Other", "folder_name": "Other"},
      {"id": "aaaaaaaaaaaa", "name": "Home", "folder_name": "Home"}]})";
    testing::write_file(h.data() / config::kConfigFile, text);
    // Each marker holds its folder's name, so the checks below can tell that the surviving folders
    // kept their own contents.
    for (const char* folder : {"Work", "Home", "Other"}) {
        testing::write_file(h.data() / "profiles" / folder / "marker", folder);
    }
    h.loop.on_run = [&] {
        h.views.sidebar()->callbacks.message(R"({"action":"ready"})");
        // Sent after ready, so the banner about the entry left out comes first in the list, ahead
        // of anything the delete may show.
        h.views.sidebar()->callbacks.message(
            R"({"action":"delete_account","id":"aaaaaaaaaaaa","delete_data":true})");
        h.loop.run_pending();
        h.loop.terminate();
    };
    EXPECT_EQ(run_app(h.platform), 0);

    auto told = banners(*h.views.sidebar());
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told[0],
              "Some workspaces in your settings file have the id of an earlier one and were left "
              "out: \"Home\" (the same id as \"Work\"). The file as it was is kept, unchanged, as "
              "\"config.json.corrupt.bak\" in the data folder.");
    // Only the workspace the program showed went, with its own folder.
    EXPECT_FALSE(fs::exists(h.data() / "profiles" / "Work"));
    EXPECT_EQ(testing::read_file(h.data() / "profiles" / "Home" / "marker"), "Home");
    EXPECT_EQ(testing::read_file(h.data() / "profiles" / "Other" / "marker"), "Other");
    auto saved = config::parse_config_json(testing::read_file(h.data() / config::kConfigFile));
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_EQ(saved->accounts.size(), 1u);
    EXPECT_EQ(saved->accounts[0].name, "Other");
    EXPECT_EQ(testing::read_file(h.data() / config::kConfigCorruptFile), text);
}

TEST(Startup, AConfigurationThatIsNotAFileIsNeverWrittenOver) {
    // make puts something that is not a regular file at the configuration's path, and told is a
    // part of the banner expected in the chosen language.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* language;
        const char* told;
    };
    // The link's target lies beside the data folder, not in it, so it does not show up in the
    // listing checked at the end.
    const Case cases[] = {
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "en",
         "changes made in this session will not be saved"},
        {"a folder", [](const fs::path& f) { testing::write_file(f / "inside", "user's notes"); },
         "vi", "các thay đổi trong lần chạy này sẽ không được lưu"},
        {"a link to a folder",
         [](const fs::path& f) {
             testing::write_file(f.parent_path().parent_path() / "elsewhere" / "inside",
                                 "user's notes");
             fs::create_directory_symlink(f.parent_path().parent_path() / "elsewhere", f);
         },
         "en", "changes made in this session will not be saved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartupHarness h;
        h.desktop.language = c.language;
        const fs::path file = h.data() / config::kConfigFile;
        c.make(file);
        // Taken without following links, so that a link replaced by a plain file or folder is
        // noticed.
        const auto type = fs::symlink_status(file).type();
        h.loop.on_run = [&] {
            h.views.sidebar()->callbacks.message(R"({"action":"ready"})");
            // A change the run would normally write, then the quit.
            h.views.sidebar()->callbacks.message(R"({"action":"toggle_collapse"})");
            h.loop.run_pending();
            // Gives a save that waits for a timer its chance too, before the quit sequence runs.
            h.loop.fire_timers();
            h.loop.run_pending();
            h.loop.terminate();
        };
        // Getting this far matters for the FIFO: opening one for reading normally blocks until a
        // writer comes, and here none does.
        EXPECT_EQ(run_app(h.platform), 0) << "start-up completes";
        EXPECT_EQ(fs::symlink_status(file).type(), type);
        if (type != fs::file_type::fifo) {
            EXPECT_EQ(testing::read_file(file / "inside"), "user's notes");
        }
        std::set<std::string> entries;
        for (const auto& entry : fs::directory_iterator(h.data())) {
            entries.insert(entry.path().filename().string());
        }
        // No temporary file and no kept copy: the program leaves such a path alone and makes
        // nothing beside it but its two folders.
        EXPECT_EQ(entries,
                  (std::set<std::string>{config::kConfigFile, "profiles", "sidebar_cache"}));
        auto told = banners(*h.views.sidebar());
        ASSERT_FALSE(told.empty());
        EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
        EXPECT_NE(told[0].find(file.string()), std::string::npos) << told[0];
    }
}

TEST(Startup, AFailedFirstSaveIsToldAndWrittenByTheQuitOnceItWorks) {
    StartupHarness h;
    const fs::path temp = h.data() / config::kConfigTempFile;
    // A folder with the name of the temporary file blocks the save, which has to write there
    // first.
    fs::create_directories(temp);
    h.loop.on_run = [&] {
        h.views.sidebar()->callbacks.message(R"({"action":"ready"})");
        h.loop.run_pending();
        // With the obstacle gone, the save at the quit can work. It brings the second banner and
        // writes the defaults the run had.
        fs::remove(temp);
        h.loop.terminate();
    };
    EXPECT_EQ(run_app(h.platform), 0);
    auto told = banners(*h.views.sidebar());
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].starts_with("Settings could not be saved: ")) << told[0];
    EXPECT_NE(told[0].find(temp.string()), std::string::npos) << told[0];
    EXPECT_EQ(told[1], "Settings are saved again.");
    auto saved = config::parse_config_json(testing::read_file(h.data() / config::kConfigFile));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->accounts.at(0).name, "Workspace 1");
}

TEST(Startup, ABackupThatFailedAtQuitIsToldAtTheNextStart) {
    // One start quits with a backup that fails: the folder is a file.
    StartupHarness h;
    auto c = three_accounts();
    c.settings.auto_backup_on_exit = true;
    const fs::path blocker = h.dir / "blocker";
    testing::write_file(blocker, "a file, not a folder");
    // The folder would have to lie inside a plain file, so creating it fails whatever rights the
    // user has.
    c.accounts[1].backup_dir = (blocker / "cloud").string();
    h.write_config(c);
    h.loop.on_run = [&] { h.loop.terminate(); };
    h.loop.when_idle = testing::long_work_goes_on(h.loop, h.workers);
    EXPECT_EQ(run_app(h.platform), 0);
    const fs::path note = h.data() / kQuitBackupFailuresFile;
    // The failed backup is recorded in this file and does not stop the quit, which still returned
    // 0.
    ASSERT_TRUE(fs::exists(note));

    // The next start finds what that quit left in the data folder.
    StartupHarness next;
    next.write_config(three_accounts());
    // Each harness has its own data folder; the copy stands for a second start in the same one.
    fs::copy_file(note, next.data() / kQuitBackupFailuresFile);
    next.loop.on_run = [&] {
        next.views.sidebar()->callbacks.message(R"({"action":"ready"})");
        next.loop.run_pending();
        next.loop.quit(0);
    };
    EXPECT_EQ(run_app(next.platform), 0);
    auto told = banners(*next.views.sidebar());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(
        "The backup when the program last quit failed for \"W-b\": Could not create backup "
        "folder "))
        << told[0];
    // Once told, the note is removed, so a further start would not repeat the message.
    EXPECT_FALSE(fs::exists(next.data() / kQuitBackupFailuresFile));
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
        // The search for cloud folders uses the home folder, so it is set inside the test's folder
        // to keep the real one out.
        h.machine.home = h.dir / "home";
        std::filesystem::create_directories(*h.machine.home);
        if (c.dropbox) {
            // With both folders present the first found, Dropbox, is the one taken.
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

TEST(Startup, AFatalEngineErrorSaysWhatFailedAndWhatToDo) {
    struct Case {
        const char* detail;
        bool sandbox;
    };
    // Three messages name the sandbox's helpers, bwrap or dbus-proxy, and get the text about the
    // sandbox. The GPU crash names neither and gets the advice to reinstall.
    const Case cases[] = {
        {"Failed to fully launch dbus-proxy: Child process exited with code 1", true},
        {"bwrap: No permissions to creating new namespace", true},
        {"Failed to make syncfds for dbus-proxy: Too many open files", true},
        {"GPU process crashed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        const std::string text = engine_failure_text(c.detail);
        EXPECT_TRUE(text.starts_with("Lumaret Web "));
        EXPECT_TRUE(text.ends_with(std::string("\n\nDetail: ") + c.detail));
        // This check and the next are opposites, so a text with both pieces of advice, or with
        // neither, fails.
        EXPECT_EQ(text.find("sandbox could not be set up") != std::string::npos, c.sandbox);
        EXPECT_EQ(text.find("reinstall WebKitGTK") != std::string::npos, !c.sandbox);
    }
}

}  // namespace
}  // namespace lumaret::app
