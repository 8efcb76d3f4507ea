// A backup folder is a cloud folder: other computers write into it, and a
// sync client moves things in it while a backup is being written.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/archive_format.h"
#include "backup/restore.h"
#include "backup/writer.h"
#include "fakes/fakes.h"
#include "restore_test_support.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeSleeper;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;
using testing::names_in;
using testing::read_with_python;

// Every file below `root` whose name ends in ".tmp".
std::vector<fs::path> temporary_files(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().ends_with(".tmp")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// The id in an archive's description, read by Python's zipfile.
std::string id_in(const fs::path& archive) {
    const auto report = read_with_python(archive);
    const auto* meta = report.find(kMetadataEntry);
    if (meta == nullptr) {
        return "";
    }
    auto parsed = parse_metadata(meta->data);
    return parsed.ok() ? parsed->account_id : "";
}

// One computer's workspace, backing up into a cloud folder it may share.
struct Computer {
    fs::path cloud;
    fs::path profile;
    config::AccountProfile account;
    FakeSleeper sleeper;

    Computer(const fs::path& root, const fs::path& shared_cloud, std::string id) {
        cloud = shared_cloud;
        profile = root / ("profiles-" + id) / "Work";
        account.id = std::move(id);
        account.name = "Work";
        account.color = "#30D158";
        write_file(profile / "EBWebView/cookies.sqlite", "session of " + account.id);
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

    Result<BackupResult> back_up(BackupJob job) {
        WriterSeams seams;
        seams.sleeper = &sleeper;
        return write_workspace_backup(job, seams);
    }
    Result<BackupResult> back_up(std::string stamp = "2024-05-06 07:08:09") {
        return back_up(job(std::move(stamp)));
    }
};

constexpr const char* kIdA = "aaaaaaaaaaaa";
constexpr const char* kIdB = "bbbbbbbbbbbb";

TEST(BackupSharedFolder, TwoComputersWithTheSameWorkspaceNameKeepBothArchives) {
    TempDir dir;
    const fs::path cloud = dir / "Google Drive/Lumaret";
    Computer a(dir.path(), cloud, kIdA);
    Computer b(dir.path(), cloud, kIdB);
    const fs::path usual = cloud / "Work/Work.zip";
    const fs::path beside = cloud / "Work/Work_bbbbbbbbbbbb.zip";

    auto first = a.back_up("2024-01-01 00:00:00");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->archive_path, usual);
    EXPECT_FALSE(first->beside_of);
    const std::string a_bytes = read_file(usual);

    auto second = b.back_up("2024-01-02 00:00:00");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->archive_path, beside);
    EXPECT_EQ(second->beside_of, std::optional<std::string>(kIdA));
    EXPECT_TRUE(read_file(usual) == a_bytes);
    EXPECT_EQ(id_in(usual), kIdA);
    EXPECT_EQ(id_in(beside), kIdB);

    // Each goes on writing its own; neither touches the other's.
    const std::string b_bytes = read_file(beside);
    ASSERT_TRUE(b.back_up("2024-01-03 00:00:00").ok());
    EXPECT_TRUE(read_file(usual) == a_bytes);
    EXPECT_FALSE(read_file(beside) == b_bytes);
    ASSERT_TRUE(a.back_up("2024-01-04 00:00:00").ok());
    EXPECT_FALSE(read_file(usual) == a_bytes);
    EXPECT_EQ(id_in(usual), kIdA);
    EXPECT_EQ(id_in(beside), kIdB);
    EXPECT_EQ(names_in(cloud / "Work"),
              (std::set<std::string>{"Work.zip", "Work_bbbbbbbbbbbb.zip"}));

    // And each restore finds its own session.
    EXPECT_EQ(find_workspace_archive(cloud, a.account), usual);
    EXPECT_EQ(find_workspace_archive(cloud, b.account), beside);
    auto restored = restore_archive_into(*find_workspace_archive(cloud, b.account), dir / "fresh");
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(read_file(dir / "fresh/EBWebView/cookies.sqlite"), "session of bbbbbbbbbbbb");
    EXPECT_EQ(archive_account_id(usual), std::optional<std::string>(kIdA));
}

TEST(BackupSharedFolder, WhatHoldsTheUsualNameDecidesWhereTheBackupGoes) {
    enum class Holds { Nothing, Own, Other, NoArchive, NoDescription, OwnBesideOther };
    struct Case {
        const char* what;
        Holds holds;
        const char* written;          // below cloud/Work
        bool usual_kept;              // Work.zip as it was before
        std::set<std::string> after;  // in cloud/Work
    };
    const std::vector<Case> cases = {
        {"nothing", Holds::Nothing, "Work.zip", false, {"Work.zip"}},
        {"its own archive", Holds::Own, "Work.zip", false, {"Work.zip"}},
        {"another workspace's archive",
         Holds::Other,
         "Work_bbbbbbbbbbbb.zip",
         true,
         {"Work.zip", "Work_bbbbbbbbbbbb.zip"}},
        {"a file that is no archive", Holds::NoArchive, "Work.zip", false, {"Work.zip"}},
        {"an archive without a description", Holds::NoDescription, "Work.zip", false, {"Work.zip"}},
        // Work.zip became free again: the copy beside it is outdated.
        {"its own archive, with an older copy beside",
         Holds::OwnBesideOther,
         "Work.zip",
         false,
         {"Work.zip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path cloud = dir / "cloud";
        Computer a(dir.path(), cloud, kIdA);
        Computer b(dir.path(), cloud, kIdB);
        const fs::path usual = cloud / "Work/Work.zip";
        switch (c.holds) {
            case Holds::Nothing:
                break;
            case Holds::Own:
                ASSERT_TRUE(b.back_up("2000-01-01 00:00:00").ok());
                break;
            case Holds::Other:
                ASSERT_TRUE(a.back_up("2000-01-01 00:00:00").ok());
                break;
            case Holds::NoArchive:
                write_file(usual, "not a zip");
                break;
            case Holds::NoDescription:
                fs::create_directories(usual.parent_path());
                testing::write_backup(usual, {{"EBWebView/Local State", "{}"}});
                break;
            case Holds::OwnBesideOther:
                ASSERT_TRUE(a.back_up("2000-01-01 00:00:00").ok());
                ASSERT_TRUE(b.back_up("2000-01-02 00:00:00").ok());
                fs::remove(usual);
                break;
        }
        const std::string before = fs::exists(usual) ? read_file(usual) : "";
        auto written = b.back_up();
        ASSERT_TRUE(written.ok()) << written.error();
        EXPECT_EQ(written->archive_path, cloud / "Work" / c.written);
        EXPECT_EQ(id_in(written->archive_path), kIdB);
        EXPECT_EQ(read_file(usual) == before, c.usual_kept);
        EXPECT_EQ(names_in(cloud / "Work"), c.after);
        EXPECT_EQ(find_workspace_archive(cloud, b.account), written->archive_path);
    }
}

// Another computer's archive that the sync client puts in place while this
// backup is being written is not replaced either.
TEST(BackupSharedFolder, AnArchiveArrivingDuringTheBackupIsNotReplaced) {
    TempDir dir;
    const fs::path cloud = dir / "cloud";
    Computer a(dir.path(), dir / "elsewhere", kIdA);
    Computer b(dir.path(), cloud, kIdB);
    auto theirs = a.back_up("2024-01-01 00:00:00");
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    const std::string a_bytes = read_file(theirs->archive_path);

    BackupJob job = b.job();
    std::atomic<bool> arrived{false};
    job.compress.before_open = [&](const SourceFile&) {
        if (!arrived.exchange(true)) {
            fs::copy_file(theirs->archive_path, cloud / "Work/Work.zip");
        }
    };
    auto written = b.back_up(job);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_TRUE(arrived);
    EXPECT_EQ(written->archive_path, cloud / "Work/Work_bbbbbbbbbbbb.zip");
    EXPECT_EQ(written->beside_of, std::optional<std::string>(kIdA));
    EXPECT_TRUE(read_file(cloud / "Work/Work.zip") == a_bytes);
    EXPECT_EQ(names_in(cloud / "Work"),
              (std::set<std::string>{"Work.zip", "Work_bbbbbbbbbbbb.zip"}));
}

// Both names taken by other workspaces' archives (a planted one, say):
// nothing is replaced, and the error names the one in the way.
TEST(BackupSharedFolder, WhenBothNamesHoldOtherWorkspacesArchivesNothingIsReplaced) {
    TempDir dir;
    const fs::path cloud = dir / "cloud";
    Computer a(dir.path(), cloud, kIdA);
    Computer b(dir.path(), cloud, kIdB);
    Computer planter(dir.path(), dir / "planted", "dddddddddddd");
    ASSERT_TRUE(a.back_up().ok());
    auto planted = planter.back_up();
    ASSERT_TRUE(planted.ok());
    const fs::path beside = cloud / "Work/Work_bbbbbbbbbbbb.zip";
    fs::copy_file(planted->archive_path, beside);
    const auto before = names_in(cloud / "Work");
    const std::string usual_bytes = read_file(cloud / "Work/Work.zip");
    const std::string beside_bytes = read_file(beside);

    auto written = b.back_up();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Backup not made: " + beside.string() +
                                   " holds the backup of another workspace (id dddddddddddd)");
    EXPECT_EQ(names_in(cloud / "Work"), before);
    EXPECT_TRUE(read_file(cloud / "Work/Work.zip") == usual_bytes);
    EXPECT_TRUE(read_file(beside) == beside_bytes);
    // Neither is taken for b's own archive.
    EXPECT_FALSE(find_workspace_archive(cloud, b.account));
}

// The workspace's folder, or the whole cloud folder, moved away or
// replaced while the archive is written: the backup fails, and the
// temporary archive (a signed-in session) is gone from wherever the folder
// went, so that no sync client uploads it.
TEST(BackupSharedFolder, AFolderMovedOrReplacedDuringTheBackupKeepsNoTemporaryArchive) {
    enum class Change { MoveWorkspaceFolder, ReplaceWorkspaceFolder, MoveCloudFolder };
    struct Case {
        const char* what;
        Change change;
        const char* earlier_archive_now;  // below the test folder
    };
    const Case cases[] = {
        {"the workspace folder moved", Change::MoveWorkspaceFolder, "cloud/Work (old)/Work.zip"},
        {"the workspace folder replaced", Change::ReplaceWorkspaceFolder,
         "cloud/Work (old)/Work.zip"},
        {"the cloud folder moved", Change::MoveCloudFolder, "cloud (moved)/Work/Work.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path cloud = dir / "cloud";
        Computer a(dir.path(), cloud, kIdA);
        for (int i = 0; i < 20; ++i) {
            write_file(a.profile / ("EBWebView/storage/f" + std::to_string(i)),
                       std::string(999, 'x'));
        }
        ASSERT_TRUE(a.back_up("2000-01-01 00:00:00").ok());
        const std::string earlier = read_file(cloud / "Work/Work.zip");

        BackupJob job = a.job();
        std::atomic<bool> changed{false};
        job.compress.workers = 2;
        job.compress.before_open = [&](const SourceFile&) {
            if (changed.exchange(true)) {
                return;
            }
            switch (c.change) {
                case Change::MoveWorkspaceFolder:
                    fs::rename(cloud / "Work", cloud / "Work (old)");
                    break;
                case Change::ReplaceWorkspaceFolder:
                    fs::rename(cloud / "Work", cloud / "Work (old)");
                    fs::create_directory(cloud / "Work");
                    break;
                case Change::MoveCloudFolder:
                    fs::rename(cloud, dir / "cloud (moved)");
                    break;
            }
        };
        auto written = a.back_up(job);
        ASSERT_TRUE(changed);
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), "Could not finalize backup file: " + (cloud / "Work").string() +
                                       " was moved or replaced during the backup");
        EXPECT_EQ(temporary_files(dir.path()), std::vector<fs::path>{});
        EXPECT_TRUE(read_file(dir / c.earlier_archive_now) == earlier);
        if (c.change == Change::ReplaceWorkspaceFolder) {
            EXPECT_EQ(names_in(cloud / "Work"), std::set<std::string>{});
        }
    }
}

}  // namespace
}  // namespace lumaret::backup
