/*
 * Tests the way of a notification from page to desktop: handle_notify applies the settings and the
 * window's state, the toast state drops repeats and limits each workspace, and a notifier shows
 * what is left, with a click coming back as an event. A recording notifier stands in for the
 * desktop and a hand-driven clock for time, so limits are checked to the millisecond without
 * waiting. show_toast is called directly where settings play no part. Other tests cover the notice
 * at the first close to the tray and the desktop entry file that gives the program its name.
 */
#include "workspaces/notifications.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/attention.h"
#include "app/dispatch.h"
#include "fakes/app_harness.h"
#include "fakes/fakes.h"
#include "fakes/log_capture.h"

namespace lumaret::workspaces {
namespace {

using namespace std::chrono_literals;
using testing::AppHarness;
using testing::FakeClock;
using testing::FakeMachine;
using testing::TempDir;

struct Shown {
    std::string tag;
    std::string title;
    std::string body;
    std::function<void(const std::string&)> on_activate;
    std::string replace_key;  // empty: plain show()
};

// Both ways of showing append to the same list, so the order across them is kept and replace_key
// tells them apart. A test can turn up off midway to play a notification server that has gone.
class RecordingNotifier final : public platform::Notifier {
  public:
    bool up = true;
    std::vector<Shown> shown;

    bool available() const override { return up; }
    void show(const std::string& tag, const std::string& title, const std::string& body,
              std::function<void(const std::string&)> on_activate) override {
        shown.push_back(Shown{tag, title, body, std::move(on_activate), {}});
    }
    void show_replacing(const std::string& replace_key, const std::string& tag,
                        const std::string& title, const std::string& body,
                        std::function<void(const std::string&)> on_activate) override {
        shown.push_back(Shown{tag, title, body, std::move(on_activate), replace_key});
    }
};

// What start-up gives the toast state: clicks become ToastActivated events.
std::function<void(const std::string&)> post_activation(AppHarness& h) {
    // Reads h.ctx.proxy at the moment of the click and not now, so a proxy set after install() is
    // the one used. The harness is held by reference and has to outlive the callback.
    return [&h](const std::string& tag) { h.ctx.proxy.post(events::ToastActivated{tag}); };
}

// Toast state over a recording notifier, installed in a harness.
RecordingNotifier& install(AppHarness& h) {
    auto notifier = std::make_unique<RecordingNotifier>();
    // Taken before the notifier is moved away. ToastState then owns the notifier, so the reference
    // is good until the toasts are replaced, which a second install() on the same harness does.
    RecordingNotifier& ref = *notifier;
    h.ctx.toasts = std::make_unique<ToastState>(h.clock, std::move(notifier), post_activation(h));
    return ref;
}

void notify(AppHarness& h, const std::string& id, const std::string& title,
            const std::string& body) {
    // Goes through the app's handler, where settings, window state and notify_times come in; a
    // direct show_toast skips these.
    app::handle_notify(h.ctx, id, NotifyMsg{title, body});
}

struct TextCase {
    const char* language;
    const char* title;
    const char* body;
    const char* first_line;
    const char* second_line;
};

// Texts are trimmed first, and one left blank gets the default. Trimming covers U+3000 and the
// no-break space U+00A0 as well as ASCII blanks. The language matches "vi" in upper or lower case
// but not "vi_VN", which gets English as "fr" does.
TEST(Toasts, BlankTextsBecomeTheDefaultsOfTheLanguage) {
    const TextCase cases[] = {
        {"en", "  ", "", "[Work] New message", "You have a new message"},
        {"vi", "  ", "", "[Work] Tin nhắn mới", "Bạn có tin nhắn mới"},
        {"VI", "\t\n", " ", "[Work] Tin nhắn mới", "Bạn có tin nhắn mới"},
        {"Vi", "", "", "[Work] Tin nhắn mới", "Bạn có tin nhắn mới"},
        {"vi_VN", "", "", "[Work] New message", "You have a new message"},
        {"fr", "", "", "[Work] New message", "You have a new message"},
        {"en", "  Anna \n", "\tHello there  ", "[Work] Anna", "Hello there"},
        {"vi", "\u3000Anna\u00a0", "  Xin chào", "[Work] Anna", "Xin chào"},
    };
    for (const auto& c : cases) {
        // A new harness for each case: several rows end in the same text, which a shared state
        // would drop as a repeat.
        AppHarness h;
        RecordingNotifier& n = install(h);
        show_toast(*h.ctx.toasts, "a", "Work", c.title, c.body, c.language);
        ASSERT_EQ(n.shown.size(), 1u) << c.language << " \"" << c.title << "\"";
        EXPECT_EQ(n.shown[0].tag, "a");
        EXPECT_EQ(n.shown[0].title, c.first_line) << c.language;
        EXPECT_EQ(n.shown[0].body, c.second_line) << c.language;
    }
}

TEST(Toasts, PageNotificationWithBlankTitleInBothLanguages) {
    for (const char* language : {"en", "vi"}) {
        AppHarness h;
        RecordingNotifier& n = install(h);
        h.ctx.app.config.accounts[0].name = "Work";
        h.ctx.app.config.settings.language = language;
        // "a" is the active workspace, and with the window in front the default settings would
        // show nothing for it.
        h.window->active = false;
        notify(h, "a", "  ", "");
        ASSERT_EQ(n.shown.size(), 1u);
        bool vi = std::string(language) == "vi";
        EXPECT_EQ(n.shown[0].title, vi ? "[Work] Tin nhắn mới" : "[Work] New message");
        EXPECT_EQ(n.shown[0].body, vi ? "Bạn có tin nhắn mới" : "You have a new message");
    }
}

TEST(Toasts, RepeatWithinThreeSecondsIsShownOnce) {
    // The three seconds run from the last toast shown, not from the last attempt. Had the copy
    // dropped at 1 s started them again, the one at exactly 3 s would come just 2 s later and be
    // dropped too. The four toasts shown stay within the limit of five for a workspace.
    AppHarness h;
    RecordingNotifier& n = install(h);
    h.window->active = false;
    notify(h, "b", "Anna", "hi");
    h.clock.advance(1s);
    notify(h, "b", "Anna", "hi");  // suppressed: 1 s after the shown one
    EXPECT_EQ(n.shown.size(), 1u);
    h.clock.advance(1999ms);
    notify(h, "b", "Anna", "hi");  // 2.999 s after the shown one
    EXPECT_EQ(n.shown.size(), 1u);
    h.clock.advance(1ms);
    notify(h, "b", "Anna", "hi");  // exactly 3 s
    EXPECT_EQ(n.shown.size(), 2u);
    h.clock.advance(3s);
    notify(h, "b", "Anna", "hi");  // 3 s after the second copy that was shown
    EXPECT_EQ(n.shown.size(), 3u);
    // A different text is not a repeat.
    notify(h, "b", "Anna", "hi again");
    EXPECT_EQ(n.shown.size(), 4u);
}

TEST(Toasts, BlankAndDefaultTextsShareTheirKey) {
    AppHarness h;
    RecordingNotifier& n = install(h);
    // The key joins tag, title and body as they are after trimming and filling in defaults. So a
    // blank notification and one that spells out the default text count as the same.
    show_toast(*h.ctx.toasts, "a", "Work", "  ", "", "en");
    show_toast(*h.ctx.toasts, "a", "Work", "New message", " You have a new message ", "en");
    EXPECT_EQ(n.shown.size(), 1u);
    ASSERT_EQ(h.ctx.toasts->recent.size(), 1u);
    EXPECT_EQ(h.ctx.toasts->recent.begin()->first, "a|New message|You have a new message");
}

TEST(Toasts, SameTextFromTwoWorkspacesIsTwoToasts) {
    AppHarness h;
    RecordingNotifier& n = install(h);
    h.window->active = false;
    // The tag is part of the key, so equal words from "b" and "c" are no repeat, although no time
    // passes between them.
    notify(h, "b", "Anna", "hi");
    notify(h, "c", "Anna", "hi");
    ASSERT_EQ(n.shown.size(), 2u);
    EXPECT_EQ(n.shown[0].tag, "b");
    EXPECT_EQ(n.shown[0].title, "[Work b] Anna");
    EXPECT_EQ(n.shown[1].tag, "c");
    EXPECT_EQ(n.shown[1].title, "[Work c] Anna");
}

TEST(Toasts, KeysExpireAfterThirtySeconds) {
    AppHarness h;
    install(h);
    ToastState& s = *h.ctx.toasts;
    show_toast(s, "a", "W", "one", "x", "en");
    // At 29.999 s "one" is still in the table beside "two". One millisecond later its age is
    // exactly 30 s, which already counts as expired, while "two" is 1 ms old and stays.
    h.clock.advance(29999ms);
    show_toast(s, "a", "W", "two", "x", "en");
    EXPECT_EQ(s.recent.size(), 2u);
    h.clock.advance(1ms);  // "one" is now exactly 30 s old
    show_toast(s, "a", "W", "three", "x", "en");
    EXPECT_EQ(s.recent.count("a|one|x"), 0u);
    EXPECT_EQ(s.recent.count("a|two|x"), 1u);
    EXPECT_EQ(s.recent.count("a|three|x"), 1u);
    // Pruning happens on a suppressed show too.
    h.clock.advance(30s);
    show_toast(s, "a", "W", "three", "x", "en");
    EXPECT_EQ(s.recent.size(), 1u);
}

// A storm of distinct texts keeps a bounded table; a text shown again
// keeps its newer stamp when its first one leaves.
TEST(Toasts, AStormOfDistinctTextsKeepsABoundedTable) {
    AppHarness h;
    install(h);
    ToastState& s = *h.ctx.toasts;
    // "again" is stamped at 0 s and at 20 s. At 35 s the first stamp is past its 30 s and leaves,
    // but the key must stay, with the second stamp, now 15 s old.
    show_toast(s, "a", "W", "again", "x", "en");
    h.clock.advance(20s);
    show_toast(s, "a", "W", "again", "x", "en");  // after the repeat window
    h.clock.advance(15s);                         // the first stamp has expired
    show_toast(s, "a", "W", "other", "x", "en");
    ASSERT_EQ(s.recent.count("a|again|x"), 1u);
    EXPECT_EQ(s.recent["a|again|x"], h.clock.now() - 15s);
    for (size_t i = 0; i < 3 * kToastKeysKept; ++i) {
        show_toast(s, "b", "W", "storm " + std::to_string(i), "x", "en");
        h.clock.advance(1ms);
    }
    // Both containers are checked, as the map could stay small while the order list kept growing.
    EXPECT_LE(s.recent.size(), kToastKeysKept);
    EXPECT_LE(s.recent_order.size(), kToastKeysKept);
    // The newest are still there, so their repeats stay quiet.
    EXPECT_EQ(s.recent.count("b|storm " + std::to_string(3 * kToastKeysKept - 1) + "|x"), 1u);
}

TEST(Toasts, StampFromTheFutureSuppresses) {
    AppHarness h;
    RecordingNotifier& n = install(h);
    // Written straight into the table to play a clock that was set back. The stamp's age is -10 s,
    // which is below the 3 s window, so the toast counts as a repeat. Taken without a sign that
    // age would be huge, and the toast would show.
    h.ctx.toasts->recent["a|t|b"] = h.clock.now() + 10s;
    show_toast(*h.ctx.toasts, "a", "W", "t", "b", "en");
    EXPECT_TRUE(n.shown.empty());
}

TEST(Toasts, NothingWithoutAWorkingNotifier) {
    AppHarness h;
    RecordingNotifier& n = install(h);
    // Turned off after the state was made, so the notifier has to be asked at the time of the show
    // and not just once at the start.
    n.up = false;
    show_toast(*h.ctx.toasts, "a", "W", "t", "b", "en");
    EXPECT_TRUE(n.shown.empty());
    EXPECT_TRUE(h.ctx.toasts->recent.empty());  // a later show is not a repeat
    n.up = true;
    show_toast(*h.ctx.toasts, "a", "W", "t", "b", "en");
    EXPECT_EQ(n.shown.size(), 1u);

    ToastState none(h.clock, nullptr, post_activation(h));
    EXPECT_FALSE(none.available);
    show_toast(none, "a", "W", "t", "b", "en");  // must not crash
    EXPECT_TRUE(none.recent.empty());
}

TEST(Toasts, NotificationsOffRecordsTheTimeAndFlashesButShowsNothing) {
    AppHarness h;
    RecordingNotifier& n = install(h);
    h.ctx.app.config.settings.notifications_enabled = false;
    h.window->active = false;
    notify(h, "b", "Anna", "hi");
    EXPECT_TRUE(n.shown.empty());
    // The time is kept even with notifications off, and the window still asks for attention: the
    // setting silences the toast and not these two.
    ASSERT_EQ(h.ctx.app.notify_times.count("b"), 1u);
    EXPECT_EQ(h.ctx.app.notify_times.at("b"), h.clock.now());
    EXPECT_TRUE(h.window->urgent);
    // A rise of the count right after shows nothing either.
    app::update_unread(h.ctx, "b", 2);
    EXPECT_TRUE(n.shown.empty());
}

TEST(Toasts, UnreadRiseSoonAfterAPageNotificationAddsNoSecondToast) {
    AppHarness h;
    RecordingNotifier& n = install(h);
    h.window->active = false;
    notify(h, "b", "Anna", "hi");
    // A rise at 2 s is taken for the message the page has just announced. At 6 s it is news, and
    // the text gives the total, 4, not the rise from 2.
    h.clock.advance(2s);
    app::update_unread(h.ctx, "b", 2);
    EXPECT_EQ(n.shown.size(), 1u);
    h.clock.advance(4s);
    app::update_unread(h.ctx, "b", 4);
    ASSERT_EQ(n.shown.size(), 2u);
    EXPECT_EQ(n.shown[1].title, "[Work b] New message");
    EXPECT_EQ(n.shown[1].body, "You have 4 unread messages");
}

TEST(Toasts, AWorkspacesUnreadTotalsAndSummariesReplaceEachOtherAndPageOnesStandAlone) {
    AppHarness h;
    RecordingNotifier& n = install(h);
    h.window->active = false;
    // Both totals for "b" are shown, as their bodies differ and make no repeat. The shared key is
    // what lets the later one take the place of the earlier.
    app::update_unread(h.ctx, "b", 2);
    app::update_unread(h.ctx, "b", 3);
    app::update_unread(h.ctx, "c", 1);
    h.clock.advance(4s);
    notify(h, "b", "Anna", "hi");
    ASSERT_EQ(n.shown.size(), 4u);
    EXPECT_EQ(n.shown[0].replace_key, unread_replace_key("b"));
    EXPECT_EQ(n.shown[1].replace_key, unread_replace_key("b"));
    EXPECT_EQ(n.shown[1].body, "You have 3 unread messages");
    EXPECT_EQ(n.shown[2].replace_key, unread_replace_key("c"));
    EXPECT_NE(unread_replace_key("b"), unread_replace_key("c"));
    EXPECT_EQ(n.shown[3].replace_key, "");  // the page's own message stays

    // Past the burst, the summary takes the unread total's place.
    for (int i = 0; i < 6; ++i) {
        // Totals count towards the limit as well: "b" has had three toasts so far, the first two
        // of these six fill the burst of five, and four are held back. That is the 4 in the
        // summary below.
        notify(h, "b", "Anna " + std::to_string(i), "hi");
    }
    h.clock.advance(kToastPeriod);
    show_due_summaries(*h.ctx.toasts);
    EXPECT_EQ(n.shown.back().title, "[Work b] 4 new messages");
    EXPECT_EQ(n.shown.back().replace_key, unread_replace_key("b"));
}

struct RuleCase {
    const char* name;
    bool front;
    const char* from;
    bool enabled;
    bool when_active;
    bool toast;
    bool flash;
};

// A toast needs notifications enabled and one of three things: a window behind, a workspace other
// than the active one, or notify_when_active. The urgent mark depends on the window alone, so it
// is set even with notifications off.
TEST(Toasts, WhenAPageNotificationShows) {
    // "a" is the active workspace.
    const RuleCase cases[] = {
        {"front, active, default settings", true, "a", true, false, false, false},
        {"front, active, notify when active", true, "a", true, true, true, false},
        {"front, other workspace", true, "b", true, false, true, false},
        {"behind, active", false, "a", true, false, true, true},
        {"behind, other workspace", false, "b", true, false, true, true},
        {"behind, notifications off", false, "b", false, true, false, true},
        {"front, notifications off", true, "b", false, true, false, false},
        {"front, active, off even when active", true, "a", false, true, false, false},
    };
    for (const auto& c : cases) {
        AppHarness h;
        RecordingNotifier& n = install(h);
        h.window->active = c.front;
        h.ctx.app.config.settings.notifications_enabled = c.enabled;
        h.ctx.app.config.settings.notify_when_active = c.when_active;
        notify(h, c.from, "Anna", "hi");
        EXPECT_EQ(n.shown.size(), c.toast ? 1u : 0u) << c.name;
        EXPECT_EQ(h.window->urgent, c.flash) << c.name;
        EXPECT_EQ(h.ctx.app.notify_times.count(c.from), 1u) << c.name;
    }
}

TEST(Toasts, UnknownWorkspaceIsCalledWorkspace) {
    AppHarness h;
    RecordingNotifier& n = install(h);
    // No account has this id, so the title falls back to a general name, while the tag still
    // carries the id as it came.
    notify(h, "zz", "Anna", "hi");
    ASSERT_EQ(n.shown.size(), 1u);
    EXPECT_EQ(n.shown[0].tag, "zz");
    EXPECT_EQ(n.shown[0].title, "[Workspace] Anna");
}

TEST(Toasts, ClickPostsToastActivatedWithTheTag) {
    AppHarness h;
    auto queue = std::make_shared<EventQueue>(h.loop);
    std::vector<std::string> activated;
    // Takes the place of the app's handler, so the test sees the event itself and not its effect.
    // The activation is nested two deep, in an AppEvent inside the LoopEvent, and anything else is
    // passed over.
    queue->set_handler([&](LoopEvent& ev) {
        if (auto* app_event = std::get_if<AppEvent>(&ev)) {
            if (auto* t = std::get_if<events::ToastActivated>(app_event)) {
                activated.push_back(t->id);
            }
        }
    });
    h.ctx.proxy = EventProxy(queue);
    RecordingNotifier& n = install(h);
    h.window->active = false;
    notify(h, "c", "Anna", "hi");
    ASSERT_EQ(n.shown.size(), 1u);
    ASSERT_TRUE(n.shown[0].on_activate);
    n.shown[0].on_activate(n.shown[0].tag);
    n.shown[0].on_activate("");  // a notification without a tag posts nothing
    h.loop.run_pending();
    EXPECT_EQ(activated, std::vector<std::string>{"c"});
    queue->close();
}

// A storm of distinct notifications from one workspace, one every 100 ms for
// `seconds`, through the real queue and handler, with the loop's timers
// firing each second; then quiet for 40 s. Each notification shown is
// stamped with the time it came.
struct Storm {
    struct Stamped {
        platform::Millis at;
        std::string title;
    };
    std::vector<Stamped> shown;
    size_t sent = 0;
};

Storm run_storm(AppHarness& h, RecordingNotifier& n, int seconds) {
    auto queue = std::make_shared<EventQueue>(h.loop);
    queue->set_handler([&h](LoopEvent& ev) { app::handle_event(h.ctx, ev); });
    h.ctx.proxy = EventProxy(queue);
    h.window->active = false;
    Storm storm;
    // Copies what the notifier has received since the last call and gives it the current time. It
    // has to run before the clock moves on, or a toast would carry a time 100 ms late.
    auto stamp = [&] {
        while (storm.shown.size() < n.shown.size()) {
            storm.shown.push_back({h.clock.now(), n.shown[storm.shown.size()].title});
        }
    };
    // For 25 s this makes 650 steps of 100 ms: 250 with a notification, then 400 of quiet in which
    // the last summary can come out.
    const int steps = (seconds + 40) * 10;
    for (int step = 0; step < steps; ++step) {
        if (step < seconds * 10) {
            notify(h, "a", "Anna " + std::to_string(step), "hi");
            ++storm.sent;
        }
        stamp();
        h.clock.advance(100ms);
        // True at steps 9, 19, 29 and so on, just after the clock has completed another second.
        // What the timers show is stamped at once, before the next step.
        if (step % 10 == 9) {
            h.loop.fire_timers();
            h.loop.run_pending();
            stamp();
        }
    }
    queue->close();
    return storm;
}

// N of "[name] N <words>", else 0.
uint32_t summary_count(const std::string& title, const std::string& words) {
    // Take "[Work a] 12 new messages" and the words " new messages": "] " is at 7 and the words at
    // 11, so the number is the two characters from 9. The words have to end the title and
    // something has to stand before them; a title without them, such as "[Work a] Anna 3", gives
    // 0.
    const auto start = title.find("] ");
    const auto end = title.find(words);
    if (start == std::string::npos || end == std::string::npos || end <= start + 2 ||
        end + words.size() != title.size()) {
        return 0;
    }
    const std::string n = title.substr(start + 2, end - start - 2);
    // Checked before std::stoul, which throws on text that does not begin with a number and would
    // accept "12x" as 12.
    if (n.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return static_cast<uint32_t>(std::stoul(n));
}

TEST(Toasts, AStormShowsFiveInTenSecondsThenOneSummaryPerTenSeconds) {
    for (const char* language : {"en", "vi"}) {
        SCOPED_TRACE(language);
        AppHarness h;
        RecordingNotifier& n = install(h);
        h.ctx.app.config.settings.language = language;
        const std::string words = std::string(language) == "vi" ? " tin nhắn mới" : " new messages";
        const Storm storm = run_storm(h, n, 25);

        std::vector<Storm::Stamped> single;
        std::vector<Storm::Stamped> summaries;
        uint32_t summed = 0;
        for (const auto& s : storm.shown) {
            ASSERT_EQ(s.title.rfind("[Work a] ", 0), 0u) << s.title;
            if (uint32_t held = summary_count(s.title, words)) {
                summaries.push_back(s);
                summed += held;
            } else {
                single.push_back(s);
            }
        }
        // The burst, then only summaries while the storm lasts.
        ASSERT_EQ(single.size(), kToastBurst);
        EXPECT_EQ(single.back().at - single.front().at, 400ms);
        // One summary per ten seconds, none lost: the storm's 25 s, summed
        // up in three, the last once the page has gone quiet.
        ASSERT_EQ(summaries.size(), 3u);
        for (size_t i = 1; i < summaries.size(); ++i) {
            // The timers fire once a second, so a summary may come somewhat after its period has
            // ended. That is why the gaps are checked as lower bounds and not as exact times.
            EXPECT_GE(summaries[i].at - summaries[i - 1].at, kToastPeriod);
        }
        EXPECT_GE(summaries.front().at - single.back().at, kToastPeriod - 100ms);
        // Each message is accounted for: 250 were sent, 5 shown singly, and the three summaries
        // have to add up to 245.
        EXPECT_EQ(kToastBurst + summed, storm.sent);
        // Quiet for a whole period: the timer stops, and single ones show again.
        EXPECT_TRUE(h.loop.timer_periods().empty());
        notify(h, "a", "After", "the storm");
        ASSERT_EQ(n.shown.size(), storm.shown.size() + 1);
        EXPECT_EQ(n.shown.back().title, "[Work a] After");
    }
}

TEST(Toasts, TheLimitIsEachWorkspacesAndRepeatsStillShowOnce) {
    AppHarness h;
    RecordingNotifier& n = install(h);
    h.window->active = false;
    for (int i = 0; i < 5; ++i) {
        // The first round shows "same" and "Anna 0", the next three show "Anna 1" to "Anna 3",
        // which makes five, and "Anna 4" is held back.
        notify(h, "a", "Anna", "same");  // one shown; repeats are no new message
        notify(h, "a", "Anna " + std::to_string(i), "hi");
    }
    EXPECT_EQ(n.shown.size(), 5u);  // "same" and four of the others
    notify(h, "a", "Anna", "past the burst");
    EXPECT_EQ(n.shown.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        notify(h, "b", "Bao " + std::to_string(i), "hi");
    }
    EXPECT_EQ(n.shown.size(), 10u);
    EXPECT_EQ(n.shown.back().title, "[Work b] Bao 4");
    // The summary says how many were held back ("Anna 4", "past the burst"
    // and this one); the repeat is none of them.
    notify(h, "a", "Anna", "same");
    notify(h, "a", "Anna", "one more");
    // One millisecond short of the period the call shows nothing; at the full period it shows the
    // summary. It returns true both times, so the result does not tell whether one was shown.
    h.clock.advance(kToastPeriod - 1ms);
    EXPECT_TRUE(show_due_summaries(*h.ctx.toasts));
    EXPECT_EQ(n.shown.size(), 10u);
    h.clock.advance(1ms);
    EXPECT_TRUE(show_due_summaries(*h.ctx.toasts));  // a new period has begun
    ASSERT_EQ(n.shown.size(), 11u);
    EXPECT_EQ(n.shown.back().title, "[Work a] 3 new messages");
    EXPECT_EQ(n.shown.back().tag, "a");
    ASSERT_TRUE(n.shown.back().on_activate);
}

struct ExecCase {
    std::optional<std::filesystem::path> exe;
    std::string value;
};

TEST(Toasts, PageNotificationThroughTheLoopAndItsClickOpenTheRestingWorkspace) {
    AppHarness h;
    auto queue = std::make_shared<EventQueue>(h.loop);
    queue->set_handler([&](LoopEvent& e) { app::handle_event(h.ctx, e); });
    h.ctx.proxy = EventProxy(queue);
    RecordingNotifier& shown = install(h);
    h.window->visible = false;
    h.window->active = false;

    // A message from workspace c, which rests, as its page would post it.
    h.ctx.proxy.post(events::PageMessage{"c", R"({"kind":"notify","title":"  ","body":""})"});
    h.loop.run_pending();
    ASSERT_EQ(shown.shown.size(), 1u);
    EXPECT_EQ(shown.shown[0].title, "[Work c] New message");
    EXPECT_EQ(shown.shown[0].body, "You have a new message");
    EXPECT_TRUE(h.window->urgent);
    EXPECT_FALSE(h.entry("c").view);

    // The click only posts an event. Window, active account and view change once the loop runs it,
    // through the same handler that took the page's message.
    shown.shown[0].on_activate(shown.shown[0].tag);
    h.loop.run_pending();
    EXPECT_TRUE(h.window->visible);
    EXPECT_EQ(h.ctx.app.config.active_account_id, "c");
    ASSERT_TRUE(h.entry("c").view);
    EXPECT_EQ(h.entry("c").state, RunState::Visible);
}

// Quoting has two layers: a backslash goes before a quote, dollar sign, backtick or backslash, and
// the entry's string format then doubles each backslash. So a quote gets two backslashes in front,
// and a single backslash becomes four. A percent sign is doubled, as it would start a field code.
// A path that is unknown, relative, not UTF-8 or holds a control character gives the bare program
// name.
TEST(DesktopEntry, ExecIsQuotedForTheEntryFormat) {
    const ExecCase cases[] = {
        {"/usr/bin/lumaret-web", R"("/usr/bin/lumaret-web")"},
        {"/opt/Lumaret Web/lumaret-web", R"("/opt/Lumaret Web/lumaret-web")"},
        {"/home/nhóm/app's/lumaret-web", R"("/home/nhóm/app's/lumaret-web")"},
        {"/a\"b/l", R"("/a\\"b/l")"},
        {"/a$HOME/l", R"("/a\\$HOME/l")"},
        {"/a`x`/l", R"("/a\\`x\\`/l")"},
        {"/a\\b/l", R"("/a\\\\b/l")"},
        {"/100%f/l", R"("/100%%f/l")"},
        {std::nullopt, "lumaret-web"},
        {"relative/lumaret-web", "lumaret-web"},
        {"/a\nb/l", "lumaret-web"},
        {"/a\tb/l", "lumaret-web"},
        {"/a\xff/l", "lumaret-web"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop_exec_value(c.exe), c.value) << (c.exe ? c.exe->string() : "none");
    }
}

TEST(DesktopEntry, WrittenToApplicationsOnlyWhenChanged) {
    TempDir dir;
    FakeMachine machine;
    machine.data_dir = dir.path();
    // Points the search for an installed entry into the test's own folder, so what the real
    // machine has installed cannot change the result.
    machine.environment["XDG_DATA_DIRS"] = (dir / "system").string();
    machine.exe = "/opt/Lumaret Web/lumaret-web";
    FakeClock clock;
    auto state = register_toast_identity(machine, clock, std::make_unique<RecordingNotifier>(), {});
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->available);
    EXPECT_EQ(state->app_id, "QuorrelVane.LumaretWeb");

    const auto file = dir / "applications" / "QuorrelVane.LumaretWeb.desktop";
    EXPECT_EQ(testing::read_file(file),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Lumaret Web\n"
              "Icon=QuorrelVane.LumaretWeb\n"
              "Exec=\"/opt/Lumaret Web/lumaret-web\"\n"
              "NoDisplay=true\n"
              "X-GNOME-UsesNotifications=true\n");
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir / "applications")) {
            names.push_back(e.path().filename().string());
        }
        return names;
    };
    EXPECT_EQ(entries(), std::vector<std::string>{"QuorrelVane.LumaretWeb.desktop"});

    // A write that renames a new file into place gives the path another inode, so an equal number
    // shows that no such write took place.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(write_desktop_entry(machine).ok());
    struct stat same {};
    ASSERT_EQ(::stat(file.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino);  // identical content: not rewritten

    machine.exe = "/usr/bin/lumaret-web";
    ASSERT_TRUE(write_desktop_entry(machine).ok());
    EXPECT_NE(testing::read_file(file).find("Exec=\"/usr/bin/lumaret-web\"\n"), std::string::npos);
    EXPECT_EQ(entries(), std::vector<std::string>{"QuorrelVane.LumaretWeb.desktop"});

    // A foreign entry under the same name is replaced, not appended to.
    testing::write_file(file, "[Desktop Entry]\nName=Other\n");
    ASSERT_TRUE(write_desktop_entry(machine).ok());
    EXPECT_EQ(testing::read_file(file), desktop_entry_text(machine.exe));
}

TEST(DesktopEntry, FailureToWriteStillGivesAWorkingState) {
    TempDir dir;
    // A file takes the name of the folder the entry would go into, so that folder cannot be
    // created. Showing toasts does not depend on the entry, and the state has to work without it.
    testing::write_file(dir / "applications", "not a folder");
    FakeMachine machine;
    machine.data_dir = dir.path();
    machine.environment["XDG_DATA_DIRS"] = (dir / "system").string();
    EXPECT_FALSE(write_desktop_entry(machine).ok());
    FakeClock clock;
    auto notifier = std::make_unique<RecordingNotifier>();
    RecordingNotifier& n = *notifier;
    auto state = register_toast_identity(machine, clock, std::move(notifier), {});
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->available);
    show_toast(*state, "a", "W", "t", "b", "en");
    EXPECT_EQ(n.shown.size(), 1u);

    FakeMachine nowhere;  // no data folder known
    EXPECT_FALSE(write_desktop_entry(nowhere).ok());
    EXPECT_TRUE(register_toast_identity(nowhere, clock, std::make_unique<RecordingNotifier>(), {})
                    ->available);
}

TEST(TrayNotice, TheFirstCloseToTheTraySaysOnceEverThatTheProgramStillRuns) {
    for (const std::string language : {"en", "vi"}) {
        SCOPED_TRACE(language);
        AppHarness h;
        h.ctx.app.config.settings.language = language;
        h.ctx.app.tray = std::make_unique<testing::FakeTray>();
        auto close = [&h] {
            LoopEvent ev(platform::WindowEventKind::CloseRequested);
            app::handle_event(h.ctx, ev);
        };
        // A pointer and not a reference, because a second install() below replaces the toasts, and
        // the old notifier is destroyed with them.
        RecordingNotifier* notifier = &install(h);
        // No server yet: nothing to say it with, so a later close says it.
        notifier->up = false;
        close();
        EXPECT_TRUE(notifier->shown.empty());
        notifier->up = true;
        close();
        close();
        ASSERT_EQ(notifier->shown.size(), 1u);
        EXPECT_EQ(notifier->shown[0].title,
                  language == "vi" ? "Lumaret Web vẫn đang chạy" : "Lumaret Web is still running");
        EXPECT_NE(notifier->shown[0].body.find(language == "vi" ? "khay hệ thống" : "system tray"),
                  std::string::npos);
        EXPECT_EQ(h.window->hides, 3);
        // The next run of the program, on the same data folder, says nothing.
        notifier = &install(h);
        // The toast state is new and its repeat table empty, so the silence has to come from the
        // marker file in the data folder.
        close();
        EXPECT_TRUE(notifier->shown.empty());
        // Closing to quit says nothing either.
        std::filesystem::remove(h.dir / "tray_notice_shown");
        // With the marker removed the notice would be due again, so it is this setting that keeps
        // it from showing.
        h.ctx.app.config.settings.close_to_tray = false;
        close();
        EXPECT_TRUE(notifier->shown.empty());
    }
}

TEST(DesktopEntry, SystemDataFoldersFollowTheBaseDirectoryRules) {
    struct Case {
        std::optional<std::string> value;
        std::vector<std::filesystem::path> dirs;
    };
    const std::vector<std::filesystem::path> fallback{"/usr/local/share", "/usr/share"};
    // Entries that are empty or relative are dropped, and when none is left the fallback applies,
    // as it does for an unset variable. The order is kept, and so is a trailing slash: as paths,
    // "/b/" and "/b" are not equal.
    const Case cases[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"relative:also/relative", fallback},
        {"/a", {"/a"}},
        {"/a::rel:/b/", {"/a", "/b/"}},
        {"/usr/share:/var/lib/flatpak/exports/share",
         {"/usr/share", "/var/lib/flatpak/exports/share"}},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        if (c.value) {
            machine.environment["XDG_DATA_DIRS"] = *c.value;
        }
        EXPECT_EQ(system_data_dirs(machine), c.dirs) << c.value.value_or("(unset)");
    }
}

TEST(DesktopEntry, OnlyItsOwnFormCountsAsWrittenByTheProgram) {
    for (const char* exe : {"/opt/Lumaret Web/lumaret-web", "/home/a/100%/lumaret-web"}) {
        EXPECT_TRUE(is_written_desktop_entry(desktop_entry_text(std::filesystem::path(exe))))
            << exe;
    }
    EXPECT_TRUE(is_written_desktop_entry(desktop_entry_text(std::nullopt)));
    const std::string own = desktop_entry_text(std::filesystem::path("/opt/l/lumaret-web"));
    // The later texts are small steps away from the program's own: a line added after or before
    // it, the last newline missing, Exec left empty, Icon in another place. Being strict matters,
    // because an entry taken for the program's own may be deleted, as the test with an installed
    // entry shows.
    const std::string foreign[] = {
        "",
        "[Desktop Entry]\nName=Other\n",
        own + "Icon=mine\n",
        "# edited by hand\n" + own,
        own.substr(0, own.size() - 1),
        "[Desktop Entry]\nType=Application\nName=Lumaret Web\nExec=\nNoDisplay=true\n"
        "X-GNOME-UsesNotifications=true\n",
        "[Desktop Entry]\nType=Application\nName=Lumaret Web\nExec=a\nIcon=b\nNoDisplay=true\n"
        "X-GNOME-UsesNotifications=true\n",
    };
    for (const auto& text : foreign) {
        EXPECT_FALSE(is_written_desktop_entry(text)) << text;
    }
}

// Once the package put its entry into a system data folder, the user's copy
// (written by an earlier, unpacked run) would shadow it and hide the program
// from menus: it goes, and no new one is written.
TEST(DesktopEntry, InstalledEntryIsNotShadowed) {
    TempDir dir;
    FakeMachine machine;
    machine.data_dir = dir / "home";
    machine.exe = "/usr/bin/lumaret-web";
    // The installed entry goes into the second of these folders and the first is never created, so
    // the search has to go on past a folder that does not exist.
    machine.environment["XDG_DATA_DIRS"] = (dir / "first").string() + ":" + (dir / "usr").string();
    const auto user_file = dir / "home" / "applications" / "QuorrelVane.LumaretWeb.desktop";
    const auto system_file = dir / "usr" / "applications" / "QuorrelVane.LumaretWeb.desktop";

    ASSERT_TRUE(write_desktop_entry(machine).ok());
    ASSERT_TRUE(std::filesystem::exists(user_file));  // nothing installed yet

    const std::string installed = "[Desktop Entry]\nType=Application\nName=Lumaret Web\n";
    testing::write_file(system_file, installed);
    // Set up after the first write, so the count below covers the call that removes the user's
    // copy and nothing before it.
    testing::LogCapture log;
    ASSERT_TRUE(write_desktop_entry(machine).ok());
    EXPECT_FALSE(std::filesystem::exists(user_file));
    EXPECT_EQ(testing::read_file(system_file), installed);
    EXPECT_EQ(log.count("workspaces", "names the program now"), 1u);

    ASSERT_TRUE(write_desktop_entry(machine).ok());
    EXPECT_FALSE(std::filesystem::exists(user_file));

    // An entry the user made under that name is theirs to keep.
    const std::string mine = "[Desktop Entry]\nType=Application\nName=Lumaret (mine)\nExec=x\n";
    // This text does not have the program's own form, so it is kept even though it shadows the
    // installed entry.
    testing::write_file(user_file, mine);
    ASSERT_TRUE(write_desktop_entry(machine).ok());
    EXPECT_EQ(testing::read_file(user_file), mine);

    // Removed again, the user's entry comes back.
    std::filesystem::remove(system_file);
    // The user's own file goes as well, so the one found below can only come from the write that
    // follows.
    std::filesystem::remove(user_file);
    ASSERT_TRUE(write_desktop_entry(machine).ok());
    EXPECT_EQ(testing::read_file(user_file), desktop_entry_text(machine.exe));
}

}  // namespace
}  // namespace lumaret::workspaces
