/*
 * Drives the backup commands, including the backup at quit, through handle_event with fake views,
 * a fake loop and a fake clock, while the archives are real files on disk. A test sets the config,
 * wakes workspaces and writes profile files, then sends a sidebar message or a menu event. The
 * whole backup has run by the time that call returns, so all set-up must come before it. Results
 * are read from the last snapshot pushed to the sidebar, the view records, the zip as Python reads
 * it, the saved config and the captured log. The last tests call the text and cookie helpers
 * directly.
 */
#include "app/backups.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/dispatch.h"
#include "backup_test_support.h"
#include "config/json.h"
#include "fakes/app_harness.h"
#include "fakes/log_capture.h"
#include "fakes/pushed_state.h"

namespace lumaret::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds one app with three workspaces by default, whose ids "a", "b" and "c" go with the folders
// "Work a", "Work b" and "Work c". The sidebar record is shared with the fake web view that the
// context owns, so whatever the handlers push stays readable here.
struct Fixture {
    explicit Fixture(size_t accounts = 3) : h(accounts) {
        sidebar = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
    }
    // Handles the event and runs the long work it started to its end.
    void post(const std::string& text) {
        LoopEvent ev(AppEvent(events::SidebarMessage{text}));
        handle_event(h.ctx, ev);
        h.run_jobs(between);
    }
    void send(AppEvent e) {
        LoopEvent ev(std::move(e));
        handle_event(h.ctx, ev);
        h.run_jobs(between);
    }
    // Runs before each turn of the loop while long work waits.
    std::function<void()> between;
    std::vector<nlohmann::json> snapshots() const { return testing::pushed_snapshots(*sidebar); }
    nlohmann::json banner() const {
        auto all = snapshots();
        // Calling back() on an empty vector is undefined, so an empty list is recorded as a
        // failure and gives null JSON. Comparisons against that null then fail as well, and the
        // cause is in the output.
        if (all.empty()) {
            ADD_FAILURE() << "nothing was pushed";
            return {};
        }
        return all.back()["backup_toast"];
    }
    // Returns a reference into the config in memory, so a test can change what the handlers will
    // read and later see what they recorded. An unknown id throws, which gtest reports as a
    // failure of that test.
    config::AccountProfile& account(const std::string& id) {
        for (auto& a : h.ctx.app.config.accounts) {
            if (a.id == id) {
                return a;
            }
        }
        throw std::runtime_error("no account " + id);
    }
    // Reads config.json back from disk and not the config in memory, so a check on the result
    // shows that a change was really written. A file that does not parse is recorded as a failure
    // without ending the test, and a default config is returned.
    config::AppConfig saved() {
        auto parsed = config::parse_config_json(testing::read_file(h.dir / "config.json"));
        EXPECT_TRUE(parsed.ok());
        return parsed.ok() ? *parsed : config::AppConfig{};
    }
    // Closed views stay in the record list with `alive` false, so the search passes over them,
    // starting from the back. Null means that no view is open for the folder now, which is how the
    // tests recognise a resting workspace.
    std::shared_ptr<testing::ViewRecord> live_view(const std::string& folder) const {
        auto views = h.views.for_dir("/profiles/" + folder + "/");
        for (auto it = views.rbegin(); it != views.rend(); ++it) {
            if ((*it)->alive) {
                return *it;
            }
        }
        return nullptr;
    }
    // Each workspace has its own folder below the backup folder, and the name appears twice: "Work
    // b" gives <folder>/Work b/Work b.zip.
    fs::path archive(const fs::path& folder, const std::string& name) const {
        return folder / name / (name + ".zip");
    }
    // Writes into the tree that a backup stores under EBWebView, so "storage/local.sqlite" is
    // later looked up as the entry "EBWebView/storage/local.sqlite". The parent folders are made
    // first because `rel` may name folders of its own.
    void profile_file(const std::string& folder, const std::string& rel, const std::string& data) {
        fs::path p = h.dir / "profiles" / folder / "EBWebView" / rel;
        fs::create_directories(p.parent_path());
        testing::write_file(p, data);
    }

    testing::AppHarness h;
    std::shared_ptr<testing::ViewRecord> sidebar;
    testing::TempDir backups;
};

// Two cookies that differ in what a backup could lose: one for a dotted domain with an expiry
// time, and one host-only session cookie that has neither an expiry nor a same-site value.
std::vector<platform::ViewCookie> page_cookies() {
    return {
        {"sid", "s3cret", ".example.com", "/", 1'900'000'000, true, true, "Lax"},
        {"tab", "1", "chat.example.com", "/app", std::nullopt, false, false, std::nullopt},
    };
}

TEST(BackupHandlers, ALiveWorkspaceIsBackedUpWithItsCookiesAndComesBack) {
    struct Case {
        const char* language;
        const char* banner;
    };
    const Case cases[] = {
        {"en", "Backed up \"Work b\" (2 files, 2 items)"},
        {"vi", "Đã sao lưu \"Work b\" (2 tệp, 2 phiên)"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        // The blanks around the path are deliberate. The archive is looked for below the plain
        // path further down, so the test passes only if the setting is trimmed before use.
        f.h.ctx.app.config.settings.default_backup_dir = "  " + f.backups.path().string() + " ";
        f.account("b").proxy.password = "proxy-pass";
        f.h.wake("a");
        f.h.wake("b");
        // Holding the record keeps it readable after its view is closed, so the test can check
        // that this view is dead and that the one found later is a different record.
        auto before = f.live_view("Work b");
        ASSERT_TRUE(before);
        before->imported = page_cookies();
        f.profile_file("Work b", "storage/local.sqlite", "db");
        // A file below Cache must stay out of the archive and out of the file count in the banner.
        f.profile_file("Work b", "Cache/big", "skipped");

        f.post(R"({"action":"backup_account","id":"b"})");

        // The 2 files are local.sqlite and account_meta.json. The cookie export is an entry in the
        // zip too, but it shows in the banner only as the 2 items, one for each cookie.
        EXPECT_EQ(f.banner()["message"], c.banner) << c.language;
        EXPECT_EQ(f.banner()["ok"], true) << c.language;
        // The export and the process wait were bounded; then the minimum pause.
        const auto& waits = f.h.loop.timers_started;
        // This check ends the test when it fails, because the next lines index up to waits[2].
        ASSERT_GE(waits.size(), 3u);
        EXPECT_EQ(waits[0], kCookieExportTimeout);
        EXPECT_EQ(waits[1], kProcessExitTimeout);
        EXPECT_EQ(waits[2], kViewReleasePause);
        // The view that held the profile is gone; a new hidden one is back.
        EXPECT_FALSE(before->alive);
        auto after = f.live_view("Work b");
        ASSERT_TRUE(after) << c.language;
        EXPECT_NE(after, before);
        EXPECT_FALSE(after->visible);
        EXPECT_TRUE(f.live_view("Work a"));  // untouched

        auto zip = backup::testing::read_with_python(f.archive(f.backups.path(), "Work b"));
        ASSERT_TRUE(zip.opened);
        const auto* meta = zip.find("account_meta.json");
        const auto* cookies = zip.find("cookies_export.json");
        ASSERT_TRUE(meta && cookies);
        auto m = nlohmann::json::parse(meta->data);
        // The proxy password set above must not reach the archive. On a JSON value that is not
        // const, [] adds a missing key as null, so this holds whether the key is stored as null or
        // left out.
        EXPECT_TRUE(m["proxy"]["password"].is_null());
        EXPECT_EQ(m["cookie_count"], 2);
        auto list = nlohmann::json::parse(cookies->data);
        ASSERT_EQ(list.size(), 2u);
        // The archive stores the domain without its leading dot: ".example.com" becomes
        // "example.com", while the host-only "chat.example.com" stays as it is.
        EXPECT_EQ(list[0]["domain"], "example.com");
        EXPECT_EQ(list[0]["expires_unix"], 1'900'000'000);
        EXPECT_EQ(list[0]["same_site"], "Lax");
        EXPECT_EQ(list[1]["domain"], "chat.example.com");
        EXPECT_TRUE(list[1]["expires_unix"].is_null());
        EXPECT_TRUE(zip.find("EBWebView/storage/local.sqlite"));
        EXPECT_FALSE(zip.find("EBWebView/Cache/big"));

        // Recorded and saved at once, with the archive's own time stamp.
        ASSERT_TRUE(f.account("b").last_backup_at);
        EXPECT_EQ(f.saved().accounts[1].last_backup_at, f.account("b").last_backup_at);
        EXPECT_EQ(m["backed_up_at"], *f.account("b").last_backup_at);
    }
}

// With no view open there are no cookies to export and no browser process to wait for. No timer
// may start, and the backup must not open a view for the workspace either.
TEST(BackupHandlers, ARestingWorkspaceIsCopiedWithoutCookiesOrWaits) {
    Fixture f;
    f.h.ctx.app.config.settings.default_backup_dir = f.backups.path().string();
    f.profile_file("Work c", "a.txt", "x");
    f.profile_file("Work c", "b.txt", "y");
    f.post(R"({"action":"backup_account","id":"c"})");
    // The 3 files are a.txt, b.txt and account_meta.json.
    EXPECT_EQ(f.banner()["message"], "Backed up \"Work c\" (3 files, 0 items)");
    EXPECT_TRUE(f.h.loop.timers_started.empty());
    EXPECT_FALSE(f.live_view("Work c"));
    auto zip = backup::testing::read_with_python(f.archive(f.backups.path(), "Work c"));
    EXPECT_FALSE(zip.find("cookies_export.json"));
}

TEST(BackupHandlers, FailuresShowTheirMessageAndChangeNothing) {
    struct Case {
        const char* label;
        const char* language;
        const char* command;
        const char* banner;
    };
    // No backup folder is set in any of these cases. The last one still answers "Workspace not
    // found", so the id has to be looked up before the folder is checked.
    const Case cases[] = {
        {"no folder, English", "en", R"({"action":"backup_account","id":"b"})",
         "No Cloud backup folder selected (configure one in Settings)."},
        {"no folder, Vietnamese", "vi", R"({"action":"backup_account","id":"b"})",
         "Chưa chọn thư mục sao lưu Cloud (vào Cài đặt để chọn)."},
        {"unknown workspace", "en", R"({"action":"backup_account","id":"zz"})",
         "Workspace not found"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        f.h.wake("b");
        auto view = f.live_view("Work b");
        f.post(c.command);
        EXPECT_EQ(f.banner()["message"], c.banner) << c.label;
        EXPECT_EQ(f.banner()["ok"], false) << c.label;
        // A refused backup must be refused before the view is closed, or the user would lose an
        // open page for nothing.
        EXPECT_TRUE(view->alive) << c.label;
        EXPECT_FALSE(f.h.saved()) << c.label;
    }
}

TEST(BackupHandlers, AFailedExportAndAViewThatIsNeverReleasedAreLoggedAndTheBackupGoesOn) {
    Fixture f;
    f.h.ctx.app.config.settings.default_backup_dir = f.backups.path().string();
    f.h.wake("b");
    auto view = f.live_view("Work b");
    // Both troubles are set on the same view: its cookie export returns an error, and its
    // processes are never seen to let go of the profile. Each has to be logged once, and neither
    // may stop the archive from being written.
    view->exported = Result<std::vector<platform::ViewCookie>>(make_error("cookie store closed"));
    view->releases = false;
    testing::LogCapture log;
    f.post(R"({"action":"backup_account","id":"b"})");
    // No profile file was written, so the 1 file is account_meta.json, and the failed export
    // leaves 0 items.
    EXPECT_EQ(f.banner()["message"], "Backed up \"Work b\" (1 files, 0 items)");
    EXPECT_EQ(log.count(log::kBackup, "cookie store closed"), 1u);
    EXPECT_EQ(log.count(log::kBackup, "still running"), 1u);
}

// One way to start a backup of all workspaces and the banner it must end with. `tray` chooses the
// tray menu event over the sidebar message; the two are worded differently in some cases, so they
// are listed apart.
struct AllCase {
    const char* label;
    const char* language;
    bool tray;
    bool message_prefix;  // the banner starts with `banner`
    const char* banner;
    bool ok;
};

// a: active and live with its own folder; b: live, its folder cannot be
// created; c: no folder at all.
void set_up_mixed(Fixture& f, const fs::path& blocker) {
    testing::write_file(blocker, "a file, not a folder");
    f.account("a").backup_dir = f.backups.path().string();
    // A folder cannot be created below a regular file, so this path fails whatever rights the test
    // runs with.
    f.account("b").backup_dir = (blocker / "sub").string();
    f.h.wake("a");
    f.h.wake("b");
}

// One workspace works, one fails and one has no folder. The failure of b must neither stop the
// others nor leave b without its view, and the banner still counts the one that worked.
TEST(BackupHandlers, BackUpAllReportsTheFirstErrorLogsEachAndGivesEveryViewBack) {
    const AllCase cases[] = {
        {"sidebar en", "en", false, true,
         "Backed up 1 workspaces, error: Could not create backup folder ", false},
        {"sidebar vi", "vi", false, true,
         "Sao lưu được 1 tài khoản, có lỗi: Could not create backup folder ", false},
        {"tray en", "en", true, true,
         "Backed up 1 workspaces, error: Could not create backup folder ", false},
        {"tray vi", "vi", true, true,
         "Sao lưu được 1 tài khoản, lỗi: Could not create backup folder ", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        set_up_mixed(f, f.backups / "blocker");
        testing::LogCapture log;
        if (c.tray) {
            f.send(events::Menu{"tray_backup"});
        } else {
            f.post(R"({"action":"backup_all"})");
        }
        std::string message = f.banner()["message"];
        // Only the start is compared, because the error goes on with a path in a temporary folder.
        // The next check finds "blocker" in the rest, which shows that the path is named. The
        // error itself stays English inside the Vietnamese text.
        EXPECT_TRUE(message.starts_with(c.banner)) << c.label << ": " << message;
        EXPECT_NE(message.find("blocker"), std::string::npos) << c.label;
        EXPECT_EQ(f.banner()["ok"], c.ok) << c.label;
        EXPECT_EQ(log.count(log::kBackup, "Could not back up the workspace b: Could not create"),
                  1u)
            << c.label;
        EXPECT_TRUE(fs::exists(f.archive(f.backups.path(), "Work a"))) << c.label;
        // Each as it was: a shown, b in the background (its backup failed,
        // its view came back all the same), c resting.
        auto a = f.live_view("Work a");
        ASSERT_TRUE(a) << c.label;
        EXPECT_TRUE(a->visible) << c.label;
        auto b = f.live_view("Work b");
        ASSERT_TRUE(b) << c.label;
        EXPECT_FALSE(b->visible) << c.label;
        EXPECT_EQ(f.h.entry("b").state, workspaces::RunState::Background) << c.label;
        EXPECT_FALSE(f.live_view("Work c")) << c.label;
    }
}

// Compares the cookies in order and field by field, with the domain exactly as given, leading dot
// included. The size check leaves this helper when it fails, which keeps the indexing below in
// range; the calling test goes on.
void expect_same_cookies(const std::vector<platform::ViewCookie>& got,
                         const std::vector<platform::ViewCookie>& want, const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << label;
        EXPECT_EQ(got[i].value, want[i].value) << label;
        EXPECT_EQ(got[i].domain, want[i].domain) << label << " " << want[i].name;
        EXPECT_EQ(got[i].path, want[i].path) << label;
        EXPECT_EQ(got[i].expires_unix, want[i].expires_unix) << label;
        EXPECT_EQ(got[i].http_only, want[i].http_only) << label;
        EXPECT_EQ(got[i].secure, want[i].secure) << label;
        EXPECT_EQ(got[i].same_site, want[i].same_site) << label;
    }
}

TEST(BackupHandlers, EveryViewComesBackAsItWasWithEveryCookieItHad) {
    const char* const commands[] = {R"({"action":"backup_account","id":"b"})",
                                    R"({"action":"backup_all"})", "tray"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        Fixture f;
        f.h.ctx.app.config.settings.default_backup_dir = f.backups.path().string();
        // With the low-memory setting off, the low-memory mode expected of b below can come only
        // from its keep-alive wake, not from the general setting.
        f.h.ctx.app.config.settings.low_memory_background = false;
        f.h.wake("a");
        f.h.wake("b");
        // b is in a keep-alive wake; it was last used a while ago.
        const platform::Millis used = f.h.clock.now();
        // Puts time between the last use and the backup: b was last used 90 seconds ago and its
        // wake ends in 20 seconds. Both values must come through unchanged, so reopening the view
        // may neither count as a use nor start a new wake.
        f.h.clock.advance(90s);
        const platform::Millis deadline = f.h.clock.now() + 20s;
        f.h.entry("b").wake_deadline = deadline;
        f.h.entry("b").last_used_at = used;
        const auto a_cookies =
            std::vector<platform::ViewCookie>{{"sess", "a-session", "chat.example.com", "/",
                                               std::nullopt, false, false, std::nullopt}};
        f.live_view("Work a")->imported = a_cookies;
        // The view that comes back must get ".example.com" with its dot, although the archive
        // stores "example.com". The cookies handed over therefore have to be the exported ones and
        // not the form saved in the archive, or a host-only cookie could not be told from a domain
        // cookie.
        f.live_view("Work b")->imported = page_cookies();

        if (std::string(command) == "tray") {
            f.send(events::Menu{"tray_backup"});
        } else {
            f.post(command);
        }

        EXPECT_EQ(f.banner()["ok"], true);
        auto b = f.live_view("Work b");
        ASSERT_TRUE(b);
        EXPECT_EQ(f.h.views.for_dir("/profiles/Work b/").size(), 2u);  // closed and made again
        EXPECT_FALSE(b->visible);
        EXPECT_TRUE(b->spec.low_memory);  // a keep-alive view's
        EXPECT_EQ(f.h.entry("b").state, workspaces::RunState::Background);
        EXPECT_EQ(f.h.entry("b").wake_deadline, deadline);
        EXPECT_EQ(f.h.entry("b").last_used_at, used);
        // Its session cookie, host-only as it was, went in before the page.
        expect_same_cookies(b->imported, page_cookies(), "b");
        // The placeholder page is loaded first and the real address second. A third load, or the
        // real address first, fails here.
        ASSERT_EQ(b->loads.size(), 2u);
        EXPECT_EQ(b->loads[0], std::string("html:") + workspaces::kPlaceholderPage);
        EXPECT_EQ(b->loads[1], "uri:https://chat.zalo.me/");
        auto a = f.live_view("Work a");
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->visible);
        EXPECT_EQ(f.h.entry("a").state, workspaces::RunState::Visible);
        // Backing up b alone leaves a open, so a gets no second view and no imported cookies. Only
        // the two commands that cover all workspaces close a and make it again.
        if (std::string(command).find("backup_account") == std::string::npos) {
            EXPECT_EQ(f.h.views.for_dir("/profiles/Work a/").size(), 2u);
            expect_same_cookies(a->imported, a_cookies, "a");
        }
        EXPECT_FALSE(f.live_view("Work c"));
    }
}

// The pause after closing a view has two uses: it comes before a view is made again on the same
// profile, and it stands in for a release that was never seen. A quit whose release was seen needs
// neither, so it must not wait.
TEST(BackupHandlers, OnlyAViewThatComesBackWaitsTheReleasePauseOnceItsReleaseWasSeen) {
    struct Case {
        const char* label;
        bool quit;
        bool released;
        size_t pauses;
    };
    const Case cases[] = {
        // Nothing is made again at quit: once the processes let go, the
        // archive starts.
        {"quit, released", true, true, 0},
        {"quit, release never seen", true, false, 1},
        {"backup, released", false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        // Only a has a backup folder, so b and c are skipped and add no waits to the count.
        f.account("a").backup_dir = f.backups.path().string();
        f.h.ctx.app.config.settings.auto_backup_on_exit = true;
        f.h.wake("a");
        auto view = f.live_view("Work a");
        ASSERT_TRUE(view);
        view->releases = c.released;
        f.profile_file("Work a", "storage/local.sqlite", "db");
        if (c.quit) {
            f.send(events::Menu{"tray_quit"});
            EXPECT_TRUE(f.h.loop.quit_called());
        } else {
            f.post(R"({"action":"backup_account","id":"a"})");
        }
        EXPECT_FALSE(view->alive);
        const auto& waits = f.h.loop.timers_started;
        // std::count returns a signed number, so the expected count is cast to match and the
        // comparison does not mix signed and unsigned values.
        EXPECT_EQ(std::count(waits.begin(), waits.end(), kViewReleasePause),
                  static_cast<std::ptrdiff_t>(c.pauses));
        // The archive is whole either way, and its time is saved.
        auto zip = backup::testing::read_with_python(f.archive(f.backups.path(), "Work a"));
        ASSERT_TRUE(zip.opened);
        EXPECT_TRUE(zip.all_crcs_good);
        const auto* stored = zip.find("EBWebView/storage/local.sqlite");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->data, "db");
        EXPECT_TRUE(f.saved().accounts[0].last_backup_at);
    }
}

// No window is left to show a failure at quit, so it is written to a file that the next start
// reads. The test calls that reading step on the same context, as the next start would.
TEST(BackupHandlers, AFailedBackupAtQuitIsLoggedAndToldByTheNextStartOnce) {
    struct Case {
        const char* language;
        const char* told;
    };
    const Case cases[] = {
        {"en",
         "The backup when the program last quit failed for \"Work b\": Could not create "
         "backup folder "},
        {"vi",
         "Sao lưu khi thoát lần trước không thành công cho \"Work b\": Could not create "
         "backup folder "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        f.h.ctx.app.config.settings.auto_backup_on_exit = true;
        set_up_mixed(f, f.backups / "blocker");
        testing::LogCapture log;
        f.send(events::Menu{"tray_quit"});
        EXPECT_TRUE(f.h.loop.quit_called());
        EXPECT_EQ(log.count(log::kBackup, "Could not back up the workspace b: Could not create"),
                  1u);
        // The numbers follow from the mixed set-up: b failed, a was backed up, and c has no
        // folder.
        EXPECT_EQ(log.count(log::kBackup,
                            "The backup at quit failed for 1 workspaces (1 backed "
                            "up, 1 without a backup folder)"),
                  1u);
        ASSERT_TRUE(fs::exists(f.h.dir / kQuitBackupFailuresFile));

        // Clears any banner the quit left in memory, so the one checked next can only come from
        // the file.
        f.h.ctx.app.backup_toast.reset();
        tell_of_failed_quit_backup(f.h.ctx);
        ASSERT_TRUE(f.h.ctx.app.backup_toast);
        EXPECT_TRUE(f.h.ctx.app.backup_toast->message.starts_with(c.told))
            << f.h.ctx.app.backup_toast->message;
        EXPECT_NE(f.h.ctx.app.backup_toast->message.find("blocker"), std::string::npos);
        EXPECT_FALSE(f.h.ctx.app.backup_toast->ok);
        // Telling the failure also removes the file. Without that, each later start would show the
        // same old failure again.
        EXPECT_FALSE(fs::exists(f.h.dir / kQuitBackupFailuresFile));
        // Told once.
        f.h.ctx.app.backup_toast.reset();
        tell_of_failed_quit_backup(f.h.ctx);
        EXPECT_FALSE(f.h.ctx.app.backup_toast);
    }
}

TEST(BackupHandlers, AQuitWhoseBackupWorkedOrANoteThatIsNotOursLeavesNoBanner) {
    Fixture f;
    f.h.ctx.app.config.settings.default_backup_dir = f.backups.path().string();
    f.h.ctx.app.config.settings.auto_backup_on_exit = true;
    testing::LogCapture log;
    f.send(events::Menu{"tray_quit"});
    EXPECT_EQ(log.count(log::kBackup, "Backed up 3 workspaces at quit (0 without a backup folder)"),
              1u);
    EXPECT_FALSE(fs::exists(f.h.dir / kQuitBackupFailuresFile));

    // The three notes fail at different depths: text that is not JSON, a name that is a number,
    // and a list that is a string. Each has to be logged once and removed without a banner, or it
    // would be met again at the next start.
    for (const char* note :
         {"not json", R"({"failures":[{"id":"b","name":3,"error":"x"}]})", R"({"failures":"b"})"}) {
        SCOPED_TRACE(note);
        Fixture g;
        testing::write_file(g.h.dir / kQuitBackupFailuresFile, note);
        testing::LogCapture note_log;
        tell_of_failed_quit_backup(g.h.ctx);
        EXPECT_FALSE(g.h.ctx.app.backup_toast);
        EXPECT_FALSE(fs::exists(g.h.dir / kQuitBackupFailuresFile));
        EXPECT_EQ(note_log.count(log::kBackup, "not a list of failed backups"), 1u);
    }
}

// The sidebar and the tray differ when no workspace has a folder. The sidebar reports an error and
// says that none is configured, while the tray reports success with 0 backed up and 3 skipped.
TEST(BackupHandlers, BackUpAllWithEveryFolderFineOrNone) {
    const AllCase cases[] = {
        {"all fine, sidebar", "en", false, false, "Backed up 3 workspaces", true},
        {"all fine, tray vi", "vi", true, false, "Đã sao lưu 3 tài khoản", true},
        {"none, sidebar en", "en", false, false,
         "No workspace has a Cloud backup folder configured yet.", false},
        {"none, sidebar vi", "vi", false, false,
         "Chưa có tài khoản nào cấu hình thư mục sao lưu Cloud.", false},
        {"none, tray en", "en", true, false, "Backed up 0 workspaces (3 skipped)", true},
        {"none, tray vi", "vi", true, false, "Đã sao lưu 0 tài khoản (bỏ qua 3)", true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        // The label is more than a name here: its start decides whether a backup folder is set. A
        // case renamed away from "all fine" would run without one.
        const bool fine = std::string(c.label).starts_with("all fine");
        if (fine) {
            f.h.ctx.app.config.settings.default_backup_dir = f.backups.path().string();
        }
        f.h.wake("a");
        if (c.tray) {
            f.send(events::Menu{"tray_backup"});
        } else {
            f.post(R"({"action":"backup_all"})");
        }
        EXPECT_EQ(f.banner()["message"], c.banner) << c.label;
        EXPECT_EQ(f.banner()["ok"], c.ok) << c.label;
        for (const char* name : {"Work a", "Work b", "Work c"}) {
            EXPECT_EQ(fs::exists(f.archive(f.backups.path(), name)), fine) << c.label << name;
        }
        EXPECT_TRUE(f.live_view("Work a")) << c.label;
    }
}

// Only a has a folder, so each run backs up 1 and skips 2. The second run changes the language
// within the same app, so the banner must follow the setting at the time of the backup.
TEST(BackupHandlers, SomeSkippedAreCountedInTheBanner) {
    Fixture f;
    f.account("a").backup_dir = f.backups.path().string();
    f.post(R"({"action":"backup_all"})");
    EXPECT_EQ(f.banner()["message"], "Backed up 1 workspaces (2 skipped)");
    f.h.ctx.app.config.settings.language = "vi";
    f.post(R"({"action":"backup_all"})");
    EXPECT_EQ(f.banner()["message"], "Đã sao lưu 1 tài khoản (bỏ qua 2)");
}

TEST(BackupHandlers, QuitWithAutomaticBackupWritesEveryArchiveAndReopensNothing) {
    Fixture f;
    f.h.ctx.app.config.settings.default_backup_dir = f.backups.path().string();
    f.h.ctx.app.config.settings.auto_backup_on_exit = true;
    f.h.wake("a");
    f.h.wake("b");
    // Taken before the quit, so that the loop below looks only at snapshots the quit itself
    // pushed.
    size_t pushes_before = f.snapshots().size();
    f.send(events::Menu{"tray_quit"});
    EXPECT_EQ(f.h.ctx.exit_code, 0);
    EXPECT_TRUE(f.h.loop.quit_called());
    for (const char* name : {"Work a", "Work b", "Work c"}) {
        EXPECT_TRUE(fs::exists(f.archive(f.backups.path(), name))) << name;
    }
    EXPECT_FALSE(f.live_view("Work a"));
    EXPECT_FALSE(f.live_view("Work b"));
    // No banner is shown at quit.
    for (size_t i = pushes_before; i < f.snapshots().size(); ++i) {
        // A progress banner is allowed, but a final one, which would start with "Backed up", is
        // not. The null check has to come first, because reading the message of a null banner as a
        // string would throw.
        EXPECT_TRUE(f.snapshots()[i]["backup_toast"].is_null() ||
                    f.snapshots()[i]["backup_toast"]["message"].get<std::string>().starts_with(
                        "Backing up"));
    }
    auto saved = f.saved();
    // This covers c as well, which had no view open: a resting workspace is also backed up at quit
    // and its time saved.
    for (const auto& a : saved.accounts) {
        EXPECT_TRUE(a.last_backup_at) << a.id;
    }
}

TEST(BackupHandlers, ALongBackupShowsProgressAndThenTheFinalBanner) {
    struct Case {
        const char* language;
        const char* progress;
        const char* done;
    };
    const Case cases[] = {
        {"en", "Backing up \"Work b\": ", "Backed up \"Work b\" (41 files, 0 items)"},
        {"vi", "Đang sao lưu \"Work b\": ", "Đã sao lưu \"Work b\" (41 tệp, 0 phiên)"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        f.h.ctx.app.config.settings.default_backup_dir = f.backups.path().string();
        // Together with account_meta.json, these 40 files make the 41 in the final banner.
        for (int i = 0; i < 40; ++i) {
            f.profile_file("Work b", "f" + std::to_string(i), std::string(4096, 'x'));
        }
        f.h.wake("b");
        // Each time the window gets to paint, time goes on: the waits on the
        // browser already take longer than the delay before progress shows.
        f.between = [&] { f.h.clock.advance(300ms); };
        f.post(R"({"action":"backup_account","id":"b"})");
        auto all = f.snapshots();
        ASSERT_GE(all.size(), 2u) << c.language;
        // Every snapshot except the last must show progress, so nothing else may be pushed before
        // the final banner. The size check above makes sure that at least one progress snapshot is
        // there to look at.
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            std::string message = all[i]["backup_toast"]["message"];
            EXPECT_TRUE(message.starts_with(c.progress)) << message;
            EXPECT_NE(message.find(" MB"), std::string::npos) << message;
        }
        EXPECT_EQ(all.back()["backup_toast"]["message"], c.done) << c.language;
        // The final banner is pushed once and then cleared from the app state, so later snapshots
        // would not repeat it.
        EXPECT_FALSE(f.h.ctx.app.backup_toast);
    }
}

// The first argument picks the language: false for English, true for Vietnamese. The part about
// busy files appears when files were skipped; the banners in the tests above, with nothing
// skipped, end without it.
TEST(BackupHandlers, TextsInBothLanguages) {
    backup::BackupResult r;
    r.files = 120;
    r.cookies = 7;
    r.skipped = 3;
    EXPECT_EQ(backup_account_text(false, "Sales", r),
              "Backed up \"Sales\" (120 files, 7 items) (3 busy files skipped)");
    EXPECT_EQ(backup_account_text(true, "Sales", r),
              "Đã sao lưu \"Sales\" (120 tệp, 7 phiên) (bỏ qua 3 file đang bận)");
    // The sizes are counted in units of 1024 * 1024 bytes and shown with one decimal: 5 of them
    // and a further 512 * 1024 bytes give 5.5, and a whole 200 is written as 200.0.
    backup::ArchiveProgress p{40, 130, 5 * 1024 * 1024 + 512 * 1024, 200 * 1024 * 1024};
    EXPECT_EQ(backup_progress_text(false, "Sales", p),
              "Backing up \"Sales\": 40/130 files, 5.5/200.0 MB");
    EXPECT_EQ(backup_progress_text(true, "Sales", p),
              "Đang sao lưu \"Sales\": 40/130 tệp, 5.5/200.0 MB");
}

// One failure is named within the sentence. With several, the text gives their number first and
// then lists each name with its error, separated by semicolons. The id is kept in the record but
// does not appear in the text.
TEST(BackupHandlers, TheNextStartNamesEveryWorkspaceWhoseBackupFailedAtQuit) {
    const std::vector<BackupFailure> one = {{"b", "Sales", "Could not create backup folder /x"}};
    const std::vector<BackupFailure> two = {one[0], {"c", "Home", "Zip write error a: full"}};
    EXPECT_EQ(failed_quit_backup_text(false, one),
              "The backup when the program last quit failed for \"Sales\": Could not create "
              "backup folder /x");
    EXPECT_EQ(failed_quit_backup_text(true, one),
              "Sao lưu khi thoát lần trước không thành công cho \"Sales\": Could not create "
              "backup folder /x");
    EXPECT_EQ(failed_quit_backup_text(false, two),
              "The backup when the program last quit failed for 2 workspaces: \"Sales\": Could "
              "not create backup folder /x; \"Home\": Zip write error a: full");
    EXPECT_EQ(failed_quit_backup_text(true, two),
              "Sao lưu khi thoát lần trước không thành công cho 2 tài khoản: \"Sales\": Could "
              "not create backup folder /x; \"Home\": Zip write error a: full");
}

// The doubled dot tells removing one dot from removing them all: "..x.com" must become ".x.com"
// and not "x.com". A domain without a dot, and the other fields checked here, pass through
// unchanged.
TEST(BackupHandlers, CookiesLoseOneLeadingDotOnly) {
    std::vector<platform::ViewCookie> in = {
        {"a", "1", "..x.com", "/", std::nullopt, false, false, "None"},
        {"b", "2", "y.com", "/p", 5, true, true, "Strict"},
    };
    auto out = saved_cookies(in);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].domain, ".x.com");
    EXPECT_EQ(out[0].same_site, "None");
    EXPECT_EQ(out[1].domain, "y.com");
    EXPECT_EQ(out[1].path, "/p");
    EXPECT_EQ(out[1].expires_unix, 5);
    EXPECT_TRUE(out[1].http_only && out[1].secure);
}

}  // namespace
}  // namespace lumaret::app
