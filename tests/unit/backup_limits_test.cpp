// A backup the program reports done is one its own restore accepts: the
// writer keeps to the restore's limits, and what it leaves out of a real
// profile (its caches) keeps a long-used session within them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "backup/archive_format.h"
#include "backup/restore.h"
#include "backup/tree_walk.h"
#include "backup/writer.h"
#include "backup_test_support.h"
#include "fakes/fakes.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeSleeper;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;
using testing::read_with_python;
using testing::run_command;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const fs::path& path, uint64_t size) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

struct Place {
    TempDir dir;
    fs::path cloud = dir / "cloud";
    fs::path profile = dir / "profiles/Sales";
    fs::path tree = profile / "EBWebView";
    config::AccountProfile account;
    FakeSleeper sleeper;

    Place() {
        account.id = "0123456789ab";
        account.name = "Sales";
        account.color = "#FF9F0A";
        fs::create_directories(tree);
    }

    BackupJob job(std::string stamp = "2024-05-06 07:08:09") const {
        BackupJob job;
        job.account = account;
        job.backup_folder = cloud;
        job.profile_dir = profile;
        job.backed_up_at = std::move(stamp);
        job.durable = false;
        return job;
    }

    Result<BackupResult> run(const BackupJob& job) {
        WriterSeams seams;
        seams.sleeper = &sleeper;
        return write_workspace_backup(job, seams);
    }

    fs::path archive() const { return backup_paths(cloud, account).archive; }
};

// A refused backup leaves the earlier archive as it was and nothing else.
void expect_refused(Place& place, const BackupJob& job, const std::string& start) {
    const std::string before = read_file(place.archive());
    auto result = place.run(job);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with(start)) << result.error();
    EXPECT_EQ(read_file(place.archive()), before);
    EXPECT_EQ(names_in(place.archive().parent_path()), std::set<std::string>{"Sales.zip"});
}

const char* const kTooManyFiles =
    "Backup not made: the session has more files than a restore accepts";
const char* const kTooLarge = "Backup not made: the session is larger than a restore accepts";

// An archive of `files` one-byte tree files, written by Python's zipfile.
void archive_of_files(const fs::path& path, uint64_t files) {
    static const char* kScript = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(int(sys.argv[2])):
        z.writestr("EBWebView/storage/%d/%d" % (i % 16, i), "x")
)PY";
    const auto run = run_command("/usr/bin/python3 -c " + testing::quoted(kScript) + " " +
                                 testing::quoted(path) + " " + std::to_string(files));
    ASSERT_EQ(run.exit_code, 0) << run.output;
}

TEST(BackupLimits, TheWriterKeepsToTheRestoresOwnLimits) {
    EXPECT_EQ(kMaxRestoreFiles, 15000u);
    EXPECT_EQ(kMaxRestoreBytes, 536870912u);
    const BackupJob job;
    const RestoreSeams restore;
    EXPECT_EQ(job.limits.files, restore.max_files);
    EXPECT_EQ(job.limits.bytes, restore.max_bytes);

    // One file more than a restore takes, as the real limits count: the
    // writer refuses it, and so does the restore.
    Place place;
    ASSERT_TRUE(place.run(place.job("2000-01-01 00:00:00")).ok());
    for (uint64_t i = 0; i <= kMaxRestoreFiles; ++i) {
        const fs::path file =
            place.tree / ("storage/" + std::to_string(i % 16)) / std::to_string(i);
        fs::create_directories(file.parent_path());
        std::ofstream(file).put('x');
    }
    expect_refused(place, place.job(), std::string(kTooManyFiles) + " (15001, at most 15000)");
    archive_of_files(place.dir / "over.zip", kMaxRestoreFiles + 1);
    auto restored = restore_archive_into(place.dir / "over.zip", place.dir / "fresh");
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), "Backup exceeds maximum allowed file count");

    // At the limit both take it.
    fs::remove(place.tree / "storage/0/0");
    auto listed = list_tree(place.tree);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->size(), kMaxRestoreFiles);
    EXPECT_TRUE(check_tree_limits(*listed, job.limits).ok());
    archive_of_files(place.dir / "full.zip", kMaxRestoreFiles);
    RestoreSeams quick;
    quick.durable = false;
    restored = restore_archive_into(place.dir / "full.zip", place.dir / "fresh", quick);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(restored->files, kMaxRestoreFiles);
}

TEST(BackupLimits, ASessionLargerThanARestoreTakesIsNeverWritten) {
    Place place;
    write_file(place.tree / "cookies.sqlite", "jar");
    ASSERT_TRUE(place.run(place.job("2000-01-01 00:00:00")).ok());
    // One byte past 512 MiB, in a file that a restore would unpack.
    const fs::path database = place.tree / "databases/indexeddb/v1/chat/IndexedDB.sqlite3";
    sparse_file(database, kMaxRestoreBytes - 2);
    expect_refused(place, place.job(), std::string(kTooLarge) + " (512.1 MiB, at most 512 MiB)");
    // Exactly 512 MiB is what a restore still takes (its own tests unpack
    // that much); the writer's check lets it through.
    sparse_file(database, kMaxRestoreBytes - 3);
    auto listed = list_tree(place.tree);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_TRUE(check_tree_limits(*listed, BackupJob{}.limits).ok());
}

// Small limits, so that every edge is quick to reach: for each tree the
// writer's verdict is the restore's.
TEST(BackupLimits, WriterAndRestoreAgreeAtEveryEdge) {
    const TreeLimits limits{4, 1000};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, uint64_t>> files;  // below EBWebView
        const char* refused;                                  // nullptr: both accept
        bool by_order = false;  // the verdict depends on the listing order: both agree
    };
    const std::vector<Case> cases = {
        {"as many files as allowed", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}, nullptr},
        {"one file more",
         {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}},
         "Backup not made: the session has more files than a restore accepts (5, at most 4)"},
        {"exactly the bytes allowed", {{"a", 400}, {"b", 600}}, nullptr},
        {"one byte more", {{"a", 400}, {"b", 601}}, kTooLarge},
        {"the bytes allowed and an empty file", {{"a", 1000}, {"b", 0}}, nullptr, true},
        {"excluded files count for nothing",
         {{"Cache/WebKitCache/blob", 5000},
          {"storage/x/y/CacheStorage/z", 5000},
          {"LOCK", 5000},
          {"a.tmp", 5000},
          {"session", 1000}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Place place;
        for (const auto& [rel, size] : c.files) {
            write_file(place.tree / rel, std::string(size, 'x'));
        }
        BackupJob job = place.job();
        job.limits = limits;
        auto checked = place.run(job);
        if (c.by_order) {
            // Nothing to expect but agreement below.
        } else if (c.refused != nullptr) {
            ASSERT_FALSE(checked.ok());
            EXPECT_TRUE(checked.error().starts_with(c.refused)) << checked.error();
            EXPECT_FALSE(fs::exists(place.archive().parent_path() / "Sales.zip.tmp"));
        } else {
            ASSERT_TRUE(checked.ok()) << checked.error();
        }
        job.limits = {UINT64_MAX, UINT64_MAX};
        auto written = place.run(job);
        ASSERT_TRUE(written.ok()) << written.error();
        RestoreSeams seams;
        seams.max_files = limits.files;
        seams.max_bytes = limits.bytes;
        auto restored = restore_archive_into(written->archive_path, place.dir / "fresh", seams);
        EXPECT_EQ(restored.ok(), checked.ok()) << (restored ? "" : restored.error());
    }
}

// The rule both sides count by, in the order the archive lists its files.
TEST(BackupLimits, OnceTheBytesReachTheLimitNotEvenAnEmptyFileIsTaken) {
    const TreeLimits limits{3, 100};
    struct Case {
        uint64_t files, bytes, size;
        TreeLimit verdict;
    };
    const Case cases[] = {
        {0, 0, 100, TreeLimit::None},         {0, 0, 101, TreeLimit::Bytes},
        {1, 60, 40, TreeLimit::None},         {1, 60, 41, TreeLimit::Bytes},
        {1, 100, 0, TreeLimit::Bytes},        {2, 99, 1, TreeLimit::None},
        {3, 0, 0, TreeLimit::Files},          {3, 100, 1, TreeLimit::Files},
        {0, 0, UINT64_MAX, TreeLimit::Bytes},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_file_breaks(limits, c.files, c.bytes, c.size), c.verdict)
            << c.files << " files, " << c.bytes << " bytes, then " << c.size;
    }
}

// The listing said the tree fits; a file that grows before it is read
// takes it past the limit, and the backup fails then.
TEST(BackupLimits, AFileThatGrowsPastTheLimitFailsTheBackupAsItIsWritten) {
    Place place;
    write_file(place.tree / "a", std::string(500, 'a'));
    write_file(place.tree / "b", std::string(400, 'b'));
    BackupJob job = place.job("2000-01-01 00:00:00");
    job.limits = {10, 1000};
    ASSERT_TRUE(place.run(job).ok());
    job.backed_up_at = "2024-05-06 07:08:09";
    std::atomic<bool> grown{false};
    job.compress.workers = 1;
    job.compress.before_open = [&](const SourceFile& file) {
        if (file.entry_name == "EBWebView/b" && !grown.exchange(true)) {
            write_file(file.path, std::string(600, 'b'));
        }
    };
    expect_refused(place, job, std::string(kTooLarge));
    EXPECT_TRUE(grown);
}

// A profile laid out as WebKitGTK 2.50 keeps it when its data folder is
// EBWebView and its cache folder EBWebView/Cache, plus the caches a tree
// from other layouts or engines holds (a WebKit profile whose caches live
// beside its data, a Chromium tree imported from another computer). The
// caches, sparse and far beyond the limit together, stay out; the session
// goes in whole and the backup restores.
TEST(BackupLimits, ALongUsedProfileKeepsItsSessionAndLeavesEveryCacheOut) {
    Place place;
    const std::vector<std::string> session = {
        "cookies.sqlite",
        "localstorage/https_chat.zalo.me_0.localstorage",
        "localstorage/https_chat.zalo.me_0.localstorage-wal",
        "databases/indexeddb/v1/https_chat.zalo.me_0/7A2A/IndexedDB.sqlite3",
        "databases/indexeddb/v1/https_chat.zalo.me_0/7A2A/1.blob",
        "serviceworkers/ServiceWorkerRegistrations-8.sqlite3",
        "serviceworkers/Scripts/V1/T2xo/yhbG/1Jbi",
        "storage/1oWM/1oWM/origin",
        "storage/1oWM/1oWM/FileSystem/x",
        "storage/salt",
        "mediakeys/v1/salt",
        "Default/Local Storage/leveldb/000003.log",
        "Default/IndexedDB/https_chat.zalo.me_0.indexeddb.leveldb/000005.ldb",
        "Default/Service Worker/Database/CURRENT",
        "Default/Network/Cookies",
    };
    const std::vector<std::string> caches = {
        "Cache/WebKitCache/Version 17/Blobs/4DFA",
        "Cache/CacheStorage/44F8/Version 16/Records/C215/8734/7D5B-blob",
        "Cache/hsts-storage.sqlite",
        "Cache/MediaCache/x",
        "storage/1oWM/1oWM/CacheStorage/Version 16/Records/x-blob",
        "WebKitCache/Version 17/Blobs/x",
        "MediaCache/x",
        "Default/Service Worker/CacheStorage/ab12/index",
        "Default/Service Worker/ScriptCache/index",
        "Default/Cache/Cache_Data/data_1",
        "Default/Code Cache/js/index",
        "Default/Media Cache/f_000001",
        "Default/GPUCache/data_0",
        "Default/DawnWebGPUCache/data_0",
        "Default/DawnCache/data_0",
        "GraphiteDawnCache/data_0",
        "GPUPersistentCache/index",
        "GrShaderCache/data_0",
        "ShaderCache/data_0",
        "Default/Shared Dictionary/cache/index",
    };
    for (const std::string& rel : session) {
        write_file(place.tree / rel, "session " + rel);
    }
    for (const std::string& rel : caches) {
        sparse_file(place.tree / rel, 64 * kMiB);
    }
    auto written = place.run(place.job());
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(written->files, 1u + session.size());

    const auto report = read_with_python(written->archive_path);
    EXPECT_TRUE(report.all_crcs_good);
    const auto names = report.names();
    std::set<std::string> stored(names.begin() + 1, names.end());
    std::set<std::string> want;
    for (const std::string& rel : session) {
        want.insert("EBWebView/" + rel);
    }
    EXPECT_EQ(stored, want);
    const auto unzip = run_command("unzip -tq " + testing::quoted(written->archive_path));
    EXPECT_EQ(unzip.exit_code, 0) << unzip.output;

    auto restored = restore_archive_into(written->archive_path, place.dir / "fresh");
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(restored->files, session.size());
    EXPECT_EQ(read_file(place.dir / "fresh/EBWebView/cookies.sqlite"), "session cookies.sqlite");
}

}  // namespace
}  // namespace lumaret::backup
