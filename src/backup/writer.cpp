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
#include "backup/restore.h"
#include "backup/tree_walk.h"
#include "util/fd.h"
#include "util/log.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

void report(const WriterSeams& seams, FileStep step, const fs::path& path) {
    if (seams.after_step) {
        seams.after_step(step, path);
    }
}

// The workspace's folder in the backup folder, opened once: every name in
// it is reached through this, so that what is created there is found again
// (to be renamed or removed) even after the folder was moved.
struct Folder {
    fs::path path;
    Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;

    fs::path at(const std::string& name) const { return path / name; }

    int rename(const std::string& from, const std::string& to, const WriterSeams& seams) const {
        if (seams.rename) {
            return seams.rename(at(from), at(to));
        }
        return ::renameat(fd.get(), from.c_str(), fd.get(), to.c_str()) == 0 ? 0 : errno;
    }

    bool lstat(const std::string& name, struct stat& st) const {
        return ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Whether the path still names this folder: a folder moved away or
    // replaced takes no new archive.
    bool still_in_place() const {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }
};

// Removes the temporary archive on every way out but success, wherever
// its folder went meanwhile, and only if the name is still that file.
class TempFileGuard {
  public:
    TempFileGuard(const Folder& folder, std::string name, const struct stat& file)
        : folder_(folder), name_(std::move(name)), dev_(file.st_dev), ino_(file.st_ino) {}
    ~TempFileGuard() {
        if (!armed_) {
            return;
        }
        struct stat st {};
        if (!folder_.lstat(name_, st) || st.st_dev != dev_ || st.st_ino != ino_) {
            log::warning(log::kBackup, "The temporary archive ", folder_.at(name_),
                         " was gone or replaced before it could be removed");
            return;
        }
        if (::unlinkat(folder_.fd.get(), name_.c_str(), 0) != 0) {
            log::warning(log::kBackup, "Could not remove ", folder_.at(name_), ": ",
                         describe(errno));
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { armed_ = false; }

  private:
    const Folder& folder_;
    std::string name_;
    dev_t dev_;
    ino_t ino_;
    bool armed_ = true;
};

void sync_folder(const fs::path& folder, const WriterSeams& seams) {
    if (int err = flush_folder(folder.c_str()); err != 0) {
        log::warning(log::kBackup, "Could not flush the folder ", folder, ": ", describe(err));
        return;
    }
    report(seams, FileStep::FolderFlushed, folder);
}

void sync_folder(const Folder& folder, const WriterSeams& seams) {
    if (::fsync(folder.fd.get()) != 0) {
        log::warning(log::kBackup, "Could not flush the folder ", folder.path, ": ",
                     describe(errno));
        return;
    }
    report(seams, FileStep::FolderFlushed, folder.path);
}

// Whose archive a name in the workspace's folder holds.
struct Holder {
    enum Kind { Nothing, Ours, Unknown, Other } kind = Nothing;
    std::string id;  // for Other
};

Holder holder_of(const Folder& folder, const std::string& name, const std::string& own_id) {
    Fd fd(::openat(folder.fd.get(), name.c_str(),
                   O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        return Holder{errno == ENOENT ? Holder::Nothing : Holder::Unknown, {}};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Holder{Holder::Unknown, {}};
    }
    auto metadata = read_archive_metadata(fd.get());
    if (!metadata || !*metadata) {
        // No description to tell whose it is: no workspace's archive, as a
        // restore would find it.
        return Holder{Holder::Unknown, {}};
    }
    if ((*metadata)->account_id == own_id) {
        return Holder{Holder::Ours, {}};
    }
    return Holder{Holder::Other, (*metadata)->account_id};
}

struct Target {
    std::string name;
    std::optional<std::string> beside_of;
};

Error conflict(const fs::path& archive, const std::string& id) {
    return make_error(ErrorCode::Failed, "Backup not made: " + archive.string() +
                                             " holds the backup of another workspace (id " + id +
                                             ")");
}

// B/N/N.zip unless another workspace's archive is there, then beside it.
Result<Target> choose_target(const Folder& folder, const BackupPaths& paths,
                             const std::string& own_id) {
    const std::string own = paths.archive.filename().string();
    const Holder at_own = holder_of(folder, own, own_id);
    if (at_own.kind != Holder::Other) {
        return Target{own, std::nullopt};
    }
    if (paths.beside.empty()) {
        return conflict(paths.archive, at_own.id);
    }
    const std::string beside = paths.beside.filename().string();
    const Holder at_beside = holder_of(folder, beside, own_id);
    if (at_beside.kind == Holder::Other) {
        return conflict(paths.beside, at_beside.id);
    }
    return Target{beside, at_own.id};
}

// An earlier program moved the archive aside as N.zip.prev.bak before it
// renamed the new one in; if it stopped in between, that file is the latest
// archive there is. After a failed swap it goes back under its own name.
void restore_stranded_previous(const Folder& folder, const BackupPaths& paths,
                               const WriterSeams& seams) {
    const std::string archive = paths.archive.filename().string();
    const std::string previous = paths.previous.filename().string();
    struct stat st {};
    if (folder.lstat(archive, st) || !folder.lstat(previous, st) || !S_ISREG(st.st_mode)) {
        return;
    }
    if (int err = folder.rename(previous, archive, seams); err != 0) {
        log::warning(log::kBackup, "Could not put ", paths.previous, " back as ", paths.archive,
                     ": ", describe(err));
    } else {
        log::info(log::kBackup, "Put ", paths.previous, " back as ", paths.archive);
    }
}

// Once the new archive is in place a leftover of an earlier swap has had
// its day.
void remove_leftover_previous(const Folder& folder, const BackupPaths& paths,
                              const WriterSeams& seams) {
    const std::string previous = paths.previous.filename().string();
    struct stat st {};
    if (!folder.lstat(previous, st)) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        log::warning(log::kBackup, "Left the folder ", paths.previous, " alone");
        return;
    }
    if (::unlinkat(folder.fd.get(), previous.c_str(), 0) != 0) {
        log::warning(log::kBackup, "Could not remove ", paths.previous, ": ", describe(errno));
        return;
    }
    report(seams, FileStep::Removed, paths.previous);
}

// An archive of this workspace that an earlier backup put beside another
// workspace's is outdated once N.zip is this workspace's again.
void remove_outdated_beside(const Folder& folder, const BackupPaths& paths,
                            const std::string& own_id, const WriterSeams& seams) {
    if (paths.beside.empty()) {
        return;
    }
    const std::string beside = paths.beside.filename().string();
    if (holder_of(folder, beside, own_id).kind != Holder::Ours) {
        return;
    }
    if (::unlinkat(folder.fd.get(), beside.c_str(), 0) != 0) {
        log::warning(log::kBackup, "Could not remove the outdated ", paths.beside, ": ",
                     describe(errno));
        return;
    }
    log::info(log::kBackup, "Removed the outdated ", paths.beside);
    report(seams, FileStep::Removed, paths.beside);
}

// rename(2) replaces the archive in one step: there is never a moment
// without one, so nothing is moved aside or deleted first.
Status swap_in(const Folder& folder, const std::string& temp, const std::string& target,
               const WriterSeams& seams) {
    platform::Sleeper& sleeper = seams.sleeper ? *seams.sleeper : platform::system_sleeper();
    int err = 0;
    for (int attempt = 1; attempt <= kSwapAttempts; ++attempt) {
        err = folder.rename(temp, target, seams);
        if (err == 0) {
            report(seams, FileStep::Renamed, folder.at(target));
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
    const std::string id = filtered_account_id(account.id);
    // A folder name may take all of a file name's bytes; the archive's own
    // names add to it, so a long one is cut until the longest of them fits.
    constexpr std::string_view kLongestEnding = ".zip.prev.bak";
    const size_t added = kLongestEnding.size() + (id.empty() ? 0 : 1 + id.size());
    const std::string stem =
        added < config::kMaxFolderNameBytes
            ? config::fit_folder_name(name, config::kMaxFolderNameBytes - added)
            : name;
    BackupPaths paths;
    paths.folder = backup_folder / name;
    paths.archive = paths.folder / (stem + ".zip");
    paths.temp = paths.folder / (stem + ".zip.tmp");
    paths.previous = paths.folder / (stem + ".zip.prev.bak");
    if (!id.empty()) {
        paths.beside = paths.folder / (stem + "_" + id + ".zip");
    }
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

Status check_tree_limits(std::span<const SourceFile> files, const TreeLimits& limits) {
    uint64_t count = 0;
    uint64_t bytes = 0;
    std::optional<TreeLimit> broken;
    for (const SourceFile& file : files) {
        if (file.size >= kFirstUnstorableSize) {
            continue;  // never stored
        }
        if (!broken) {
            if (const TreeLimit b = next_file_breaks(limits, count, bytes, file.size);
                b != TreeLimit::None) {
                broken = b;
            }
        }
        ++count;
        bytes += file.size;
    }
    if (!broken) {
        return ok_status();
    }
    // The whole tree's figures: the person sees how far over it is.
    return make_error(ErrorCode::InvalidData, tree_limit_message(*broken, limits, count, bytes));
}

Result<StoreCounts> add_tree_to_archive(ArchiveWriter& archive, const fs::path& root,
                                        const CompressOptions& options, const TreeLimits& limits) {
    const std::vector<SourceFile> files = TRY(list_tree(root));
    TRY(check_tree_limits(files, limits));
    return archive.add_files(files, options, limits);
}

Result<BackupResult> write_workspace_backup(const BackupJob& job, const WriterSeams& seams) {
    const BackupPaths paths = backup_paths(job.backup_folder, job.account);
    std::error_code ec;
    const bool made_folder = fs::create_directories(paths.folder, ec);
    if (ec) {
        return make_error(ErrorCode::Io, "Could not create backup folder " + paths.folder.string() +
                                             ": " + ec.message());
    }
    Folder folder{paths.folder,
                  Fd(::open(paths.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
    struct stat folder_st {};
    if (!folder.fd.valid() || ::fstat(folder.fd.get(), &folder_st) != 0) {
        return make_error(ErrorCode::Io, "Could not create backup folder " + paths.folder.string() +
                                             ": " + describe(errno));
    }
    folder.dev = folder_st.st_dev;
    folder.ino = folder_st.st_ino;

    // The tree is listed and checked first: a backup that a restore would
    // refuse is never written, let alone reported done.
    std::vector<SourceFile> files;
    const fs::path root = job.profile_dir / std::string(kTreeFolder);
    if (fs::is_directory(root, ec)) {
        files = TRY(list_tree(root));
        TRY(check_tree_limits(files, job.limits));
    }

    Target target = TRY(choose_target(folder, paths, job.account.id));
    const std::string temp = target.name + ".tmp";
    const BackupMetadata metadata =
        backup_metadata(job.account, job.backed_up_at, job.cookies.size());

    // A leftover of an interrupted backup goes first, so that what is
    // opened is surely a new file of ours.
    struct stat leftover {};
    if (folder.lstat(temp, leftover)) {
        if (::unlinkat(folder.fd.get(), temp.c_str(), 0) != 0) {
            log::warning(log::kBackup, "Could not remove the leftover ", folder.at(temp), ": ",
                         describe(errno));
        } else {
            report(seams, FileStep::Removed, folder.at(temp));
        }
    }
    // The archive carries signed-in sessions: for this user's eyes only.
    const int fd = ::openat(folder.fd.get(), temp.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        return make_error(ErrorCode::Io, "Could not create temp backup file: " + describe(err));
    }
    struct stat temp_st {};
    if (::fstat(fd, &temp_st) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlinkat(folder.fd.get(), temp.c_str(), 0);
        return make_error(ErrorCode::Io, "Could not create temp backup file: " + describe(err));
    }
    TempFileGuard guard(folder, temp, temp_st);
    report(seams, FileStep::Created, folder.at(temp));
    // Declared after the guard: the file is closed before it is removed.
    std::unique_ptr<ArchiveWriter> archive = TRY(ArchiveWriter::open(fd, seams.write_hook));

    TRY(archive->add(kMetadataEntry, metadata_to_json(metadata)));
    if (!job.cookies.empty()) {
        TRY(archive->add(kCookiesEntry, cookies_to_json(job.cookies)));
    }
    const StoreCounts tree = TRY(archive->add_files(files, job.compress, job.limits));
    TRY(archive->finish(job.durable));
    archive.reset();
    report(seams, job.durable ? FileStep::Flushed : FileStep::Written, folder.at(temp));

    if (!folder.still_in_place()) {
        return make_error(ErrorCode::Io,
                          "Could not finalize backup file: " + paths.folder.string() +
                              " was moved or replaced during the backup");
    }
    // Another computer's archive may have arrived while this one was made.
    target = TRY(choose_target(folder, paths, job.account.id));
    if (target.beside_of) {
        log::warning(log::kBackup, paths.archive, " holds the backup of the workspace ",
                     *target.beside_of, "; this one goes beside it");
    }
    if (Status swapped = swap_in(folder, temp, target.name, seams); !swapped.ok()) {
        restore_stranded_previous(folder, paths, seams);
        return std::move(swapped).release_error();
    }
    guard.release();
    if (job.durable) {
        sync_folder(folder, seams);
        // A workspace folder made just now is, until its own folder is
        // flushed, a name a power cut can take with the archive in it.
        if (made_folder) {
            sync_folder(paths.folder.parent_path(), seams);
        }
    }
    if (!target.beside_of) {
        remove_leftover_previous(folder, paths, seams);
        remove_outdated_beside(folder, paths, job.account.id, seams);
    }

    BackupResult result;
    result.archive_path = folder.at(target.name);
    result.backed_up_at = job.backed_up_at;
    result.files = 1 + tree.stored;
    result.skipped = tree.skipped;
    result.cookies = job.cookies.size();
    result.beside_of = target.beside_of;
    return result;
}

}  // namespace lumaret::backup
