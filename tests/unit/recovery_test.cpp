/*
 * Tests how a workspace comes back after its web process ends or its page fails to load. The first
 * groups call the policy functions on a bare Recovery with hand-picked times. The fixture groups
 * run the registry on fakes: a failure shows a local page and may arm a one-shot timer, the fired
 * timer puts an id and a generation into a list, and the test itself hands these to run_due_retry.
 * That split lets other events come between the timer and its retry. The entry's recovery holds
 * the local page and the unread hold, and a document committed from the network clears the first
 * and starts the second.
 */
#include "workspaces/recovery.h"

#include <gtest/gtest.h>

#include "fakes/app_harness.h"

namespace lumaret::workspaces {
namespace {

using namespace std::chrono_literals;
using platform::LoadFailure;
using platform::LoadFailureKind;
using platform::Millis;

// The fake view records an address load with the prefix "uri:" and a page given as text with
// "html:", so this is an entry of the loads list and not an address to load.
constexpr const char* kStart = "uri:https://chat.zalo.me/";

// The steps share one Recovery, so their order matters. At 59 s the ends at 0 s, 20 s and 59 s lie
// within a minute; at 160 s it is those at 142 s, 150 s and 160 s.
TEST(CrashPolicy, TheThirdEndWithinAMinuteStopsAndAQuietMinuteStartsOver) {
    struct Step {
        Millis at;
        CrashAnswer expected;
    };
    const std::vector<Step> steps = {
        {0s, CrashAnswer::Reload},
        {20s, CrashAnswer::Reload},
        {59s, CrashAnswer::Stop},  // three within a minute
        // 61 s after the second end: the first two have left the window,
        // so this one is only the second within a minute ...
        {81s, CrashAnswer::Reload},
        // ... and a minute after the last one the count starts over.
        {142s, CrashAnswer::Reload},
        {150s, CrashAnswer::Reload},
        {160s, CrashAnswer::Stop},
    };
    Recovery r;
    for (const auto& step : steps) {
        EXPECT_EQ(note_process_end(r, step.at), step.expected) << step.at.count() << " ms";
    }
}

// Pins the edge of the window. At 60 s the end at 0 s is exactly a minute old and no longer
// counts, which leaves two; at 61 s the ends at 30 s, 60 s and 61 s make three. A window that
// included its edge would stop one end too early.
TEST(CrashPolicy, EndsExactlyAMinuteApartDoNotCountTogether) {
    Recovery r;
    EXPECT_EQ(note_process_end(r, 0s), CrashAnswer::Reload);
    EXPECT_EQ(note_process_end(r, 30s), CrashAnswer::Reload);
    EXPECT_EQ(note_process_end(r, 60s), CrashAnswer::Reload);
    EXPECT_EQ(note_process_end(r, 61s), CrashAnswer::Stop);
}

TEST(RetryPolicy, PausesGrowThenStayAtAMinute) {
    // The first number is how many retries have already run. 100 lies far past the last growing
    // step, where the pause has to hold at a minute instead of growing or reading beyond the
    // steps.
    const std::vector<std::pair<size_t, Millis>> cases = {{0, 5s},  {1, 10s}, {2, 30s},
                                                          {3, 60s}, {4, 60s}, {100, 60s}};
    for (const auto& [done, pause] : cases) {
        EXPECT_EQ(retry_pause(done), pause) << done;
    }
}

// The kinds are listed by hand, so a new LoadFailureKind is not covered until it is added here on
// the side it belongs to.
TEST(RetryPolicy, OnlyAnUntrustedCertificateWaitsForTheUser) {
    for (auto kind :
         {LoadFailureKind::Offline, LoadFailureKind::ProxyUnreachable,
          LoadFailureKind::ProxyRefused, LoadFailureKind::ServerError, LoadFailureKind::Other}) {
        EXPECT_TRUE(retries_by_itself(kind)) << failure_kind_name(kind);
    }
    EXPECT_FALSE(retries_by_itself(LoadFailureKind::Certificate));
}

TEST(UnreadHold, AReloadedPageIsBelievedWhenItCountsOrOnceItHadTime) {
    // One Recovery goes through several holds in turn. An empty result means the report is kept
    // back and the shown count stays; a number, zero included, is the count to show.
    Recovery r;
    EXPECT_EQ(filter_unread_report(r, 0, 0s), 0u) << "no hold: every report counts";

    hold_unread(r, 100s);
    EXPECT_EQ(filter_unread_report(r, 0, 101s), std::nullopt);
    EXPECT_EQ(filter_unread_report(r, 0, 129s), std::nullopt);
    EXPECT_EQ(filter_unread_report(r, 4, 129s), 4u) << "a count ends the hold at once";
    // The zero passes because the 4 at 129 s had already ended the hold that began at 100 s.
    EXPECT_EQ(filter_unread_report(r, 0, 130s), 0u);

    hold_unread(r, 200s);
    // The end of the window is exclusive: a zero that comes exactly kUnreadHoldWindow after the
    // start is believed.
    EXPECT_EQ(filter_unread_report(r, 0, 200s + kUnreadHoldWindow), 0u);

    // A page that reported nothing new is given its last report when the
    // hold ends.
    hold_unread(r, 300s);
    EXPECT_EQ(filter_unread_report(r, 0, 301s), std::nullopt);
    // Asking too early must change nothing: the hold and the zero kept back at 301 s are still
    // needed by the next call, which hands that zero out.
    EXPECT_EQ(expire_unread_hold(r, 301s + 1s), std::nullopt) << "too early";
    EXPECT_EQ(expire_unread_hold(r, 300s + kUnreadHoldWindow), 0u);
    EXPECT_EQ(expire_unread_hold(r, 400s), std::nullopt) << "already over";

    // Without any report the shown count stays.
    hold_unread(r, 500s);
    // Empty here means that no report was kept back, not that it is too early. The check of
    // unread_held_since tells the two apart, since the hold has to be gone even when there is
    // nothing to hand out.
    EXPECT_EQ(expire_unread_hold(r, 600s), std::nullopt);
    EXPECT_FALSE(r.unread_held_since);
}

// No hold is running here, so the local page alone blocks the report. Even a count of 7 is
// dropped, unlike during a hold, where a count is believed at once.
TEST(UnreadHold, ALocalPageSaysNothingAboutMessages) {
    Recovery r;
    for (auto page : {LocalPage::Stopped, LocalPage::LoadFailed}) {
        r.page = page;
        EXPECT_EQ(filter_unread_report(r, 0, 0s), std::nullopt);
        EXPECT_EQ(filter_unread_report(r, 7, 0s), std::nullopt);
    }
}

// The registry with fakes: workspace "a" is live and visible, "b" live in
// the background, "c" resting.
struct RecoveryFixture : ::testing::Test {
    testing::AppHarness h;
    // Retries whose timer has fired, as id and generation. They are collected and not run, so a
    // test chooses when, or whether, a retry gets its turn.
    std::vector<std::pair<std::string, uint64_t>> due;
    // Must stay below h and due: it is built with h.loop and its callback appends to due. Members
    // are destroyed in reverse order, so the timers go before what they use.
    RetryTimers timers{h.loop, [this](const std::string& id, uint64_t generation) {
                           due.emplace_back(id, generation);
                       }};
    PageLook look{"Work <a>", false, false};

    void SetUp() override {
        h.wake("a");
        h.wake("b");
    }
    // Gives the newest view of the workspace. Waking it again can add another record, so call this
    // anew after a wake instead of keeping the reference.
    testing::ViewRecord& view(const std::string& id) {
        return *h.views.for_dir("Work " + id).back();
    }
    Registry& reg() { return h.ctx.app.workspaces; }
    LoadFailure failure(LoadFailureKind kind) { return LoadFailure{kind, "", "detail", 0}; }
};

TEST_F(RecoveryFixture, AnEndedProcessReloadsTheChatPageAndKeepsTheCount) {
    for (const char* id : {"a", "b"}) {
        h.entry(id).unread = 5;
        // Forgets the start address loaded by SetUp, so what is found below comes from the
        // recovery alone.
        view(id).loads.clear();
        EXPECT_EQ(recover_workspace(reg(), id, h.deployment, look, h.clock.now()),
                  CrashAnswer::Reload);
        EXPECT_EQ(view(id).loads, std::vector<std::string>{kStart}) << id;
        EXPECT_EQ(h.entry(id).unread, 5u) << id;
        EXPECT_TRUE(h.entry(id).recovery.unread_held_since) << id;
        EXPECT_EQ(h.entry(id).recovery.page, LocalPage::None) << id;
    }
    EXPECT_EQ(recover_workspace(reg(), "c", h.deployment, look, h.clock.now()), std::nullopt)
        << "a resting workspace has nothing to bring back";
    EXPECT_EQ(recover_workspace(reg(), "nobody", h.deployment, look, h.clock.now()), std::nullopt);
}

TEST_F(RecoveryFixture, TheThirdEndWithinAMinuteShowsTheStoppedPageAndItsReloadWorks) {
    h.entry("a").unread = 2;
    view("a").loads.clear();
    // Two ends, at 0 s and 10 s from the start, are answered with a reload. The clock then stands
    // at 20 s, which makes the next end the third within a minute.
    for (int i = 0; i < 2; ++i) {
        recover_workspace(reg(), "a", h.deployment, look, h.clock.now());
        h.clock.advance(10s);
    }
    EXPECT_EQ(recover_workspace(reg(), "a", h.deployment, look, h.clock.now()), CrashAnswer::Stop);
    ASSERT_EQ(view("a").loads.size(), 3u);
    EXPECT_EQ(view("a").loads[0], kStart);
    EXPECT_EQ(view("a").loads[1], kStart);
    EXPECT_EQ(view("a").loads[2], "html:" + stopped_page_html(look, "https://chat.zalo.me/"));
    EXPECT_EQ(h.entry("a").recovery.page, LocalPage::Stopped);
    EXPECT_EQ(h.entry("a").unread, 2u);

    // "Reload Page" on the stopped page loads the chat page, not the local
    // page again.
    reload_page(reg(), "a", h.deployment);
    EXPECT_EQ(view("a").loads.back(), kStart);
    // No script ran: while a local page stands, the reload is a fresh load of the start address.
    // kReloadScript is for a page that came from the network.
    EXPECT_TRUE(view("a").scripts.empty());
    // The chat page arrives: the stop is over.
    note_page_committed(reg(), "a", "https://chat.zalo.me/", h.clock.now());
    EXPECT_EQ(h.entry("a").recovery.page, LocalPage::None);
    // From then on "Reload Page" is the page's own reload again.
    reload_page(reg(), "a", h.deployment);
    EXPECT_EQ(view("a").scripts, std::vector<std::string>{kReloadScript});
}

TEST_F(RecoveryFixture, AFailedLoadShowsItsPageAndRetriesAfterGrowingPauses) {
    view("a").loads.clear();
    const auto offline = failure(LoadFailureKind::Offline);
    ASSERT_TRUE(show_load_failure(reg(), "a", offline, h.deployment, look, timers));
    EXPECT_EQ(view("a").loads,
              std::vector<std::string>{
                  "html:" + load_failed_page_html(look, offline, "https://chat.zalo.me/")});
    std::vector<Millis> pauses;
    // The failure shown above arms the first timer. A round then reads the pause, fires the timer,
    // runs the retry and fails again, so 0 to 4 retries are done when the pauses are read: 5, 10,
    // 30, 60 and 60 s. The last round leaves a timer armed, which the commit after the loop has to
    // cancel.
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(h.loop.timer_periods().size(), 1u) << round;
        pauses.push_back(h.loop.timer_periods().front());
        // Without this, due[0] would still be the retry of the round before, with a generation
        // that is used up.
        due.clear();
        h.loop.fire_timers();
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(due[0].first, "a");
        EXPECT_TRUE(run_due_retry(reg(), "a", due[0].second, h.deployment));
        EXPECT_EQ(view("a").loads.back(), kStart);
        EXPECT_TRUE(h.loop.timer_periods().empty()) << "one-shot: gone once it ran";
        EXPECT_FALSE(run_due_retry(reg(), "a", due[0].second, h.deployment))
            << "a second call of the same retry does nothing";
        show_load_failure(reg(), "a", offline, h.deployment, look, timers);
    }
    EXPECT_EQ(pauses, (std::vector<Millis>{5s, 10s, 30s, 60s, 60s}));

    // The page loads: no retry is left, and the next failure starts at the
    // shortest pause again.
    note_page_committed(reg(), "a", "https://chat.zalo.me/", h.clock.now());
    EXPECT_TRUE(h.loop.timer_periods().empty());
    EXPECT_EQ(h.entry("a").recovery.page, LocalPage::None);
    // The commit also reset the number of retries done; otherwise this pause would be 60 s.
    show_load_failure(reg(), "a", offline, h.deployment, look, timers);
    EXPECT_EQ(h.loop.timer_periods(), std::vector<Millis>{5s});
}

TEST_F(RecoveryFixture, AnUntrustedCertificateIsNeverRetriedByItself) {
    show_load_failure(reg(), "a", failure(LoadFailureKind::Certificate), h.deployment, look,
                      timers);
    // The failure page is shown as for other kinds, but no timer is armed. The call below checks
    // the second way to a retry, the one taken when the network returns.
    EXPECT_TRUE(h.loop.timer_periods().empty());
    view("a").loads.clear();
    EXPECT_TRUE(retry_failed_pages(reg(), h.deployment).empty());
    EXPECT_TRUE(view("a").loads.empty());
    // The user's "Reload Page" still tries.
    reload_page(reg(), "a", h.deployment);
    EXPECT_EQ(view("a").loads, std::vector<std::string>{kStart});
}

TEST_F(RecoveryFixture, TheNetworkComingBackRetriesFailedPagesAtOnce) {
    // Both pages fail and differ in the kind alone, so the single timer and the single id returned
    // below must belong to "a".
    show_load_failure(reg(), "a", failure(LoadFailureKind::Offline), h.deployment, look, timers);
    show_load_failure(reg(), "b", failure(LoadFailureKind::Certificate), h.deployment, look,
                      timers);
    ASSERT_EQ(h.loop.timer_periods().size(), 1u);
    view("a").loads.clear();
    view("b").loads.clear();
    EXPECT_EQ(retry_failed_pages(reg(), h.deployment), std::vector<std::string>{"a"});
    EXPECT_EQ(view("a").loads, std::vector<std::string>{kStart});
    EXPECT_TRUE(view("b").loads.empty());
    EXPECT_TRUE(h.loop.timer_periods().empty()) << "the pending retry was replaced";
}

TEST_F(RecoveryFixture, OnlyADocumentFromTheNetworkEndsAFailure) {
    show_load_failure(reg(), "a", failure(LoadFailureKind::ServerError), h.deployment, look,
                      timers);
    // A local document can commit too. If that counted as success, it would clear the failure and
    // cancel the retry while the chat page is still missing.
    for (const char* local : {"about:blank", "data:text/html,x"}) {
        note_page_committed(reg(), "a", local, h.clock.now());
        EXPECT_EQ(h.entry("a").recovery.page, LocalPage::LoadFailed) << local;
    }
    EXPECT_EQ(h.loop.timer_periods().size(), 1u);
    note_page_committed(reg(), "a", "https://chat.zalo.me/", h.clock.now());
    EXPECT_EQ(h.entry("a").recovery.page, LocalPage::None);
    EXPECT_TRUE(h.entry("a").recovery.unread_held_since)
        << "the page that came back has not counted its messages yet";
}

TEST_F(RecoveryFixture, ARestedOrNewViewForgetsItsRecovery) {
    show_load_failure(reg(), "b", failure(LoadFailureKind::Offline), h.deployment, look, timers);
    ASSERT_EQ(h.loop.timer_periods().size(), 1u);
    rest_workspace(reg(), "b");
    EXPECT_TRUE(h.loop.timer_periods().empty()) << "a resting workspace is not retried";
    EXPECT_EQ(h.entry("b").recovery.page, LocalPage::None);
    // False means there was no live view to show the page in.
    EXPECT_FALSE(show_load_failure(reg(), "b", failure(LoadFailureKind::Offline), h.deployment,
                                   look, timers));

    show_load_failure(reg(), "a", failure(LoadFailureKind::Offline), h.deployment, look, timers);
    // "a" is not rested first: the wake by itself has to cancel the timer and clear the local
    // page.
    h.wake("a");
    EXPECT_TRUE(h.loop.timer_periods().empty());
    EXPECT_EQ(h.entry("a").recovery.page, LocalPage::None);
}

TEST_F(RecoveryFixture, ARetryOfAViewThatWasReplacedIsDropped) {
    show_load_failure(reg(), "b", failure(LoadFailureKind::Offline), h.deployment, look, timers);
    // The timer is spent, but its retry still waits in due. A cancelled timer can't stop it any
    // more, so the generation has to.
    h.loop.fire_timers();
    ASSERT_EQ(due.size(), 1u);
    // Rested and woken again before the retry's turn; the new view fails too.
    rest_workspace(reg(), "b");
    h.wake("b");
    show_load_failure(reg(), "b", failure(LoadFailureKind::Offline), h.deployment, look, timers);
    view("b").loads.clear();
    // The new failure has a generation of its own. If the numbers started over with a new view,
    // the old retry could match the new failure and cut its pause short.
    EXPECT_FALSE(run_due_retry(reg(), "b", due[0].second, h.deployment));
    EXPECT_TRUE(view("b").loads.empty()) << "the new view waits for its own pause";
}

TEST_F(RecoveryFixture, ARetryReplacedMeanwhileIsDropped) {
    show_load_failure(reg(), "a", failure(LoadFailureKind::Offline), h.deployment, look, timers);
    h.loop.fire_timers();
    ASSERT_EQ(due.size(), 1u);
    // The process ended before the retry's turn came: its reload replaced
    // the retry.
    recover_workspace(reg(), "a", h.deployment, look, h.clock.now());
    view("a").loads.clear();
    // The reload made the generation in due stale, so the page that is already loading is not
    // loaded a second time.
    EXPECT_FALSE(run_due_retry(reg(), "a", due[0].second, h.deployment));
    EXPECT_TRUE(view("a").loads.empty());
}

TEST_F(RecoveryFixture, LifecycleCallbacksCarryTheWorkspaceId) {
    std::vector<std::string> seen;
    ViewLifecycle lifecycle{
        [&](const std::string& id, platform::WebProcessEnd reason) {
            seen.push_back(id + ":ended:" + process_end_name(reason));
        },
        [&](const std::string& id, const LoadFailure& f) {
            seen.push_back(id + ":failed:" + failure_kind_name(f.kind));
        },
        [&](const std::string& id, const std::string& uri) {
            seen.push_back(id + ":committed:" + uri);
        },
    };
    platform::WebViewCallbacks callbacks;
    // The id is bound here: the view's callbacks carry no id, and the handlers get "q" in front of
    // the original argument.
    connect_lifecycle(callbacks, lifecycle, "q");
    callbacks.process_ended(platform::WebProcessEnd::MemoryLimit);
    callbacks.load_failed(failure(LoadFailureKind::ProxyRefused));
    callbacks.load_committed("https://chat.zalo.me/");
    EXPECT_EQ(seen, (std::vector<std::string>{"q:ended:over its memory limit",
                                              "q:failed:proxy refused the credentials",
                                              "q:committed:https://chat.zalo.me/"}));

    platform::WebViewCallbacks none;
    connect_lifecycle(none, ViewLifecycle{}, "q");
    // A missing handler must leave its slot empty. A wrapper around an empty handler would look
    // set and then fail when it is called.
    EXPECT_FALSE(none.process_ended);
    EXPECT_FALSE(none.load_failed);
    EXPECT_FALSE(none.load_committed);
}

}  // namespace
}  // namespace lumaret::workspaces
