#include "backup/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

#include "backup/archive_format.h"
#include "backup/tree_walk.h"
#include "util/fd.h"
#include "util/log.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Removes the temporary archive on every way out but success.
class TempFileGuard {
  public:
    explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        if (!armed_) {
            return;
        }
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            log::warning(log::kBackup, "Could not remove ", path_, ": ", describe(errno));
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { armed_ = false; }

  private:
    fs::path path_;
    bool armed_ = true;
};

int system_rename(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void report(const WriterSeams& seams, FileStep step, const fs::path& path) {
    if (seams.after_step) {
        seams.after_step(step, path);
    }
}

void sync_folder(const fs::path& folder, const WriterSeams& seams) {
    if (int err = flush_folder(folder.c_str()); err != 0) {
        log::warning(log::kBackup, "Could not flush the folder ", folder, ": ", describe(err));
        return;
    }
    report(seams, FileStep::FolderFlushed, folder);
}

bool exists_no_follow(const fs::path& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0;
}

// An earlier program moved the archive aside as N.zip.prev.bak before it
// renamed the new one in; if it stopped in between, that file is the latest
// archive there is. After a failed swap it goes back under its own name.
void restore_stranded_previous(const BackupPaths& paths, const WriterSeams& seams) {
    struct stat st {};
    if (exists_no_follow(paths.archive, st) || !exists_no_follow(paths.previous, st) ||
        !S_ISREG(st.st_mode)) {
        return;
    }
    const auto rename = seams.rename ? seams.rename : system_rename;
    if (int err = rename(paths.previous, paths.archive); err != 0) {
        log::warning(log::kBackup, "Could not put ", paths.previous, " back as ", paths.archive,
                     ": ", describe(err));
    } else {
        log::info(log::kBackup, "Put ", paths.previous, " back as ", paths.archive);
    }
}

// Once the new archive is in place a leftover of an earlier swap has had
// its day.
void remove_leftover_previous(const BackupPaths& paths, const WriterSeams& seams) {
    struct stat st {};
    if (!exists_no_follow(paths.previous, st)) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        log::warning(log::kBackup, "Left the folder ", paths.previous, " alone");
        return;
    }
    if (::unlink(paths.previous.c_str()) != 0) {
        log::warning(log::kBackup, "Could not remove ", paths.previous, ": ", describe(errno));
        return;
    }
    report(seams, FileStep::Removed, paths.previous);
}

// rename(2) replaces N.zip in one step: there is never a moment without an
// archive, so nothing is moved aside or deleted first.
Status swap_in(const BackupPaths& paths, const WriterSeams& seams) {
    const auto rename = seams.rename ? seams.rename : system_rename;
    platform::Sleeper& sleeper = seams.sleeper ? *seams.sleeper : platform::system_sleeper();
    int err = 0;
    for (int attempt = 1; attempt <= kSwapAttempts; ++attempt) {
        err = rename(paths.temp, paths.archive);
        if (err == 0) {
            report(seams, FileStep::Renamed, paths.archive);
            return ok_status();
        }
        if (attempt < kSwapAttempts) {
            sleeper.sleep_for(kSwapPause);
        }
    }
    return make_error(ErrorCode::Io, "Could not finalize backup file: " + describe(err));
}

}  // namespace

BackupPaths backup_paths(const fs::path& backup_folder, const config::AccountProfile& account) {
    const std::string name = config::account_folder(account);
    BackupPaths paths;
    paths.folder = backup_folder / name;
    paths.archive = paths.folder / (name + ".zip");
    paths.temp = paths.folder / (name + ".zip.tmp");
    paths.previous = paths.folder / (name + ".zip.prev.bak");
    return paths;
}

BackupMetadata backup_metadata(const config::AccountProfile& account, std::string backed_up_at,
                               uint64_t cookie_count) {
    BackupMetadata m;
    m.version = kMetadataVersion;
    m.account_id = account.id;
    m.name = account.name;
    m.folder_name = config::account_folder(account);
    m.color = account.color;
    m.proxy = account.proxy;
    m.proxy.password.reset();
    m.proxy.locked_password.reset();
    m.auto_wake = account.auto_wake;
    m.backed_up_at = std::move(backed_up_at);
    m.cookie_count = cookie_count;
    return m;
}

std::string backup_time_stamp(std::time_t when) {
    struct tm local {};
    if (::localtime_r(&when, &local) == nullptr) {
        return "1970-01-01 00:00:00";
    }
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string no_backup_folder_message(bool vietnamese) {
    return vietnamese ? "Chưa chọn thư mục sao lưu Cloud (vào Cài đặt để chọn)."
                      : "No Cloud backup folder selected (configure one in Settings).";
}

Result<StoreCounts> add_tree_to_archive(ArchiveWriter& archive, const fs::path& root,
                                        const CompressOptions& options) {
    const std::vector<SourceFile> files = TRY(list_tree(root));
    return archive.add_files(files, options);
}

Result<BackupResult> write_workspace_backup(const BackupJob& job, const WriterSeams& seams) {
    const BackupPaths paths = backup_paths(job.backup_folder, job.account);
    std::error_code ec;
    const bool made_folder = fs::create_directories(paths.folder, ec);
    if (ec) {
        return make_error(ErrorCode::Io, "Could not create backup folder " + paths.folder.string() +
                                             ": " + ec.message());
    }

    const BackupMetadata metadata =
        backup_metadata(job.account, job.backed_up_at, job.cookies.size());

    // A leftover of an interrupted backup goes first, so that what is
    // opened is surely a new file of ours.
    struct stat leftover {};
    if (exists_no_follow(paths.temp, leftover)) {
        if (::unlink(paths.temp.c_str()) != 0) {
            log::warning(log::kBackup, "Could not remove the leftover ", paths.temp, ": ",
                         describe(errno));
        } else {
            report(seams, FileStep::Removed, paths.temp);
        }
    }
    // The archive carries signed-in sessions: for this user's eyes only.
    const int fd =
        ::open(paths.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        return make_error(ErrorCode::Io, "Could not create temp backup file: " + describe(err));
    }
    TempFileGuard guard(paths.temp);
    report(seams, FileStep::Created, paths.temp);
    // Declared after the guard: the file is closed before it is removed.
    std::unique_ptr<ArchiveWriter> archive = TRY(ArchiveWriter::open(fd, seams.write_hook));

    TRY(archive->add(kMetadataEntry, metadata_to_json(metadata)));
    if (!job.cookies.empty()) {
        TRY(archive->add(kCookiesEntry, cookies_to_json(job.cookies)));
    }
    StoreCounts tree;
    const fs::path root = job.profile_dir / std::string(kTreeFolder);
    if (fs::is_directory(root, ec)) {
        tree = TRY(add_tree_to_archive(*archive, root, job.compress));
    }
    TRY(archive->finish(job.durable));
    archive.reset();
    report(seams, job.durable ? FileStep::Flushed : FileStep::Written, paths.temp);

    if (Status swapped = swap_in(paths, seams); !swapped.ok()) {
        restore_stranded_previous(paths, seams);
        return std::move(swapped).release_error();
    }
    guard.release();
    if (job.durable) {
        sync_folder(paths.folder, seams);
        // A workspace folder made just now is, until its own folder is
        // flushed, a name a power cut can take with the archive in it.
        if (made_folder) {
            sync_folder(paths.folder.parent_path(), seams);
        }
    }
    remove_leftover_previous(paths, seams);

    BackupResult result;
    result.archive_path = paths.archive;
    result.backed_up_at = job.backed_up_at;
    result.files = 1 + tree.stored;
    result.skipped = tree.skipped;
    result.cookies = job.cookies.size();
    return result;
}

}  // namespace lumaret::backup
