/*
 * Drives the restore and import commands of the sidebar end to end against fake views, dialogs,
 * clock and loop, with real files in temporary folders. A test sets up a Fixture, writes an
 * archive, scripts the chooser's answer and posts a JSON command; the handler then runs until its
 * long work is done. The outcome is read from several places that have to agree: the snapshots
 * pushed to the sidebar, the app state, config.json, the profile tree and the records of the fake
 * views. Answers, failure switches and workspaces to wake have to be in place before the command
 * is posted, because posting returns after the whole job has ended.
 */
#include "app/restores.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/backups.h"
#include "app/commands.h"
#include "app/dispatch.h"
#include "backup/records.h"
#include "config/json.h"
#include "config/zoom_levels.h"
#include "fakes/app_harness.h"
#include "fakes/log_capture.h"
#include "fakes/pushed_state.h"
#include "restore_test_support.h"

namespace lumaret::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backup::testing::sample_cookies;
using backup::testing::sample_metadata;
using backup::testing::write_backup;

// Shared set-up for one command run. The tests build a new one for each case, so views, timers and
// files of one case cannot leak into the next. The harness brings three workspaces; the tests use
// "a" and "b", whose folders are "Work a" and "Work b".
struct Fixture {
    Fixture() {
        // The record is shared between the fake view and the fixture: the view is handed over to
        // the context, while what was pushed to it stays readable here.
        sidebar = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
        // The context keeps the address of this fixture's own member, so a Fixture has to stay
        // where it was built.
        h.ctx.dialogs = &dialogs;
        // The contents serve as markers: "old b" still in place means the tree was not replaced,
        // while "restored" comes from an archive written by the tests.
        profile_file("Work a", "Local State", "old a");
        profile_file("Work b", "Local State", "old b");
    }
    // Handles the event and runs the long work it started to its end.
    void post(const std::string& text) {
        LoopEvent ev(AppEvent(events::SidebarMessage{text}));
        handle_event(h.ctx, ev);
        // Without this the command would only have been started. An empty `between` is the normal
        // case; the progress test sets it to move the clock.
        h.run_jobs(between);
    }
    // Runs before each turn of the loop while long work waits.
    std::function<void()> between;
    std::vector<nlohmann::json> snapshots() const { return testing::pushed_snapshots(*sidebar); }
    // Takes the toast from the newest snapshot, so after a run that showed progress it is the
    // final message. With no snapshot it records a failure and returns a null value, on which a
    // lookup by key gives null again, so a comparison fails instead of crashing.
    nlohmann::json banner() const {
        auto all = snapshots();
        if (all.empty()) {
            ADD_FAILURE() << "nothing was pushed";
            return {};
        }
        return all.back()["backup_toast"];
    }
    // What is on disk, written at once: no scheduled write is let run.
    std::optional<config::AppConfig> on_disk() const {
        // No file is an expected outcome and gives nullopt silently; a file that does not parse
        // also gives nullopt but fails the test as well. That lets callers read an empty result as
        // "the configuration was not saved".
        if (!fs::exists(h.dir / "config.json")) {
            return std::nullopt;
        }
        auto parsed = config::parse_config_json(testing::read_file(h.dir / "config.json"));
        EXPECT_TRUE(parsed.ok());
        return parsed.ok() ? std::optional(*parsed) : std::nullopt;
    }
    // Closed views stay in the list with `alive` unset, so one folder can have several records
    // after a restore. The search goes from the newest back and returns the latest living one, or
    // null when the workspace has no view.
    std::shared_ptr<testing::ViewRecord> live_view(const std::string& folder) const {
        auto views = h.views.for_dir("/profiles/" + folder + "/");
        for (auto it = views.rbegin(); it != views.rend(); ++it) {
            if ((*it)->alive) {
                return *it;
            }
        }
        return nullptr;
    }
    fs::path profile(const std::string& folder) const { return h.dir / "profiles" / folder; }
    void profile_file(const std::string& folder, const std::string& rel, const std::string& data) {
        testing::write_file(profile(folder) / "EBWebView" / rel, data);
    }
    // A backup of workspace `id` as the program writes it.
    fs::path backup_of(const fs::path& path, const backup::BackupMetadata& meta) {
        // The folder has to exist first, since some tests place the archive in a subfolder such as
        // "Work b/Work b.zip".
        fs::create_directories(path.parent_path());
        // Four entries, but the banners count two files: the ones under EBWebView. The description
        // and the cookie export are not part of the count.
        write_backup(path, {{"account_meta.json", backup::metadata_to_json(meta)},
                            {"cookies_export.json", backup::cookies_to_json(sample_cookies())},
                            {"EBWebView/Local State", "restored"},
                            {"EBWebView/Default/Cookies", "jar"}});
        return path;
    }

    testing::AppHarness h;
    testing::FakeDialogs dialogs;
    std::shared_ptr<testing::ViewRecord> sidebar;
    testing::TempDir backups;
};

// With choose_file true the chooser is shown even if an archive could be found in the workspace's
// backup folder.
const char* const kRestoreB = R"({"action":"restore_account","id":"b","choose_file":true})";
const char* const kImport = R"({"action":"import_backup_zip"})";

TEST(RestoreHandlers, ACancelledChooserOrAnUnknownIdDoesNothing) {
    for (const char* command :
         {kRestoreB, kImport, R"({"action":"restore_account","id":"zz","choose_file":true})"}) {
        SCOPED_TRACE(command);
        Fixture f;
        f.h.wake("a");
        f.h.wake("b");
        // An empty path is the answer of a chooser that was closed without a pick. For the id "zz"
        // this answer is never asked for, which the count of shown dialogs below checks: one for
        // the first two commands, zero for the third.
        f.dialogs.answer_at_once = std::optional<fs::path>{};
        // A full copy, so that a change to any compared field of the configuration shows up, not
        // just a change of the active workspace.
        const auto before = f.h.ctx.app.config;
        f.post(command);
        EXPECT_EQ(f.dialogs.shown.size(),
                  std::string(command).find("zz") == std::string::npos ? 1u : 0u);
        EXPECT_TRUE(f.snapshots().empty());
        EXPECT_FALSE(f.h.ctx.app.backup_toast);
        EXPECT_EQ(f.h.ctx.app.config, before);
        EXPECT_FALSE(f.h.saved());
        EXPECT_EQ(f.h.views.views.size(), 2u);  // nothing rested, nothing opened
        EXPECT_TRUE(f.live_view("Work a") && f.live_view("Work b"));
        EXPECT_EQ(testing::read_file(f.profile("Work b") / "EBWebView/Local State"), "old b");
    }
}

// Follows a successful restore through its order: choose, export the cookies, release the view,
// wait, replace the tree, save, then open a new view. The order matters because the browser
// processes work in the very folder that is being replaced.
TEST(RestoreHandlers, ARestoreReplacesTheTreeAfterTheViewLetGoAndComesBackActive) {
    struct Case {
        const char* language;
        const char* banner;
    };
    // The archive's description names the workspace otherwise: the banner
    // keeps the workspace's own name.
    const Case cases[] = {
        {"en", "Restored \"Work b\" (2 files)"},
        {"vi", "Đã khôi phục \"Work b\" (2 tệp)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        // This folder plays two parts: the chooser opens in it, and a search for the workspace's
        // own archive would look there.
        f.h.ctx.app.config.settings.default_backup_dir = f.backups.path().string();
        // One in its folder, found without asking; the person picks another.
        f.backup_of(f.backups / "Work b" / "Work b.zip", sample_metadata("b", "Found"));
        const fs::path picked =
            f.backup_of(f.backups / "picked.zip", sample_metadata("b", "Other"));
        f.h.wake("a");
        f.h.wake("b");
        auto before = f.live_view("Work b");
        // The tree is still the old one when the view is asked to let go.
        std::string tree_when_released;
        // Reads the file at the moment of release, which falls inside the post below. Checking
        // after the post could not tell whether the tree was replaced before or after the view let
        // go.
        before->on_released.push_back([&] {
            tree_when_released = testing::read_file(f.profile("Work b") / "EBWebView/Local State");
        });
        f.dialogs.answer_at_once = std::optional<fs::path>(picked);

        f.post(kRestoreB);

        // Fatal on purpose: the lines below index the first dialog. The same holds for the other
        // ASSERT checks that stand before an index or a dereference.
        ASSERT_EQ(f.dialogs.shown.size(), 1u);
        EXPECT_EQ(f.dialogs.shown[0].title, "Select Lumaret Web Backup (.zip)");
        EXPECT_EQ(f.dialogs.shown[0].filter_pattern, "*.zip");
        EXPECT_EQ(f.dialogs.shown[0].start_folder, f.backups.path());
        EXPECT_EQ(f.banner()["message"], c.banner);
        EXPECT_EQ(f.banner()["ok"], true);
        EXPECT_EQ(tree_when_released, "old b");
        EXPECT_FALSE(before->alive);
        // After the chooser, the cookie export (for a failure to give back),
        // the wait on the processes, then the rest of the minimum pause.
        const auto& waits = f.h.loop.timers_started;
        ASSERT_GE(waits.size(), 3u);
        EXPECT_EQ(waits[0], kCookieExportTimeout);
        EXPECT_EQ(waits[1], kProcessExitTimeout);
        // The full constant is expected, so nothing was deducted for the two waits before it.
        EXPECT_EQ(waits[2], kViewReleasePause);
        EXPECT_EQ(testing::read_file(f.profile("Work b") / "EBWebView/Local State"), "restored");

        EXPECT_EQ(f.h.ctx.app.config.active_account_id, "b");
        EXPECT_EQ(f.h.ctx.app.config.accounts[1].name, "Work b");
        auto disk = f.on_disk();
        ASSERT_TRUE(disk);  // at once
        EXPECT_EQ(disk->active_account_id, "b");

        // The old view is dead by now, so this finds the one created after the restore.
        auto after = f.live_view("Work b");
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->visible);
        EXPECT_EQ(f.h.entry("b").state, workspaces::RunState::Visible);
        EXPECT_EQ(f.h.entry("a").state, workspaces::RunState::Background);
        EXPECT_FALSE(f.live_view("Work a")->visible);
        // The cookies went in before the chat page loaded.
        ASSERT_EQ(after->loads.size(), 2u);
        // The new view starts on a placeholder page, which gives a moment to put the cookies in
        // before the real address is requested.
        EXPECT_EQ(after->loads[0], std::string("html:") + workspaces::kPlaceholderPage);
        EXPECT_EQ(after->loads[1], "uri:https://chat.zalo.me/");
        ASSERT_EQ(after->imported.size(), 2u);
        EXPECT_EQ(after->imported[0].name, "sid");
        EXPECT_EQ(after->imported[0].domain, ".chat.zalo.me");
        // No expiry means a session cookie; it has to come out of the archive as one and not gain
        // a date on the way.
        EXPECT_EQ(after->imported[0].expires_unix, std::nullopt);
        EXPECT_EQ(after->imported[0].same_site, "Lax");
        EXPECT_EQ(after->imported[1].path, "/");
    }
}

TEST(RestoreHandlers, WithoutChoosingTheWorkspacesOwnArchiveIsUsedAndARestingOneStillPauses) {
    Fixture f;
    // Set on the workspace itself, while the general default folder is left alone. The archive is
    // found under it as "Work b/Work b.zip", built from the workspace's name.
    f.h.ctx.app.config.accounts[1].backup_dir = f.backups.path().string();
    f.backup_of(f.backups / "Work b" / "Work b.zip", sample_metadata("b"));
    f.post(R"({"action":"restore_account","id":"b","choose_file":false})");
    EXPECT_TRUE(f.dialogs.shown.empty());
    EXPECT_EQ(f.banner()["message"], "Restored \"Work b\" (2 files)");
    // Only the pause: a workspace without a view has no processes to wait for.
    const auto& waits = f.h.loop.timers_started;
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits[0], kViewReleasePause);
    // Counts over the whole list, so a process wait that came later than the first timer would be
    // caught too.
    EXPECT_EQ(std::count(waits.begin(), waits.end(), kProcessExitTimeout), 0);
    EXPECT_EQ(testing::read_file(f.profile("Work b") / "EBWebView/Local State"), "restored");

    // Nothing found there: the chooser is asked after all.
    Fixture g;
    // Cancelled again, so the run ends once the chooser has been shown, and nothing is pushed.
    g.dialogs.answer_at_once = std::optional<fs::path>{};
    g.post(R"({"action":"restore_account","id":"b","choose_file":false})");
    ASSERT_EQ(g.dialogs.shown.size(), 1u);
    EXPECT_FALSE(g.dialogs.shown[0].start_folder);  // no backup folder at all
    EXPECT_TRUE(g.snapshots().empty());
}

TEST(RestoreHandlers, AFailedRestoreShowsItsMessageAndGivesTheViewBack) {
    // `write` makes the bad archive at the path it is given; `message` is only the beginning of
    // the expected text, because the zip error carries further detail after the colon.
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> write;
        const char* message;
    };
    // The first archive is a readable zip with neither a description nor an EBWebView tree; the
    // second is not a zip at all. They fail at different points but have to leave the same state
    // behind.
    const Case cases[] = {
        {"not a backup",
         [](const fs::path& p) {
             write_backup(p, {{"notes.txt", "hello"}});
         },
         "Archive does not look like a Lumaret Web backup"},
        {"not a zip", [](const fs::path& p) { testing::write_file(p, "plain text"); },
         "Invalid backup archive: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        const fs::path archive = f.backups / "bad.zip";
        c.write(archive);
        f.h.ctx.app.config.active_account_id = "b";
        f.h.wake("a");
        f.h.wake("b");
        auto before = f.live_view("Work b");
        // A host-only session cookie, which lives only in the view's process.
        const std::vector<platform::ViewCookie> had = {
            {"sess", "signed-in", "chat.zalo.me", "/", std::nullopt, true, false, "Lax"}};
        // Seeds the fake view's cookies, so the export made before the release has something to
        // carry over. No archive contains "sess", so finding it later proves that it came from the
        // old view.
        before->imported = had;
        f.dialogs.answer_at_once = std::optional<fs::path>(archive);
        f.post(kRestoreB);
        const std::string message = f.banner()["message"];
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        EXPECT_EQ(f.banner()["ok"], false);
        EXPECT_EQ(testing::read_file(f.profile("Work b") / "EBWebView/Local State"), "old b");
        // The staging folder sits inside the profile; one left behind would remain there among the
        // workspace's own files.
        EXPECT_FALSE(fs::exists(f.profile("Work b") / "_restore_staging"));
        // Nothing was saved: "b" was already active, and a failed restore has no change to record.
        EXPECT_FALSE(f.on_disk());
        // The old session is still there: its page comes back.
        auto after = f.live_view("Work b");
        ASSERT_TRUE(after);
        // The view was already closed when the failure came, so the session is given back through
        // a new view, not by keeping the old one.
        EXPECT_NE(after, before);
        EXPECT_TRUE(after->visible);
        // Still signed in: every cookie it had went in before the page.
        ASSERT_EQ(after->imported.size(), 1u);
        EXPECT_EQ(after->imported[0].name, "sess");
        EXPECT_EQ(after->imported[0].value, "signed-in");
        EXPECT_EQ(after->imported[0].domain, "chat.zalo.me");
        EXPECT_EQ(after->imported[0].expires_unix, std::nullopt);
        EXPECT_TRUE(after->imported[0].http_only);
        EXPECT_EQ(after->imported[0].same_site, "Lax");
        ASSERT_EQ(after->loads.size(), 2u);
        EXPECT_EQ(after->loads[1], "uri:https://chat.zalo.me/");
    }
}

TEST(RestoreHandlers, AnArchiveOfAnotherWorkspaceIsRestoredOnlyWhenThePersonSaysSo) {
    // `asked` tells whether the question must appear, `answer` what the person would say, and
    // `restored` the outcome. Where `asked` is false the answer is set to no, so a question put by
    // mistake would also stop the restore.
    struct Case {
        const char* label;
        const char* language;
        std::optional<std::string> archive_id;  // none: no description in the archive
        bool asked;
        bool answer;
        bool restored;
    };
    const Case cases[] = {
        {"another's, no", "en", "a1b2c3d4e5f6", true, false, false},
        {"another's, no, vi", "vi", "a1b2c3d4e5f6", true, false, false},
        {"another's, yes", "en", "a1b2c3d4e5f6", true, true, true},
        {"its own", "en", "b", false, false, true},
        {"nobody's", "en", std::nullopt, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        f.h.wake("a");
        f.h.wake("b");
        auto before = f.live_view("Work b");
        const fs::path archive = f.backups / "picked.zip";
        if (c.archive_id) {
            // The line break in the name must not reach the question, where it could break up the
            // sentence: "Alpha\nTeam" is expected there as "Alpha Team".
            f.backup_of(archive, sample_metadata(*c.archive_id, "Alpha\nTeam"));
        } else {
            // Without a description there is no id to compare, so no question is asked. The
            // EBWebView entry alone is enough for the archive to be accepted.
            write_backup(archive, {{"EBWebView/Local State", "restored"}});
        }
        f.dialogs.answer_at_once = std::optional<fs::path>(archive);
        f.dialogs.question_answer = c.answer;
        const auto config_before = f.h.ctx.app.config;
        // Has to exist before the command is posted in order to catch the line logged when the
        // person says no.
        testing::LogCapture log;

        f.post(kRestoreB);

        ASSERT_EQ(f.dialogs.questions.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            const auto& q = f.dialogs.questions[0];
            // The question belongs to the main window, like a dialog opened from it.
            EXPECT_EQ(f.dialogs.parents.back(), f.h.window);
            const bool vi = std::string(c.language) == "vi";
            EXPECT_EQ(q.title, vi ? "Khôi phục bản sao lưu của tài khoản khác?"
                                  : "Restore another workspace's backup?");
            EXPECT_EQ(q.yes, vi ? "Khôi phục" : "Restore");
            EXPECT_EQ(q.no, vi ? "Hủy" : "Cancel");
            // Both named, the archive's name on one line.
            EXPECT_NE(q.text.find("\"Alpha Team\" (a1b2c3d4e5f6)"), std::string::npos) << q.text;
            EXPECT_NE(q.text.find("\"Work b\" (b)"), std::string::npos) << q.text;
        }
        EXPECT_EQ(testing::read_file(f.profile("Work b") / "EBWebView/Local State"),
                  c.restored ? "restored" : "old b");
        if (c.restored) {
            EXPECT_EQ(f.banner()["ok"], true);
            EXPECT_FALSE(before->alive);
            // The remaining checks hold for a refusal only.
            continue;
        }
        // No: nothing at all happened.
        EXPECT_TRUE(before->alive);
        EXPECT_EQ(f.h.views.views.size(), 2u);
        EXPECT_TRUE(f.snapshots().empty());
        EXPECT_EQ(f.h.ctx.app.config, config_before);
        EXPECT_FALSE(f.h.saved());
        // The log text is the same English line for the Vietnamese case, and it has to appear
        // exactly once.
        EXPECT_EQ(log.count(log::kBackup,
                            "Not restoring the workspace b from an archive of the "
                            "workspace a1b2c3d4e5f6: the person said no"),
                  1u);
    }
}

// Calls the text function directly, with true for Vietnamese. The archive's workspace comes first
// in the arguments and the target second; swapping them would name the wrong session as the one to
// be replaced.
TEST(RestoreHandlers, TheQuestionNamesBothWorkspacesInEitherLanguage) {
    auto en = other_workspace_question(false, "Alpha", "a1", "Work b", "b");
    EXPECT_EQ(en.text,
              "This backup belongs to \"Alpha\" (a1), not to \"Work b\" (b).\n\nRestore it "
              "into \"Work b\" anyway? This workspace's current session will be replaced.");
    auto vi = other_workspace_question(true, "Alpha", "a1", "Work b", "b");
    EXPECT_EQ(vi.text,
              "Bản sao lưu này thuộc về \"Alpha\" (a1), không phải \"Work b\" (b).\n\nVẫn "
              "khôi phục vào \"Work b\"? Phiên đăng nhập hiện tại của tài khoản này sẽ bị thay "
              "thế.");
}

TEST(RestoreHandlers, AViewThatCannotBeCreatedAfterwardsIsReported) {
    Fixture f;
    const fs::path archive = f.backup_of(f.backups / "b.zip", sample_metadata("b"));
    f.dialogs.answer_at_once = std::optional<fs::path>(archive);
    // Makes the opening of workspace views fail, while the unpacking itself still succeeds.
    f.h.views.fail_workspaces = true;
    f.post(kRestoreB);
    EXPECT_EQ(f.banner()["message"], "Could not restore browser session: view host refused");
    EXPECT_EQ(f.banner()["ok"], false);
    // The failure comes after the data was put in place, so the restored tree and the new active
    // id are kept and not rolled back; only the banner reports the trouble.
    EXPECT_EQ(testing::read_file(f.profile("Work b") / "EBWebView/Local State"), "restored");
    ASSERT_TRUE(f.on_disk());
    EXPECT_EQ(f.on_disk()->active_account_id, "b");

    Fixture g;
    // This id belongs to none of the three workspaces, so the import has to register a fourth
    // before its view fails to open.
    const fs::path other = g.backup_of(g.backups / "n.zip", sample_metadata("a1b2c3d4e5f6"));
    g.dialogs.answer_at_once = std::optional<fs::path>(other);
    g.h.views.fail_workspaces = true;
    g.post(kImport);
    EXPECT_EQ(g.banner()["message"], "Could not initialize workspace: view host refused");
    ASSERT_TRUE(g.on_disk());
    EXPECT_EQ(g.on_disk()->accounts.size(), 4u);  // it stays
}

TEST(RestoreHandlers, AnImportCreatesRegistersAndShowsTheWorkspace) {
    struct Case {
        const char* language;
        const char* banner;
    };
    const Case cases[] = {
        {"en", "Imported \"Alpha\" (2 files)"},
        {"vi", "Đã nhập \"Alpha\" (2 tệp)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        f.h.ctx.app.config.settings.default_backup_dir = f.backups.path().string();
        // The id is new to the configuration, which makes this import create a workspace instead
        // of restoring into an existing one.
        const fs::path archive =
            f.backup_of(f.backups / "Alpha" / "Alpha.zip", sample_metadata("a1b2c3d4e5f6"));
        f.h.wake("a");
        f.dialogs.answer_at_once = std::optional<fs::path>(archive);

        f.post(kImport);

        ASSERT_EQ(f.dialogs.shown.size(), 1u);
        EXPECT_EQ(f.dialogs.shown[0].start_folder, f.backups.path());
        EXPECT_EQ(f.banner()["message"], c.banner);
        EXPECT_EQ(f.banner()["ok"], true);
        auto& accounts = f.h.ctx.app.config.accounts;
        ASSERT_EQ(accounts.size(), 4u);
        const auto& alpha = accounts.back();
        EXPECT_EQ(alpha.id, "a1b2c3d4e5f6");
        EXPECT_EQ(alpha.name, "Alpha");
        EXPECT_EQ(alpha.color, "#34C759");
        EXPECT_EQ(alpha.proxy.username, "bob");
        // The proxy comes back with its user name but without a password.
        EXPECT_FALSE(alpha.proxy.password);
        EXPECT_TRUE(alpha.auto_wake);
        EXPECT_EQ(alpha.last_backup_at, "2026-03-04 05:06:07");
        EXPECT_EQ(f.h.ctx.app.config.active_account_id, "a1b2c3d4e5f6");
        EXPECT_EQ(f.h.entry("a1b2c3d4e5f6").state, workspaces::RunState::Visible);
        EXPECT_EQ(f.h.entry("a").state, workspaces::RunState::Background);
        auto disk = f.on_disk();
        ASSERT_TRUE(disk);
        // Compares whole accounts, so a field that was set in memory but not written, or lost in
        // the JSON, would show here.
        EXPECT_EQ(disk->accounts, accounts);
        EXPECT_EQ(disk->active_account_id, "a1b2c3d4e5f6");
        // The active workspace was not in the way: nothing was rested.
        EXPECT_TRUE(f.live_view("Work a"));
        auto view = f.live_view("Alpha");
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->visible);
        EXPECT_EQ(view->imported.size(), 2u);
        // The profile folder takes its name from the imported workspace.
        EXPECT_EQ(testing::read_file(f.profile("Alpha") / "EBWebView/Local State"), "restored");
        // The sidebar lists it.
        const auto snapshot = f.snapshots().back();
        EXPECT_EQ(snapshot["active_id"], "a1b2c3d4e5f6");
        EXPECT_EQ(snapshot["accounts"].size(), 4u);
    }
}

// The id decides, not the name: "b" exists, so the archive goes into its folder "Work b", although
// the banner says "Bee". The count of accounts stays at three.
TEST(RestoreHandlers, ImportingAnExistingWorkspaceRestoresIntoItWithTheArchivesName) {
    Fixture f;
    const fs::path archive = f.backup_of(f.backups / "b.zip", sample_metadata("b", "Bee"));
    f.h.wake("a");
    f.h.wake("b");
    auto before = f.live_view("Work b");
    f.dialogs.answer_at_once = std::optional<fs::path>(archive);
    f.post(kImport);
    EXPECT_EQ(f.banner()["message"], "Imported \"Bee\" (2 files)");
    EXPECT_EQ(f.h.ctx.app.config.accounts.size(), 3u);
    EXPECT_EQ(f.h.ctx.app.config.active_account_id, "b");
    EXPECT_FALSE(before->alive);
    // Exactly one wait: b's view has to go before its folder is replaced, while a's view is not in
    // the way.
    EXPECT_EQ(std::count(f.h.loop.timers_started.begin(), f.h.loop.timers_started.end(),
                         kProcessExitTimeout),
              1);
    EXPECT_EQ(testing::read_file(f.profile("Work b") / "EBWebView/Local State"), "restored");
    ASSERT_TRUE(f.live_view("Work b"));
    EXPECT_EQ(f.live_view("Work b")->imported.size(), 2u);
    ASSERT_TRUE(f.on_disk());
    EXPECT_EQ(f.on_disk()->active_account_id, "b");
    // No temporary folder stays behind.
    for (const auto& e : fs::directory_iterator(f.h.dir / "profiles")) {
        EXPECT_FALSE(e.path().filename().string().starts_with("_import_")) << e.path();
    }
}

TEST(RestoreHandlers, ARestoredWorkspaceKeepsItsZoomAndAnImportedOneStartsAtOneHundred) {
    Fixture f;
    f.h.ctx.app.config.settings.default_backup_dir = f.backups.path().string();
    const fs::path of_b = f.backup_of(f.backups / "b.zip", sample_metadata("b", "Bee"));
    const fs::path of_new =
        f.backup_of(f.backups / "Alpha" / "Alpha.zip", sample_metadata("a1b2c3d4e5f6"));
    f.h.wake("a");
    f.h.wake("b");
    // Sends the gesture as an event, the way a view would report it, once per step. From 100,
    // three steps in give 130 for b and two steps out give 80 for a.
    auto zoom = [&](const std::string& id, platform::ZoomGesture::Kind kind, int times) {
        for (int i = 0; i < times; ++i) {
            LoopEvent ev(AppEvent(events::ZoomRequested{id, {kind, 0}}));
            handle_event(f.h.ctx, ev);
        }
    };
    zoom("b", platform::ZoomGesture::Kind::In, 3);
    zoom("a", platform::ZoomGesture::Kind::Out, 2);
    f.h.settle();

    // The restore replaces b's whole profile folder; its zoom lives beside
    // the configuration and comes back with the new view.
    f.dialogs.answer_at_once = std::optional<fs::path>(of_b);
    f.post(kRestoreB);
    ASSERT_EQ(f.banner()["ok"], true) << f.banner();
    auto restored = f.live_view("Work b");
    ASSERT_TRUE(restored);
    // `spec` holds what the view was created with, so the level was known before the view opened.
    // The view of "a" was created before its gestures, so its current level is read instead.
    EXPECT_EQ(restored->spec.zoom_level, 1.3);
    EXPECT_EQ(f.live_view("Work a")->zoom_level, 0.8);

    // A workspace imported as new has nobody's zoom.
    f.dialogs.answer_at_once = std::optional<fs::path>(of_new);
    f.post(kImport);
    ASSERT_EQ(f.banner()["ok"], true) << f.banner();
    auto imported = f.live_view("Alpha");
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->spec.zoom_level, 1.0);
    f.h.settle();
    // The levels are stored as whole percentages by workspace id. The imported workspace has no
    // entry, although its view opened at 1.0.
    EXPECT_EQ(config::load_zoom_levels(f.h.dir.path()),
              (config::ZoomLevels{{"a", 80}, {"b", 130}}));
}

TEST(RestoreHandlers, ALongRestoreShowsProgressAndThenTheFinalBanner) {
    // `progress` is a prefix, since the figures after it depend on when the reader reports. A
    // restore names the workspace while it runs; an import names the file until its final banner.
    struct Case {
        const char* language;
        const char* command;
        const char* progress;
        const char* done;
    };
    const Case cases[] = {
        {"en", kRestoreB, "Restoring \"Work b\": ", "Restored \"Work b\" (30 files)"},
        {"vi", kRestoreB, "Đang khôi phục \"Work b\": ", "Đã khôi phục \"Work b\" (30 tệp)"},
        {"en", kImport, "Importing \"big.zip\": ", "Imported \"Work b\" (30 files)"},
        {"vi", kImport, "Đang nhập \"big.zip\": ", "Đã nhập \"Work b\" (30 tệp)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.command);
        Fixture f;
        f.h.ctx.app.config.settings.language = c.language;
        // The description carries the id "b", so the restore puts no question about another
        // workspace, and the import goes into the existing one.
        std::vector<backup::testing::Named> entries = {
            {"account_meta.json", backup::metadata_to_json(sample_metadata("b", "Work b"))}};
        for (int i = 0; i < 30; ++i) {
            // Thirty files of 64 KiB, 1.875 MB in all: the final banner has to say 30, which
            // leaves the description out of the count.
            entries.push_back({"EBWebView/f" + std::to_string(i), std::string(64 * 1024, 'x')});
        }
        write_backup(f.backups / "big.zip", entries);
        f.dialogs.answer_at_once = std::optional<fs::path>(f.backups / "big.zip");
        // Moves the clock by the whole delay before each turn, so progress is due without the test
        // having to wait. It captures this case's fixture and is used only within the post below.
        f.between = [&] { f.h.clock.advance(kProgressDelay); };
        f.post(c.command);
        // The reader reports at least its final figures, and more often
        // while a slow unpacking runs: progress first, the banner last.
        auto all = f.snapshots();
        ASSERT_GE(all.size(), 2u);
        // Leaves out the last snapshot, which is the final banner. Writing the limit as i + 1
        // avoids subtracting from an unsigned size.
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            std::string message = all[i]["backup_toast"]["message"];
            EXPECT_TRUE(message.starts_with(c.progress)) << message;
            EXPECT_TRUE(message.ends_with(" MB")) << message;
            EXPECT_EQ(all[i]["backup_toast"]["ok"], true);
        }
        EXPECT_EQ(all.back()["backup_toast"]["message"], c.done);
        // The toast is read from the pushed snapshots; none is left in the app state once the run
        // is over.
        EXPECT_FALSE(f.h.ctx.app.backup_toast);
    }
}

TEST(RestoreHandlers, TextsInBothLanguages) {
    // 40 files and 5,767,168 bytes. Divided by 1024 * 1024 that gives exactly 5.5, so the text
    // counts a megabyte in binary units; with 1,000,000 it would read 5.8.
    backup::RestoreProgress p{40, 5 * 1024 * 1024 + 512 * 1024};
    EXPECT_EQ(restore_progress_text(false, "Sales", p), "Restoring \"Sales\": 40 files, 5.5 MB");
    EXPECT_EQ(restore_progress_text(true, "Sales", p), "Đang khôi phục \"Sales\": 40 tệp, 5.5 MB");
    EXPECT_EQ(import_progress_text(false, "s.zip", p), "Importing \"s.zip\": 40 files, 5.5 MB");
    EXPECT_EQ(import_progress_text(true, "s.zip", p), "Đang nhập \"s.zip\": 40 tệp, 5.5 MB");
    EXPECT_EQ(restore_account_text(false, "Sales", 7), "Restored \"Sales\" (7 files)");
    EXPECT_EQ(import_text(true, "Sales", 7), "Đã nhập \"Sales\" (7 tệp)");
}

}  // namespace
}  // namespace lumaret::app
