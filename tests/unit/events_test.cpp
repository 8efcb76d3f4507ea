/*
 * Posts events through an EventProxy into an EventQueue on a fake loop, drains it with
 * run_pending() and compares what the handler got, written as short strings, with the expected
 * order. The expectations describe two lanes: window, sidebar and menu events go ahead, while page
 * messages and titles wait in the background lane. A view has a bounded share of waiting messages,
 * and its reports line up behind whatever it still has waiting. Each test drains the loop before
 * it looks at the handled events.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_ui.h"
#include "fakes/log_capture.h"
#include "util/overloaded.h"

namespace lumaret {
namespace {

// Tests compare this text byte for byte after the queue, so key order and spacing matter as much
// as the number.
std::string unread(uint32_t count) {
    return R"({"kind":"unread_sync","count":)" + std::to_string(count) + R"(,"title":"Zalo"})";
}

// The number lands in the title, so notify(1) carries "t1" and a message can be told from its
// neighbours when order or loss is checked.
std::string notify(int n) {
    return R"({"kind":"notify","title":"t)" + std::to_string(n) + R"(","body":"b"})";
}

// Posts into a real EventQueue over the fake loop and writes down what the
// handler gets, in order.
struct QueueFixture {
    testing::FakeEventLoop loop;
    // Members are built in this order: the queue is given the loop and the proxy is given the
    // queue, so neither may move above what it is built from.
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(loop);
    EventProxy proxy{queue};
    std::vector<std::string> handled;

    QueueFixture() {
        // The handler holds this, so a copied fixture would share the queue while its events still
        // landed in the original's list.
        queue->set_handler([this](LoopEvent& event) { handled.push_back(describe(event)); });
    }

    static std::string describe(LoopEvent& event) {
        // A window event sits beside AppEvent in the variant and has to be told apart first:
        // std::get<AppEvent> below would throw std::bad_variant_access for it.
        if (std::holds_alternative<platform::WindowEventKind>(event)) {
            return "window";
        }
        // std::visit needs the same return type from every lambda, hence the std::string around
        // "other". The auto& lambda is the fallback, since overload resolution prefers an equally
        // good non-template match.
        return std::visit(
            Overloaded{
                [](events::PageMessage& m) { return m.id + ":" + m.text; },
                [](events::PageTitleChanged& t) { return t.id + " title:" + t.title; },
                [](events::SidebarMessage& m) { return "sidebar:" + m.text; },
                [](events::Menu& m) { return "menu:" + m.id; },
                [](events::WebProcessEnded& e) { return e.id.value_or("sidebar") + " ended"; },
                [](events::PageCommitted& c) { return c.id + " committed"; },
                [](events::PageLoadFailed& f) { return f.id + " failed"; },
                [](auto&) { return std::string("other"); },
            },
            std::get<AppEvent>(event));
    }

    // post() also returns true for messages that the queue then drops, as the tests past the bound
    // show; after close() it returns false.
    void page(const std::string& id, const std::string& text) {
        EXPECT_TRUE(proxy.post(events::PageMessage{id, text}));
    }
    size_t count_handled(const std::string& text) const {
        return static_cast<size_t>(std::count(handled.begin(), handled.end(), text));
    }
};

TEST(EventQueue, PageEventsWaitForEverythingElseAndEachLaneKeepsItsOrder) {
    QueueFixture f;
    f.page("a", notify(1));
    ASSERT_TRUE(f.proxy.post(events::PageTitleChanged{"a", "(1) Zalo"}));
    ASSERT_TRUE(f.proxy.post_window_event(platform::WindowEventKind::Resized));
    f.page("b", notify(2));
    ASSERT_TRUE(f.proxy.post(events::SidebarMessage{"click"}));
    ASSERT_TRUE(f.proxy.post(events::Menu{"tray_quit"}));
    // Three of the six events wait here: a's message, a's title and b's message.
    EXPECT_EQ(f.loop.pending_background(), 3u);
    f.loop.run_pending();
    EXPECT_EQ(f.handled,
              (std::vector<std::string>{"window", "sidebar:click", "menu:tray_quit",
                                        "a:" + notify(1), "a title:(1) Zalo", "b:" + notify(2)}));
}

TEST(EventQueue, AViewWithTooManyMessagesWaitingLosesTheRestButNotOtherViews) {
    testing::LogCapture log;
    QueueFixture f;
    // Nothing is drained in between, so the last 100 posts find the view's share full.
    for (size_t i = 0; i < kMaxWaitingPageMessages + 100; ++i) {
        f.page("a", notify(static_cast<int>(i)));
    }
    f.page("b", notify(1));
    f.loop.run_pending();
    // a's full share plus b's single message. The first and last survivors checked below show that
    // the newest messages are lost, not the oldest.
    ASSERT_EQ(f.handled.size(), kMaxWaitingPageMessages + 1);
    EXPECT_EQ(f.handled.front(), "a:" + notify(0));
    EXPECT_EQ(f.handled[kMaxWaitingPageMessages - 1],
              "a:" + notify(static_cast<int>(kMaxWaitingPageMessages) - 1));
    EXPECT_EQ(f.handled.back(), "b:" + notify(1));
    // A hundred messages were dropped, yet the warning is logged once.
    EXPECT_EQ(log.count(log::kWorkspaces, "Workspace a has 256 page messages waiting"), 1u);
    // Nothing of the page's text reaches the log.
    EXPECT_FALSE(log.mentions("notify"));

    // Once handled, the view has room again.
    f.handled.clear();
    f.page("a", notify(-1));
    f.loop.run_pending();
    EXPECT_EQ(f.handled, std::vector<std::string>{"a:" + notify(-1)});
}

TEST(EventQueue, PastTheBoundTheLatestUnreadCountStillArrives) {
    struct Case {
        const char* name;
        std::vector<std::string> waiting;  // what fills the view's share
        std::vector<std::string> handled;  // the view's counts handled, in order
    };
    std::vector<std::string> notifies;
    // Leaves three places for the head and tail messages: with a bound of 256 that is 253
    // notifications, and 1 + 253 + 2 or 2 + 253 + 1 fills the share.
    for (size_t i = 0; i + 3 < kMaxWaitingPageMessages; ++i) {
        notifies.push_back(notify(static_cast<int>(i)));
    }
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), notifies.begin(), notifies.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Case cases[] = {
        // The oldest count takes the latest; the later waiting ones go.
        {"counts waiting", with({unread(1)}, {unread(2), unread(3)}), {unread(9)}},
        // No count waiting: the latest takes the oldest message's place.
        {"no count waiting", with({notify(-1), notify(-2)}, {notify(-3)}), {unread(9)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture f;
        ASSERT_EQ(c.waiting.size(), kMaxWaitingPageMessages);
        for (const auto& text : c.waiting) {
            f.page("a", text);
        }
        f.page("a", notify(1000));  // past the bound: dropped
        f.page("a", "{not json");   // dropped
        // Posted with the share full, this count must still get in by taking a place already held.
        f.page("a", unread(9));
        f.page("b", unread(4));
        f.loop.run_pending();
        std::vector<std::string> counts;
        for (const auto& h : f.handled) {
            // rfind with position 0 matches only at the start, so this is a prefix test that
            // leaves out b's count; substr(2) then cuts the "a:".
            if (h.find("unread_sync") != std::string::npos && h.rfind("a:", 0) == 0) {
                counts.push_back(h.substr(2));
            }
        }
        EXPECT_EQ(counts, c.handled);
        // In both cases the message that gives up its place was posted first, so the latest count
        // comes out at the front and not where it was posted.
        EXPECT_EQ(f.handled.front(), "a:" + unread(9));
        EXPECT_EQ(f.handled.back(), "b:" + unread(4));
        EXPECT_EQ(f.count_handled("a:" + notify(1000)), 0u);
        EXPECT_EQ(f.count_handled("a:{not json"), 0u);
        // Every notification that was waiting is still handled.
        for (const auto& n : notifies) {
            EXPECT_EQ(f.count_handled("a:" + n), 1u);
        }
    }
}

TEST(EventQueue, OnlyJsonObjectsOfPlainDepthAreTaken) {
    testing::LogCapture log;
    // depth must be at least 2: nested(2) ends in "extra":[], while 1 would leave the key without
    // a value and 0 would wrap depth - 1 around.
    auto nested = [](size_t depth) {
        // An object holding arrays: `depth` levels in all.
        return R"({"kind":"notify","title":"t","body":"b","extra":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    struct Case {
        std::string text;
        bool taken;
    };
    const Case cases[] = {
        {notify(1), true},
        {" \n\t" + notify(2), true},
        {nested(kMaxPageMessageDepth), true},
        {nested(kMaxPageMessageDepth + 1), false},
        {nested(30000), false},
        // Brackets inside texts are no nesting.
        {R"({"kind":"notify","title":")" + std::string(100, '[') + R"("[","body":"b"})", true},
        {"[1]", false},
        {std::string(20, '[') + std::string(20, ']'), false},
        {"not json", false},
        {"42", false},
        {"", false},
        // Left to the reader, which drops it.
        {"{not json", true},
    };
    // One fixture serves all cases, so the seven refused texts come from the same view and the log
    // check after the loop can expect a single warning.
    QueueFixture f;
    for (const Case& c : cases) {
        f.handled.clear();
        f.page("a", c.text);
        f.loop.run_pending();
        // The deepest case is about 60,000 characters long, so the failure message shows just the
        // first 80.
        EXPECT_EQ(f.handled.size(), c.taken ? 1u : 0u) << c.text.substr(0, 80);
    }
    EXPECT_EQ(log.count(log::kWorkspaces, "Workspace a sent page messages that are no JSON object"),
              1u);
}

TEST(EventQueue, OnlyTheLatestTitleOfAViewWaits) {
    QueueFixture f;
    ASSERT_TRUE(f.proxy.post(events::PageTitleChanged{"a", "(1) Zalo"}));
    f.page("a", notify(0));
    ASSERT_TRUE(f.proxy.post(events::PageTitleChanged{"b", "(7) Zalo"}));
    // None of these 999 titles adds an entry. Each replaces the title still waiting, which keeps
    // its place ahead of notify(0), so title 1000 comes out first.
    for (int i = 2; i <= 1000; ++i) {
        ASSERT_TRUE(
            f.proxy.post(events::PageTitleChanged{"a", "(" + std::to_string(i) + ") Zalo"}));
    }
    f.loop.run_pending();
    EXPECT_EQ(f.handled, (std::vector<std::string>{"a title:(1000) Zalo", "a:" + notify(0),
                                                   "b title:(7) Zalo"}));
    // A title after the handled one waits again.
    ASSERT_TRUE(f.proxy.post(events::PageTitleChanged{"a", "Zalo"}));
    f.loop.run_pending();
    EXPECT_EQ(f.handled.back(), "a title:Zalo");
}

// A reload's hold on the unread count starts with the report; the old
// page's last count must not arrive after it.
TEST(EventQueue, AViewsReportsWaitBehindWhatItsPageSentBeforeThem) {
    QueueFixture f;
    f.page("a", unread(1));
    ASSERT_TRUE(f.proxy.post(events::PageTitleChanged{"a", "(1) Zalo"}));
    ASSERT_TRUE(f.proxy.post(events::WebProcessEnded{"a", platform::WebProcessEnd::Crashed}));
    // Not merged with "(1) Zalo": the report between them keeps the two titles apart, and both are
    // handled.
    ASSERT_TRUE(f.proxy.post(events::PageTitleChanged{"a", "(2) Zalo"}));
    f.page("a", unread(2));
    // Nothing of b waits: its report goes first.
    ASSERT_TRUE(f.proxy.post(events::PageCommitted{"b", "https://chat.example/"}));
    ASSERT_TRUE(f.proxy.post(events::PageLoadFailed{"a", {}}));
    ASSERT_TRUE(f.proxy.post(events::WebProcessEnded{std::nullopt, {}}));
    f.loop.run_pending();
    EXPECT_EQ(f.handled, (std::vector<std::string>{
                             "b committed", "sidebar ended", "a:" + unread(1), "a title:(1) Zalo",
                             "a ended", "a title:(2) Zalo", "a:" + unread(2), "a failed"}));
    // With nothing waiting, reports take the main lane again.
    f.handled.clear();
    ASSERT_TRUE(f.proxy.post(events::PageCommitted{"a", "https://chat.example/"}));
    // The drain left a with nothing waiting, so this report did not go to the background lane.
    EXPECT_EQ(f.loop.pending_background(), 0u);
    f.loop.run_pending();
    EXPECT_EQ(f.handled, std::vector<std::string>{"a committed"});
}

// Past the bound the latest count replaces one the current page sent, never
// one from before the view's report.
TEST(EventQueue, PastTheBoundACountNeverMovesAheadOfAReport) {
    QueueFixture f;
    f.page("a", unread(1));
    for (size_t i = 1; i < kMaxWaitingPageMessages; ++i) {
        f.page("a", notify(static_cast<int>(i)));
    }
    ASSERT_TRUE(f.proxy.post(events::PageCommitted{"a", "https://chat.example/"}));
    ASSERT_TRUE(f.proxy.post(events::PageTitleChanged{"a", "(5) Zalo"}));
    // The share is full and a has sent no message since the report that could give up its place,
    // so this count is let in over the bound. unread(8) and unread(9) then replace it in turn.
    f.page("a", unread(7));
    f.page("a", notify(-1));  // dropped
    f.page("a", unread(8));
    f.page("a", unread(9));
    f.loop.run_pending();
    // The full share, then the report, the title and one count.
    ASSERT_EQ(f.handled.size(), kMaxWaitingPageMessages + 3);
    EXPECT_EQ(f.handled.front(), "a:" + unread(1));
    EXPECT_EQ(f.handled[kMaxWaitingPageMessages - 1],
              "a:" + notify(static_cast<int>(kMaxWaitingPageMessages) - 1));
    EXPECT_EQ((std::vector<std::string>(f.handled.end() - 3, f.handled.end())),
              (std::vector<std::string>{"a committed", "a title:(5) Zalo", "a:" + unread(9)}));
}

TEST(EventQueue, ClosingDropsWaitingPageEventsAndRefusesNewOnes) {
    QueueFixture f;
    f.page("a", notify(0));
    ASSERT_TRUE(f.proxy.post(events::Menu{"tray_show"}));
    // The menu event posted before this goes too: the final check expects an empty list, not just
    // one without page events.
    f.queue->close();
    EXPECT_FALSE(f.proxy.post(events::PageMessage{"a", notify(1)}));
    EXPECT_FALSE(f.proxy.post(events::Menu{"late"}));
    f.loop.run_pending();
    EXPECT_TRUE(f.handled.empty());
}

}  // namespace
}  // namespace lumaret
