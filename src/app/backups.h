#pragma once
// Backing workspaces up from the running program: the live view's cookies
// are exported, the view rests until its browser processes have let go of
// the profile, the archive is written, and the view comes back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/jobs.h"
#include "app/long_work.h"
#include "backup/archive.h"
#include "backup/saved_cookie.h"
#include "backup/writer.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/web_view.h"
#include "util/result.h"

namespace lumaret::app {

// In the data folder from a quit whose backup failed for some workspace
// until the next start has told the person.
inline constexpr const char* kQuitBackupFailuresFile = "quit_backup_failures.json";

struct BackupFailure {
    std::string id;
    std::string name;
    std::string error;

    bool operator==(const BackupFailure&) const = default;
};

struct BackupAllResult {
    uint64_t succeeded = 0;
    uint64_t skipped = 0;  // no backup folder, or gone meanwhile
    std::optional<std::string> first_error;
    // Every failure, in list order; the first one's error is first_error.
    std::vector<BackupFailure> failures;
};

// The cookies as an archive keeps them: one leading "." of the domain
// dropped.
std::vector<backup::SavedCookie> saved_cookies(const std::vector<platform::ViewCookie>& cookies);

// Adds to `job` one workspace's backup; `outcome` holds its result once
// those steps ran. A view the backup closed comes back as it was, with
// every cookie it had, when `reopen`. Success records last_backup_at and
// saves at once. The archive is written on a worker.
void add_backup_steps(AppContext& ctx, Job& job, std::string id, bool reopen,
                      std::shared_ptr<Result<backup::BackupResult>> outcome);
// Every workspace in turn, each failure logged. With `reopen` every view
// comes back as it was right after its own backup (shown, in the background
// or none), and the active workspace is shown; without, they stay closed.
void add_backup_all_steps(AppContext& ctx, Job& job, bool reopen,
                          std::shared_ptr<BackupAllResult> result);

// The quit's backup of every workspace, queued behind any job: its outcome
// is logged, failures are kept in the data folder for the next start's
// banner, and then `then` runs.
void backup_at_quit(AppContext& ctx, std::function<void()> then);
// At start-up: a banner for the failures the last quit's backup kept, once.
void tell_of_failed_quit_backup(AppContext& ctx);
std::string failed_quit_backup_text(bool vietnamese, const std::vector<BackupFailure>& failures);

// Banner texts.
std::string backup_account_text(bool vietnamese, const std::string& name,
                                const backup::BackupResult& result);
sidebar::Banner backup_all_banner(bool vietnamese, const BackupAllResult& result);
sidebar::Banner tray_backup_banner(bool vietnamese, const BackupAllResult& result);
std::string backup_progress_text(bool vietnamese, const std::string& name,
                                 const backup::ArchiveProgress& progress);

// A step that shows a chooser and goes on with its answer, whenever the
// person gives it; none: cancelled, or no chooser.
Job::Step choose_step(AppContext& ctx, platform::ChooserSpec spec,
                      std::shared_ptr<std::optional<std::filesystem::path>> answer);
// A step that asks the question and goes on with the answer, as
// choose_step does; no answer, or no dialogs, is a no.
Job::Step ask_step(AppContext& ctx, platform::QuestionSpec spec, std::shared_ptr<bool> yes);
// The two "browse" commands: a chosen folder goes into the page's text
// field; nothing is stored until the page saves.
void cmd_pick_default_backup_dir(AppContext& ctx);
void cmd_pick_workspace_backup_dir(AppContext& ctx);

void cmd_backup_workspace(AppContext& ctx, const std::string& id);
void cmd_backup_all(AppContext& ctx);
// The tray's backup item.
void tray_backup(AppContext& ctx);

}  // namespace lumaret::app
