/*
 * Tests how an account becomes a view spec, how views are created, shown, hidden, rested and
 * removed, and which requests of a page get through. Workspaces are woken through the harness or
 * created directly, and the tests then read the records of the fake view host, such as spec,
 * loads, scripts and callbacks. They call the callbacks as the engine would: messages, titles and
 * notifications go through an event queue and arrive when the loop runs, while navigation is
 * decided at once. The registry entry holds the run state and the time of last use, and it stays
 * when its view is rested.
 */
#include "workspaces/registry.h"

#include <gtest/gtest.h>

#include "fakes/app_harness.h"
#include "fakes/log_capture.h"
#include "util/ascii.h"
#include "workspaces/address.h"
#include "workspaces/bridge.h"

namespace lumaret::workspaces {
namespace {

using namespace std::chrono_literals;

// Passes the proxy fields on exactly as given, blanks included, because trimming them is the job
// of the code under test.
config::AccountProfile account_with_proxy(config::ProxyKind kind, std::string host,
                                          std::string port, std::optional<std::string> user,
                                          std::optional<std::string> pass) {
    config::AccountProfile a;
    a.id = "p";
    a.name = "Proxied";
    a.folder_name = "Proxied";
    a.proxy.kind = kind;
    a.proxy.host = std::move(host);
    a.proxy.port = std::move(port);
    a.proxy.username = std::move(user);
    a.proxy.password = std::move(pass);
    return a;
}

// The second call must leave the entry as it is. An unread count of 3 shows that it was not
// replaced, and a last use of 5 instead of 9 shows that it was not touched.
TEST(Registry, RegisterAddsRestingEntryOnce) {
    Registry r;
    register_workspace(r, "x", platform::Millis(5));
    r["x"].unread = 3;
    register_workspace(r, "x", platform::Millis(9));
    EXPECT_EQ(r["x"].unread, 3u);
    EXPECT_EQ(r["x"].state, RunState::Resting);
    EXPECT_EQ(r["x"].last_used_at, platform::Millis(5));
    EXPECT_FALSE(r["x"].view);
}

TEST(Registry, CreateViewSpecFoldersScriptsAndStartAddress) {
    testing::AppHarness h;
    h.wake("a");
    auto v = h.views.for_dir("Work a").front();
    // Cache and cookies lie inside the data folder, so what the session stores stays under the one
    // folder of its workspace.
    auto base = h.dir / "profiles" / "Work a" / "EBWebView";
    EXPECT_EQ(v->spec.data_dir, base);
    EXPECT_EQ(v->spec.cache_dir, base / "Cache");
    EXPECT_EQ(v->spec.cookie_file, base / "cookies.sqlite");
    EXPECT_TRUE(std::filesystem::is_directory(h.dir / "profiles" / "Work a"));
    // The session's folder is the user's alone, whatever the umask.
    EXPECT_EQ(std::filesystem::status(h.dir / "profiles" / "Work a").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The page's world gets no channel of its own; only the channel script
    // reaches the program.
    EXPECT_EQ(v->spec.channel_scripts, std::vector<std::string>{chat_channel_script(h.deployment)});
    // No bridge script is set yet, so the shortcuts flag is the single user script. The second
    // half of the test sets one and finds it behind the flag.
    ASSERT_EQ(v->spec.user_scripts.size(), 1u);
    EXPECT_EQ(v->spec.user_scripts[0], "window.__lumShortcutsEnabled = true;");
    EXPECT_FALSE(v->spec.proxy);
    EXPECT_EQ(v->loads, std::vector<std::string>{"uri:https://chat.zalo.me/"});
    EXPECT_EQ(h.entry("a").state, RunState::Visible);

    // Set between the two wakes: the view of "b" is made afterwards and picks it up.
    h.ctx.bridge_script = "/*bridge*/";
    h.wake("b");
    auto b = h.views.for_dir("Work b").front();
    ASSERT_EQ(b->spec.user_scripts.size(), 2u);
    EXPECT_EQ(b->spec.user_scripts[1], "/*bridge*/");
    EXPECT_FALSE(b->spec.visible);
    EXPECT_TRUE(b->spec.low_memory);
    EXPECT_EQ(h.entry("b").state, RunState::Background);
}

TEST(Registry, ViewMessagesAndTitlesArePostedWithTheWorkspaceId) {
    testing::AppHarness h;
    auto queue = std::make_shared<EventQueue>(h.loop);
    std::vector<LoopEvent> got;
    queue->set_handler([&](LoopEvent& e) { got.push_back(e); });
    // The proxy is set before the wake, so that the view's callbacks are made with one that leads
    // to this queue.
    h.ctx.proxy = EventProxy(queue);
    h.wake("b");
    auto v = h.views.for_dir("Work b").front();
    v->callbacks.message("{\"kind\":\"x\"}");
    v->callbacks.title_changed("(2) Zalo");
    // The callbacks only post. Nothing reaches the handler until the loop has run, so got has to
    // be read after this line.
    h.loop.run_pending();
    ASSERT_EQ(got.size(), 2u);
    // An event is nested twice, the kind of event inside AppEvent inside LoopEvent. std::get
    // throws when either holds something else, which fails the test.
    auto& m = std::get<events::PageMessage>(std::get<AppEvent>(got[0]));
    EXPECT_EQ(m.id, "b");
    EXPECT_EQ(m.text, "{\"kind\":\"x\"}");
    auto& t = std::get<events::PageTitleChanged>(std::get<AppEvent>(got[1]));
    EXPECT_EQ(t.id, "b");
    EXPECT_EQ(t.title, "(2) Zalo");
}

TEST(Registry, EngineNotificationsOfTheChatOriginsArePostedAsNotifyMessages) {
    testing::AppHarness h;
    testing::LogCapture logs;
    auto queue = std::make_shared<EventQueue>(h.loop);
    std::vector<LoopEvent> got;
    queue->set_handler([&](LoopEvent& e) { got.push_back(e); });
    h.ctx.proxy = EventProxy(queue);
    h.wake("b");
    auto v = h.views.for_dir("Work b").front();
    EXPECT_EQ(v->spec.notification_origins,
              workspaces::notification_origins(h.ctx.services.deployment));
    ASSERT_TRUE(v->callbacks.notification);
    // Four notifications go in. The first passes with its text, the second has neither title nor
    // body and gets the title "Chat", and the last two come from origins not on the list and are
    // dropped. That leaves two posts, and one log line for the two drops.
    v->callbacks.notification({"https://chat.zalo.me", "Lan", "Hi \"there\"", "t1"});
    v->callbacks.notification({"https://chat.zalo.me", "", "", ""});
    v->callbacks.notification({"https://files.zadn.vn", "Spoof", "x", ""});
    v->callbacks.notification({"https://evil.example", "Spoof", "y", ""});
    h.loop.run_pending();
    std::vector<workspaces::NotifyMsg> posted;
    for (auto& e : got) {
        auto& m = std::get<events::PageMessage>(std::get<AppEvent>(e));
        EXPECT_EQ(m.id, "b");
        // The text is read back with the parser for account messages, so the quotes in the first
        // body also show that it was encoded properly.
        auto parsed = workspaces::parse_account_ipc_msg(m.text);
        ASSERT_TRUE(parsed.ok()) << m.text;
        posted.push_back(std::get<workspaces::NotifyMsg>(*parsed));
    }
    EXPECT_EQ(posted, (std::vector<workspaces::NotifyMsg>{{"Lan", "Hi \"there\""}, {"Chat", ""}}));
    // Dropped ones are logged once per view.
    EXPECT_EQ(logs.count(log::kWorkspaces, "dropped a notification from a page of another origin"),
              1u);
}

// The engine's notifications come to the program, which decides on each when
// it comes: views grant the chat origins whatever the setting was when they
// were made.
TEST(Registry, NewViewsGrantTheChatOriginsWhateverTheSetting) {
    testing::AppHarness h;
    const auto chat = workspaces::notification_origins(h.ctx.services.deployment);
    // Two empty lists would compare equal below and prove nothing, so the list has to hold
    // something.
    ASSERT_FALSE(chat.empty());
    h.ctx.app.config.settings.notifications_enabled = false;
    h.wake("b");
    EXPECT_EQ(h.views.for_dir("Work b").front()->spec.notification_origins, chat);
    h.ctx.app.config.settings.notifications_enabled = true;
    h.wake("c");
    EXPECT_EQ(h.views.for_dir("Work c").front()->spec.notification_origins, chat);
}

TEST(Registry, ProxySpecFromAccount) {
    testing::AppHarness h;
    auto env = h.ctx.view_env();
    using K = config::ProxyKind;
    struct Case {
        config::AccountProfile account;
        bool proxied;
        platform::ProxySpec::Scheme scheme;
        bool credentials;
    };
    // A blank host or the kind None means no proxy at all. Credentials need a password and a user
    // name that is more than blanks; if either is missing, the proxy is kept and goes without
    // them. The scheme in the last two rows is a filler that the loop does not read.
    const Case cases[] = {
        {account_with_proxy(K::Http, " 127.0.0.2 ", " 8080 ", "u", "p"), true,
         platform::ProxySpec::Scheme::Http, true},
        {account_with_proxy(K::Socks5, "h", "1080", " user ", "p w"), true,
         platform::ProxySpec::Scheme::Socks5, true},
        {account_with_proxy(K::Http, "h", "1", "user", std::nullopt), true,
         platform::ProxySpec::Scheme::Http, false},
        {account_with_proxy(K::Http, "h", "1", "   ", "pw"), true,
         platform::ProxySpec::Scheme::Http, false},
        {account_with_proxy(K::Http, "   ", "1", "u", "p"), false, {}, false},
        {account_with_proxy(K::None, "h", "1", "u", "p"), false, {}, false},
    };
    for (const auto& c : cases) {
        auto spec = workspace_view_spec(
            env, h.dir.path(), c.account,
            {.rect = {}, .visible = true, .low_memory = true, .shortcuts_enabled = true});
        // Has to be an ASSERT: the lines below reach into spec.proxy, which must not be done when
        // it is empty.
        ASSERT_EQ(spec.proxy.has_value(), c.proxied) << c.account.proxy.host;
        if (!c.proxied) {
            continue;
        }
        EXPECT_EQ(spec.proxy->scheme, c.scheme);
        EXPECT_EQ(spec.proxy->host, trim_ascii(c.account.proxy.host));
        EXPECT_EQ(spec.proxy->credentials.has_value(), c.credentials);
    }
    // The second case again, this time with shortcuts off, to look at the credentials themselves
    // and at the flag script.
    auto spec = workspace_view_spec(
        env, h.dir.path(), cases[1].account,
        {.rect = {}, .visible = true, .low_memory = true, .shortcuts_enabled = false});
    EXPECT_EQ(spec.proxy->credentials->username, "user");  // trimmed
    EXPECT_EQ(spec.proxy->credentials->password, "p w");   // unchanged
    EXPECT_EQ(spec.user_scripts[0], "window.__lumShortcutsEnabled = false;");
}

TEST(Registry, CookieImportShowsPlaceholderThenStartAddress) {
    testing::AppHarness h;
    // Five cookies go in and two come out, "zpsid" and "odd"; the others lack a name or a usable
    // domain. On the way a missing path becomes "/", a domain without a leading dot gains one, and
    // a SameSite word that is not known is dropped while its cookie is kept.
    std::vector<backup::SavedCookie> cookies = {
        {"zpsid", "v1", "zalo.me", std::nullopt, 1900000000, true, true, "Lax"},
        {"", "x", "zalo.me", "/", std::nullopt, false, false, std::nullopt},  // no name
        {"blank", "x", "  ", "/", std::nullopt, false, false, std::nullopt},  // blank domain
        {"nodomain", "x", std::nullopt, "/", std::nullopt, false, false, std::nullopt},
        {"odd", "y", ".chat.zalo.me", "", 99999999999999, false, false, "weird"},
    };
    auto env = h.ctx.view_env();
    // Calls create_view directly because the harness's wake takes no cookies. The list is passed
    // by pointer as the last argument, which other calls here leave out.
    ASSERT_TRUE(
        create_view(h.ctx.app.workspaces, env, h.dir.path(), h.ctx.app.config.accounts[0],
                    {.rect = {}, .visible = true, .low_memory = true, .shortcuts_enabled = true},
                    &cookies)
            .ok());
    auto v = h.views.for_dir("Work a").front();
    // The placeholder comes first so that the view exists and can take the cookies before the chat
    // address is asked for. In the other order the first request could go out without them.
    ASSERT_EQ(v->loads.size(), 2u);
    EXPECT_EQ(v->loads[0], std::string("html:") + kPlaceholderPage);
    EXPECT_EQ(v->loads[1], "uri:https://chat.zalo.me/");
    ASSERT_EQ(v->imported.size(), 2u);
    EXPECT_EQ(v->imported[0].name, "zpsid");
    EXPECT_EQ(v->imported[0].domain, ".zalo.me");
    EXPECT_EQ(v->imported[0].path, "/");
    EXPECT_EQ(v->imported[0].expires_unix, 1900000000);
    EXPECT_TRUE(v->imported[0].http_only);
    EXPECT_EQ(v->imported[0].same_site, "Lax");
    EXPECT_EQ(v->imported[1].domain, ".chat.zalo.me");
    EXPECT_EQ(v->imported[1].expires_unix, std::nullopt);  // beyond year 9999: session cookie
    EXPECT_EQ(v->imported[1].same_site, std::nullopt);

    // A list whose only cookie has no domain: placeholder, nothing imported, then the chat.
    std::vector<backup::SavedCookie> useless = {cookies[2]};
    ASSERT_TRUE(
        create_view(h.ctx.app.workspaces, env, h.dir.path(), h.ctx.app.config.accounts[1],
                    {.rect = {}, .visible = false, .low_memory = true, .shortcuts_enabled = true},
                    &useless)
            .ok());
    auto b = h.views.for_dir("Work b").front();
    // Two loads show that an import with nothing to do still moves on to the chat address and does
    // not stay on the placeholder.
    EXPECT_EQ(b->loads.size(), 2u);
    EXPECT_TRUE(b->imported.empty());
}

TEST(Registry, CreateViewFailureLeavesEntryResting) {
    testing::AppHarness h;
    // Makes the host refuse the first view it is asked for.
    h.views.fail_index = 0;
    auto env = h.ctx.view_env();
    auto s =
        create_view(h.ctx.app.workspaces, env, h.dir.path(), h.ctx.app.config.accounts[0],
                    {.rect = {}, .visible = true, .low_memory = true, .shortcuts_enabled = true});
    EXPECT_FALSE(s.ok());
    // The host's own message comes through unchanged, and the entry must not look live when no
    // view stands behind it.
    EXPECT_EQ(s.error(), "view host refused");
    EXPECT_EQ(h.entry("a").state, RunState::Resting);
    EXPECT_FALSE(h.entry("a").view);
}

TEST(Registry, NavigationPolicy) {
    testing::AppHarness h;
    struct Case {
        const char* url;
        bool allowed;
        bool opened;
    };
    // "Allowed" means the view may load the address itself; "opened" means it was handed to the
    // desktop. Outside web addresses are opened and not allowed, whatever the case of the scheme
    // or the blanks around it, while mail and file addresses get neither.
    const Case cases[] = {
        {"https://id.zalo.me/login", true, false}, {"https://example.com/page", false, true},
        {" HTTP://Example.com ", false, true},     {"mailto:someone@zalo.me", false, false},
        {"file:///etc/hosts", false, false},       {"about:blank", true, false},
    };
    // Shared by the cases, so the limit on openings carries over from one to the next. Without the
    // clock step in the loop, the second outside address would be refused for coming too soon.
    OutsideOpens opens;
    for (const auto& c : cases) {
        size_t before = h.desktop.opened.size();
        // Each one the user's click, well apart.
        h.clock.advance(kOutsideOpenInterval);
        EXPECT_EQ(decide_navigation(c.url, true, h.deployment, h.desktop, opens, h.clock.now()),
                  c.allowed)
            << c.url;
        // Compares with the count before the call, because the desktop's list grows over the whole
        // loop.
        EXPECT_EQ(h.desktop.opened.size() - before, c.opened ? 1u : 0u) << c.url;
    }
    EXPECT_EQ(h.desktop.opened[0], "https://example.com/page");
}

TEST(Registry, OutsideAddressesOpenOnlyOnTheUsersGestureAndOnceASecondPerWorkspace) {
    testing::LogCapture log;
    testing::AppHarness h;
    h.wake("a");
    h.wake("b");
    struct Step {
        const char* what;
        std::string workspace;
        bool new_window;  // else a navigation
        std::string url;
        bool gesture;
        int wait_ms;  // before the step
        bool allowed;
        bool opened;
    };
    const std::string out = "https://example.com/out";
    const std::string chat = "https://chat.zalo.me/x";
    // Time for "a" runs from its click: 10 ms later it is refused, at 990 ms it is refused again,
    // and at 1000 ms it opens. So a full second is enough, and a refused try does not start the
    // second over. The wait of the last step is long enough that only the missing gesture can
    // refuse it.
    const Step steps[] = {
        {"a script's pop-up", "a", true, out, false, 0, false, false},
        {"a script's navigation", "a", false, out, false, 0, false, false},
        {"the chat service needs no gesture", "a", false, chat, false, 0, true, false},
        {"a click", "a", false, out, true, 0, false, true},
        {"a second click at once", "a", true, out, true, 10, false, false},
        {"the chat service is never limited", "a", true, chat, false, 0, true, false},
        {"another workspace has its own second", "b", true, out, true, 0, false, true},
        {"still too soon", "a", false, out, true, 980, false, false},
        {"a second later", "a", true, out, true, 10, false, true},
        {"a script again, though the second is over", "a", false, out, false, 1000, false, false},
    };
    size_t opened = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        h.clock.advance(platform::Millis(step.wait_ms));
        const auto& callbacks = h.views.for_dir("Work " + step.workspace).back()->callbacks;
        // Both ways out of a page count against the same limit: the click that opens is a
        // navigation, and the refused one 10 ms later asks for a new window.
        const auto& decide =
            step.new_window ? callbacks.allow_new_window : callbacks.allow_navigation;
        // False does not mean that nothing happened. An outside address that was opened on the
        // desktop is also false, since the view itself must not load it; the count below tells the
        // two apart.
        EXPECT_EQ(decide(step.url, step.gesture), step.allowed);
        opened += step.opened ? 1 : 0;
        EXPECT_EQ(h.desktop.opened.size(), opened);
    }
    // One line per kind of refusal and workspace, however many there were.
    EXPECT_EQ(log.count(log::kWorkspaces, "without the user's gesture"), 1u);
    // By now "a" has been refused twice for speed and three times for a missing gesture, yet each
    // kind has left one line.
    EXPECT_EQ(log.count(log::kWorkspaces, "faster than one a second"), 1u);
    // The log tells that something was refused but not where the page wanted to go.
    EXPECT_FALSE(log.mentions("example.com"));

    // The limit is the workspace's, not its view's: a new view right after
    // an opening still waits for the second to pass.
    EXPECT_FALSE(h.views.for_dir("Work b").back()->callbacks.allow_new_window(out, true));
    // The last opening of "b" was 980 + 10 + 1000 = 1990 ms ago, so this one goes through and
    // starts a new second. The increment moves the expected total along with it.
    EXPECT_EQ(h.desktop.opened.size(), ++opened);
    rest_workspace(h.ctx.app.workspaces, "b");
    h.wake("b");
    const auto& again = h.views.for_dir("Work b").back()->callbacks;
    // No time has passed since that opening. If the limit were kept with the view, the rest and
    // wake would have cleared it and this would open.
    EXPECT_FALSE(again.allow_new_window(out, true));
    EXPECT_EQ(h.desktop.opened.size(), opened);
    h.clock.advance(kOutsideOpenInterval);
    EXPECT_FALSE(again.allow_navigation(out, true));
    EXPECT_EQ(h.desktop.opened.size(), opened + 1);
}

TEST(Registry, RestReloadRemoveAndVisibility) {
    testing::AppHarness h;
    h.wake("a");
    h.wake("b");
    // The records stay readable after their views are gone, which is what lets the test check
    // alive further down.
    auto a = h.views.for_dir("Work a").front();
    auto b = h.views.for_dir("Work b").front();
    // Gives the entry something in each field that resting either clears or keeps, so that both
    // can be seen below.
    h.entry("b").unread = 5;
    auto used = h.entry("b").last_used_at;
    h.entry("b").refresh_requested = true;
    h.entry("b").wake_deadline = h.clock.now() + 35s;

    reload_workspace(h.ctx.app.workspaces, "b");
    EXPECT_EQ(b->scripts.back(), "window.location.reload();");
    // Resting ends the view and clears the unread count and the wake deadline. The time of last
    // use and a requested refresh are kept, because they belong to the workspace and not to the
    // view.
    rest_workspace(h.ctx.app.workspaces, "b");
    EXPECT_FALSE(b->alive);
    EXPECT_EQ(h.entry("b").unread, 0u);
    EXPECT_EQ(h.entry("b").last_used_at, used);
    EXPECT_TRUE(h.entry("b").refresh_requested);
    EXPECT_FALSE(h.entry("b").wake_deadline);
    EXPECT_EQ(h.entry("b").state, RunState::Resting);
    reload_workspace(h.ctx.app.workspaces, "b");  // resting: untouched, no crash

    // The flag was written into the page when the view was made, so a change has to be sent to
    // live views as a script.
    set_shortcuts_flag(h.ctx.app.workspaces, false);
    EXPECT_EQ(a->scripts.back(), "window.__lumShortcutsEnabled = false;");

    hide_all_views(h.ctx.app.workspaces);
    EXPECT_FALSE(a->visible);
    // Waking may already have given focus, so the check below is for one call more and not for a
    // fixed number.
    int focus = a->focus_calls;
    show_active_view(h.ctx.app.workspaces, std::string("a"));
    EXPECT_TRUE(a->visible);
    EXPECT_EQ(a->focus_calls, focus + 1);
    // With no active workspace there is nothing to show, and the call has to cope with that.
    show_active_view(h.ctx.app.workspaces, std::nullopt);

    h.wake("c");
    // "a" is the one to keep and "b" rests already, so the single workspace counted here is "c".
    EXPECT_EQ(rest_background_workspaces(h.ctx.app.workspaces, std::string("a")), 1u);
    EXPECT_TRUE(a->alive);

    // Goes further than resting: the entry is erased along with the view.
    remove_workspace_runtime(h.ctx.app.workspaces, "a");
    EXPECT_FALSE(a->alive);
    EXPECT_EQ(h.ctx.app.workspaces.count("a"), 0u);
}

TEST(Registry, ActivateLiveWorkspaceWhileModalOpenKeepsItHidden) {
    testing::AppHarness h;
    h.wake("a");
    h.wake("b");
    auto b = h.views.for_dir("Work b").front();
    auto env = h.ctx.view_env();
    // Moves the clock away from the time of the wakes, so that last_used_at below can only match
    // if the activation wrote it.
    h.clock.advance(5s);
    ASSERT_TRUE(activate_workspace(h.ctx.app.workspaces, env, h.dir.path(),
                                   h.ctx.app.config.accounts, "b",
                                   {.rect = platform::Rect{72, 0, 100, 100},
                                    .modal_open = true,
                                    .shortcuts_enabled = true})
                    .ok());
    // State and visibility part here. The workspace becomes the active one and "a" goes to the
    // background, but the view stays hidden while the modal is open.
    EXPECT_FALSE(b->visible);
    // The bounds are set even though the view is hidden, so it has the right place once it is
    // shown.
    EXPECT_EQ(b->bounds, (platform::Rect{72, 0, 100, 100}));
    EXPECT_EQ(h.entry("b").state, RunState::Visible);
    EXPECT_EQ(h.entry("b").last_used_at, h.clock.now());
    EXPECT_EQ(h.entry("a").state, RunState::Background);
    // Unknown ids do nothing.
    EXPECT_TRUE(activate_workspace(h.ctx.app.workspaces, env, h.dir.path(),
                                   h.ctx.app.config.accounts, "nobody",
                                   {.rect = {}, .modal_open = false, .shortcuts_enabled = true})
                    .ok());
}

}  // namespace
}  // namespace lumaret::workspaces
