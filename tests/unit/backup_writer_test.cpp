#include "backup/writer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>
#include <string>

#include "backup/archive_format.h"
#include "backup/restore.h"
#include "backup_test_support.h"
#include "fakes/fakes.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeSleeper;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;
using testing::names_in;
using testing::read_with_python;
using testing::ScopedTmpfs;

std::string random_bytes(size_t size) {
    // The fixed seed gives the same bytes on every run, since the standard defines the output of
    // mt19937.
    std::mt19937 engine(11);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(engine() & 0xFF);
    }
    return out;
}

struct Workspace {
    TempDir dir;
    // Built from dir, so dir has to be declared first. The constructor does not create this
    // folder, which leaves the first backup to make it.
    fs::path cloud = dir / "cloud";
    fs::path profile = dir / "data/profiles/Sales";
    config::AccountProfile account;
    std::vector<SavedCookie> cookies = {
        {"zpsid", "v1", "zalo.me", "/", 1735689600, true, true, "Lax"},
        {"session", "v2", "chat.zalo.me", "/", std::nullopt, false, false, std::nullopt},
    };
    FakeSleeper sleeper;

    Workspace() {
        account.id = "0123456789ab";
        account.name = "Sales";
        account.color = "#FF9F0A";
        // The password is set on purpose: the archive must come out without it.
        account.proxy = {config::ProxyKind::Http, "proxy.lan", "3128", "me", "secret"};
        account.auto_wake = true;
        write_file(profile / "EBWebView/Local State", "{}");
        write_file(profile / "EBWebView/Default/Cookies", "sqlite bytes");
        // Lies in a cache folder and must stay out of the archive, so two tree files count and not
        // three.
        write_file(profile / "EBWebView/Default/Cache/data_0", "cached");
    }

    // Worked out from the account at the time of the call; change the account before asking for
    // paths.
    BackupPaths paths() const { return backup_paths(cloud, account); }

    // Copies the account and cookies, so later changes to the workspace do not reach a job already
    // made. The default stamp differs from the 2000-01-01 the tests give an earlier archive, which
    // tells the two apart.
    BackupJob job(std::string stamp = "2024-05-06 07:08:09") const {
        BackupJob job;
        job.account = account;
        job.backup_folder = cloud;
        job.profile_dir = profile;
        job.cookies = cookies;
        job.backed_up_at = std::move(stamp);
        return job;
    }

    Result<BackupResult> run(const BackupJob& job, WriterSeams seams = {}) {
        // Replaces any sleeper the caller set. The seams were passed by value, so the caller's own
        // copy keeps its value.
        seams.sleeper = &sleeper;
        return write_workspace_backup(job, seams);
    }

    // The backed_up_at an archive carries, or "" when it is no backup.
    static std::string stamp_of(const fs::path& archive) {
        // An archive zipfile cannot read also records a test failure here, besides giving "".
        const auto report = read_with_python(archive);
        const auto* meta = report.find(kMetadataEntry);
        if (meta == nullptr) {
            return "";
        }
        auto parsed = parse_metadata(meta->data);
        return parsed.ok() ? parsed->backed_up_at : "";
    }
};

TEST(BackupWriter, WritesDescriptionCookiesAndTreeIntoTheWorkspaceFolder) {
    Workspace w;
    auto result = w.run(w.job());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->archive_path, w.cloud / "Sales/Sales.zip");
    EXPECT_EQ(result->backed_up_at, "2024-05-06 07:08:09");
    EXPECT_EQ(result->files, 3u);  // the description and two tree files
    EXPECT_EQ(result->skipped, 0u);
    EXPECT_EQ(result->cookies, 2u);
    EXPECT_EQ(names_in(w.cloud / "Sales"), std::set<std::string>{"Sales.zip"});
    struct stat st {};
    ASSERT_EQ(::stat(result->archive_path.c_str(), &st), 0);
    // The archive holds cookies and account data, so group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto report = read_with_python(result->archive_path);
    EXPECT_TRUE(report.all_crcs_good);
    const auto names = report.names();
    // One more than result->files: the cookie entry is stored but not counted as a file.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], kMetadataEntry);
    EXPECT_EQ(names[1], kCookiesEntry);
    // The first two entries have fixed places. The tree files follow in the listing order of the
    // file system, so they are compared as a set.
    EXPECT_EQ(std::set<std::string>(names.begin() + 2, names.end()),
              (std::set<std::string>{"EBWebView/Local State", "EBWebView/Default/Cookies"}));

    auto meta = parse_metadata(report.find(kMetadataEntry)->data);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->version, 2u);
    EXPECT_EQ(meta->account_id, "0123456789ab");
    EXPECT_EQ(meta->name, "Sales");
    EXPECT_EQ(meta->folder_name, "Sales");
    EXPECT_EQ(meta->color, "#FF9F0A");
    EXPECT_EQ(meta->proxy.kind, config::ProxyKind::Http);
    EXPECT_EQ(meta->proxy.username, "me");
    // The account's password is "secret"; the other proxy settings are kept and the password is
    // dropped.
    EXPECT_EQ(meta->proxy.password, std::nullopt);
    EXPECT_TRUE(meta->auto_wake);
    EXPECT_EQ(meta->backed_up_at, "2024-05-06 07:08:09");
    EXPECT_EQ(meta->cookie_count, 2u);
    auto cookies = parse_cookies(report.find(kCookiesEntry)->data);
    ASSERT_TRUE(cookies.ok());
    EXPECT_EQ(*cookies, w.cookies);
}

TEST(BackupWriter, WithoutCookiesOrTreeOnlyTheDescriptionIsStored) {
    Workspace w;
    // Here a missing tree is no error, although list_tree reports one for a folder that does not
    // exist; the writer has to tell these cases apart.
    fs::remove_all(w.profile / "EBWebView");
    BackupJob job = w.job();
    job.cookies.clear();
    auto result = w.run(job);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 1u);
    EXPECT_EQ(result->cookies, 0u);
    const auto report = read_with_python(result->archive_path);
    // With no cookies the entry is left out altogether, not stored as an empty list.
    EXPECT_EQ(report.names(), std::vector<std::string>{std::string(kMetadataEntry)});
    auto meta = parse_metadata(report.entries[0].data);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->cookie_count, 0u);
}

TEST(BackupWriter, FolderNameComesFromTheProfileFolderName) {
    Workspace w;
    w.account.folder_name = "Ban hang";
    // The folder name wins over the account name, which is still "Sales". The temporary and
    // previous files sit beside the archive, so on an ordinary folder each swap is a rename within
    // one file system and replaces the archive in one step.
    const BackupPaths paths = w.paths();
    EXPECT_EQ(paths.folder, w.cloud / "Ban hang");
    EXPECT_EQ(paths.archive, w.cloud / "Ban hang/Ban hang.zip");
    EXPECT_EQ(paths.temp, w.cloud / "Ban hang/Ban hang.zip.tmp");
    EXPECT_EQ(paths.previous, w.cloud / "Ban hang/Ban hang.zip.prev.bak");
    EXPECT_EQ(backup_metadata(w.account, "t", 0).folder_name, "Ban hang");
}

TEST(BackupWriter, AFolderNameAsLongAsAFileNameMayBeStillGetsItsArchive) {
    Workspace w;
    // 85 three-byte letters: the longest folder name there can be.
    std::string longest;
    for (int i = 0; i < 85; ++i) {
        longest += "ữ";
    }
    ASSERT_EQ(longest.size(), config::kMaxFolderNameBytes);
    w.account.folder_name = longest;
    const BackupPaths paths = w.paths();
    EXPECT_EQ(paths.folder, w.cloud / longest);
    for (const fs::path& p : {paths.archive, paths.temp, paths.previous, paths.beside}) {
        SCOPED_TRACE(p.filename().string());
        EXPECT_LE(p.filename().string().size(), config::kMaxFolderNameBytes);
        // Cut on a character boundary, the same at every run.
        EXPECT_TRUE(p.filename().string().starts_with(longest.substr(0, 75 * 3)));
    }
    auto result = w.run(w.job());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->archive_path, paths.archive);
    EXPECT_TRUE(read_with_python(paths.archive).all_crcs_good);
    // A second backup swaps through the longest of the names.
    result = w.run(w.job("2024-05-07 07:08:09"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(names_in(w.cloud / longest),
              std::set<std::string>{paths.archive.filename().string()});
    EXPECT_EQ(find_workspace_archive(w.cloud, w.account), paths.archive);
}

TEST(BackupWriter, SwapNeverLeavesTheUserWithoutTheLatestArchive) {
    // The state of the folder before the run. OnlyPrevious is what remains when the archive was
    // moved aside and no new one took its place.
    enum class Before { Nothing, Archive, ArchiveAndPrevious, OnlyPrevious, ArchiveAndTemp };
    enum class After { New, Old };
    struct Case {
        const char* what;
        Before before;
        int failing_renames;  // of the new archive; kSwapAttempts and more: all fail
        After archive;
        size_t pauses;
        const char* error;  // nullptr: success
    };
    // Three failed renames mean three pauses and success on the fourth try. The 7 for a rename
    // that keeps failing is written out, not derived from kSwapAttempts, so the two have to be
    // kept in step. The last case is the strictest: the run fails, and the leftover must still end
    // up under the archive's own name.
    const Case cases[] = {
        {"no earlier archive", Before::Nothing, 0, After::New, 0, nullptr},
        {"an earlier archive", Before::Archive, 0, After::New, 0, nullptr},
        {"a .prev.bak leftover beside it", Before::ArchiveAndPrevious, 0, After::New, 0, nullptr},
        {"only a .prev.bak leftover", Before::OnlyPrevious, 0, After::New, 0, nullptr},
        {"a .tmp leftover", Before::ArchiveAndTemp, 0, After::New, 0, nullptr},
        {"busy three times", Before::Archive, 3, After::New, 3, nullptr},
        {"busy all the time", Before::Archive, kSwapAttempts, After::Old, 7,
         "Could not finalize backup file: Device or resource busy"},
        {"busy all the time, only a .prev.bak leftover", Before::OnlyPrevious, kSwapAttempts,
         After::Old, 7, "Could not finalize backup file: Device or resource busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace w;
        const BackupPaths paths = w.paths();
        std::string old_bytes;
        if (c.before != Before::Nothing) {
            // The earlier archive comes from a real run, without the failing rename, which is not
            // set up until later.
            ASSERT_TRUE(w.run(w.job("2000-01-01 00:00:00")).ok());
            old_bytes = read_file(paths.archive);
        }
        if (c.before == Before::ArchiveAndPrevious) {
            write_file(paths.previous, "older");
        }
        if (c.before == Before::OnlyPrevious) {
            fs::rename(paths.archive, paths.previous);
        }
        if (c.before == Before::ArchiveAndTemp) {
            write_file(paths.temp, "half an archive");
        }
        int renames = 0;
        WriterSeams seams;
        seams.rename = [&](const fs::path& from, const fs::path& to) {
            // Fails just the renames that start from the temporary file; other moves, such as
            // putting an old archive back, run for real. The && keeps those others out of the
            // count. With failing_renames at 3, the counts 0, 1 and 2 fail and 3 goes through.
            if (from == paths.temp && renames++ < c.failing_renames) {
                return EBUSY;
            }
            // The seam reports an error number as its return value, with 0 for success.
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        };
        auto result = w.run(w.job(), seams);
        if (c.error != nullptr) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
        }
        // Compares the length of each pause as well as how many there were.
        EXPECT_EQ(w.sleeper.pauses, std::vector<platform::Millis>(c.pauses, kSwapPause));
        // Holds after success and failure alike: neither the temporary file nor the previous
        // archive may stay behind.
        EXPECT_EQ(names_in(paths.folder), std::set<std::string>{"Sales.zip"});
        if (c.archive == After::New) {
            EXPECT_EQ(Workspace::stamp_of(paths.archive), "2024-05-06 07:08:09");
        } else {
            // Compared inside EXPECT_TRUE so that a failure does not print the bytes of two
            // archives.
            EXPECT_TRUE(read_file(paths.archive) == old_bytes);
        }
    }
}

// A reported success survives a power cut: the archive, its folder and,
// the first time, the folder's own entry in the backup folder are flushed.
TEST(BackupWriter, TheFirstArchiveIsFlushedWithTheFolderItMade) {
    Workspace w;
    std::vector<fs::path> flushed;
    WriterSeams seams;
    seams.after_step = [&](FileStep step, const fs::path& path) {
        if (step == FileStep::Flushed || step == FileStep::FolderFlushed) {
            flushed.push_back(path);
        }
    };
    ASSERT_TRUE(w.run(w.job(), seams).ok());
    // The order matters. The archive is flushed under its temporary name, before the rename can
    // make it the current one; then the folder that records the rename; then the backup folder,
    // which has just gained the entry for Sales.
    EXPECT_EQ(flushed, (std::vector<fs::path>{w.paths().temp, w.paths().folder, w.cloud}));
    flushed.clear();
    ASSERT_TRUE(w.run(w.job(), seams).ok());
    // The Sales folder exists by now, so the backup folder has no new entry to flush.
    EXPECT_EQ(flushed, (std::vector<fs::path>{w.paths().temp, w.paths().folder}));
}

TEST(BackupWriter, FolderThatCannotBeCreatedIsNamedInTheError) {
    Workspace w;
    // With a plain file in the place of the backup folder, nothing can be created below it. The
    // error names the Sales folder that was wanted, not the file in the way.
    write_file(w.cloud, "a file where the folder should be");
    auto result = w.run(w.job());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Could not create backup folder " + (w.cloud / "Sales").string() +
                                  ": Not a directory");
}

TEST(BackupWriter, ReadOnlyBackupFolderKeepsTheEarlierArchive) {
    Workspace w;
    const BackupPaths paths = w.paths();
    // A mount needs an existing folder. The mount is declared after w, so it is gone again before
    // w is destroyed.
    fs::create_directories(paths.folder);
    // Root writes through any mode bits: a read-only mount stands in.
    ScopedTmpfs mount(paths.folder, "size=1m");
    if (::geteuid() == 0 && !mount.mounted()) {
        GTEST_SKIP() << "as root, a read-only folder needs a mount, which is not allowed here";
    }
    // The earlier archive has to be written while the folder still accepts files.
    ASSERT_TRUE(w.run(w.job("2000-01-01 00:00:00")).ok());
    const std::string old_bytes = read_file(paths.archive);
    std::string reason;
    if (mount.mounted()) {
        ASSERT_TRUE(mount.make_read_only());
        reason = "Read-only file system";
    } else {
        // Read and execute still allow listing the folder and opening the old archive, which the
        // checks below need; creating a file fails. The system gives a different reason here than
        // for a read-only mount.
        fs::permissions(paths.folder, fs::perms::owner_read | fs::perms::owner_exec);
        reason = "Permission denied";
    }
    auto result = w.run(w.job());
    ASSERT_FALSE(result.ok());
    // The run stops at creating the temporary file, before the earlier archive is moved.
    EXPECT_EQ(result.error(), "Could not create temp backup file: " + reason);
    EXPECT_TRUE(read_file(paths.archive) == old_bytes);
    EXPECT_EQ(names_in(paths.folder), std::set<std::string>{"Sales.zip"});
}

TEST(BackupWriter, FullDiskKeepsTheEarlierArchiveAndLeavesNoTemporaryFile) {
    struct Case {
        const char* what;
        bool real_disk;  // a tiny tmpfs; else a write that fails as a full disk does
    };
    // The simulated case first: a skip ends the test.
    for (const Case& c : {Case{"simulated", false}, Case{"tiny tmpfs", true}}) {
        SCOPED_TRACE(c.what);
        Workspace w;
        const BackupPaths paths = w.paths();
        fs::create_directories(paths.folder);
        // Tried in both cases, but the simulated one goes on without it.
        ScopedTmpfs mount(paths.folder, "size=256k");
        if (c.real_disk && !mount.mounted()) {
            GTEST_SKIP() << "mounting a tmpfs needs root";
        }
        // Written before the large file is added, so the earlier archive fits into the small disk.
        ASSERT_TRUE(w.run(w.job("2000-01-01 00:00:00")).ok());
        const std::string old_bytes = read_file(paths.archive);
        // Incompressible: the new archive cannot fit beside the old one.
        write_file(w.profile / "EBWebView/Default/IndexedDB/blob", random_bytes(size_t{3} << 20));
        WriterSeams seams;
        size_t written = 0;
        if (!c.real_disk) {
            seams.write_hook = [&](size_t bytes) {
                written += bytes;
                // The limit is 262144 bytes, while the added file alone has 3145728 that hardly
                // compress. The total includes refused writes, so once it is over the limit each
                // later write fails too, as on a disk that stays full.
                return written > (size_t{256} << 10) ? ENOSPC : 0;
            };
        }
        auto result = w.run(w.job(), seams);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().ends_with(": No space left on device")) << result.error();
        // The lack of space can show while a tree file is being written or when the archive is
        // finished, so both messages are accepted.
        EXPECT_TRUE(result.error().starts_with("Zip write error EBWebView/") ||
                    result.error().starts_with("Could not finalize backup archive"))
            << result.error();
        EXPECT_TRUE(read_file(paths.archive) == old_bytes);
        EXPECT_EQ(names_in(paths.folder), std::set<std::string>{"Sales.zip"});
    }
}

TEST(BackupWriter, BusyTreeFilesAreCountedAsSkipped) {
    Workspace w;
    for (int i = 0; i < 5; ++i) {
        write_file(w.profile / ("EBWebView/storage/f" + std::to_string(i)), "x");
    }
    BackupJob job = w.job();
    // Runs after the tree was listed and before a file is opened. Removing the file here stands
    // for one that disappears in between, which is skipped and does not fail the backup.
    job.compress.before_open = [](const SourceFile& f) {
        if (f.entry_name == "EBWebView/storage/f1" || f.entry_name == "EBWebView/storage/f3") {
            fs::remove(f.path);
        }
    };
    auto result = w.run(job);
    ASSERT_TRUE(result.ok()) << result.error();
    // The description, the workspace's two tree files, and the three of the five added files that
    // were not removed.
    EXPECT_EQ(result->files, 1u + 2u + 3u);
    EXPECT_EQ(result->skipped, 2u);
}

TEST(BackupWriter, TimeStampIsLocalTimeZeroPadded) {
    const char* previous = std::getenv("TZ");
    // Copied because setenv may change or free the text getenv points to.
    const std::string saved = previous ? previous : "";
    ::setenv("TZ", "Asia/Ho_Chi_Minh", 1);
    ::tzset();
    // 07:08:09 in UTC becomes 14:08:09 at seven hours ahead. The second value is 20:04:05 on 1
    // January in UTC, so it also crosses into the next day and shows the zero padding of each
    // field.
    EXPECT_EQ(backup_time_stamp(1709622489), "2024-03-05 14:08:09");
    EXPECT_EQ(backup_time_stamp(1704139445), "2024-01-02 03:04:05");
    // Puts the time zone back for tests that run later in the same process. The checks above use
    // EXPECT, so this is reached even when they fail; an ASSERT there would skip it.
    if (previous) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// True selects the Vietnamese text and false the English one. Both are compared in full, so a
// change of wording has to be made here as well.
TEST(BackupWriter, MissingFolderMessageInBothLanguages) {
    EXPECT_EQ(no_backup_folder_message(false),
              "No Cloud backup folder selected (configure one in Settings).");
    EXPECT_EQ(no_backup_folder_message(true),
              "Chưa chọn thư mục sao lưu Cloud (vào Cài đặt để chọn).");
}

}  // namespace
}  // namespace lumaret::backup
