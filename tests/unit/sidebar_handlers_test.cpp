/*
 * Drives sidebar commands from the message text to their effects. A posted text goes through
 * handle_event, the jobs it started are run, and the test then looks at the configuration in
 * memory, the saved config.json, the fake views and the snapshots pushed to the sidebar. Fixture
 * ties these together; it is made anew for each test or table row, so nothing carries over. Many
 * tests also count pushes and ask whether anything was saved, since an ignored command must do
 * neither. The last tests call rename_backup_subfolder directly on temporary folders.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "config/json.h"
#include "fakes/app_harness.h"
#include "fakes/log_capture.h"
#include "fakes/pushed_state.h"

namespace lumaret::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workspaces::RunState;

// A harness with a sidebar view whose scripts (the pushed snapshots) are kept.
struct Fixture {
    // The fake view belongs to the context, while its record is shared with the fixture, which is
    // how the tests read what was sent to the sidebar. The three default accounts have the ids a,
    // b and c with names and folders such as "Work b". Account a is active from the start, but no
    // workspace has a live view until a test wakes one or a command opens it.
    explicit Fixture(size_t accounts = 3) : h(accounts) {
        sidebar = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
    }

    // Through the loop's handler, as the page's message arrives.
    // Handles the event and runs the long work it started to its end.
    void post(const std::string& text) {
        LoopEvent ev(AppEvent(events::SidebarMessage{text}));
        handle_event(h.ctx, ev);
        h.run_jobs();
    }
    // The pauses for a rested view to let go of its files, waited on a timer.
    long release_pauses() const {
        // Counts timers of exactly this length started on the loop. A pause that blocked the
        // thread would show up in h.sleeper.pauses instead, so tests about closing a view look at
        // both.
        const auto& started = h.loop.timers_started;
        return std::count(started.begin(), started.end(), kViewReleasePause);
    }

    // The total since the fixture was made, not since the last post, so the expected number grows
    // in the course of a test.
    size_t pushes() const { return testing::pushed_snapshots(*sidebar).size(); }
    nlohmann::json last_snapshot() const {
        auto all = testing::pushed_snapshots(*sidebar);
        // Records a failure and returns a null JSON value, because back() on an empty list would
        // be undefined behaviour.
        if (all.empty()) {
            ADD_FAILURE() << "nothing was pushed";
            return {};
        }
        return all.back();
    }
    // Reads the configuration back from disk, so a test can tell what was stored from what is
    // merely in memory. The harness is settled before the file is read. Passwords come back in
    // their stored form, such as "dpapi:AQID". A file that does not parse records a failure and
    // yields a default configuration.
    config::AppConfig saved() {
        h.settle();
        auto parsed = config::parse_config_json(testing::read_file(h.dir / "config.json"));
        EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
        return parsed.ok() ? *parsed : config::AppConfig{};
    }
    // Returns a reference into the live list, so a test can change an account in place; it does
    // not survive the adding or removing of accounts. An unknown id throws, which gtest reports as
    // a failure of the test.
    config::AccountProfile& account(const std::string& id) {
        for (auto& a : h.ctx.app.config.accounts) {
            if (a.id == id) {
                return a;
            }
        }
        throw std::runtime_error("no account " + id);
    }
    // Keeps repeated ids, which the tests with twin accounts depend on.
    std::vector<std::string> order() const {
        std::vector<std::string> ids;
        for (const auto& a : h.ctx.app.config.accounts) {
            ids.push_back(a.id);
        }
        return ids;
    }
    fs::path profile(const std::string& folder) const { return h.dir / "profiles" / folder; }
    // The view record now held by a workspace (the last one created for it).
    std::shared_ptr<testing::ViewRecord> live_view(const std::string& folder) const {
        // The closing slash keeps the folder name whole: "/profiles/Sales/" does not occur in the
        // path of "Sales (2)".
        auto views = h.views.for_dir("/profiles/" + folder + "/");
        // Records of closed views stay in the list with alive set to false, so after a rename or
        // restart one folder may have several. Going from the newest back and skipping the dead
        // ones finds the current view. The result is null when none is live.
        for (auto it = views.rbegin(); it != views.rend(); ++it) {
            if ((*it)->alive) {
                return *it;
            }
        }
        return nullptr;
    }

    testing::AppHarness h;
    std::shared_ptr<testing::ViewRecord> sidebar;
};

// `extra` adds further fields (auto_wake is false unless it says otherwise).
std::string save_account_msg(const std::string& id_part, const std::string& name,
                             const std::string& color, const std::string& proxy = "{}",
                             const std::string& extra = "") {
    // The parser demands auto_wake but refuses a field given twice, so the default is added just
    // when `extra` does not bring its own.
    std::string wake =
        extra.find("\"auto_wake\"") == std::string::npos ? R"(,"auto_wake":false)" : "";
    // The name is quoted and escaped by the JSON library; the other parts go in as raw text. Hence
    // id_part must end with a comma and extra must begin with one. For example, an empty id_part
    // with "Shop" and "#123456" gives
    // {"action":"save_account","name":"Shop","color":"#123456","auto_wake":false,"proxy":{}}.
    return R"({"action":"save_account",)" + id_part + R"("name":)" + nlohmann::json(name).dump() +
           R"(,"color":")" + color + "\"" + wake + R"(,"proxy":)" + proxy + extra + "}";
}

// Follows one new account through trimming, folder choice, activation and saving. "  Sales  "
// becomes the name "Sales", which may repeat another account's name, but the folder may not, so it
// is numbered "Sales (2)". The backup folder is trimmed as well.
TEST(SidebarHandlers, CreateTakesANumberedFolderAndBecomesActive) {
    Fixture f;
    // The clash is prepared in the configuration: b now claims the folder "Sales", so the new
    // account has to take another one.
    f.account("b").name = "Sales";
    f.account("b").folder_name = "Sales";

    f.post(save_account_msg("", "  Sales  ", "#123456",
                            R"({"kind":"http","host":"h","port":"3128"})",
                            R"(,"auto_wake":true,"backup_dir":"  /backups/x  ")"));

    ASSERT_EQ(f.h.ctx.app.config.accounts.size(), 4u);
    const auto created = f.h.ctx.app.config.accounts.back();
    EXPECT_EQ(created.name, "Sales");
    EXPECT_EQ(created.folder_name, "Sales (2)");
    EXPECT_EQ(created.color, "#123456");
    EXPECT_TRUE(created.auto_wake);
    EXPECT_EQ(created.backup_dir, "/backups/x");
    EXPECT_EQ(created.proxy.kind, config::ProxyKind::Http);
    EXPECT_EQ(created.proxy.port, "3128");
    // An id consists of 12 lowercase hexadecimal digits; find_first_not_of returns npos when no
    // other character occurs.
    EXPECT_EQ(created.id.size(), 12u);
    EXPECT_EQ(created.id.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(f.h.ctx.app.config.active_account_id, created.id);
    EXPECT_EQ(f.h.entry(created.id).state, RunState::Visible);
    auto view = f.live_view("Sales (2)");
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->visible);
    // Compares the whole record, so a field that is set in memory but not written to the file
    // fails here.
    EXPECT_EQ(f.saved().accounts.back(), created);
    EXPECT_EQ(f.saved().active_account_id, created.id);
    EXPECT_EQ(f.last_snapshot()["active_id"], created.id);
}

// The form is a modal: the workspace made under it is the active one in the
// snapshot at once, and is shown, at its full memory, when the modal closes.
TEST(SidebarHandlers, AWorkspaceMadeUnderTheFormIsListedActive) {
    Fixture f;
    f.h.wake("a");
    f.post(R"({"action":"set_modal","open":true})");
    f.post(save_account_msg("", "Shop", "#123456"));

    const auto created = f.h.ctx.app.config.accounts.back();
    auto view = f.live_view("Shop");
    ASSERT_NE(view, nullptr);
    // What is on screen and what the state says differ while the modal is open. The view is
    // hidden, yet its state is already Visible because its workspace is the active one, and it is
    // not created in the low-memory mode meant for background views.
    EXPECT_FALSE(view->visible);
    EXPECT_FALSE(view->spec.low_memory);
    EXPECT_EQ(f.h.entry(created.id).state, RunState::Visible);
    std::map<std::string, std::string> status;
    // Kept in a variable so that it outlives the loop. Before C++23, a range-for directly over
    // f.last_snapshot()["accounts"] would refer into a temporary that is already destroyed.
    const nlohmann::json snapshot = f.last_snapshot();
    for (const auto& row : snapshot["accounts"]) {
        status[row["id"].get<std::string>()] = row["status"].get<std::string>();
    }
    EXPECT_EQ(status[created.id], "active");
    EXPECT_EQ(status["a"], "background");

    // Closing the modal shows the view that was created earlier; the state was Visible before and
    // stays so.
    f.post(R"({"action":"set_modal","open":false})");
    EXPECT_TRUE(view->visible);
    EXPECT_EQ(f.h.entry(created.id).state, RunState::Visible);
}

// The switch itself succeeds, so b becomes the active id, but without a view its status is
// "sleeping". The banner joins a translated sentence, the account's name and the view host's own
// error text, which stays as it came in both languages.
TEST(SidebarHandlers, AViewThatCannotBeCreatedShowsABannerInTheInterfaceLanguage) {
    struct Case {
        const char* language;
        const char* banner;
    };
    const Case cases[] = {
        {"en", "Could not open the workspace \"Work b\": view host refused"},
        {"vi", "Không thể mở không gian làm việc \"Work b\": view host refused"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        f.h.views.fail_workspaces = true;
        f.post(R"({"action":"switch","id":"b"})");
        auto snapshot = f.last_snapshot();
        EXPECT_EQ(snapshot["active_id"], "b") << c.language;
        // Snapshot rows follow the order of the configuration, so index 1 is account b.
        EXPECT_EQ(snapshot["accounts"][1]["status"], "sleeping") << c.language;
        EXPECT_EQ(snapshot["backup_toast"]["ok"], false) << c.language;
        EXPECT_EQ(snapshot["backup_toast"]["message"], c.banner) << c.language;
        // Shown once; the next push carries no banner.
        f.post(R"({"action":"toggle_collapse"})");
        EXPECT_TRUE(f.last_snapshot()["backup_toast"].is_null()) << c.language;
    }
}

// A proxy that fails the check rejects the whole message, for a new workspace and for an edit
// alike. A host of one space counts as empty, 70000 lies above the highest port 65535, and an
// empty port is not a number.
TEST(SidebarHandlers, AProxyThatCanNeverBeUsedIsNotStoredAndSaysWhy) {
    struct Case {
        const char* proxy;
        const char* language;
        const char* banner;
    };
    const Case cases[] = {
        {R"({"kind":"http","host":" ","port":"3128"})", "en",
         "Not saved: enter the proxy server's address."},
        {R"({"kind":"socks5","host":"127.0.0.1","port":"70000"})", "en",
         "Not saved: the proxy port must be a number from 1 to 65535."},
        {R"({"kind":"socks5","host":"127.0.0.1","port":""})", "vi",
         "Chưa lưu: cổng proxy phải là một số từ 1 đến 65535."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        // Copied after the language is set, so the comparison below covers nothing but the effect
        // of the two posts.
        const auto before = f.h.ctx.app.config;
        f.post(save_account_msg("", "Shop", "#123456", c.proxy));
        f.post(save_account_msg(R"("id":"b",)", "Work b", "#123456", c.proxy));
        EXPECT_EQ(f.h.ctx.app.config, before);
        // Nothing is written although a snapshot was pushed: the push is there to carry the
        // banner.
        EXPECT_FALSE(f.h.saved());
        // Compares the complete object, so an extra key in the banner would fail too.
        EXPECT_EQ(f.last_snapshot()["backup_toast"],
                  (nlohmann::json{{"ok", false}, {"message", c.banner}}));
    }
}

// Spaces and tabs are trimmed before the name is tested, so " \t " counts as empty. Unlike a bad
// proxy, a blank name is dropped without a banner: there is no save and no push, for a new
// workspace or an edit.
TEST(SidebarHandlers, BlankNameIsIgnored) {
    Fixture f;
    f.post(save_account_msg("", " \t ", "#123456"));
    f.post(save_account_msg(R"("id":"b",)", "   ", "#123456"));
    EXPECT_EQ(f.h.ctx.app.config.accounts.size(), 3u);
    EXPECT_EQ(f.account("b").name, "Work b");
    EXPECT_FALSE(f.h.saved());
    EXPECT_EQ(f.pushes(), 0u);
}

// Covers the full chain of a rename: the old view is closed, a timer gives it time to release its
// files, the profile folder and the backup sub-folder move, and a new view is made on the new
// folder. The workspace was in the background and must return there, so its new view is hidden and
// a remains active.
TEST(SidebarHandlers, RenamingALiveBackgroundWorkspaceMovesItsFolderAndRecreatesItHidden) {
    Fixture f;
    f.h.wake("a");
    f.h.wake("b");
    // Stands for the signed-in session, which must move along with the folder and not be started
    // afresh.
    testing::write_file(f.profile("Work b") / "EBWebView" / "Cookies", "session");
    auto old_view = f.live_view("Work b");
    ASSERT_NE(old_view, nullptr);
    // The backup sub-folder follows the rename.
    fs::path backups = f.h.dir / "cloud";
    // The message below sends this same path, so the old and the new backup folder are one here;
    // the next test covers the case where they differ.
    f.account("b").backup_dir = backups.string();
    testing::write_file(backups / "Work b" / "Work b.zip", "zip");

    f.post(save_account_msg(R"("id":"b",)", " Team ", "#0A84FF", "{}",
                            R"(,"backup_dir":")" + backups.string() + "\""));

    EXPECT_FALSE(old_view->alive);
    EXPECT_EQ(f.release_pauses(), 1);
    EXPECT_TRUE(f.h.sleeper.pauses.empty());
    EXPECT_FALSE(fs::exists(f.profile("Work b")));
    EXPECT_EQ(testing::read_file(f.profile("Team") / "EBWebView" / "Cookies"), "session");
    // Both levels are renamed: the sub-folder "Work b" becomes "Team", and the archive inside it
    // changes from "Work b.zip" to "Team.zip".
    EXPECT_TRUE(fs::is_regular_file(backups / "Team" / "Team.zip"));
    EXPECT_FALSE(fs::exists(backups / "Work b"));

    auto view = f.live_view("Team");
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->visible);
    EXPECT_EQ(f.h.entry("b").state, RunState::Background);
    EXPECT_EQ(f.h.ctx.app.config.active_account_id, "a");
    EXPECT_EQ(f.account("b").name, "Team");
    EXPECT_EQ(f.account("b").folder_name, "Team");
    EXPECT_EQ(f.saved().accounts[1].folder_name, "Team");
    // The sidebar gets one snapshot for the whole rename, including the closing and reopening of
    // the view.
    EXPECT_EQ(f.pushes(), 1u);
    EXPECT_EQ(f.last_snapshot()["accounts"][1]["status"], "background");
}

// One message changes the name and the backup folder at once, so archives may lie in two places.
// The old place is the shared default, because b had no backup folder of its own; the new one
// comes with the message. The sub-folder is renamed in both, and the differing contents show that
// neither archive was copied over the other.
TEST(SidebarHandlers, RenameFollowsInTheOldEffectiveAndTheNewBackupFolder) {
    Fixture f;
    fs::path shared = f.h.dir / "shared";
    fs::path own = f.h.dir / "own";
    // The spaces around the path check that the stored default is trimmed before it is used as a
    // folder.
    f.h.ctx.app.config.settings.default_backup_dir = " " + shared.string() + " ";
    testing::write_file(shared / "Work b" / "Work b.zip", "old place");
    testing::write_file(own / "Work b" / "Work b.zip", "new place");

    f.post(save_account_msg(R"("id":"b",)", "Team", "#0A84FF", "{}",
                            R"(,"backup_dir":")" + own.string() + "\""));

    EXPECT_EQ(testing::read_file(shared / "Team" / "Team.zip"), "old place");
    EXPECT_EQ(testing::read_file(own / "Team" / "Team.zip"), "new place");
    EXPECT_EQ(f.account("b").backup_dir, own.string());
    EXPECT_EQ(f.release_pauses(), 0);  // no live view, nothing to wait for
}

// The counterpart of the background rename. The active workspace goes through the same close, wait
// and move, but its new view must come back visible and focused.
TEST(SidebarHandlers, RenamingTheActiveWorkspaceRecreatesItVisible) {
    Fixture f;
    f.h.wake("a");
    auto old_view = f.live_view("Work a");
    f.post(save_account_msg(R"("id":"a",)", "Home", "#0A84FF"));

    EXPECT_FALSE(old_view->alive);
    EXPECT_EQ(f.release_pauses(), 1);
    EXPECT_TRUE(f.h.sleeper.pauses.empty());
    EXPECT_TRUE(fs::exists(f.profile("Home")));
    auto view = f.live_view("Home");
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->visible);
    // The new view has a record of its own, so this count does not include calls made on the old
    // view.
    EXPECT_GE(view->focus_calls, 1);
    EXPECT_EQ(f.h.entry("a").state, RunState::Visible);
    EXPECT_EQ(f.last_snapshot()["accounts"][0]["name"], "Home");
}

// Name and proxy stay as they were, so nothing requires the view to be closed: there is no pause,
// and the record count of 1 shows that no second view was created.
TEST(SidebarHandlers, ColourOnlyChangeKeepsTheViewRunning) {
    Fixture f;
    f.h.wake("b");
    auto view = f.live_view("Work b");
    f.post(save_account_msg(R"("id":"b",)", "Work b", "#FF3B30"));

    EXPECT_TRUE(view->alive);
    EXPECT_EQ(f.release_pauses(), 0);
    EXPECT_EQ(f.h.views.views.size(), 1u);
    EXPECT_EQ(f.account("b").color, "#FF3B30");
    EXPECT_EQ(f.saved().accounts[1].color, "#FF3B30");
    EXPECT_EQ(f.pushes(), 1u);
}

// A stored password that cannot be opened in this run is held in locked_password, apart from the
// usable one. The dialog cannot send it back, so an edit with a null password must keep it;
// otherwise a change of colour would erase it.
TEST(SidebarHandlers, AnEditWithoutAPasswordKeepsOneThisRunCannotOpen) {
    Fixture f;
    auto& proxy = f.account("b").proxy;
    // The user name is set but the password is not, which is how an account looks when its stored
    // password could not be opened.
    proxy = {config::ProxyKind::Http, "127.0.0.1", "3128", "u", std::nullopt};
    proxy.locked_password = "dpapi:AQID";  // another computer's blob
    f.h.wake("b");
    auto old_view = f.live_view("Work b");
    // The view does get the proxy but no credentials: the locked text is not passed on, and
    // neither is the user name alone.
    ASSERT_FALSE(old_view->spec.proxy->credentials.has_value());

    // A colour change from the dialog, which sends no password.
    const std::string same_proxy =
        R"({"kind":"http","host":"127.0.0.1","port":"3128","username":"u","password":null})";
    f.post(save_account_msg(R"("id":"b",)", "Work b", "#FF3B30", same_proxy));
    EXPECT_TRUE(old_view->alive);  // not a proxy change: no restart
    EXPECT_EQ(f.account("b").proxy.locked_password, "dpapi:AQID");
    // Written back to the file as it was stored.
    EXPECT_EQ(f.saved().accounts[1].proxy.password, "dpapi:AQID");

    // A new password replaces it.
    f.post(save_account_msg(R"("id":"b",)", "Work b", "#FF3B30",
                            R"({"kind":"http","host":"127.0.0.1","port":"3128","username":"u",)"
                            R"("password":"new"})"));
    // The typed password takes the place of the locked one, so the two are not held side by side.
    EXPECT_EQ(f.account("b").proxy.locked_password, std::nullopt);
    EXPECT_EQ(f.account("b").proxy.password, "new");
    auto view = f.live_view("Work b");
    ASSERT_NE(view, nullptr);
    // Credentials belong to the spec a view is created with, so finding the new password here
    // means that the view was made again.
    ASSERT_TRUE(view->spec.proxy->credentials.has_value());
    EXPECT_EQ(view->spec.proxy->credentials->password, "new");
}

// Everything but the password is fixed, so two messages built with it for the same account and
// colour differ in the password alone.
std::string proxy_with_password(const std::string& password) {
    return R"({"kind":"http","host":"127.0.0.1","port":"3128","username":"me","password":)" +
           nlohmann::json(password).dump() + "}";
}

// No key can be had: the password stays out of the file, never in plain
// text, and the user is told; the rest of the change is saved all the same.
TEST(SidebarHandlers, APasswordThatCannotBeProtectedIsLeftOutOfTheFileAndSaid) {
    // The text "protection unavailable" inside the banners comes from the failing protection and
    // is not translated.
    struct Case {
        const char* language;
        const char* one;   // the banner for Work b
        const char* both;  // for Work b and Work c
    };
    const Case cases[] = {
        {"en",
         "The proxy password of \"Work b\" could not be stored safely: protection unavailable. "
         "It is left out of the settings file and stays in use while the program runs; enter it "
         "again after a restart.",
         "The proxy passwords of \"Work b\", \"Work c\" could not be stored safely: protection "
         "unavailable. They are left out of the settings file and stay in use while the program "
         "runs; enter them again after a restart."},
        {"vi",
         "Không thể lưu an toàn mật khẩu proxy của \"Work b\": protection unavailable. Mật khẩu "
         "không được ghi vào tệp cài đặt, vẫn được dùng khi chương trình còn chạy; hãy nhập lại "
         "sau khi khởi động lại.",
         "Không thể lưu an toàn mật khẩu proxy của \"Work b\", \"Work c\": protection "
         "unavailable. Mật khẩu không được ghi vào tệp cài đặt, vẫn được dùng khi chương trình "
         "còn chạy; hãy nhập lại sau khi khởi động lại."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        // From here on protecting a password fails, until the flag is cleared near the end of the
        // loop body.
        f.h.protection.fail_protect = true;
        // Settles first, so that a banner raised in the course of saving has reached the last
        // snapshot.
        auto banner = [&]() -> nlohmann::json {
            f.h.settle();
            return f.last_snapshot()["backup_toast"];
        };
        // The raw text is searched, not the parsed fields, so a password written under some
        // unexpected key would be found as well.
        auto file = [&] { return testing::read_file(f.h.dir / "config.json"); };

        f.post(save_account_msg(R"("id":"b",)", "Work b", "#FF3B30",
                                proxy_with_password("first secret")));
        EXPECT_EQ(banner(), (nlohmann::json{{"message", c.one}, {"ok", false}}));
        EXPECT_EQ(file().find("first secret"), std::string::npos);
        // The expected file content is the account in memory without its password. Comparing whole
        // records shows that the name, the colour and the rest of the proxy were still saved.
        config::AccountProfile expected = f.account("b");
        EXPECT_EQ(expected.proxy.password, "first secret");  // in use this run
        expected.proxy.password.reset();
        EXPECT_EQ(f.saved().accounts[1], expected);

        // Told once: later saves leave the same password out quietly.
        f.post(R"({"action":"toggle_collapse"})");
        // This save again leaves the password out, but the user was already told about it, so the
        // snapshot carries no banner.
        EXPECT_TRUE(banner().is_null());
        EXPECT_TRUE(f.saved().settings.sidebar_collapsed);

        // A password typed again is told about again, and so is another
        // workspace's.
        f.post(save_account_msg(R"("id":"b",)", "Work b", "#FF3B30",
                                proxy_with_password("second secret")));
        EXPECT_EQ(banner(), (nlohmann::json{{"message", c.one}, {"ok", false}}));
        f.post(save_account_msg(R"("id":"c",)", "Work c", "#FF3B30",
                                proxy_with_password("third secret")));
        // Only c's password is new, yet the banner names b too, because b's password is still
        // missing from the file at this save.
        EXPECT_EQ(banner(), (nlohmann::json{{"message", c.both}, {"ok", false}}));
        for (const char* secret : {"first secret", "second secret", "third secret"}) {
            EXPECT_EQ(file().find(secret), std::string::npos) << secret;
        }

        // Once a key can be had, the next save stores both, protected.
        f.h.protection.fail_protect = false;
        // An ordinary save is enough. Both passwords stayed in memory, so they can be protected
        // and stored now without being typed again.
        f.post(R"({"action":"toggle_collapse"})");
        EXPECT_TRUE(banner().is_null());
        const auto saved = f.saved();
        // Indexes 1 and 2 are the accounts b and c. The "dpapi:" prefix marks a protected
        // password.
        for (size_t i : {1u, 2u}) {
            ASSERT_TRUE(saved.accounts[i].proxy.password.has_value());
            EXPECT_TRUE(saved.accounts[i].proxy.password->starts_with("dpapi:"));
        }
    }
}

// The name is unchanged, so no folder moves, but a view gets its proxy through the spec it is
// created with. The change therefore takes a new view, with the same release pause in between as
// for a rename, and b stays hidden in the background.
TEST(SidebarHandlers, ProxyChangeRestartsTheViewWithTheNewProxy) {
    Fixture f;
    f.h.wake("b");
    auto old_view = f.live_view("Work b");
    f.post(save_account_msg(R"("id":"b",)", "Work b", "#0A84FF",
                            R"({"kind":"socks5","host":"127.0.0.1","port":"1080"})"));

    EXPECT_FALSE(old_view->alive);
    EXPECT_EQ(f.release_pauses(), 1);
    EXPECT_TRUE(f.h.sleeper.pauses.empty());
    auto view = f.live_view("Work b");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(view->spec.proxy.has_value());
    EXPECT_EQ(view->spec.proxy->host, "127.0.0.1");
    EXPECT_FALSE(view->visible);
}

// A blocked move must not lose the rest of the edit. Name, colour and proxy are stored, while
// folder_name keeps "Work b", because that is where the data still lies. Code that needs the
// folder must therefore use folder_name and not derive it from the name.
TEST(SidebarHandlers, FailedFolderRenameKeepsTheOldFolderAndStoresTheRest) {
    Fixture f;
    f.h.wake("b");
    testing::write_file(f.profile("Work b") / "keep", "1");
    // A stray folder of that name, owned by no workspace, blocks the move.
    testing::write_file(f.profile("Team") / "other", "2");

    f.post(save_account_msg(R"("id":"b",)", "Team", "#FF3B30",
                            R"({"kind":"http","host":"p","port":"8080"})"));

    // Neither folder may change: the data stays in place, and the stray folder is not merged with
    // it or overwritten.
    EXPECT_EQ(testing::read_file(f.profile("Work b") / "keep"), "1");
    EXPECT_EQ(testing::read_file(f.profile("Team") / "other"), "2");
    const auto& b = f.account("b");
    EXPECT_EQ(b.name, "Team");
    EXPECT_EQ(b.folder_name, "Work b");
    EXPECT_EQ(b.color, "#FF3B30");
    EXPECT_EQ(b.proxy.host, "p");
    EXPECT_EQ(f.saved().accounts[1], b);

    auto snapshot = f.last_snapshot();
    EXPECT_EQ(snapshot["backup_toast"]["ok"], false);
    // The banner gives the full path of the folder in the way, not just its name.
    EXPECT_EQ(snapshot["backup_toast"]["message"],
              "Target folder \"" + f.profile("Team").string() + "\" already exists");
    EXPECT_FALSE(f.h.ctx.app.backup_toast.has_value());  // delivered once
    // Restarted all the same (the proxy changed), on the old folder.
    auto view = f.live_view("Work b");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->spec.proxy->host, "p");
}

// An id that matches no account is not taken as a request for a new one, which would add a fourth
// entry here.
TEST(SidebarHandlers, EditOfAnUnknownWorkspaceIsIgnored) {
    Fixture f;
    f.post(save_account_msg(R"("id":"zz",)", "Team", "#FF3B30"));
    EXPECT_EQ(f.h.ctx.app.config.accounts.size(), 3u);
    EXPECT_FALSE(f.h.saved());
    EXPECT_EQ(f.pushes(), 0u);
}

// Listed ids come first in the given order, unknown and repeated ones are skipped, and accounts
// that were not listed follow in their old order. For ["c","c","x","a"] this takes c, skips the
// second c and x, takes a and then appends b. An empty list changes nothing, but it is still saved
// and pushed once.
TEST(SidebarHandlers, Reorder) {
    struct Case {
        const char* ids;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"(["c","a"])", {"c", "a", "b"}},
        {R"(["c","c","x","a"])", {"c", "a", "b"}},
        {R"(["b","c","a"])", {"b", "c", "a"}},
        {R"([])", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.post(std::string(R"({"action":"reorder_accounts","ids":)") + c.ids + "}");
        EXPECT_EQ(f.order(), c.expected) << c.ids;
        std::vector<std::string> saved;
        for (const auto& a : f.saved().accounts) {
            saved.push_back(a.id);
        }
        EXPECT_EQ(saved, c.expected) << c.ids;
        EXPECT_EQ(f.pushes(), 1u) << c.ids;
    }
}

// The ids are a, b, a. A reordered list that is shorter than the old one would drop an account, so
// the command is given up without a save or a push.
TEST(SidebarHandlers, ReorderLeavesAListWithARepeatedIdAlone) {
    Fixture f;
    f.h.ctx.app.config.accounts[2].id = "a";
    // Listing "a" picks its first entry only, so the new list comes up short.
    f.post(R"({"action":"reorder_accounts","ids":["a"]})");
    EXPECT_EQ(f.order(), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_FALSE(f.h.saved());
    EXPECT_EQ(f.pushes(), 0u);
}

// Deleting the active workspace has to choose a successor, open it and save the choice. Since
// delete_data is false, the profile folder remains on disk.
TEST(SidebarHandlers, DeletingTheActiveWorkspaceActivatesTheFirstRemainingOne) {
    Fixture f;
    f.h.wake("a");
    // Puts c ahead of b, so the test can tell "first in the list" from "next by id": the successor
    // must be c.
    f.post(R"({"action":"reorder_accounts","ids":["a","c","b"]})");
    f.post(R"({"action":"delete_account","id":"a","delete_data":false})");

    EXPECT_EQ(f.order(), (std::vector<std::string>{"c", "b"}));
    // The run-time entry has to go together with the account, or the map would keep a workspace
    // that the configuration no longer knows.
    EXPECT_EQ(f.h.ctx.app.workspaces.count("a"), 0u);
    EXPECT_EQ(f.h.ctx.app.config.active_account_id, "c");
    EXPECT_EQ(f.h.entry("c").state, RunState::Visible);
    EXPECT_TRUE(fs::exists(f.profile("Work a")));  // data kept
    EXPECT_TRUE(f.h.sleeper.pauses.empty());
    EXPECT_EQ(f.saved().active_account_id, "c");
    EXPECT_EQ(f.last_snapshot()["accounts"].size(), 2u);
}

// At least one account must remain. The command is dropped without a save, a push or a banner,
// even when it asks for the data to be deleted.
TEST(SidebarHandlers, DeletingTheLastWorkspaceIsRefused) {
    Fixture f(1);
    f.post(R"({"action":"delete_account","id":"a","delete_data":true})");
    EXPECT_EQ(f.order(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(f.h.ctx.app.workspaces.count("a"), 1u);
    EXPECT_FALSE(f.h.saved());
    EXPECT_EQ(f.pushes(), 0u);

    // Two entries that share the id are both "the last workspace".
    Fixture twins(2);
    // Deleting by id would take both entries and leave an empty list, so a list length of 2 is not
    // enough to allow it; what counts is how many accounts would remain.
    twins.h.ctx.app.config.accounts[1].id = "a";
    twins.post(R"({"action":"delete_account","id":"a","delete_data":false})");
    EXPECT_EQ(twins.order(), (std::vector<std::string>{"a", "a"}));
}

// The order matters: the view has to let go of its files before the folder can be removed, so the
// deletion waits for the release timer. Here b was in the background, so a stays active.
TEST(SidebarHandlers, DeletingWithDataRemovesTheFolderAfterTheViewLetGo) {
    Fixture f;
    f.h.wake("b");
    testing::write_file(f.profile("Work b") / "EBWebView" / "Cookies", "x");
    auto view = f.live_view("Work b");

    f.post(R"({"action":"delete_account","id":"b","delete_data":true})");

    EXPECT_FALSE(view->alive);
    EXPECT_FALSE(fs::exists(f.profile("Work b")));
    // The pause is a timer the loop waits on, not a sleep of the UI thread.
    EXPECT_EQ(f.release_pauses(), 1);
    EXPECT_TRUE(f.h.sleeper.pauses.empty());
    EXPECT_EQ(f.order(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(f.h.ctx.app.config.active_account_id, "a");
    EXPECT_EQ(f.saved().accounts.size(), 2u);
    EXPECT_EQ(f.pushes(), 1u);
}

// Sends three settings messages in a row: a first change, a repeat that differs in the backup
// folder alone, and a return to other values. Theme and shortcut flag are applied to the window
// and the views just when they change.
TEST(SidebarHandlers, SaveSettingsStoresEveryFieldAndAppliesThemeAndShortcuts) {
    Fixture f;
    f.h.wake("a");
    f.h.wake("b");
    auto a = f.live_view("Work a");
    auto b = f.live_view("Work b");
    // Drops the scripts from waking up, so that the lists below hold nothing but what the save
    // sent.
    a->scripts.clear();
    b->scripts.clear();
    const std::string msg =
        R"({"action":"save_settings","settings":{"theme":"Dark","language":"vi",)"
        R"("shortcuts_enabled":false,"notifications_enabled":false,"notify_when_active":true,)"
        R"("low_memory_background":false,"auto_sleep_minutes":0,"default_backup_dir":"  ",)"
        R"("auto_backup_on_exit":true,"close_to_tray":false,"spell_check":false,)"
        R"("keep_alive_hours":99999,)"
        R"("stable_user_agent":true}})";
    f.post(msg);

    const auto& s = f.h.ctx.app.config.settings;
    // The theme is stored as it was sent, capital letter included, and still turns on the dark
    // title bar below, so applying it does not depend on the case.
    EXPECT_EQ(s.theme, "Dark");
    EXPECT_EQ(s.language, "vi");
    EXPECT_FALSE(s.shortcuts_enabled);
    EXPECT_FALSE(s.notifications_enabled);
    EXPECT_TRUE(s.notify_when_active);
    EXPECT_FALSE(s.low_memory_background);
    EXPECT_EQ(s.auto_sleep_minutes, 0u);
    // Two spaces are trimmed to nothing, and a blank folder is stored as no folder at all.
    EXPECT_FALSE(s.default_backup_dir.has_value());
    EXPECT_TRUE(s.auto_backup_on_exit);
    EXPECT_FALSE(s.close_to_tray);
    // The number is kept as sent, without being cut to some upper limit on the way to the file.
    EXPECT_EQ(s.keep_alive_hours, 99999u);
    EXPECT_TRUE(s.stable_user_agent);
    EXPECT_EQ(f.saved().settings, s);

    EXPECT_EQ(f.h.window->dark_title, true);
    // The background view b gets the script as well as the active one, so it is already right when
    // the user switches to it.
    EXPECT_EQ(a->scripts, std::vector<std::string>{"window.__lumShortcutsEnabled = false;"});
    EXPECT_EQ(b->scripts, std::vector<std::string>{"window.__lumShortcutsEnabled = false;"});
    EXPECT_EQ(f.pushes(), 1u);
    EXPECT_EQ(f.last_snapshot()["settings"]["language"], "vi");

    // The same theme text and flag again: neither is applied a second time.
    f.h.window->dark_title.reset();
    std::string again = msg;
    // The four replaced characters are the two spaces with their quotes, which occur once in the
    // message, as the backup folder. All other fields stay equal, and the new path " /b " is
    // trimmed to "/b".
    again.replace(again.find(R"("  ")"), 4, R"(" /b ")");
    f.post(again);
    EXPECT_FALSE(f.h.window->dark_title.has_value());
    EXPECT_EQ(a->scripts.size(), 1u);
    EXPECT_EQ(f.h.ctx.app.config.settings.default_backup_dir, "/b");

    // Back to following a light system.
    f.post(R"({"action":"save_settings","settings":{"theme":"auto","language":"en",)"
           R"("shortcuts_enabled":true,"notifications_enabled":true,"notify_when_active":false,)"
           R"("low_memory_background":true,"auto_sleep_minutes":15,)"
           R"("auto_backup_on_exit":false,"close_to_tray":true,"spell_check":true,)"
           R"("keep_alive_hours":12}})");
    EXPECT_EQ(f.h.window->dark_title, false);
    EXPECT_EQ(a->scripts.back(), "window.__lumShortcutsEnabled = true;");
    // The last message leaves this field out. It then reads as false and replaces the stored true,
    // so an absent field does not mean "keep the old value".
    EXPECT_FALSE(f.h.ctx.app.config.settings.stable_user_agent);
}

// The spell checker follows its switch and the interface language in every
// live view, at once, and is told only when its dictionaries change.
TEST(SidebarHandlers, SaveSettingsSwitchesTheSpellCheckerOfEveryLiveView) {
    Fixture f;
    // Fixes what the language "auto" stands for, so the expected dictionaries do not depend on the
    // machine that runs the test.
    f.h.ctx.app.system_lang = "en";
    f.h.wake("a");
    f.h.wake("b");
    auto a = f.live_view("Work a");
    auto b = f.live_view("Work b");
    EXPECT_EQ(a->spec.spell_languages, std::vector<std::string>{"en_US"});
    using Languages = std::vector<std::string>;
    // One settings message of the sequence and what the views must hear about it. The steps build
    // on each other, since each is compared with the state the one before it left.
    struct Step {
        const char* language;
        bool spell_check;
        std::optional<Languages> told;  // nullopt: nothing new for the views
    };
    // Vietnamese brings its own dictionary and keeps English as the second. Switching the checker
    // off sends an empty list. Changing the language to "en" while it is off leaves the list
    // empty, so nothing is sent. "auto" with the checker on then resolves to English.
    const Step steps[] = {
        {"en", true, std::nullopt},         {"vi", true, Languages{"vi_VN", "en_US"}},
        {"vi", false, Languages{}},         {"en", false, std::nullopt},
        {"auto", true, Languages{"en_US"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.language) + (step.spell_check ? " on" : " off"));
        // Taken before the post, so that a call can be told from silence even when the list sent
        // equals an earlier one.
        const size_t before = a->spell_languages.size();
        f.post(std::string(R"({"action":"save_settings","settings":{"theme":"auto","language":")") +
               step.language +
               R"(","shortcuts_enabled":true,"notifications_enabled":true,)"
               R"("notify_when_active":false,"low_memory_background":true,)"
               R"("auto_sleep_minutes":15,"auto_backup_on_exit":false,"close_to_tray":true,)"
               R"("spell_check":)" +
               (step.spell_check ? "true" : "false") + R"(,"keep_alive_hours":12}})");
        EXPECT_EQ(f.h.ctx.app.config.settings.spell_check, step.spell_check);
        if (step.told) {
            ASSERT_EQ(a->spell_languages.size(), before + 1);
            EXPECT_EQ(a->spell_languages.back(), *step.told);
            EXPECT_EQ(b->spell_languages.back(), *step.told);
        } else {
            EXPECT_EQ(a->spell_languages.size(), before);
        }
    }
    // A view made later starts as the settings say.
    f.h.ctx.app.config.settings.spell_check = false;
    workspaces::rest_workspace(f.h.ctx.app.workspaces, "a");
    f.h.wake("a");
    EXPECT_TRUE(f.live_view("Work a")->spec.spell_languages.empty());
}

// While the modal is open, the sidebar view covers the whole 1240 by 800 window and the workspace
// views are hidden. Closing it must undo exactly this: a returns with the focus, and the
// background view b stays hidden. Neither direction pushes a snapshot.
TEST(SidebarHandlers, ModalCoversTheWindowAndGivesTheSidebarFocus) {
    Fixture f;
    f.h.wake("a");
    f.h.wake("b");
    auto a = f.live_view("Work a");
    auto b = f.live_view("Work b");
    // Waking a may already have focused it, so the later check counts from here and asks for one
    // more call.
    int focus_before = a->focus_calls;

    f.post(R"({"action":"set_modal","open":true})");
    EXPECT_TRUE(f.h.ctx.app.modal_open);
    EXPECT_FALSE(a->visible);
    EXPECT_FALSE(b->visible);
    EXPECT_EQ(f.sidebar->bounds, (platform::Rect{0, 0, 1240, 800}));
    EXPECT_EQ(f.sidebar->focus_calls, 1);
    EXPECT_EQ(f.pushes(), 0u);

    f.post(R"({"action":"set_modal","open":false})");
    EXPECT_FALSE(f.h.ctx.app.modal_open);
    // The sidebar is 256 wide again and the workspace takes the rest: 1240 - 256 = 984.
    EXPECT_EQ(f.sidebar->bounds, (platform::Rect{0, 0, 256, 800}));
    EXPECT_EQ(a->bounds, (platform::Rect{256, 0, 984, 800}));
    EXPECT_TRUE(a->visible);
    EXPECT_EQ(a->focus_calls, focus_before + 1);
    EXPECT_FALSE(b->visible);
    EXPECT_EQ(f.pushes(), 0u);
}

// Runs the short commands one after another on a single fixture, so active account, push count and
// sleeping views carry over from step to step. Inserting a command in the middle can change the
// numbers expected after it.
TEST(SidebarHandlers, SimpleCommands) {
    Fixture f;
    f.h.wake("a");
    f.h.wake("b");
    auto a = f.live_view("Work a");
    auto b = f.live_view("Work b");

    f.post(R"({"action":"ready"})");
    EXPECT_EQ(f.pushes(), 1u);

    f.post(R"({"action":"sleep_account","id":"a"})");  // the active one: nothing
    EXPECT_TRUE(a->alive);
    EXPECT_EQ(f.pushes(), 1u);
    f.post(R"({"action":"sleep_account","id":"b"})");
    EXPECT_FALSE(b->alive);
    EXPECT_EQ(f.h.entry("b").state, RunState::Resting);
    EXPECT_EQ(f.pushes(), 2u);

    a->scripts.clear();
    f.post(R"({"action":"reload_account","id":"a"})");
    f.post(R"({"action":"reload_account","id":"b"})");  // resting: untouched
    // A reload is a script sent to the live view. It alters nothing that the sidebar shows, so the
    // push count stays at 2.
    EXPECT_EQ(a->scripts, std::vector<std::string>{"window.location.reload();"});
    EXPECT_EQ(f.pushes(), 2u);

    // The index counts from 0, so 8 lies past the three accounts and is ignored without a save,
    // whereas 2 selects c.
    f.post(R"({"action":"switch_index","index":8})");
    EXPECT_EQ(f.h.ctx.app.config.active_account_id, "a");
    EXPECT_FALSE(f.h.saved());
    f.post(R"({"action":"switch_index","index":2})");
    EXPECT_EQ(f.h.ctx.app.config.active_account_id, "c");
    // An id that matches no account leaves the current choice in place.
    f.post(R"({"action":"switch","id":"nope"})");
    EXPECT_EQ(f.h.ctx.app.config.active_account_id, "c");
    f.post(R"({"action":"switch","id":"a"})");
    EXPECT_EQ(f.h.ctx.app.config.active_account_id, "a");
    EXPECT_TRUE(a->visible);

    f.post(R"({"action":"toggle_collapse"})");
    EXPECT_TRUE(f.h.ctx.app.config.settings.sidebar_collapsed);
    // Collapsing resizes both views in one go: the sidebar shrinks to 72 and the workspace gets
    // 1240 - 72 = 1168.
    EXPECT_EQ(f.sidebar->bounds, (platform::Rect{0, 0, 72, 800}));
    EXPECT_EQ(a->bounds, (platform::Rect{72, 0, 1168, 800}));

    f.post(R"({"action":"open_data_dir"})");
    ASSERT_FALSE(f.h.desktop.opened.empty());
    EXPECT_EQ(f.h.desktop.opened.back(), "folder:" + f.h.dir.path().string());
}

// When the system cannot open the folder, the user still needs to find it, so the banner ends with
// its path in either language.
TEST(SidebarHandlers, AFolderNothingCanOpenIsSaidWithItsPath) {
    for (const char* language : {"en", "vi"}) {
        SCOPED_TRACE(language);
        Fixture f;
        f.h.ctx.app.config.settings.language = language;
        f.h.desktop.folders_open = false;
        // Created before the post, so that the entry written while the command is handled is
        // captured.
        testing::LogCapture log;
        f.post(R"({"action":"open_data_dir"})");
        const auto banner = f.last_snapshot()["backup_toast"];
        EXPECT_EQ(banner["ok"], false);
        const std::string text = banner["message"];
        EXPECT_TRUE(text.ends_with(" " + f.h.dir.path().string())) << text;
        // One check for both languages: the Vietnamese wording must be there for "vi" and must be
        // absent for "en". The std::string makes this a comparison of text and not of pointers.
        EXPECT_EQ(text.starts_with("Không thể mở thư mục dữ liệu"), language == std::string("vi"));
        // The log entry keeps its English wording whatever the interface language is, and is
        // written once.
        EXPECT_EQ(log.count(log::kApp, "Could not open the data folder"), 1u);
    }
}

// The first four texts are refused by the parser: empty, not JSON, a wrongly cased action, and
// text after the root. The last two are valid commands that must leave the configuration and the
// sidebar as they are.
TEST(SidebarHandlers, UnparsableAndNotYetHandledMessagesChangeNothing) {
    Fixture f;
    for (const char* text :
         {"", "garbage", R"({"action":"Switch","id":"b"})",
          R"({"action":"switch","id":"b"} trailing)", R"({"action":"import_backup_zip"})",
          // Nothing is offered, so there is nothing to install.
          R"({"action":"install_update"})"}) {
        f.post(text);
    }
    EXPECT_EQ(f.h.ctx.app.config.active_account_id, "a");
    EXPECT_FALSE(f.h.saved());
    EXPECT_EQ(f.pushes(), 0u);
    EXPECT_FALSE(f.h.ctx.app.update_checking);
}

TEST(RenameBackupSubfolder, FollowsTheRenameWithoutOverwriting) {
    // Paths are relative to the backup folder. `after` must be written in sorted order, because
    // the files found are sorted before they are compared.
    struct Case {
        const char* label;
        std::vector<std::string> before;  // files below the backup folder
        const char* old_name;
        const char* new_name;
        std::vector<std::string> after;
    };
    // The folder is renamed first, then the archive within it. An existing target blocks just its
    // own step: with "New" present nothing moves, while a "New.zip" inside the folder lets the
    // folder move and leaves "Old.zip" under its old name. Files with other names go along
    // unchanged. For a change of case, a case-insensitive file system reports "team" as existing
    // although it is the folder "Team" itself, so this must not count as a blocked target.
    const std::vector<Case> cases = {
        {"folder and archive",
         {"Old/Old.zip", "Old/notes"},
         "Old",
         "New",
         {"New/New.zip", "New/notes"}},
        {"folder without archive", {"Old/other.zip"}, "Old", "New", {"New/other.zip"}},
        {"target folder exists", {"Old/Old.zip", "New/x"}, "Old", "New", {"New/x", "Old/Old.zip"}},
        {"archive of the new name exists",
         {"Old/Old.zip", "Old/New.zip"},
         "Old",
         "New",
         {"New/New.zip", "New/Old.zip"}},
        {"no such folder", {"Other/Other.zip"}, "Old", "New", {"Other/Other.zip"}},
        {"same name", {"Old/Old.zip"}, "Old", "Old", {"Old/Old.zip"}},
        {"case only", {"Team/Team.zip"}, "Team", "team", {"team/team.zip"}},
        // On a case-sensitive file system a distinct "team" stays untouched.
        {"case only onto a distinct folder",
         {"Team/Team.zip", "team/x"},
         "Team",
         "team",
         {"Team/Team.zip", "team/x"}},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        for (const auto& file : c.before) {
            testing::write_file(dir / file, file);
        }
        rename_backup_subfolder(dir.path(), c.old_name, c.new_name);
        std::vector<std::string> after;
        for (auto it = fs::recursive_directory_iterator(dir.path());
             it != fs::recursive_directory_iterator(); ++it) {
            // Directories are passed over, so the comparison is about the paths of files.
            if (it->is_regular_file()) {
                after.push_back(fs::relative(it->path(), dir.path()).string());
            }
        }
        // Directory iteration has no defined order. The sort goes by byte value, capitals first,
        // which is why "New/New.zip" stands before "New/notes" in the table.
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, c.after) << c.label;
    }
}

// The table above compares names, which could not reveal two archives whose contents were swapped
// or overwritten. Here the contents tell them apart: "Old.zip" keeps its name and its bytes
// because "New.zip" is taken, and the file already called "New.zip" is left as it was.
TEST(RenameBackupSubfolder, ArchiveContentMovesIntact) {
    testing::TempDir dir;
    testing::write_file(dir / "Old" / "Old.zip", "PK-archive");
    testing::write_file(dir / "Old" / "New.zip", "someone else's");
    rename_backup_subfolder(dir.path(), "Old", "New");
    EXPECT_EQ(testing::read_file(dir / "New" / "Old.zip"), "PK-archive");
    EXPECT_EQ(testing::read_file(dir / "New" / "New.zip"), "someone else's");
}

}  // namespace
}  // namespace lumaret::app
