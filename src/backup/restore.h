#pragma once
// Reading a backup archive back into a profile folder.
//
// Archives come from outside (a shared cloud folder, another computer), so
// every one is treated as hostile: only safe entry names are used, the
// number of files and the bytes actually written are capped, and the live
// tree is replaced only once the new one lies complete in a staging folder
// beside it. The application does what needs the workspace's view: it puts
// the view to rest and waits for its browser processes before calling in
// here, and writes the returned cookies into the new view afterwards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/archive_format.h"
#include "backup/records.h"
#include "backup/saved_cookie.h"
#include "config/model.h"
#include "platform/clock.h"
#include "util/file_steps.h"
#include "util/result.h"

namespace lumaret::backup {

// The limits of one archive's tree (kMaxRestoreFiles, kMaxRestoreBytes)
// are in archive_format.h: the writer keeps to them too.

// Threads that unpack an archive's files.
inline constexpr unsigned kRestoreWorkers = 2;

// Attempts at moving the live tree aside, and the pause between two.
inline constexpr int kCommitAttempts = 12;
inline constexpr std::chrono::milliseconds kCommitPause{120};

// Inside a profile folder: where an archive's tree is unpacked first, and
// where the live tree waits while the new one is moved in.
inline constexpr std::string_view kStagingFolder = "_restore_staging";
inline constexpr std::string_view kOldTreeFolder = "EBWebView._old";
// When the profile's tree is a link to a folder elsewhere, the staging
// folder is made beside that folder, named after it with this suffix.
inline constexpr std::string_view kLinkedStagingSuffix = "._restore_staging";
// An import unpacks into profiles/_import_<32 hex digits> first.
inline constexpr std::string_view kImportPrefix = "_import_";

struct RestoredArchive {
    std::vector<SavedCookie> cookies;  // empty when absent or unreadable
    std::optional<BackupMetadata> metadata;
    uint64_t files = 0;  // files unpacked into the profile
};

struct RestoreProgress {
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// What tests replace.
struct RestoreSeams {
    // The pauses between commit attempts; null: the system's.
    platform::Sleeper* sleeper = nullptr;
    // rename(2), returning 0 or an errno.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    uint64_t max_files = kMaxRestoreFiles;
    uint64_t max_bytes = kMaxRestoreBytes;
    // Threads that unpack the tree's files.
    unsigned workers = kRestoreWorkers;
    // Called after every block written into the staging folder, with the
    // bytes all workers wrote so far; on the workers, possibly at once.
    std::function<void(uint64_t written)> on_write;
    // Called as files are unpacked, so that a caller can keep its window
    // painted: on the calling thread only, every 50 ms while the figures
    // change, and once more with the final figures.
    std::function<void(const RestoreProgress&)> progress;
    // Flushes the staged tree to the disk before it replaces the live one,
    // and the profile folder after; off where only a crash, not a power cut,
    // is in question.
    bool durable = true;
    // Called after each step of the commit that changes the disk.
    FileStepHook after_step;
};

// Unpacks the archive's tree into `profile`/EBWebView through
// `profile`/_restore_staging and returns its cookies and description. The
// first pass reads the directory and the two records and checks names,
// counts and the sizes the headers claim; nothing on disk changes when it
// fails. The second pass unpacks on `seams.workers` threads, all of them
// taking the bytes they write from one budget before writing, and checks
// every file's size and checksum itself; the first failure stops them all.
// The threads have ended when this returns. On failure the live tree is as
// it was and no staging folder remains.
Result<RestoredArchive> restore_archive_into(const std::filesystem::path& archive,
                                             const std::filesystem::path& profile,
                                             const RestoreSeams& seams = {});

// Where a restore into `profile` replaces the tree. Normally
// profile/EBWebView, moved aside as profile/EBWebView._old, staged in
// profile/_restore_staging. When profile/EBWebView is a link (the session
// kept on another disk), the folder it leads to is replaced instead, with
// <folder>._old and <folder>._restore_staging beside it, and the link
// stays. Error: "Could not create restore staging folder: ..." when the
// link leads nowhere a folder could be, or to a folder holding the profile.
struct TreePlaces {
    std::filesystem::path live;
    std::filesystem::path old;
    std::filesystem::path staging;
    std::filesystem::path home;  // the folder that holds `live`
    bool linked = false;
};
Result<TreePlaces> tree_places(const std::filesystem::path& profile);

// The description ("account_meta.json") an archive carries, read the way a
// restore reads it but without unpacking anything: none when it has none
// that reads (the entry missing, damaged or not a description). Errors: "Could not
// open backup <path>: ...", "Invalid backup archive: ...", "Zip read
// error: ...". The descriptor variant reads an open file, which it leaves
// open.
Result<std::optional<BackupMetadata>> read_archive_metadata(const std::filesystem::path& archive);
Result<std::optional<BackupMetadata>> read_archive_metadata(int fd);

// The "account_id" of an archive's description, for a caller that must
// tell whose backup a file is before restoring it into a workspace; none
// when the file is no archive or has no readable description.
std::optional<std::string> archive_account_id(const std::filesystem::path& archive);

// The workspace's archive in a backup folder, with N its profile-folder
// name (cut in file names as backup_paths() cuts it) and only archives
// whose description carries the workspace's id taken (a shared cloud
// folder may hold another computer's workspace of the same name, or a
// planted file): folder/N/N.zip, else the archive the
// writer puts beside another workspace's (backup_paths().beside), else the
// first such "*.zip" in folder/N, else the first such file in the folder
// ending in "_<id>.zip".
std::optional<std::filesystem::path> find_workspace_archive(
    const std::optional<std::filesystem::path>& folder, const config::AccountProfile& account);

struct RestoreOutcome {
    std::string id;
    std::string name;  // of the workspace that received the archive
    uint64_t files = 0;
    std::vector<SavedCookie> cookies;  // for the new view
    bool created = false;              // a new workspace was appended
};

// Lets go of a workspace's profile before its files are replaced: the view
// put to rest and its browser processes ended.
using ReleaseProfile = std::function<void(const std::string& id)>;

// Restores into the workspace `id` and makes it the active one; the
// workspace keeps its own name and settings. The caller saves the
// configuration and opens the view with the cookies.
Result<RestoreOutcome> restore_workspace(config::AppConfig& config,
                                         const std::filesystem::path& data_folder,
                                         const std::string& id,
                                         const std::filesystem::path& archive,
                                         const ReleaseProfile& release,
                                         const RestoreSeams& seams = {});

// An archive checked for an import whose workspace exists: nothing of it
// stays unpacked, and the caller restores it into that workspace once the
// workspace's view has let go of its files.
struct ImportIntoExisting {
    std::string id;
    std::string name;  // the archive's own
};
using ImportOutcome = std::variant<RestoreOutcome, ImportIntoExisting>;

// Checks an archive and imports it as a new workspace (appended and made
// active), or, when its workspace exists, says so and touches nothing. Ids
// stay unique as import_workspace's do.
Result<ImportOutcome> import_new_workspace(config::AppConfig& config,
                                           const std::filesystem::path& data_folder,
                                           const std::filesystem::path& archive,
                                           const RestoreSeams& seams = {});

// Imports an archive: into the workspace with the archive's id when there is
// one, else as a new workspace (appended and made active). Ids stay unique:
// an id that the character filter makes equal to another workspace's gets a
// fresh one. The caller registers a new workspace, saves and opens the view.
Result<RestoreOutcome> import_workspace(config::AppConfig& config,
                                        const std::filesystem::path& data_folder,
                                        const std::filesystem::path& archive,
                                        const ReleaseProfile& release,
                                        const RestoreSeams& seams = {});

// The id an archive's "account_id" becomes: ASCII letters, digits, "-" and
// "_" only; empty when nothing remains.
std::string filtered_account_id(std::string_view id);

// At start-up, before any workspace's view exists: a lone EBWebView._old
// (a restore stopped between its two moves) becomes EBWebView again, an
// EBWebView._old beside a live tree is removed, and leftover staging
// folders and temporary import folders are removed.
void recover_interrupted_restores(const std::filesystem::path& data_folder,
                                  const config::AppConfig& config);

}  // namespace lumaret::backup
