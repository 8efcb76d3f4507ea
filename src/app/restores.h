#pragma once
// Restoring a workspace from a backup archive and importing one, from the
// sidebar. The workspace's view rests until its browser processes have let
// go of the profile, the archive is unpacked with progress in the banner
// area, and the workspace comes back active with the archive's cookies
// written into its new view before the chat page loads.

#include <cstdint>
#include <string>

#include "app/app.h"
#include "backup/restore.h"
#include "platform/dialogs.h"

namespace lumaret::app {

// Banner texts.
std::string restore_account_text(bool vietnamese, const std::string& name, uint64_t files);
std::string import_text(bool vietnamese, const std::string& name, uint64_t files);
std::string restore_progress_text(bool vietnamese, const std::string& name,
                                  const backup::RestoreProgress& progress);
// The question before an archive made for workspace `archive_id` replaces
// the session of workspace `id`.
platform::QuestionSpec other_workspace_question(bool vietnamese, const std::string& archive_name,
                                                const std::string& archive_id,
                                                const std::string& name, const std::string& id);
// An import shows the archive's file name: the workspace is known only once
// the archive has been read.
std::string import_progress_text(bool vietnamese, const std::string& archive_name,
                                 const backup::RestoreProgress& progress);

// Restores the workspace from the archive found in its backup folder, or
// from one the person chooses (always when `choose_file`). An archive of
// another workspace is restored only when the person says so. An unknown
// id, a cancelled chooser or a no does nothing.
void cmd_restore_workspace(AppContext& ctx, const std::string& id, bool choose_file);
// Imports an archive the person chooses, starting in the default backup
// folder.
void cmd_import_backup_zip(AppContext& ctx);

}  // namespace lumaret::app
