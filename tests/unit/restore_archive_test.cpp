#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/archive_format.h"
#include "backup/restore.h"
#include "fakes/fakes.h"
#include "fakes/log_capture.h"
#include "restore_test_support.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeSleeper;
using lumaret::testing::LogCapture;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;
using testing::Named;
using testing::picture;
using testing::RawArchive;
using testing::RawEntry;
using testing::sample_cookies;
using testing::sample_metadata;
using testing::write_backup;
using testing::write_raw_archive;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A profile folder with a live tree, an archive beside it, and a folder
// next to the profile that no archive may reach.
class RestoreArchive : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(profile() / "EBWebView/Local State", "live state");
        write_file(profile() / "EBWebView/Default/Cookies", "live cookies");
        write_file(dir_ / "outside/keep.txt", "untouched");
    }
    fs::path profile() const { return dir_ / "profiles/Alpha"; }
    fs::path archive() const { return dir_ / "in.zip"; }
    fs::path live() const { return profile() / "EBWebView"; }

    // Everything but the archive itself.
    std::map<std::string, std::string> everything() const {
        auto all = picture(dir_.path());
        all.erase("in.zip");
        return all;
    }

    // A failed restore: the message, nothing changed anywhere, no staging.
    void expect_refused(const RestoreSeams& seams, const std::string& message) {
        const auto before = everything();
        auto result = restore_archive_into(archive(), profile(), seams);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), message);
        EXPECT_EQ(everything(), before);
        EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
        EXPECT_FALSE(fs::exists(profile() / "EBWebView._old"));
    }

    TempDir dir_;
};

std::string metadata_json() {
    return metadata_to_json(sample_metadata());
}

TEST_F(RestoreArchive, ReplacesTheLiveTreeAndHandsBackRecords) {
    write_backup(archive(), {{"account_meta.json", metadata_json()},
                             {"cookies_export.json", cookies_to_json(sample_cookies())},
                             {"EBWebView/Local State", "restored state"},
                             {"EBWebView/Default/Local Storage/leveldb/000003.log", "storage"},
                             {"EBWebView/./Default/../Default/Preferences", "prefs"},
                             {"EBWebView\\Default\\IndexedDB\\x.blob", "indexed"},
                             {"EBWebView/empty", ""}});
    std::vector<RestoreProgress> progress;
    RestoreSeams seams;
    seams.progress = [&](const RestoreProgress& p) { progress.push_back(p); };
    auto result = restore_archive_into(archive(), profile(), seams);
    ASSERT_TRUE(result.ok()) << result.error();

    EXPECT_EQ(result->files, 5u);
    EXPECT_EQ(result->cookies, sample_cookies());
    ASSERT_TRUE(result->metadata);
    EXPECT_EQ(*result->metadata, sample_metadata());
    const std::map<std::string, std::string> want = {
        {"Default", "<dir>"},
        {"Default/IndexedDB", "<dir>"},
        {"Default/IndexedDB/x.blob", "indexed"},
        {"Default/Local Storage", "<dir>"},
        {"Default/Local Storage/leveldb", "<dir>"},
        {"Default/Local Storage/leveldb/000003.log", "storage"},
        {"Default/Preferences", "prefs"},
        {"Local State", "restored state"},
        {"empty", ""},
    };
    EXPECT_EQ(picture(live()), want);  // the live cookies file is gone
    EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
    EXPECT_FALSE(fs::exists(profile() / "EBWebView._old"));
    ASSERT_EQ(progress.size(), 5u);
    EXPECT_EQ(progress.back().files, 5u);
    EXPECT_EQ(progress.back().bytes, std::string("restored statestorageprefsindexed").size());
}

TEST_F(RestoreArchive, RecordsAloneLeaveTheLiveTreeAlone) {
    write_backup(archive(), {{"account_meta.json", metadata_json()},
                             {"cookies_export.json", cookies_to_json(sample_cookies())}});
    const auto before = picture(live());
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 0u);
    EXPECT_EQ(result->cookies.size(), 2u);
    EXPECT_EQ(picture(live()), before);
    EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
}

TEST_F(RestoreArchive, CreatesAMissingProfileFolder) {
    write_backup(archive(), {{"EBWebView/Local State", "x"}});
    const fs::path fresh = dir_ / "profiles/_import_new";
    auto result = restore_archive_into(archive(), fresh);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->metadata);
    EXPECT_EQ(read_file(fresh / "EBWebView/Local State"), "x");
    EXPECT_EQ(picture(fresh).size(), 2u);  // the tree folder and its file
}

// Archives made by other tools, in the shapes they take.
TEST_F(RestoreArchive, ReadsOtherWritersShapes) {
    struct Case {
        const char* label;
        RawArchive raw;
        bool empty_folder;
    };
    const std::vector<Case> cases = {
        {"stored and deflated, directory entries",
         {{RawEntry{"EBWebView/", "", 0, 0}, RawEntry{"EBWebView/Default/", "", 0, 0},
           RawEntry{"EBWebView/Default/a", "stored bytes", 0, 0},
           RawEntry{"EBWebView/Default/b", "", 70000, 8, 0, false, std::nullopt, std::nullopt, 'b'},
           RawEntry{"EBWebView/Empty Folder/", "", 0, 0}}},
         true},
        {"data descriptors",
         {{RawEntry{"EBWebView/Default/a", "stored bytes", 0, 0},
           RawEntry{"EBWebView/Default/b", "", 70000, 8, 0, false, std::nullopt, std::nullopt,
                    'b'}},
          true},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_raw_archive(archive(), c.raw);
        auto result = restore_archive_into(archive(), profile());
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->files, 2u);  // directories are not counted
        EXPECT_EQ(read_file(live() / "Default/a"), "stored bytes");
        EXPECT_EQ(read_file(live() / "Default/b"), std::string(70000, 'b'));
        EXPECT_FALSE(fs::exists(live() / "Local State"));
        EXPECT_EQ(fs::is_directory(live() / "Empty Folder"), c.empty_folder);
    }
}

TEST_F(RestoreArchive, ReadsInfoZipArchivesWithLargeFileRecords) {
    write_file(dir_ / "src/EBWebView/Local State", "zip state");
    write_file(dir_ / "src/EBWebView/Default/data", std::string(100000, 'z'));
    const auto run =
        testing::run_command("cd " + testing::quoted(dir_ / "src") + " && zip -q -r -fz " +
                             testing::quoted(archive()) + " EBWebView");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    fs::remove_all(dir_ / "src");
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 2u);
    EXPECT_EQ(read_file(live() / "Local State"), "zip state");
    EXPECT_EQ(read_file(live() / "Default/data"), std::string(100000, 'z'));

    // The ZIP library reads neither the checksum nor the size of such an
    // entry; a damaged checksum and a large-file record that claims less
    // are still caught.
    static const char* kPatch = R"PY(
import struct, sys
path, mode = sys.argv[1], sys.argv[2]
d = bytearray(open(path, "rb").read())
name = b"EBWebView/Default/data"
c = d.find(b"PK\x01\x02")
while d[c + 46:c + 46 + struct.unpack_from("<H", d, c + 28)[0]] != name:
    c = d.find(b"PK\x01\x02", c + 1)
lo = struct.unpack_from("<I", d, c + 42)[0]
if mode == "crc":
    for at in (c + 16, lo + 14):
        struct.pack_into("<I", d, at, struct.unpack_from("<I", d, at)[0] ^ 1)
else:
    at = c + 46 + len(name)
    while struct.unpack_from("<H", d, at)[0] != 1:
        at += 4 + struct.unpack_from("<H", d, at + 2)[0]
    struct.pack_into("<Q", d, at + 4, 1000)
open(path, "wb").write(d)
)PY";
    const fs::path pristine = dir_ / "pristine.zip";
    fs::copy_file(archive(), pristine);
    struct Case {
        const char* mode;
        std::string error;
        uint64_t most_written;
    };
    const fs::path target = profile() / "_restore_staging/EBWebView/Default/data";
    for (const Case& c : {Case{"crc", "checksum mismatch", 100000 + 9},
                          Case{"size", "longer than its header says", 1001}}) {
        SCOPED_TRACE(c.mode);
        fs::copy_file(pristine, archive(), fs::copy_options::overwrite_existing);
        const auto patched = testing::run_command("/usr/bin/python3 -c " + testing::quoted(kPatch) +
                                                  " " + testing::quoted(archive()) + " " + c.mode);
        ASSERT_EQ(patched.exit_code, 0) << patched.output;
        RestoreSeams seams;
        uint64_t written = 0;
        seams.on_write = [&](uint64_t total) { written = std::max(written, total); };
        expect_refused(seams, "Extract error " + target.string() + ": " + c.error);
        EXPECT_LE(written, c.most_written);
    }
}

// Names no reader may use are ignored: not counted, not unpacked, nowhere.
TEST_F(RestoreArchive, IgnoresUnsafeNames) {
    const std::vector<std::string> names = {
        "../x",
        "/x",
        "C:/x",
        "c:x",
        "EBWebView/../../x",
        "EBWebView\\..\\..\\x",
        "EBWebView/..\\../x",
        std::string("EBWebView/a\0/../../../x", 24),
        "ebwebview/x",
        "./EBWebView/x",
    };
    RawArchive raw;
    raw.entries.push_back(RawEntry{"account_meta.json", metadata_json()});
    for (const std::string& name : names) {
        raw.entries.push_back(RawEntry{name, "evil"});
    }
    write_raw_archive(archive(), raw);
    const auto before = everything();
    LogCapture logs;
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 0u);
    EXPECT_EQ(everything(), before);
    // ebwebview/x and ./EBWebView/x are safe, just not part of the tree.
    EXPECT_EQ(logs.count(log::kBackup, "Ignored 8 entries of a backup archive whose names"), 1u);
}

TEST_F(RestoreArchive, NeverMakesLinks) {
    RawArchive raw;
    raw.entries.push_back(RawEntry{"EBWebView/link", "../../../outside", 0, 0});
    raw.entries.back().unix_mode = 0120777;
    raw.entries.push_back(RawEntry{"EBWebView/link/keep.txt", "through the link"});
    raw.entries.push_back(RawEntry{"EBWebView/Local State", "new"});
    write_raw_archive(archive(), raw);
    LogCapture logs;
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 2u);
    EXPECT_EQ(logs.count(log::kBackup, "Ignored 1 link entries"), 1u);
    EXPECT_FALSE(fs::is_symlink(live() / "link"));
    EXPECT_EQ(read_file(live() / "link/keep.txt"), "through the link");
    EXPECT_EQ(read_file(dir_ / "outside/keep.txt"), "untouched");
}

TEST_F(RestoreArchive, DuplicatedNames) {
    write_backup(archive(), {{"EBWebView/Default/Cookies", "first"},
                             {"EBWebView/Default/cookies", "lower case"},
                             {"EBWebView/Default/Cookies", "second"}});
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 3u);  // every file entry counts
    EXPECT_EQ(read_file(live() / "Default/Cookies"), "second");
    EXPECT_EQ(read_file(live() / "Default/cookies"), "lower case");
    EXPECT_EQ(picture(live()).size(), 3u);
}

TEST_F(RestoreArchive, RecordsThatDoNotFitAreAbsent) {
    std::string big = "[";
    while (big.size() < 3 * kMiB) {
        big += R"({"name":"n","value":"v","domain":"zalo.me"},)";
    }
    big += R"({"name":"n","value":"v","domain":"zalo.me"}])";
    write_backup(archive(), {{"account_meta.json", R"({"version":2,"account_id":5})"},
                             {"cookies_export.json", big},
                             {"EBWebView/Local State", "x"}});
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->metadata);
    EXPECT_TRUE(result->cookies.empty());
    EXPECT_EQ(result->files, 1u);
}

TEST_F(RestoreArchive, ADamagedRecordIsAbsentAndAnEarlierOneStays) {
    BackupMetadata later = sample_metadata("ffffffffffff", "Later");
    write_raw_archive(
        archive(),
        RawArchive{
            {RawEntry{"account_meta.json", metadata_json()},
             RawEntry{"account_meta.json", metadata_to_json(later), 0, 8, 0, true},
             RawEntry{"cookies_export.json", cookies_to_json(sample_cookies()), 0, 0, 0, true},
             RawEntry{"EBWebView/Local State", "x"}}});
    LogCapture logs;
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->metadata);
    EXPECT_EQ(*result->metadata, sample_metadata());
    EXPECT_TRUE(result->cookies.empty());
    EXPECT_EQ(logs.count(log::kBackup, "Ignored the archive's description: damaged data"), 1u);
    EXPECT_EQ(logs.count(log::kBackup, "Ignored the archive's cookie list: damaged data"), 1u);
    EXPECT_FALSE(logs.mentions("s3cr3t"));
}

// Each refused archive leaves everything as it was.
TEST_F(RestoreArchive, RefusesHostileArchives) {
    struct Case {
        const char* label;
        RawArchive raw;
        std::string message_start;
    };
    const std::string meta = metadata_json();
    const std::vector<Case> cases = {
        {"nothing of a backup",
         {{RawEntry{"ebwebview/Local State", "x"}, RawEntry{"../EBWebView/x", "x"},
           RawEntry{"account_meta.json", "{}"}}},
         "Archive does not look like a Lumaret Web backup"},
        {"metadata of wrong types",
         {{RawEntry{"account_meta.json", R"({"version":"2","account_id":1})"}}},
         "Archive does not look like a Lumaret Web backup"},
        {"an empty cookie list alone",
         {{RawEntry{"cookies_export.json", "[]"}}},
         "Archive does not look like a Lumaret Web backup"},
        {"encrypted entry",
         {{RawEntry{"account_meta.json", meta}, RawEntry{"EBWebView/a", "x", 0, 0, 1}}},
         "Zip read error: "},
        {"unsupported method",
         {{RawEntry{"account_meta.json", meta}, RawEntry{"EBWebView/a", "xyz", 0, 14}}},
         "Zip read error: "},
        {"damaged checksum",
         {{RawEntry{"EBWebView/Local State", "ok"},
           RawEntry{"EBWebView/a", std::string(5000, 'a'), 0, 8, 0, true}}},
         "Extract error "},
        {"a header that claims less than the entry holds",
         {{RawEntry{"EBWebView/a", "", 100000, 8, 0, false, 1000, std::nullopt, 'a'}}},
         "Extract error "},
        {"a header that claims more than the entry holds",
         {{RawEntry{"EBWebView/a", std::string(1000, 'a'), 0, 8, 0, false, 100000}}},
         "Extract error "},
        {"truncated in the data",
         {{RawEntry{"EBWebView/a", std::string(20000, 'q')}}, false, 60},
         "Invalid backup archive: "},
        {"truncated in the end record",
         {{RawEntry{"EBWebView/a", std::string(20000, 'q')}}, false, -10},
         "Invalid backup archive: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_raw_archive(archive(), c.raw);
        const auto before = everything();
        auto result = restore_archive_into(archive(), profile());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind(c.message_start, 0), 0u) << result.error();
        EXPECT_EQ(everything(), before);
        EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
    }
}

TEST_F(RestoreArchive, RefusesWhatIsNoArchive) {
    expect_refused({},
                   "Could not open backup " + archive().string() + ": No such file or directory");
    write_file(archive(), "PK\x03\x04 but nothing more");
    expect_refused({}, "Invalid backup archive: no ZIP central directory found");
}

TEST_F(RestoreArchive, FileCountLimitAtTheRealLimit) {
    std::vector<Named> entries;
    for (int i = 0; i < 15000; ++i) {
        entries.push_back({"EBWebView/d" + std::to_string(i % 50) + "/f" + std::to_string(i), ""});
    }
    write_backup(archive(), entries);
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 15000u);

    write_file(live() / "Local State", "live state");
    entries.push_back({"EBWebView/one too many", ""});
    write_backup(archive(), entries);
    expect_refused({}, "Backup exceeds maximum allowed file count");
}

TEST_F(RestoreArchive, SizeLimitCountsWhatTheHeadersClaim) {
    struct Case {
        const char* label;
        std::vector<RawEntry> entries;
        bool ok;
    };
    const uint64_t limit = kMiB;
    const std::vector<Case> cases = {
        {"exactly the limit", {RawEntry{"EBWebView/a", "", limit}}, true},
        {"the limit in two",
         {RawEntry{"EBWebView/a", "", limit / 2}, RawEntry{"EBWebView/b", "", limit / 2}},
         true},
        {"one byte more", {RawEntry{"EBWebView/a", "", limit + 1}}, false},
        {"the limit, then an empty file",
         {RawEntry{"EBWebView/a", "", limit}, RawEntry{"EBWebView/b", ""}},
         false},
        {"more in several",
         {RawEntry{"EBWebView/a", "", limit - 10}, RawEntry{"EBWebView/b", "", 11}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_raw_archive(archive(), RawArchive{c.entries});
        RestoreSeams seams;
        seams.max_bytes = limit;
        uint64_t written = 0;
        seams.on_write = [&](uint64_t total) { written = std::max(written, total); };
        if (c.ok) {
            auto result = restore_archive_into(archive(), profile(), seams);
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(written, limit);
            write_file(live() / "Local State", "live state");
        } else {
            expect_refused(seams, "Backup exceeds maximum restore size limit");
            EXPECT_LE(written, limit + 1);
        }
    }
}

// A bomb whose headers lie: a 600 MB entry of zeros that claims 4 KiB. The
// reader stops at the claimed size; nothing near the limit is written.
TEST_F(RestoreArchive, ABombWithLyingHeadersWritesAlmostNothing) {
    write_raw_archive(
        archive(),
        RawArchive{{RawEntry{"EBWebView/Default/bomb", "", 600 * kMiB, 8, 0, false, 4096}}});
    ASSERT_LT(fs::file_size(archive()), 4 * kMiB);  // 600 MB inflated
    RestoreSeams seams;
    uint64_t written = 0;
    seams.on_write = [&](uint64_t total) { written = std::max(written, total); };
    const auto before = everything();
    auto result = restore_archive_into(archive(), profile(), seams);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("Extract error ", 0), 0u) << result.error();
    EXPECT_LE(written, 4096u);
    EXPECT_EQ(everything(), before);
    EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
}

// Honest headers over the real limit: refused before a byte is written.
TEST_F(RestoreArchive, HonestBombsAreRefusedBeforeUnpacking) {
    const std::vector<std::vector<RawEntry>> archives = {
        {RawEntry{"EBWebView/Default/bomb", "", 600 * kMiB}},
        {RawEntry{"EBWebView/Default/exactly", "", kMaxRestoreBytes},
         RawEntry{"EBWebView/Default/empty", ""}},
    };
    for (const auto& entries : archives) {
        write_raw_archive(archive(), RawArchive{entries});
        RestoreSeams seams;
        uint64_t written = 0;
        seams.on_write = [&](uint64_t total) { written = std::max(written, total); };
        expect_refused(seams, "Backup exceeds maximum restore size limit");
        EXPECT_EQ(written, 0u);
    }
}

TEST_F(RestoreArchive, ABusyLiveTreeStaysInPlace) {
    write_backup(archive(), {{"EBWebView/Local State", "new"}});
    FakeSleeper sleeper;
    RestoreSeams seams;
    seams.sleeper = &sleeper;
    int attempts = 0;
    seams.rename = [&](const fs::path& from, const fs::path& to) {
        if (from == live()) {
            ++attempts;
            return EBUSY;
        }
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    expect_refused(seams, "Workspace session folder is busy; please try again in a moment.");
    EXPECT_EQ(attempts, kCommitAttempts);
    EXPECT_EQ(sleeper.pauses, std::vector<platform::Millis>(kCommitAttempts - 1, kCommitPause));
}

TEST_F(RestoreArchive, ATreeThatCannotMoveInPutsTheOldOneBack) {
    write_backup(archive(), {{"EBWebView/Local State", "new"}});
    RestoreSeams seams;
    seams.rename = [&](const fs::path& from, const fs::path& to) {
        if (to == live() && from != profile() / "EBWebView._old") {
            return EXDEV;
        }
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    expect_refused(seams, "Could not commit restored session: Invalid cross-device link");
}

TEST_F(RestoreArchive, StagingLeftByAnEarlierRunIsReplaced) {
    write_file(profile() / "_restore_staging/EBWebView/stale", "stale");
    write_backup(archive(), {{"EBWebView/Local State", "new"}});
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(picture(live()), (std::map<std::string, std::string>{{"Local State", "new"}}));
    EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
}

// A crash between the two moves of the commit, in a child process that
// dies right after the live tree went aside; the next start puts it back.
TEST_F(RestoreArchive, ACrashBetweenTheMovesIsRepairedAtStart) {
    write_backup(archive(), {{"EBWebView/Local State", "new"}});
    const auto before = picture(live());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RestoreSeams seams;
        seams.rename = [&](const fs::path& from, const fs::path& to) {
            const int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
            if (from == live()) {
                ::_exit(err == 0 ? 42 : 1);
            }
            return err;
        };
        (void)restore_archive_into(archive(), profile(), seams);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
    ASSERT_FALSE(fs::exists(live()));
    ASSERT_TRUE(fs::exists(profile() / "EBWebView._old"));
    ASSERT_TRUE(fs::exists(profile() / "_restore_staging/EBWebView"));

    config::AppConfig cfg;
    cfg.accounts.push_back(config::new_account("Alpha", 0));
    LogCapture logs;
    recover_interrupted_restores(dir_.path(), cfg);
    EXPECT_EQ(picture(live()), before);
    EXPECT_FALSE(fs::exists(profile() / "EBWebView._old"));
    EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
    EXPECT_EQ(logs.count(log::kBackup, "interrupted restore"), 1u);
}

TEST(RestoreRecovery, CleansUpAfterEveryKindOfInterruption) {
    TempDir dir;
    config::AppConfig cfg;
    cfg.accounts.push_back(config::new_account("Alpha", 0));
    cfg.accounts.push_back(config::new_account("Beta", 1));
    cfg.accounts.push_back(config::new_account("Gamma", 2));
    const std::string hex32 = "0f3c9e1a6b7d4e2f8a90b1c2d3e4f506";
    // Alpha: stopped after the new tree moved in.
    write_file(dir / "profiles/Alpha/EBWebView/Local State", "new");
    write_file(dir / "profiles/Alpha/EBWebView._old/Local State", "old");
    // Beta: a staging folder, and a lone old tree.
    write_file(dir / "profiles/Beta/_restore_staging/EBWebView/x", "partial");
    write_file(dir / "profiles/Beta/EBWebView._old/Local State", "beta");
    // Gamma untouched. Import leftovers, and folders that only look like one.
    write_file(dir / "profiles/Gamma/EBWebView/Local State", "gamma");
    write_file(dir / ("profiles/_import_" + hex32) / "EBWebView/x", "x");
    write_file(dir / "profiles/_import_notes/keep", "keep");
    write_file(dir / "profiles/_import_0F3C9E1A6B7D4E2F8A90B1C2D3E4F506/keep", "keep");

    recover_interrupted_restores(dir.path(), cfg);
    const std::map<std::string, std::string> want = {
        {"Alpha", "<dir>"},
        {"Alpha/EBWebView", "<dir>"},
        {"Alpha/EBWebView/Local State", "new"},
        {"Beta", "<dir>"},
        {"Beta/EBWebView", "<dir>"},
        {"Beta/EBWebView/Local State", "beta"},
        {"Gamma", "<dir>"},
        {"Gamma/EBWebView", "<dir>"},
        {"Gamma/EBWebView/Local State", "gamma"},
        {"_import_0F3C9E1A6B7D4E2F8A90B1C2D3E4F506", "<dir>"},
        {"_import_0F3C9E1A6B7D4E2F8A90B1C2D3E4F506/keep", "keep"},
        {"_import_notes", "<dir>"},
        {"_import_notes/keep", "keep"},
    };
    EXPECT_EQ(picture(dir / "profiles"), want);
}

TEST(RestoreRecovery, KeepsAWorkspaceWhoseFolderLooksLikeAnImport) {
    TempDir dir;
    config::AppConfig cfg;
    const std::string folder = "_import_0f3c9e1a6b7d4e2f8a90b1c2d3e4f506";
    cfg.accounts.push_back(config::new_account(folder, 0));
    write_file(dir / "profiles" / folder / "EBWebView/Local State", "mine");
    recover_interrupted_restores(dir.path(), cfg);
    EXPECT_EQ(read_file(dir / "profiles" / folder / "EBWebView/Local State"), "mine");
}

}  // namespace
}  // namespace lumaret::backup
