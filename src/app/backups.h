#pragma once
// Backing workspaces up from the running program: the live view's cookies
// are exported, the view rests until its browser processes have let go of
// the profile, the archive is written, and the view comes back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/long_work.h"
#include "backup/archive.h"
#include "backup/saved_cookie.h"
#include "backup/writer.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/web_view.h"
#include "util/result.h"

namespace lumaret::app {

// Bound of the wait for the cookie export.
inline constexpr platform::Millis kCookieExportTimeout{10'000};
inline constexpr platform::Millis kChooserWaitSlice{60'000};

struct BackupAllResult {
    uint64_t succeeded = 0;
    uint64_t skipped = 0;  // no backup folder, or gone meanwhile
    std::optional<std::string> first_error;
};

// The cookies as an archive keeps them: one leading "." of the domain
// dropped.
std::vector<backup::SavedCookie> saved_cookies(const std::vector<platform::ViewCookie>& cookies);

// Backs one workspace up; a view the backup closed is created again when
// `reopen`. Success records last_backup_at and saves at once.
Result<backup::BackupResult> backup_workspace(AppContext& ctx, const std::string& id, bool reopen);
// Brings back the view of a workspace whose view was closed: shown when it
// is the active one, else hidden. A failure becomes the banner.
void reopen_view(AppContext& ctx, const std::string& id);
// Every workspace in turn with its view left closed; then the active one is
// shown again when `reopen_active`.
BackupAllResult backup_all_workspaces(AppContext& ctx, bool reopen_active);

// Banner texts.
std::string backup_account_text(bool vietnamese, const std::string& name,
                                const backup::BackupResult& result);
sidebar::Banner backup_all_banner(bool vietnamese, const BackupAllResult& result);
sidebar::Banner tray_backup_banner(bool vietnamese, const BackupAllResult& result);
std::string backup_progress_text(bool vietnamese, const std::string& name,
                                 const backup::ArchiveProgress& progress);

// Shows a chooser and waits for its answer while the window keeps running;
// no event is handled meanwhile. None: cancelled, or no chooser.
std::optional<std::filesystem::path> run_chooser(AppContext& ctx,
                                                 const platform::ChooserSpec& spec);
// The two "browse" commands: a chosen folder goes into the page's text
// field; nothing is stored until the page saves.
void cmd_pick_default_backup_dir(AppContext& ctx);
void cmd_pick_account_backup_dir(AppContext& ctx);

void cmd_backup_account(AppContext& ctx, const std::string& id);
void cmd_backup_all(AppContext& ctx);
// The tray's backup item.
void tray_backup(AppContext& ctx);

}  // namespace lumaret::app
