/*
 * Hands events to handle_event and checks what they leave behind in the app state, the fake
 * window, the fake web views and the configuration file. Tests usually go through send(), which
 * calls the handler directly; the key press test instead lets a view's callback post into an
 * EventQueue that the harness's loop drains. Each test builds its own AppHarness, where "a" is the
 * active workspace and "b" and "c" are in the background, so nothing carries over from one test to
 * the next. Tests that depend on time advance the harness clock instead of waiting.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include "config/json.h"
#include "fakes/app_harness.h"
#include "fakes/log_capture.h"

namespace lumaret::app {
namespace {

using namespace std::chrono_literals;
using platform::WindowEventKind;

// There is no queue or loop in between, so the effects can be checked as soon as this returns, and
// an event can still be handed over after a quit.
void send(testing::AppHarness& h, AppEvent e) {
    LoopEvent ev(std::move(e));
    handle_event(h.ctx, ev);
}
void send(testing::AppHarness& h, WindowEventKind k) {
    LoopEvent ev(k);
    handle_event(h.ctx, ev);
}

// Reads back what reached the disk, not what is in memory. If the file does not parse, the EXPECT
// records the failure and a default AppConfig is returned, so the caller carries on without
// dereferencing a failed result.
config::AppConfig saved_config(testing::AppHarness& h) {
    h.settle();
    auto parsed = config::parse_config_json(testing::read_file(h.dir / "config.json"));
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : config::AppConfig{};
}

TEST(Dispatch, DroppedMessagesAndFailedSavesAreLoggedOnceWithoutTheirContent) {
    struct Case {
        const char* label;
        AppEvent event;
        std::string_view domain;
        const char* reason;  // a piece of the logged detail
        const char* secret;  // never in the log
    };
    // Each message holds one thing the log should name and one it must not: the mistyped
    // "auto_wake" is reported but the proxy password beside it is not, and the unknown kind is
    // reported by workspace id without the page's title.
    const Case cases[] = {
        {"sidebar message with a mistyped field",
         events::SidebarMessage{R"({"action":"save_account","name":"n","color":"c",)"
                                R"("auto_wake":"yes","proxy":{"password":"hunter2"}})"},
         log::kSidebar, "\"auto_wake\" must be true or false", "hunter2"},
        {"page message of an unknown kind",
         events::PageMessage{"b", R"({"kind":"steal","title":"private chat text"})"},
         log::kWorkspaces, "workspace b", "private chat text"},
    };
    for (const auto& c : cases) {
        testing::AppHarness h;
        // The capture is declared after the harness, so the single expected line is the one caused
        // by the send below.
        testing::LogCapture log;
        send(h, c.event);
        EXPECT_EQ(log.lines().size(), 1u) << c.label;
        EXPECT_EQ(log.count(c.domain, c.reason), 1u) << c.label;
        EXPECT_FALSE(log.mentions(c.secret)) << c.label;
    }

    // A save that fails: the data folder is a file.
    testing::AppHarness h;
    // Nothing can be created below a regular file, whatever the permissions, so this save fails
    // even when root runs the test.
    h.ctx.app.data_dir = h.dir / "not-a-folder";
    testing::write_file(h.ctx.app.data_dir, "x");
    testing::LogCapture log;
    send(h, WindowEventKind::CloseRequested);  // hides to the tray or quits: both save
    EXPECT_EQ(log.count(log::kConfig, "Could not save the configuration"), 1u);
}

// With the sync at 0 s, the "(0)" title at 1 s is ignored and the count stays 4. The same title at
// 4 s is outside the window and clears it. Only the passing of time differs between the two sends.
TEST(Dispatch, TitleAfterUnreadSyncFollowsTheThreeSecondRule) {
    testing::AppHarness h;
    h.wake("b");
    send(h, events::PageMessage{"b", R"({"kind":"unread_sync","count":4,"title":"Zalo"})"});
    EXPECT_EQ(h.entry("b").unread, 4u);
    h.clock.advance(1s);
    send(h, events::PageTitleChanged{"b", "(0) Zalo"});
    EXPECT_EQ(h.entry("b").unread, 4u);  // within 3 s of the sync: ignored
    h.clock.advance(3s);
    send(h, events::PageTitleChanged{"b", "(0) Zalo"});
    EXPECT_EQ(h.entry("b").unread, 0u);
    send(h, events::PageTitleChanged{"b", "(2) Zalo"});
    EXPECT_EQ(h.entry("b").unread, 2u);  // a count is applied at once
}

TEST(Dispatch, BackgroundTitleSetsWindowTitleAndAsksForAttention) {
    testing::AppHarness h;
    h.wake("a");
    h.wake("b");
    // The request for attention is tested on a window without focus; gaining focus at the end is
    // what takes it back.
    h.window->active = false;
    send(h, events::PageTitleChanged{"b", "(3) Zalo"});
    EXPECT_EQ(h.window->title, "(3) Lumaret Web");
    EXPECT_TRUE(h.window->urgent);
    EXPECT_EQ(h.window->icon_sets, 1);  // badge appeared
    // A title without a number counts as zero. No unread_sync came before it, so the three-second
    // rule does not hold it back and the "(3)" prefix goes at once, though the clock has not
    // moved.
    send(h, events::PageTitleChanged{"b", "Zalo"});
    EXPECT_EQ(h.window->title, "Lumaret Web");
    send(h, WindowEventKind::FocusGained);
    EXPECT_FALSE(h.window->urgent);
}

TEST(Dispatch, TitleOfUnknownWorkspaceChangesNothing) {
    testing::AppHarness h;
    // A marker value: any refresh of the window title would overwrite it, even one that came out
    // with the same unread total.
    h.window->title = "untouched";
    send(h, events::PageTitleChanged{"gone", "(3) Zalo"});
    EXPECT_EQ(h.window->title, "untouched");  // no push at all
    // Looking up the unknown id must not create an entry for it either.
    EXPECT_EQ(h.ctx.app.workspaces.count("gone"), 0u);
}

TEST(Dispatch, UnreadSyncUsesTheLargerOfCountAndTitle) {
    testing::AppHarness h;
    // The count says 2 and the title says 5, so 5 is kept. The text after it is not JSON and must
    // leave that 5 alone rather than reset it.
    send(h, events::PageMessage{"a", R"({"kind":"unread_sync","count":2,"title":"(5) Zalo"})"});
    EXPECT_EQ(h.entry("a").unread, 5u);
    send(h, events::PageMessage{"a", "garbage"});
    EXPECT_EQ(h.entry("a").unread, 5u);
}

// Sends the event for a real key press, not a page message. The index counts from zero, so 1 means
// "b"; leaving it out sends an action that carries no index.
void press(testing::AppHarness& h, const std::string& action,
           std::optional<uint64_t> index = std::nullopt) {
    send(h, events::ShortcutPressed{workspaces::ShortcutMsg{action, index}});
}

TEST(Dispatch, Shortcuts) {
    testing::AppHarness h;
    auto sidebar_record = std::make_shared<testing::ViewRecord>();
    h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar_record);

    // Index 8 names no workspace and the next press has no index at all. Both must leave the
    // configuration unsaved, which can only be checked before the valid switch to "b".
    press(h, "switch_index", 8);
    EXPECT_EQ(h.ctx.app.config.active_account_id, "a");
    EXPECT_FALSE(h.saved());
    press(h, "switch_index");
    EXPECT_FALSE(h.saved());
    press(h, "switch_index", 1);
    EXPECT_EQ(h.ctx.app.config.active_account_id, "b");

    // Earlier presses may have pushed scripts of their own. Clearing them makes the count of two
    // cover just these three presses, so the unknown action is shown to add nothing.
    sidebar_record->scripts.clear();
    press(h, "open_add_modal");
    press(h, "open_help");
    press(h, "unknown");
    ASSERT_EQ(sidebar_record->scripts.size(), 2u);
    // The "&&" guard makes the script do nothing in a sidebar page that has not defined the
    // function yet.
    EXPECT_EQ(sidebar_record->scripts[0], "window.__openAddModal && window.__openAddModal();");
    EXPECT_EQ(sidebar_record->scripts[1], "window.__openHelpModal && window.__openHelpModal();");

    press(h, "toggle_sidebar");
    EXPECT_TRUE(h.ctx.app.config.settings.sidebar_collapsed);
    EXPECT_TRUE(saved_config(h).settings.sidebar_collapsed);
}

// Any script of a page can hand the channel a text; a shortcut is a key
// the user pressed, which comes another way.
TEST(Dispatch, AShortcutMessageFromAPageChangesNothing) {
    // Each action would leave its own trace if it were obeyed: a new active id, a collapsed
    // sidebar, a closed view for "b", or a script in the sidebar. The checks in the loop look for
    // all of these after each message.
    const char* messages[] = {
        R"({"kind":"shortcut","action":"switch_index","index":1})",
        R"({"kind":"shortcut","action":"toggle_sidebar"})",
        R"({"kind":"shortcut","action":"sleep_background"})",
        R"({"kind":"shortcut","action":"open_add_modal"})",
        R"({"kind":"shortcut","action":"open_help"})",
    };
    for (const char* text : messages) {
        SCOPED_TRACE(text);
        testing::AppHarness h;
        auto sidebar_record = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar_record);
        // "b" has to be awake, or the sleep_background message could not be seen to leave its view
        // alone.
        h.wake("a");
        h.wake("b");
        testing::LogCapture log;
        send(h, events::PageMessage{"a", text});
        EXPECT_EQ(h.ctx.app.config.active_account_id, "a");
        EXPECT_FALSE(h.ctx.app.config.settings.sidebar_collapsed);
        EXPECT_TRUE(h.entry("b").view);
        EXPECT_TRUE(sidebar_record->scripts.empty());
        EXPECT_FALSE(h.saved());
        EXPECT_EQ(log.count(log::kWorkspaces, "shortcuts come from key presses only"), 1u);
    }
}

// What the chat channel reports of the user's key presses goes through the
// window's table of shortcuts, with the setting as it is then.
TEST(Dispatch, KeysPressedInAPageAreTheWindowsShortcuts) {
    testing::AppHarness h;
    // The queue and its proxy are in place before the workspace wakes and its view is made, so a
    // key reported by that view has somewhere to go. The handler then runs only when the loop
    // does.
    auto queue = std::make_shared<EventQueue>(h.loop);
    queue->set_handler([&](LoopEvent& e) { handle_event(h.ctx, e); });
    h.ctx.proxy = EventProxy(queue);
    h.wake("a");
    auto view = h.views.for_dir("Work a").front();
    ASSERT_TRUE(view->callbacks.key_pressed);
    // Reports a key the way the view would, then drains the loop, because the callback only posts
    // the event and the checks that follow need it handled.
    auto key = [&](const std::string& k, bool ctrl, bool shift, bool alt) {
        view->callbacks.key_pressed(platform::KeyChord{k, ctrl, shift, alt});
        h.loop.run_pending();
    };

    // Alt+2 becomes index 1, which is "b". The keys keep coming from the view of "a" after the
    // switch, since the shortcut belongs to the window and not to the page that reports it.
    key("2", false, false, true);
    EXPECT_EQ(h.ctx.app.config.active_account_id, "b");
    key("1", true, false, true);  // Ctrl+Alt+1 is no shortcut
    EXPECT_EQ(h.ctx.app.config.active_account_id, "b");

    // Turning the setting off stops Alt+3, but Ctrl+Shift+B still collapses the sidebar. The
    // setting is changed after the view was made, so it has to be read at each key press.
    h.ctx.app.config.settings.shortcuts_enabled = false;
    key("3", false, false, true);
    EXPECT_EQ(h.ctx.app.config.active_account_id, "b");
    key("B", true, true, false);
    EXPECT_TRUE(h.ctx.app.config.settings.sidebar_collapsed);

    h.ctx.app.config.settings.shortcuts_enabled = true;
    key("3", false, false, true);
    EXPECT_EQ(h.ctx.app.config.active_account_id, "c");
}

// The active "a" keeps its view while "b" and "c" lose theirs. Resting also drops the unread
// count, here from 5 to 0, as no page is left to update it.
TEST(Dispatch, SleepBackgroundShortcutRestsEveryLiveBackgroundWorkspace) {
    testing::AppHarness h;
    h.wake("a");
    h.wake("b");
    h.wake("c");
    h.entry("b").unread = 5;
    press(h, "sleep_background");
    EXPECT_TRUE(h.entry("a").view);
    EXPECT_FALSE(h.entry("b").view);
    EXPECT_FALSE(h.entry("c").view);
    EXPECT_EQ(h.entry("b").unread, 0u);
    EXPECT_EQ(h.entry("b").state, workspaces::RunState::Resting);
}

TEST(Dispatch, CloseWithoutTrayQuitsAndSavesThePlacement) {
    testing::AppHarness h;
    // The position comes from the outer frame and the size from the client area, so the saved
    // bounds are 33, 44, 1000, 700. No resize or move event is sent: closing has to read the
    // window itself.
    h.window->client = {1000, 700};
    h.window->outer = {33, 44};
    send(h, WindowEventKind::CloseRequested);
    EXPECT_TRUE(h.loop.quit_called());
    EXPECT_EQ(h.ctx.exit_code, 0);
    EXPECT_EQ(saved_config(h).settings.window_bounds,
              (config::WindowBounds{33, 44, 1000, 700, false}));
    // Nothing runs after the quit.
    send(h, events::PageTitleChanged{"a", "(3) x"});
    // That event went straight to handle_event, past the loop, so the handler itself has to refuse
    // it after a quit; otherwise the count would be 3.
    EXPECT_EQ(h.entry("a").unread, 0u);
}

TEST(Dispatch, CloseWithTrayHidesWhenCloseToTrayIsOn) {
    testing::AppHarness h;
    auto tray = std::make_unique<testing::FakeTray>();
    // Taken before the tray is moved away, because quitting empties app.tray and the flag must
    // still be readable then.
    auto removed = tray->removed_flag;
    h.ctx.app.tray = std::move(tray);
    send(h, WindowEventKind::CloseRequested);
    EXPECT_FALSE(h.loop.quit_called());
    EXPECT_EQ(h.window->hides, 1);
    EXPECT_TRUE(h.saved());

    // The tray is still there, so the setting alone turns the second close into a quit, which also
    // removes the icon.
    h.ctx.app.config.settings.close_to_tray = false;
    send(h, WindowEventKind::CloseRequested);
    EXPECT_TRUE(h.loop.quit_called());
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(h.ctx.app.tray);
}

TEST(Dispatch, TrayQuitMenuRemembersBoundsFirst) {
    testing::AppHarness h;
    // No resize or move event reports these values, so they reach the file only if the quit itself
    // reads the window before saving.
    h.window->client = {900, 600};
    h.window->outer = {1, 2};
    send(h, events::Menu{"tray_quit"});
    EXPECT_TRUE(h.loop.quit_called());
    EXPECT_EQ(saved_config(h).settings.window_bounds,
              (config::WindowBounds{1, 2, 900, 600, false}));
}

TEST(Dispatch, ResizeAndMoveRecordWithoutSaving) {
    testing::AppHarness h;
    h.wake("a");
    h.window->client = {1100, 750};
    send(h, WindowEventKind::Resized);
    EXPECT_EQ(h.ctx.app.config.settings.window_bounds->width, 1100u);
    // The view starts at x 256 and takes the width that is left, 1100 - 256 = 844, at the full
    // height of 750.
    EXPECT_EQ(h.views.for_dir("Work a").front()->bounds, (platform::Rect{256, 0, 844, 750}));
    h.window->outer = {300, 200};
    send(h, WindowEventKind::Moved);
    EXPECT_EQ(h.ctx.app.config.settings.window_bounds->x, 300);
    // Dragging a window edge sends many of these events, so the bounds are only kept in memory
    // here; closing or quitting writes them.
    EXPECT_FALSE(h.saved());
}

TEST(Dispatch, ToastActivationShowsWindowAndSwitches) {
    testing::AppHarness h;
    h.window->visible = false;
    // "c" was never woken by this test, so the click has to show the hidden window, switch to "c"
    // and give it a view. An id that no longer exists, as sent at the end, leaves the active
    // workspace as it was.
    send(h, events::ToastActivated{"c"});
    EXPECT_TRUE(h.window->visible);
    EXPECT_EQ(h.ctx.app.config.active_account_id, "c");
    EXPECT_TRUE(h.entry("c").view);
    // The page hears of the click too.
    EXPECT_EQ(h.views.for_dir("Work c").back()->notification_clicks, 1u);
    send(h, events::ToastActivated{"deleted"});
    EXPECT_EQ(h.ctx.app.config.active_account_id, "c");
}

TEST(Dispatch, TrayIconClicks) {
    testing::AppHarness h;
    using T = events::TrayIcon;
    struct Case {
        T ev;
        bool shows;
    };
    // A press and its release arrive as two events, and only the left release counts, so one click
    // presents the window once. A double click counts even with the right button in the pressed
    // state.
    const Case cases[] = {
        {{T::Kind::Click, T::Button::Left, T::State::Released}, true},
        {{T::Kind::Click, T::Button::Left, T::State::Pressed}, false},
        {{T::Kind::Click, T::Button::Right, T::State::Released}, false},
        {{T::Kind::DoubleClick, T::Button::Right, T::State::Pressed}, true},
        {{T::Kind::Other, T::Button::Left, T::State::Released}, false},
    };
    for (const auto& c : cases) {
        // The window is shared by the cases, so each one is judged by how much the counter grew.
        int before = h.window->presents;
        send(h, c.ev);
        EXPECT_EQ(h.window->presents - before, c.shows ? 1 : 0);
    }
}

TEST(Tick, IdleSelection) {
    testing::AppHarness h(4);
    for (const char* id : {"a", "b", "c", "d"}) {
        h.wake(id);
    }
    h.ctx.app.config.settings.auto_sleep_minutes = 15;
    auto now = h.clock.now();
    h.entry("b").last_used_at = now - 15min;  // exactly idle long enough
    h.entry("c").last_used_at = now - 20min;  // idle, but a wake is pending
    h.entry("c").wake_deadline = now + 10s;
    h.entry("d").last_used_at = now + 1h;  // in the future: idle 0
    h.entry("a").last_used_at = now - 2h;  // active never rests
    auto idle = idle_workspaces(h.ctx.app, now);
    EXPECT_EQ(idle, std::vector<std::string>{"b"});

    // Only "a", idle for two hours, joins the list. "c" still has its wake deadline and "d" still
    // counts as idle for 0 minutes, so neither depends on which workspace is active.
    h.ctx.app.config.active_account_id.reset();  // nothing active: every one qualifies
    idle = idle_workspaces(h.ctx.app, now);
    EXPECT_EQ(idle, (std::vector<std::string>{"a", "b"}));
}

TEST(Tick, RestsIdleWorkspacesUnlessDisabled) {
    testing::AppHarness h;
    h.wake("a");
    h.wake("b");
    h.clock.advance(16min);
    // Zero switches auto sleep off, so 16 idle minutes change nothing. With 15 the very next tick
    // rests "b", without the clock moving; "a" has been idle as long but is active.
    h.ctx.app.config.settings.auto_sleep_minutes = 0;
    send(h, events::Tick{});
    EXPECT_TRUE(h.entry("b").view);
    h.ctx.app.config.settings.auto_sleep_minutes = 15;
    send(h, events::Tick{});
    EXPECT_FALSE(h.entry("b").view);
    EXPECT_TRUE(h.entry("a").view);
}

TEST(Tick, RunsTheKeepAlivePassAndEndsWakesEvenWithoutAutoSleep) {
    testing::AppHarness h;
    h.wake("a");
    h.ctx.app.config.settings.auto_sleep_minutes = 0;
    // Long enough for a keep-alive to be due. The first tick wakes "b" with a deadline, and 36 s
    // later that deadline has passed, so a single tick both rests "b" and wakes "c".
    h.clock.advance(12h);
    send(h, events::Tick{});
    EXPECT_TRUE(h.entry("b").view);  // woken for keep-alive
    EXPECT_TRUE(h.entry("b").wake_deadline);
    h.clock.advance(36s);
    send(h, events::Tick{});
    EXPECT_FALSE(h.entry("b").view);  // its wake is over
    EXPECT_TRUE(h.entry("c").view);   // and the next one wakes
}

TEST(Dispatch, TrayRefreshWakesWithoutBannerAndKeepAliveNowReports) {
    testing::AppHarness h;
    auto sidebar_record = std::make_shared<testing::ViewRecord>();
    h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar_record);
    h.wake("a");
    send(h, events::Menu{"tray_keep_alive"});
    // Only "b" wakes at once; "c" is marked and waits its turn. The tray command shows no banner,
    // while the sidebar's own button below reports how many were requested.
    EXPECT_TRUE(h.entry("b").view);
    EXPECT_TRUE(h.entry("c").refresh_requested);
    ASSERT_FALSE(sidebar_record->scripts.empty());
    EXPECT_NE(sidebar_record->scripts.back().find("\"backup_toast\":null"), std::string::npos);

    send(h, events::SidebarMessage{R"({"action":"keep_alive_now"})"});
    // b is awake now, c is still asleep: one requested.
    EXPECT_NE(sidebar_record->scripts.back().find("Refreshing 1 background workspaces..."),
              std::string::npos);
    h.wake("c");
    // With nothing left asleep the banner says so, in the language set at the time of the message.
    h.ctx.app.config.settings.language = "vi";
    send(h, events::SidebarMessage{R"({"action":"keep_alive_now"})"});
    EXPECT_NE(sidebar_record->scripts.back().find("Tất cả tài khoản hiện đều đang hoạt động."),
              std::string::npos);
}

TEST(Dispatch, UpdateCheckedBanners) {
    testing::AppHarness h;
    auto sidebar_record = std::make_shared<testing::ViewRecord>();
    h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar_record);
    updater::UpdateInfo u{"2.1.0", 210, "Faster", "https://x/y", "f", "1 MB", std::string(64, 'a')};
    // Set by hand as if a check were running, to show that the result ends it.
    h.ctx.app.update_checking = true;
    send(h, events::UpdateChecked{u, false});
    EXPECT_FALSE(h.ctx.app.update_checking);
    EXPECT_EQ(h.ctx.app.update_info, u);
    EXPECT_NE(sidebar_record->scripts.back().find("\"backup_toast\":null"), std::string::npos);

    // The last field tells whether the user asked for the check. The same "offline" error is
    // silent when it is false and becomes a banner when it is true.
    send(h, events::UpdateChecked{std::string("offline"), false});
    EXPECT_EQ(h.ctx.app.update_info, u);  // an automatic failure keeps the offer, silently
    EXPECT_NE(sidebar_record->scripts.back().find("\"backup_toast\":null"), std::string::npos);

    send(h, events::UpdateChecked{std::string("offline"), true});
    EXPECT_NE(sidebar_record->scripts.back().find("Update check failed: offline"),
              std::string::npos);

    h.ctx.app.config.settings.language = "vi";
    // Unlike a failed check, a definite answer that there is no update withdraws the earlier
    // offer.
    send(h, events::UpdateChecked{events::UpdateChecked::NoUpdate{}, true});
    EXPECT_FALSE(h.ctx.app.update_info);
    EXPECT_NE(sidebar_record->scripts.back().find("Lumaret Web v2.0.0 đã là bản mới nhất."),
              std::string::npos);
}

}  // namespace
}  // namespace lumaret::app
