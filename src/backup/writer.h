#pragma once
// Writing one workspace's backup archive into its backup folder.
//
// The application does what needs the workspace's view first: it exports
// the cookies, puts the view to rest and waits until the browser processes
// that own the profile's databases have ended. From then on everything here
// works on files alone: the archive is written under a temporary name and
// swapped in with one rename, so the previous archive stays until the new
// one has taken its place.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/records.h"
#include "backup/saved_cookie.h"
#include "config/model.h"
#include "platform/clock.h"
#include "util/file_steps.h"
#include "util/result.h"

namespace lumaret::backup {

// Attempts at putting the new archive in place, and the pause between two.
inline constexpr int kSwapAttempts = 8;
inline constexpr std::chrono::milliseconds kSwapPause{120};

// Where a workspace's archive lives, with N = config::account_folder:
// B/N/N.zip, written as B/N/N.zip.tmp; B/N/N.zip.prev.bak is only ever a
// leftover of an earlier program, removed once a new archive is in place.
//
// A backup folder shared through the cloud may hold, at B/N/N.zip, the
// archive of another computer's workspace that has the same name. That one
// is never replaced: the backup goes beside it as B/N/N_<id>.zip (through
// B/N/N_<id>.zip.tmp), with this workspace's id (restore's
// filtered_account_id); `beside` is empty when the id has no character
// left for a file name.
struct BackupPaths {
    std::filesystem::path folder;
    std::filesystem::path archive;
    std::filesystem::path temp;
    std::filesystem::path previous;
    std::filesystem::path beside;
};
BackupPaths backup_paths(const std::filesystem::path& backup_folder,
                         const config::AccountProfile& account);

struct BackupJob {
    config::AccountProfile account;
    std::filesystem::path backup_folder;  // the effective backup folder
    std::filesystem::path profile_dir;    // config::profile_dir of the workspace
    std::vector<SavedCookie> cookies;     // as exported from the live view; may be empty
    std::string backed_up_at;             // backup_time_stamp()
    CompressOptions compress;             // worker threads, progress
    // What a restore accepts; a tree beyond it is not backed up at all.
    TreeLimits limits;
    // Flushes the archive and its folder to the disk before reporting
    // success.
    bool durable = true;
};

struct BackupResult {
    std::filesystem::path archive_path;
    std::string backed_up_at;
    uint64_t files = 0;  // "account_meta.json" and the tree files stored
    uint64_t skipped = 0;
    uint64_t cookies = 0;
    // Set when B/N/N.zip holds another workspace's archive (this is its id)
    // and this one went beside it (archive_path is B/N/N_<id>.zip).
    std::optional<std::string> beside_of;
};

// What tests replace.
struct WriterSeams {
    // The pauses between rename attempts; null: the system's.
    platform::Sleeper* sleeper = nullptr;
    // rename(2), returning 0 or an errno.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    WriteHook write_hook;
    // After each step that changes the disk, the archive's writes aside.
    FileStepHook after_step;
};

// Writes B/N/N.zip (or B/N/N_<id>.zip, see BackupPaths): the description,
// the cookies (when there are any) and the profile's EBWebView tree (when
// it exists). Everything in B/N is reached through the folder opened at the
// start, so that a folder moved away meanwhile (a sync client, the person)
// loses no temporary archive in its new place. On failure the previous
// archive is where it was and no temporary file remains; the error is one
// of "Could not create backup folder <path>: ...", "Could not read
// directory <path>: ...", "Backup not made: ..." (a tree beyond the
// restore limits, or both names holding other workspaces' archives),
// "Could not create temp backup file: ...", "Zip write error <entry>:
// ...", "Could not finalize backup archive: ..." or "Could not finalize
// backup file: ...".
Result<BackupResult> write_workspace_backup(const BackupJob& job, const WriterSeams& seams = {});

// Stores every file below `root` that the format does not exclude, as
// entries "EBWebView/...", in walk order; fails before storing anything
// when the files as listed break `limits`, and as soon as the files as read
// do.
Result<StoreCounts> add_tree_to_archive(ArchiveWriter& archive, const std::filesystem::path& root,
                                        const CompressOptions& options,
                                        const TreeLimits& limits = {});

// Whether a restore would accept the listed files: the writer's "Backup not
// made: ..." error when it would not.
Status check_tree_limits(std::span<const SourceFile> files, const TreeLimits& limits);

// The description of a workspace as an archive carries it.
BackupMetadata backup_metadata(const config::AccountProfile& account, std::string backed_up_at,
                               uint64_t cookie_count);

// Local time as YYYY-MM-DD HH:MM:SS.
std::string backup_time_stamp(std::time_t when);

// The error when a workspace has no backup folder, in the interface
// language.
std::string no_backup_folder_message(bool vietnamese);

}  // namespace lumaret::backup
