/*
 * Runs the program over fakes and checks how workspace views and the sidebar recover when a web
 * process ends or a load fails. The tests play the web view by calling its callbacks, then call
 * deliver() so that the program handles them, and only then look at the results. Those are the
 * loads asked of a view, the last script sent to the sidebar, the periods of the running timers
 * and the captured log. Time is under the test's control: the clock is advanced and the timers are
 * fired by hand, as two separate steps.
 */
#include "app/page_recovery.h"

#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "app/startup.h"
#include "config/json.h"
#include "config/storage.h"
#include "fakes/app_harness.h"
#include "fakes/fake_network.h"
#include "fakes/log_capture.h"
#include "fakes/startup_harness.h"
#include "workspaces/local_page.h"

namespace lumaret::app {
namespace {

using namespace std::chrono_literals;
using platform::LoadFailure;
using platform::LoadFailureKind;
using platform::WebProcessEnd;

// The fake view records a load as "uri:" with an address or "html:" with the page's text, so one
// comparison tells the chat page from a page the program made itself.
constexpr const char* kStart = "uri:https://chat.zalo.me/";

// The whole program over fakes: start-up wires the views, the queue and the
// network monitor; the test acts from inside the running loop.
struct RunningApp : testing::RunningProgram {
    testing::FakeNetworkMonitor network;

    explicit RunningApp(const std::string& language = "en") : RunningProgram(language) {
        // Set before run(), so that start-up finds the monitor in place.
        platform.network = &network;
    }

    // Gives the newest script, whichever function it calls. With none sent yet it gives an empty
    // string, on which the searches for a count fail cleanly instead of reading the back of an
    // empty vector.
    std::string last_snapshot() {
        const auto& scripts = views.sidebar()->scripts;
        return scripts.empty() ? "" : scripts.back();
    }
};

TEST(PageRecovery, KilledWorkspacesComeBackWithTheirCount) {
    RunningApp a;
    a.run([&] {
        for (char id : {'a', 'b'}) {
            auto& v = a.view(id);
            v.callbacks.title_changed("(4) Zalo");
            a.deliver();
            // Drops the loads from start-up, so that the comparison below proves the crash led to
            // exactly one load.
            v.loads.clear();
            v.callbacks.process_ended(WebProcessEnd::Crashed);
            a.deliver();
            EXPECT_EQ(v.loads, std::vector<std::string>{kStart}) << id;
            // The fresh page starts without its count; the one from before
            // stays until the page knows better.
            v.callbacks.title_changed("Zalo");
            // Title and message both report zero, and neither may lower the count of 4 that is
            // being held. The first count above zero, the 2 below, replaces it at once.
            v.callbacks.message(R"({"kind":"unread_sync","count":0,"title":"Zalo"})");
            a.deliver();
            EXPECT_NE(a.last_snapshot().find("\"unread\":4"), std::string::npos) << id;
            v.callbacks.title_changed("(2) Zalo");
            a.deliver();
            EXPECT_NE(a.last_snapshot().find("\"unread\":2"), std::string::npos) << id;
        }
    });
}

TEST(PageRecovery, AHeldCountGivesWayToTheReportThatWaitedOnTheTick) {
    RunningApp a;
    a.run([&] {
        auto& v = a.view('a');
        v.callbacks.title_changed("(3) Zalo");
        // No deliver() between these three reports: they are handled in one go, in this order, so
        // the zero arrives when the hold has already begun.
        v.callbacks.process_ended(WebProcessEnd::MemoryLimit);
        v.callbacks.title_changed("Zalo");  // really nothing unread any more
        a.deliver();
        EXPECT_NE(a.last_snapshot().find("\"unread\":3"), std::string::npos);
        // Advancing the clock alone does not run the tick. The page reports nothing further, so
        // the zero seen afterwards can only be the earlier report, kept until the window had
        // passed.
        a.clock.advance(workspaces::kUnreadHoldWindow);
        a.loop.fire_timers();  // the tick
        a.deliver();
        EXPECT_NE(a.last_snapshot().find("\"unread\":0"), std::string::npos);
    });
}

TEST(PageRecovery, ThirdEndWithinAMinuteShowsTheStoppedPageInTheInterfaceLanguage) {
    for (const std::string language : {"en", "vi"}) {
        RunningApp a(language);
        // Made anew for each language, so the counts at the end of the loop body belong to one
        // run.
        testing::LogCapture log;
        a.run([&] {
            auto& v = a.view('a');
            v.loads.clear();
            // The ends fall at 0, 15 and 30 seconds, all within a minute. The first two bring the
            // chat page back, and the third brings the stopped page, which gives three loads and
            // two "loading its page again" lines.
            for (int i = 0; i < 3; ++i) {
                v.callbacks.process_ended(WebProcessEnd::Crashed);
                a.deliver();
                a.clock.advance(15s);
            }
            // Guards the indexing below. Inside the lambda a failed ASSERT leaves only the lambda,
            // so the log checks after run() still take place.
            ASSERT_EQ(v.loads.size(), 3u);
            EXPECT_EQ(v.loads[1], kStart);
            // Refers into loads, so it must not be used once the reload below has appended another
            // entry.
            const auto& page = v.loads[2];
            EXPECT_NE(page.find(workspaces::stopped_page_text(language == "vi").heading),
                      std::string::npos)
                << language;
            EXPECT_NE(page.find("W-a"), std::string::npos);
            // The page's own button, and the sidebar's "Reload Page", go to
            // the chat page.
            EXPECT_NE(page.find("href=\"https://chat.zalo.me/\""), std::string::npos);
            a.views.sidebar()->callbacks.message(
                R"({"action":"reload_account","id":"aaaaaaaaaaaa"})");
            a.deliver();
            EXPECT_EQ(v.loads.back(), kStart);
        });
        EXPECT_EQ(log.count(log::kWorkspaces, "for the third time within a minute"), 1u);
        EXPECT_EQ(log.count(log::kWorkspaces, "loading its page again"), 2u);
    }
}

TEST(PageRecovery, StoppedAndFailurePagesFollowANewLanguageAndThemeAtOnce) {
    RunningApp a;
    a.run([&] {
        auto& failed = a.view('a');
        auto& stopped = a.view('b');
        failed.callbacks.load_failed(
            LoadFailure{LoadFailureKind::ServerError, "", "HTTP 502", 502});
        // The clock stands still here, so the three ends count as within a minute and the third
        // shows the stopped page.
        for (int i = 0; i < 3; ++i) {
            stopped.callbacks.process_ended(WebProcessEnd::Crashed);
            a.deliver();
        }
        a.deliver();
        ASSERT_NE(failed.loads.back().find("The server answered with an error"), std::string::npos);
        ASSERT_NE(stopped.loads.back().find("This workspace stopped unexpectedly"),
                  std::string::npos);
        failed.loads.clear();
        stopped.loads.clear();

        // Sends the settings as the sidebar would. Fields other than theme and language keep their
        // defaults, so two saves differ in nothing else.
        auto save = [&](const char* theme, const char* language) {
            config::AppSettings settings;
            settings.theme = theme;
            settings.language = language;
            a.views.sidebar()->callbacks.message(nlohmann::json{
                {"action", "save_settings"},
                {"settings", nlohmann::json::parse(config::settings_to_json(settings).dump())}}
                                                     .dump());
            a.deliver();
        };
        save("dark", "vi");
        const workspaces::PageLook failed_look{"W-a", true, true};
        const workspaces::PageLook stopped_look{"W-b", true, true};
        // The detail text is left empty although the failure was reported with "HTTP 502". The
        // pages are still equal, so the "HTTP 502" found below comes from the status number, not
        // from the reported text.
        platform::LoadFailure shown{LoadFailureKind::ServerError, "", "", 502};
        // Comparing the whole list also proves that one save redraws the page once and does not
        // send the view back to the chat address.
        EXPECT_EQ(failed.loads, std::vector<std::string>{
                                    "html:" + workspaces::load_failed_page_html(
                                                  failed_look, shown, "https://chat.zalo.me/")});
        EXPECT_EQ(stopped.loads,
                  std::vector<std::string>{"html:" + workspaces::stopped_page_html(
                                                         stopped_look, "https://chat.zalo.me/")});
        EXPECT_NE(failed.loads.back().find("HTTP 502"), std::string::npos);
        // The retry waiting for the failed page stays.
        const auto periods = a.loop.timer_periods();
        // 5 seconds is the delay of the first retry. Redrawing the page must not cancel it, or the
        // workspace would stay on its failure page.
        EXPECT_NE(std::find(periods.begin(), periods.end(), 5s), periods.end());

        // Settings that leave the look alone load nothing.
        failed.loads.clear();
        stopped.loads.clear();
        // The same values again: what counts is whether the look changed, not that a save took
        // place.
        save("dark", "vi");
        EXPECT_TRUE(failed.loads.empty());
        EXPECT_TRUE(stopped.loads.empty());
        // Nor does a view on the chat page.
        failed.callbacks.load_committed("https://chat.zalo.me/");
        a.deliver();
        save("light", "en");
        EXPECT_TRUE(failed.loads.empty());
        ASSERT_EQ(stopped.loads.size(), 1u);
        EXPECT_NE(stopped.loads[0].find("This workspace stopped unexpectedly"), std::string::npos);
    });
}

TEST(PageRecovery, TheSidebarLoadsAgainAndGetsTheStateAfterItsReady) {
    RunningApp a;
    a.run([&] {
        auto sidebar = a.views.sidebar();
        a.view('b').callbacks.title_changed("(7) Zalo");
        sidebar->callbacks.message(R"({"action":"set_modal","open":true})");
        a.deliver();
        // An open dialog hides the workspace view. This has to hold first, or the later check that
        // the view is visible would prove nothing.
        ASSERT_FALSE(a.view('a').visible);
        sidebar->loads.clear();
        // With the old scripts gone, a snapshot found below must have been sent after the crash.
        sidebar->scripts.clear();

        sidebar->callbacks.process_ended(WebProcessEnd::Crashed);
        a.deliver();
        EXPECT_EQ(sidebar->loads, std::vector<std::string>{"html:<html>sidebar</html>"});
        // The dialog that was open went with the old page.
        EXPECT_TRUE(a.view('a').visible);
        // The new page knows nothing of the former state. Its "ready" brings the full snapshot,
        // with the count of 7 and also workspaces that had no event, such as W-c.
        sidebar->callbacks.message(R"({"action":"ready"})");
        a.deliver();
        const auto snapshot = a.last_snapshot();
        EXPECT_NE(snapshot.find("\"unread\":7"), std::string::npos) << snapshot;
        EXPECT_NE(snapshot.find("W-c"), std::string::npos);
    });
}

TEST(PageRecovery, AFailedLoadRetriesOnTheTimerAndWhenTheNetworkIsBack) {
    RunningApp a;
    testing::LogCapture log;
    a.run([&] {
        auto& v = a.view('a');
        v.loads.clear();
        v.callbacks.load_failed(LoadFailure{LoadFailureKind::ProxyUnreachable, "",
                                            "Could not connect to proxy server", 0});
        a.deliver();
        ASSERT_EQ(v.loads.size(), 1u);
        EXPECT_NE(v.loads[0].find("The proxy could not be reached"), std::string::npos);
        // The tick's timer and the retry's.
        auto periods = a.loop.timer_periods();
        EXPECT_NE(std::find(periods.begin(), periods.end(), 5s), periods.end());

        // Runs the retry without waiting the 5 seconds.
        a.loop.fire_timers();
        a.deliver();
        EXPECT_EQ(v.loads.back(), kStart);
        // Failing again, with the network gone meanwhile: it says so, and
        // waits longer.
        a.network.set(false);
        a.deliver();
        v.callbacks.load_failed(LoadFailure{LoadFailureKind::ProxyUnreachable, "", "again", 0});
        a.deliver();
        EXPECT_NE(v.loads.back().find("No network connection"), std::string::npos);
        periods = a.loop.timer_periods();
        EXPECT_NE(std::find(periods.begin(), periods.end(), 10s), periods.end());

        v.loads.clear();
        // No timer is fired here, so the single load comes from the network's return alone.
        a.network.set(true);
        a.deliver();
        EXPECT_EQ(v.loads, std::vector<std::string>{kStart});
        // The page arrives: no more retries.
        v.callbacks.load_committed("https://chat.zalo.me/");
        a.deliver();
        EXPECT_EQ(a.loop.timer_periods().size(), 1u) << "only the tick is left";
    });
    EXPECT_EQ(log.count(log::kWorkspaces, "could not load its page (proxy unreachable)"), 1u);
    EXPECT_EQ(log.count(log::kWorkspaces, "could not load its page (offline): again"), 1u);
    // Checked after run() has returned, when the program must have taken its handler off the
    // monitor.
    EXPECT_FALSE(a.network.watched()) << "the handler goes with the program";
}

TEST(PageRecovery, ARepeatedFailureIsLoggedOnce) {
    RunningApp a;
    testing::LogCapture log;
    a.run([&] {
        auto& v = a.view('b');
        // Each round fails, then fires the retry, which leads to the next failure. Of three equal
        // failures the first is logged in full and the other two as "still cannot load".
        for (int i = 0; i < 3; ++i) {
            v.callbacks.load_failed(LoadFailure{LoadFailureKind::ServerError, "", "HTTP 502", 502});
            a.deliver();
            a.loop.fire_timers();
            a.deliver();
        }
    });
    EXPECT_EQ(log.count(log::kWorkspaces, "could not load its page (server error): HTTP 502"), 1u);
    EXPECT_EQ(log.count(log::kWorkspaces, "still cannot load its page"), 2u);
}

TEST(PageRecovery, ReportsOfAViewThatWentAwayChangeNothing) {
    RunningApp a;
    a.run([&] {
        auto& b = a.view('b');
        // Copies of the callbacks, so that reports can still be made after the view is gone, like
        // events that were already on their way when the workspace was put to sleep.
        auto ended = b.callbacks.process_ended;
        auto failed = b.callbacks.load_failed;
        a.views.sidebar()->callbacks.message(R"({"action":"sleep_account","id":"bbbbbbbbbbbb"})");
        a.deliver();
        ASSERT_FALSE(b.alive);
        ended(WebProcessEnd::Crashed);
        failed(LoadFailure{LoadFailureKind::Offline, "", "", 0});
        a.deliver();
        // The one view is the one from before the sleep. A second would mean that a late report
        // had woken the workspace.
        EXPECT_EQ(a.views.for_dir("W-b").size(), 1u) << "no new view for a resting workspace";
    });
}

}  // namespace
}  // namespace lumaret::app
