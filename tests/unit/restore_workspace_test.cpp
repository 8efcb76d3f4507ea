/*
 * Checks how a workspace's backup archive is found, restored into an existing workspace, or
 * imported as a new one. The first tests build small archives in temporary folders and ask the
 * search and the metadata reader whose they are. The fixture then sets up two workspaces on disk
 * and in a config, and passes both to restore_workspace or import_workspace, which change the
 * config in place. Tests compare the returned result, that config, the profile folders and the ids
 * recorded when a view is released. The last test takes an archive from the writer through the
 * search to a plain restore, so the three must agree on names and contents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backup/restore.h"
#include "backup/writer.h"
#include "config/model.h"
#include "fakes/fakes.h"
#include "restore_test_support.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeSleeper;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;
using testing::picture;
using testing::sample_cookies;
using testing::sample_metadata;
using testing::write_backup;

// The given id overwrites the one new_account set, so tests can put the same id into archives and
// compare against it.
config::AccountProfile workspace(std::string id, std::string name, size_t index) {
    config::AccountProfile a = config::new_account(std::move(name), index);
    a.id = std::move(id);
    return a;
}

// An archive of the given kind: "alpha" and "other" carry a description
// with that workspace's id, "bare" only a tree entry, "text" is no archive.
void write_candidate(const fs::path& path, const std::string& kind) {
    // Case names such as "Alpha/Alpha.zip" include a subfolder, which has to exist before the file
    // is written.
    fs::create_directories(path.parent_path());
    if (kind == "text") {
        write_file(path, "zip");
    } else if (kind == "bare") {
        write_backup(path, {{"EBWebView/Local State", "{}"}});
    } else {
        // Both kinds carry the name "Alpha" and differ only in the id. A search that trusted the
        // name would take the other workspace's archive and fail the cases below.
        const BackupMetadata meta = kind == "alpha" ? sample_metadata("a1b2c3d4e5f6", "Alpha")
                                                    : sample_metadata("ffffffffffff", "Alpha");
        write_backup(
            path, {{"account_meta.json", metadata_to_json(meta)}, {"EBWebView/Local State", kind}});
    }
}

// Runs the search over small folder layouts. A file's name only makes it a candidate; the id in
// its description decides whether it is taken.
TEST(FindWorkspaceArchive, TakesOnlyTheWorkspacesOwnArchive) {
    const config::AccountProfile alpha = workspace("a1b2c3d4e5f6", "Alpha", 0);
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;  // below the backup folder
        std::optional<std::string> found;
    };
    // Paths are relative to the backup folder. In the first case both files carry Alpha's id, and
    // the one named after the workspace wins. Directly in the backup folder, the matching files
    // end in "_a1b2c3d4e5f6.zip". In the planted case that ending is right but the description
    // says ffffffffffff, so nothing is found. The "bare" and "text" files tell no id at all, and
    // are passed over even under the expected names.
    const std::vector<Case> cases = {
        {"its own archive",
         {{"Alpha/Alpha.zip", "alpha"}, {"Alpha/other.zip", "alpha"}},
         "Alpha/Alpha.zip"},
        {"another zip in its folder",
         {{"Alpha/other.zip", "alpha"}, {"Alpha/notes.txt", "text"}},
         "Alpha/other.zip"},
        {"only exactly .zip",
         {{"Alpha/x.ZIP", "alpha"}, {"x_a1b2c3d4e5f6.zip", "alpha"}},
         "x_a1b2c3d4e5f6.zip"},
        {"an old name with the id",
         {{"Old Name_a1b2c3d4e5f6.zip", "alpha"}},
         "Old Name_a1b2c3d4e5f6.zip"},
        {"another workspace's",
         {{"Beta/Beta.zip", "other"}, {"x_ffffffffffff.zip", "other"}},
         std::nullopt},
        {"nothing", {}, std::nullopt},
        // A cloud folder shared with another computer whose workspace has the
        // same name: that one's archive holds the usual name.
        {"its own beside another's",
         {{"Alpha/Alpha.zip", "other"}, {"Alpha/Alpha_a1b2c3d4e5f6.zip", "alpha"}},
         "Alpha/Alpha_a1b2c3d4e5f6.zip"},
        {"only another's under its name", {{"Alpha/Alpha.zip", "other"}}, std::nullopt},
        {"another's, then its own in its folder",
         {{"Alpha/Alpha.zip", "other"}, {"Alpha/a.zip", "other"}, {"Alpha/b.zip", "alpha"}},
         "Alpha/b.zip"},
        {"a planted file named with its id",
         {{"Alpha/Alpha.zip", "other"}, {"x_a1b2c3d4e5f6.zip", "other"}},
         std::nullopt},
        {"archives whose owner they do not tell",
         {{"Alpha/Alpha.zip", "bare"}, {"Alpha/Alpha_a1b2c3d4e5f6.zip", "text"}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder per case; files left from an earlier case could otherwise be found by a
        // later one.
        TempDir dir;
        for (const auto& [name, kind] : c.files) {
            write_candidate(dir / name, kind);
        }
        const auto found = find_workspace_archive(dir.path(), alpha);
        if (c.found) {
            // Fatal, because the next line dereferences the optional. It also ends the whole test,
            // so later cases do not run after a miss here.
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, dir / *c.found);
        } else {
            // The message is evaluated only when the check fails, which means found holds a path
            // and may be dereferenced.
            EXPECT_FALSE(found) << *found;
        }
    }
    // With no backup folder set there is nowhere to look, and the search returns nothing instead
    // of failing.
    EXPECT_FALSE(find_workspace_archive(std::nullopt, alpha));
    // A folder as N.zip is no archive.
    TempDir dir;
    // The name is exactly the preferred one, so a search that only asked whether the path exists
    // would return this folder.
    fs::create_directories(dir / "Alpha/Alpha.zip");
    EXPECT_FALSE(find_workspace_archive(dir.path(), alpha));
}

// What the app asks before restoring a file the person picked.
TEST(FindWorkspaceArchive, TellsWhoseAnArchiveIs) {
    TempDir dir;
    write_candidate(dir / "alpha.zip", "alpha");
    write_candidate(dir / "bare.zip", "bare");
    write_candidate(dir / "text.zip", "text");
    // A later description replaces an earlier one, as a restore reads them.
    write_backup(dir / "two.zip",
                 {{"account_meta.json", metadata_to_json(sample_metadata("111111111111"))},
                  {"account_meta.json", metadata_to_json(sample_metadata("222222222222"))}});
    EXPECT_EQ(archive_account_id(dir / "alpha.zip"), std::optional<std::string>("a1b2c3d4e5f6"));
    EXPECT_EQ(archive_account_id(dir / "two.zip"), std::optional<std::string>("222222222222"));
    // No description, not a zip, and no such file all come back as an empty id. A caller that
    // needs the reason uses read_archive_metadata, checked next.
    EXPECT_FALSE(archive_account_id(dir / "bare.zip"));
    EXPECT_FALSE(archive_account_id(dir / "text.zip"));
    EXPECT_FALSE(archive_account_id(dir / "missing.zip"));

    auto meta = read_archive_metadata(dir / "alpha.zip");
    ASSERT_TRUE(meta.ok()) << meta.error();
    // Two layers: the outer result says whether the archive could be read, the inner optional
    // whether it holds a description. A bare archive is therefore ok() with an empty optional,
    // while a text file or a missing one is an error with its own message.
    ASSERT_TRUE(*meta);
    EXPECT_EQ(**meta, sample_metadata("a1b2c3d4e5f6", "Alpha"));
    auto bare = read_archive_metadata(dir / "bare.zip");
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_FALSE(*bare);
    auto text = read_archive_metadata(dir / "text.zip");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "Invalid backup archive: no ZIP central directory found");
    auto missing = read_archive_metadata(dir / "missing.zip");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Could not open backup " + (dir / "missing.zip").string() +
                                   ": No such file or directory");
}

// Two workspaces with files on disk: Alpha, which the tests restore into, and Beta, which must
// stay as it is.
class RestoreWorkspace : public ::testing::Test {
  protected:
    void SetUp() override {
        config_.accounts.push_back(workspace("a1b2c3d4e5f6", "Alpha", 0));
        config_.accounts.push_back(workspace("0123456789ab", "Beta", 1));
        // Beta starts as the active one, so a test can see whether a restore into Alpha switched
        // to it or a failure left it alone.
        config_.active_account_id = "0123456789ab";
        write_file(dir_ / "data/profiles/Alpha/EBWebView/Local State", "old alpha");
        write_file(dir_ / "data/profiles/Beta/EBWebView/Local State", "beta");
        // seams_ holds only a pointer. sleeper_ is declared before it and so destroyed after it,
        // and a copy of seams_ shares the same sleeper.
        seams_.sleeper = &sleeper_;
    }
    fs::path data() const { return dir_ / "data"; }
    fs::path archive() const { return dir_ / "Alpha.zip"; }
    // Makes the callback that a restore calls to have a workspace's view let go of its files. It
    // notes the id and reads Alpha's file at that very moment, since after the restore the old
    // content is gone and the order could no longer be checked. It captures this, so it must not
    // outlive the fixture.
    ReleaseProfile recorder() {
        return [this](const std::string& id) {
            released_.push_back(id);
            // The files are still the old ones when the view lets go.
            EXPECT_EQ(read_file(data() / "profiles/Alpha/EBWebView/Local State"), "old alpha");
        };
    }
    // Of the four entries two lie under EBWebView, which is why the tests expect files to be 2:
    // the description and the cookie export are not counted.
    void write_alpha_backup(const BackupMetadata& meta) {
        write_backup(archive(), {{"account_meta.json", metadata_to_json(meta)},
                                 {"cookies_export.json", cookies_to_json(sample_cookies())},
                                 {"EBWebView/Local State", "restored"},
                                 {"EBWebView/Default/Cookies", "jar"}});
    }
    // Names directly below profiles, as a set because directory order is unspecified. Comparing
    // the whole set also catches a temporary folder left behind.
    std::set<std::string> profile_folders() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(data() / "profiles")) {
            out.insert(e.path().filename().string());
        }
        return out;
    }

    TempDir dir_;
    config::AppConfig config_;
    FakeSleeper sleeper_;
    RestoreSeams seams_;
    std::vector<std::string> released_;
};

TEST_F(RestoreWorkspace, RestoresIntoTheWorkspaceAndMakesItActive) {
    // The description names another workspace: the archive still goes where it was sent.
    BackupMetadata other = sample_metadata("0123456789ab", "Beta elsewhere");
    write_alpha_backup(other);
    // A copy, since restore_workspace changes config_ in place.
    const config::AccountProfile before = config_.accounts[0];
    auto result = restore_workspace(config_, data(), "a1b2c3d4e5f6", archive(), recorder(), seams_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(released_, std::vector<std::string>{"a1b2c3d4e5f6"});
    // The workspace's own name, not "Beta elsewhere" from the description.
    EXPECT_EQ(result->name, "Alpha");
    EXPECT_EQ(result->files, 2u);
    EXPECT_EQ(result->cookies, sample_cookies());
    EXPECT_FALSE(result->created);
    EXPECT_EQ(config_.active_account_id, "a1b2c3d4e5f6");
    EXPECT_EQ(config_.accounts[0], before);  // the archive's description is not used
    EXPECT_EQ(read_file(data() / "profiles/Alpha/EBWebView/Local State"), "restored");
    EXPECT_EQ(read_file(data() / "profiles/Beta/EBWebView/Local State"), "beta");
}

TEST_F(RestoreWorkspace, UnknownWorkspaceTouchesNothing) {
    write_alpha_backup(sample_metadata());
    const config::AppConfig before = config_;
    auto result = restore_workspace(config_, data(), "ffffffffffff", archive(), recorder(), seams_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Workspace not found");
    // The id is looked up before any view is released, so a wrong id does not disturb an open
    // workspace.
    EXPECT_TRUE(released_.empty());
    EXPECT_EQ(config_, before);
}

// The file has no zip structure, so the restore fails before Alpha's files are replaced, and Beta
// stays active.
TEST_F(RestoreWorkspace, AFailedRestoreKeepsTheActiveWorkspace) {
    write_file(archive(), "not a zip");
    auto result = restore_workspace(config_, data(), "a1b2c3d4e5f6", archive(), recorder(), seams_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(config_.active_account_id, "0123456789ab");
    EXPECT_EQ(read_file(data() / "profiles/Alpha/EBWebView/Local State"), "old alpha");
}

TEST_F(RestoreWorkspace, ImportsAsANewWorkspace) {
    BackupMetadata meta = sample_metadata("9f8e7d6c5b4a", "Gamma");
    write_alpha_backup(meta);
    auto result = import_workspace(config_, data(), archive(), recorder(), seams_);
    ASSERT_TRUE(result.ok()) << result.error();
    // A new workspace has no view holding files, so there is nothing to release.
    EXPECT_TRUE(released_.empty());
    EXPECT_TRUE(result->created);
    EXPECT_EQ(result->name, "Gamma");
    EXPECT_EQ(result->files, 2u);
    EXPECT_EQ(result->cookies, sample_cookies());
    // Fatal, so that back() below is surely the imported workspace and not Beta.
    ASSERT_EQ(config_.accounts.size(), 3u);
    const config::AccountProfile& gamma = config_.accounts.back();
    EXPECT_EQ(gamma.id, "9f8e7d6c5b4a");
    EXPECT_EQ(gamma.name, "Gamma");
    EXPECT_EQ(gamma.folder_name, "Gamma");
    EXPECT_EQ(gamma.color, meta.color);
    EXPECT_EQ(gamma.proxy, meta.proxy);
    EXPECT_FALSE(gamma.proxy.password);
    EXPECT_TRUE(gamma.auto_wake);
    EXPECT_FALSE(gamma.backup_dir);
    // Taken from the description's backed_up_at, not from the time of the import.
    EXPECT_EQ(gamma.last_backup_at, "2026-03-04 05:06:07");
    EXPECT_EQ(config_.active_account_id, "9f8e7d6c5b4a");
    EXPECT_EQ(read_file(data() / "profiles/Gamma/EBWebView/Local State"), "restored");
    EXPECT_EQ(profile_folders(), (std::set<std::string>{"Alpha", "Beta", "Gamma"}));
}

// When the archive's id belongs to a workspace already in the config, the import replaces that
// workspace's files: its view is released first, and no account or folder is added.
TEST_F(RestoreWorkspace, ImportingAnExistingIdRestoresIntoIt) {
    write_alpha_backup(sample_metadata("a1b2c3d4e5f6", "Alpha on another computer"));
    auto result = import_workspace(config_, data(), archive(), recorder(), seams_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->created);
    // Here the name reported is the archive's, whereas restore_workspace reports the workspace's
    // own.
    EXPECT_EQ(result->name, "Alpha on another computer");
    EXPECT_EQ(released_, std::vector<std::string>{"a1b2c3d4e5f6"});
    EXPECT_EQ(config_.accounts.size(), 2u);
    EXPECT_EQ(config_.active_account_id, "a1b2c3d4e5f6");
    EXPECT_EQ(read_file(data() / "profiles/Alpha/EBWebView/Local State"), "restored");
    EXPECT_EQ(profile_folders(), (std::set<std::string>{"Alpha", "Beta"}));
}

TEST_F(RestoreWorkspace, ImportedIdsAreFilteredAndStayUnique) {
    struct Case {
        const char* label;
        std::string archive_id;
        std::optional<std::string> id;  // none: a fresh 12-digit one
    };
    // Filtering drops characters such as "/", "!" and ".": "ab/cd!12" becomes "abcd12", and
    // "!!/.." becomes empty, which calls for a fresh id. "0123456789ab!" becomes Beta's id; it is
    // not taken as Beta, but gets a fresh id too. Ids are compared with case, so "A1B2C3D4E5F6"
    // may stand beside Alpha's lower-case one.
    const std::vector<Case> cases = {
        {"filtered", "ab/cd!12", "abcd12"},
        {"kept", "My-Id_7", "My-Id_7"},
        {"nothing left", "!!/..", std::nullopt},
        {"filtered onto another workspace's id", "0123456789ab!", std::nullopt},
        {"filtered onto a differently cased id", "A1B2C3D4E5F6", "A1B2C3D4E5F6"},
    };
    // The cases share config_ and the data folder on purpose: the accounts pile up, so ids must
    // stay unique across imports and the folder name "Imported" is taken from the second case on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_alpha_backup(sample_metadata(c.archive_id, "Imported"));
        auto result = import_workspace(config_, data(), archive(), recorder(), seams_);
        ASSERT_TRUE(result.ok()) << result.error();
        ASSERT_TRUE(result->created);
        // A reference into the vector, good only until the next import adds an account; it ends
        // with this round of the loop.
        const std::string& id = config_.accounts.back().id;
        EXPECT_EQ(result->id, id);
        if (c.id) {
            EXPECT_EQ(id, *c.id);
        } else {
            EXPECT_EQ(id.size(), 12u);
            EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) {
                return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
            }));
        }
        std::set<std::string> ids;
        for (const auto& a : config_.accounts) {
            ids.insert(a.id);
        }
        // A set drops duplicates, so equal sizes mean that no two workspaces share an id.
        EXPECT_EQ(ids.size(), config_.accounts.size());
    }
    // This covers the id that filters to Beta's as well: had it been matched to Beta, her view
    // would have been released and the files replaced.
    EXPECT_TRUE(released_.empty());
    // Each import got a folder of its own.
    EXPECT_EQ(profile_folders(),
              (std::set<std::string>{"Alpha", "Beta", "Imported", "Imported (2)", "Imported (3)",
                                     "Imported (4)", "Imported (5)"}));
}

// Without a description the name comes from the file's stem, the id is fresh, and there are no
// cookies and no backup time.
TEST_F(RestoreWorkspace, ImportsWithoutADescription) {
    const fs::path team = dir_ / "Team Alpha.zip";
    write_backup(team, {{"EBWebView/Local State", "team"}});
    auto result = import_workspace(config_, data(), team, recorder(), seams_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->name, "Team Alpha");
    EXPECT_TRUE(result->cookies.empty());
    const config::AccountProfile& added = config_.accounts.back();
    EXPECT_EQ(added.name, "Team Alpha");
    // The colour follows the number of workspaces before the import: two here, so index 2, and
    // three for the second import below, so index 3.
    EXPECT_EQ(added.color, config::palette_color(2));
    EXPECT_EQ(added.id.size(), 12u);
    EXPECT_NE(added.id, config_.accounts[0].id);
    EXPECT_FALSE(added.last_backup_at);
    EXPECT_EQ(read_file(data() / "profiles/Team Alpha/EBWebView/Local State"), "team");

    // The dot is no hex digit, so it ends the \xfe escape. The bytes FF FE are not valid UTF-8,
    // which makes the import fall back to a fixed name.
    const fs::path unnamed = dir_ / "\xff\xfe.zip";  // a stem that is no text
    write_backup(unnamed, {{"EBWebView/Local State", "x"}});
    auto second = import_workspace(config_, data(), unnamed, recorder(), seams_);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->name, "Imported Workspace");
    EXPECT_EQ(config_.accounts.back().name, "Imported Workspace");
    EXPECT_EQ(config_.accounts.back().color, config::palette_color(3));
}

TEST_F(RestoreWorkspace, AFailedImportLeavesNoTemporaryFolder) {
    write_backup(archive(), {{"EBWebView/a", "x"}, {"EBWebView/b", "y"}});
    // A copy, so the limit set here does not reach the second half of the test, which uses seams_
    // again.
    RestoreSeams seams = seams_;
    // The archive holds two files, one more than allowed.
    seams.max_files = 1;
    const config::AppConfig before = config_;
    auto result = import_workspace(config_, data(), archive(), recorder(), seams);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Backup exceeds maximum allowed file count");
    EXPECT_EQ(config_, before);
    EXPECT_EQ(profile_folders(), (std::set<std::string>{"Alpha", "Beta"}));

    // One that fails while unpacking, after the folder was made.
    write_file(dir_ / "bad.zip", "");
    // The positional values are repeat 0, method 8 (deflate), flag_or 0 and bad_crc true. The
    // checksum is changed in both headers and the data left intact, so the archive opens normally
    // and the fault shows only once the entry is unpacked.
    testing::write_raw_archive(
        dir_ / "bad.zip",
        testing::RawArchive{{testing::RawEntry{"EBWebView/a", "data", 0, 8, 0, true}}});
    result = import_workspace(config_, data(), dir_ / "bad.zip", recorder(), seams_);
    ASSERT_FALSE(result.ok());
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(result.error().rfind("Extract error ", 0), 0u) << result.error();
    EXPECT_EQ(config_, before);
    EXPECT_EQ(profile_folders(), (std::set<std::string>{"Alpha", "Beta"}));
}

// An archive written by the program's own writer comes back whole.
TEST_F(RestoreWorkspace, RoundTripThroughTheWriter) {
    // Four files go in, but only Local State and Default/Cookies are expected back: the writer
    // leaves out the Cache folder and the LOCK file.
    write_file(dir_ / "src/EBWebView/Local State", "state");
    write_file(dir_ / "src/EBWebView/Default/Cookies", "jar");
    write_file(dir_ / "src/EBWebView/Default/Cache/data_0", "cache");
    write_file(dir_ / "src/EBWebView/Default/LOCK", "");
    BackupJob job;
    job.account = config_.accounts[0];
    // Set on the job's copy alone, to check further down that the password does not reach the
    // archive's description.
    job.account.proxy.password = "hunter2";
    job.backup_folder = dir_ / "backups";
    job.profile_dir = dir_ / "src";
    job.cookies = sample_cookies();
    job.backed_up_at = "2026-01-02 03:04:05";
    job.compress.workers = 2;
    job.durable = false;
    auto written = write_workspace_backup(job);
    ASSERT_TRUE(written.ok()) << written.error();
    const auto found = find_workspace_archive(dir_ / "backups", config_.accounts[0]);
    ASSERT_TRUE(found);
    // Ties the writer's file naming to the search: if one changes without the other, a backup
    // could no longer be found.
    EXPECT_EQ(*found, written->archive_path);

    auto restored = restore_archive_into(*found, dir_ / "fresh");
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(restored->files, 2u);
    EXPECT_EQ(restored->cookies, sample_cookies());
    ASSERT_TRUE(restored->metadata);
    EXPECT_EQ(restored->metadata->account_id, "a1b2c3d4e5f6");
    EXPECT_FALSE(restored->metadata->proxy.password);
    // Compares the full tree, folders included, so an empty Cache folder or a stray LOCK would
    // fail here even with the file count right.
    EXPECT_EQ(picture(dir_ / "fresh/EBWebView"),
              (std::map<std::string, std::string>{
                  {"Default", "<dir>"}, {"Default/Cookies", "jar"}, {"Local State", "state"}}));
}

}  // namespace
}  // namespace lumaret::backup
