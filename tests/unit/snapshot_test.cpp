/*
 * Compares the JSON state text the sidebar page receives with stored golden texts, and checks what
 * push_state does to the window title, the icons and the tray tooltip. One filled App state serves
 * two routes: snapshot_json called directly, and push_state, whose script is caught by a fake view
 * and stripped back to its JSON. Both must give the same text. The remaining tests cover the life
 * of a one-time banner, bytes that are not UTF-8, and redraws tied to the unread total.
 */
#include "sidebar/snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "app/state.h"
#include "fakes/app_harness.h"

namespace lumaret::sidebar {
namespace {

using testing::golden_dir;
using testing::read_file;

// The && guard makes the script do nothing in a page that has not defined the function yet. The
// JSON argument is what lies between this text and kSuffix.
constexpr const char* kPrefix = "window.__renderState && window.__renderState(";
constexpr const char* kSuffix = ");";

std::string golden(const char* name) {
    std::string text = read_file(golden_dir() / name);
    // A final line end in the stored file is not part of the snapshot text, so it is dropped
    // before the exact comparison.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

config::AccountProfile account(const char* id, const char* name, const char* color) {
    config::AccountProfile a;
    a.id = id;
    a.name = name;
    a.folder_name = name;
    a.color = color;
    return a;
}

// Three workspaces in the three run states plus one without a runtime entry,
// proxies with and without a summary, a pending banner and an offered update
// to a copy the package manager updates.
void fill_three_states(testing::AppHarness& h) {
    App& app = h.ctx.app;
    app.data_dir = "/srv/lumaret/data";
    app.system_dark = true;
    app.system_lang = "vi";
    app.cloud_locations = {{"google_drive", "Google Drive", "/home/u/Google Drive"},
                           {"dropbox", "Dropbox", "/home/u/Dropbox"}};

    auto& s = app.config.settings;
    s.sidebar_collapsed = true;
    s.notifications_enabled = true;
    s.notify_when_active = false;
    s.auto_sleep_minutes = 30;
    s.low_memory_background = true;
    s.theme = "dark";
    s.language = "vi";
    s.shortcuts_enabled = false;
    s.default_backup_dir = "/backups";
    s.auto_backup_on_exit = true;
    s.close_to_tray = false;
    s.spell_check = false;
    s.keep_alive_hours = 6;
    s.stable_user_agent = true;
    s.window_bounds = config::WindowBounds{-8, 20, 1300, 820, false};

    auto sales = account("zz01", "Sales", "#0A84FF");
    auto support = account("aa02", "Support \"VN\"", "#34C759");
    support.auto_wake = true;
    support.backup_dir = "/backups/support";
    support.last_backup_at = "2024-05-01T10:00:00Z";
    // Host and port carry stray blanks here. The proxy of the next account has a port of blanks
    // alone, which counts as not in use.
    support.proxy = {config::ProxyKind::Http, " 127.0.0.2 ", "8080 ", "bob", "s3cret"};
    auto ops = account("mm03", "Ops", "#FF9F0A");
    ops.proxy = {config::ProxyKind::Socks5, "proxy.local", "  ", std::nullopt, std::nullopt};
    auto team = account("bb04", "Nhóm", "#5E5CE6");
    team.proxy = {config::ProxyKind::Socks5, "127.0.0.1", "1080", "u", std::nullopt};
    // The list order, not the registry's, decides the order of the entries.
    app.config.accounts = {sales, support, ops, team};
    app.config.active_account_id = "zz01";

    auto now = h.clock.now();
    // zz01 is registered first though it sorts last, and bb04 is skipped, so neither the sorted
    // ids nor the registry's size matches the account list.
    for (const char* id : {"zz01", "aa02", "mm03"}) {
        workspaces::register_workspace(app.workspaces, id, now);
    }
    app.workspaces.at("zz01").state = workspaces::RunState::Visible;
    // With the 5 of aa02 this makes 7, the number the title test expects.
    app.workspaces.at("zz01").unread = 2;
    app.workspaces.at("aa02").state = workspaces::RunState::Background;
    app.workspaces.at("aa02").unread = 5;
    // "bb04" has no runtime entry at all.

    app.backup_toast = Banner{"Target folder exists", false};
    app.update_info = updater::UpdateInfo{"2.1.0",
                                          210,
                                          "Faster",
                                          "https://updates.example/lumaret-web-2.1.0.zip",
                                          "lumaret-web-2.1.0.zip",
                                          "12.4 MB",
                                          std::string(64, 'a')};
    // Odd places turn to b, so the digest reads abab and so on over its 64 characters instead of
    // one repeated letter.
    for (size_t i = 1; i < 64; i += 2) {
        app.update_info->sha256[i] = 'b';
    }
    app.update_checking = false;
    app.update_installing = true;
    app.update_check_failed = true;
    app.installed_copy = true;
}

std::shared_ptr<testing::ViewRecord> attach_sidebar(testing::AppHarness& h) {
    // The record is shared with the fake view, so a test can read the scripts while the context
    // owns the view.
    auto record = std::make_shared<testing::ViewRecord>();
    h.ctx.sidebar = std::make_unique<testing::FakeWebView>(record);
    return record;
}

std::string snapshot_of_script(const std::string& script) {
    std::string prefix = kPrefix;
    std::string suffix = kSuffix;
    EXPECT_TRUE(script.starts_with(prefix)) << script;
    EXPECT_TRUE(script.ends_with(suffix)) << script;
    // The expectations above do not stop the test, and the sizes are unsigned: for a script
    // shorter than both parts the subtraction below would wrap round.
    if (script.size() < prefix.size() + suffix.size()) {
        return {};
    }
    return script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
}

TEST(Snapshot, ThreeStatesMatchTheGoldenText) {
    testing::AppHarness h(0);
    fill_three_states(h);
    EXPECT_EQ(snapshot_json(lumaret::app::snapshot_input(h.ctx.app)),
              golden("snapshot_three_states.json"));
}

TEST(Snapshot, DefaultsWithoutRuntimeEntryMatchTheGoldenText) {
    testing::AppHarness h(0);
    App& app = h.ctx.app;
    app.data_dir = "/d";
    auto only = account("0123456789ab", "Workspace 1", "#0A84FF");
    only.folder_name.reset();
    // A blank port: the proxy is not in use, so there is no summary.
    only.proxy = {config::ProxyKind::Http, "127.0.0.9", " ", std::nullopt, std::nullopt};
    app.config.accounts = {only};
    EXPECT_EQ(snapshot_json(lumaret::app::snapshot_input(app)), golden("snapshot_defaults.json"));
}

TEST(Snapshot, ABannerWaitsForThePageToBeReady) {
    testing::AppHarness h;
    auto sidebar = std::make_shared<testing::ViewRecord>();
    h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
    h.ctx.app.sidebar_ready = false;
    h.ctx.app.backup_toast = Banner{"The configuration was set aside", false};
    lumaret::app::push_state(h.ctx);  // e.g. a title change before the page is up
    ASSERT_TRUE(h.ctx.app.backup_toast.has_value());
    // The page's ready message takes the normal event path; the push it causes carries the banner
    // and clears it.
    LoopEvent ready(AppEvent(events::SidebarMessage{R"({"action":"ready"})"}));
    lumaret::app::handle_event(h.ctx, ready);
    EXPECT_FALSE(h.ctx.app.backup_toast.has_value());
    ASSERT_FALSE(sidebar->scripts.empty());
    EXPECT_NE(sidebar->scripts.back().find("The configuration was set aside"), std::string::npos);
}

TEST(Snapshot, PushDeliversTheBannerOnceAndSetsTheTitle) {
    testing::AppHarness h(0);
    fill_three_states(h);
    auto sidebar = attach_sidebar(h);

    lumaret::app::push_state(h.ctx);
    ASSERT_EQ(sidebar->scripts.size(), 1u);
    EXPECT_EQ(snapshot_of_script(sidebar->scripts[0]), golden("snapshot_three_states.json"));
    EXPECT_FALSE(h.ctx.app.backup_toast.has_value());
    EXPECT_EQ(h.window->title, "(7) Lumaret Web");

    lumaret::app::push_state(h.ctx);
    ASSERT_EQ(sidebar->scripts.size(), 2u);
    // The second push may differ from the first only in the banner, which is now null.
    // ordered_json also compares the order of the keys.
    auto second = nlohmann::ordered_json::parse(snapshot_of_script(sidebar->scripts[1]));
    auto expected = nlohmann::ordered_json::parse(golden("snapshot_three_states.json"));
    expected["backup_toast"] = nullptr;
    EXPECT_EQ(second, expected);
}

TEST(Snapshot, InvalidBytesInTheDataFolderBecomeReplacementCharacters) {
    testing::AppHarness h(0);
    // A lone 0xFF byte never occurs in UTF-8. It must come out as EF BF BD, the encoding of
    // U+FFFD, so that the text stays valid JSON.
    h.ctx.app.data_dir = std::string("/data/caf\xff");
    auto parsed = nlohmann::json::parse(snapshot_json(lumaret::app::snapshot_input(h.ctx.app)));
    EXPECT_EQ(parsed["data_dir"], "/data/caf\xEF\xBF\xBD");
}

TEST(Snapshot, IconsAndTooltipFollowOnlyTheCappedTotal) {
    testing::AppHarness h(1);
    auto tray = std::make_unique<testing::FakeTray>();
    // The app takes ownership of the tray below; this plain pointer only reads it and holds as
    // long as the app keeps that tray.
    auto* t = tray.get();
    h.ctx.app.tray = std::move(tray);
    h.ctx.app.config.settings.language = "en";

    lumaret::app::push_state(h.ctx);  // total 0 as at start-up: nothing redrawn
    EXPECT_EQ(h.window->title, "Lumaret Web");
    EXPECT_EQ(h.window->icon_sets, 0);
    EXPECT_EQ(t->icon_sets, 0);

    // From 0 to 100 the icon is drawn once. From 100 to 150 the total capped at 100 does not
    // change, so icon and tooltip stay, while the title shows the full 150.
    h.entry("a").unread = 100;
    lumaret::app::push_state(h.ctx);
    EXPECT_EQ(h.window->icon_sets, 1);
    EXPECT_EQ(t->tooltip, "Lumaret Web — 100 unread messages");
    h.entry("a").unread = 150;
    lumaret::app::push_state(h.ctx);
    EXPECT_EQ(h.window->title, "(150) Lumaret Web");
    EXPECT_EQ(h.window->icon_sets, 1);  // still capped at 100
    EXPECT_EQ(t->tooltip, "Lumaret Web — 100 unread messages");

    // Back at 0 the capped total changes again, which brings the second redraw, and the tooltip
    // comes in the new language without a count.
    h.ctx.app.config.settings.language = "vi";
    h.entry("a").unread = 0;
    lumaret::app::push_state(h.ctx);
    EXPECT_EQ(h.window->icon_sets, 2);
    EXPECT_EQ(t->tooltip, "Lumaret Web — Không gian làm việc đa tài khoản");
}

}  // namespace
}  // namespace lumaret::sidebar
