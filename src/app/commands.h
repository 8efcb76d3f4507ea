#pragma once
// Handlers of the sidebar's commands. The action table (app/actions.h) runs
// them and does what its row says after them: a handler that returns a bool
// says whether that applies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/clock.h"

namespace lumaret::app {

// How long a rested view gets to let go of its profile's files before they
// are moved or removed.
inline constexpr platform::Millis kViewReleasePause{350};

// The save_account command's fields.
struct SaveWorkspaceRequest {
    std::optional<std::string> id;  // none: create a new workspace
    std::string name;
    std::string color;
    bool auto_wake = false;
    std::optional<std::string> backup_dir;
    config::ProxySettings proxy;
};

void cmd_ready(AppContext& ctx);
void cmd_switch(AppContext& ctx, const std::string& id);
void cmd_switch_index(AppContext& ctx, uint64_t index);
// The listed workspaces first, in the given order, then the rest as they were.
bool cmd_reorder_workspaces(AppContext& ctx, const std::vector<std::string>& ids);
void cmd_toggle_collapse(AppContext& ctx);
// Not the active one.
bool cmd_rest_workspace(AppContext& ctx, const std::string& id);
void cmd_reload_workspace(AppContext& ctx, const std::string& id);
// Whether any was live.
bool cmd_rest_background(AppContext& ctx);
void cmd_set_modal(AppContext& ctx, bool open);
// Creates a workspace (no id) or edits one, moving its profile folder when
// the name changes and restarting a live view whose folder or proxy changed.
void cmd_save_workspace(AppContext& ctx, const SaveWorkspaceRequest& command);
void cmd_delete_workspace(AppContext& ctx, const std::string& id, bool delete_data);
// `update` carries the fields the settings modal sends.
void cmd_save_settings(AppContext& ctx, const config::AppSettings& update);
// True when it could not, and a banner says so.
bool cmd_open_data_dir(AppContext& ctx);
void cmd_keep_alive_now(AppContext& ctx);
// Starts a check unless one is running or an update is being installed.
bool cmd_check_update(AppContext& ctx, bool manual);
// Downloads and verifies the offered update on a worker; nothing without an
// offer or while an installation runs.
bool cmd_install_update(AppContext& ctx);

// Runs the update check on a worker, which posts UpdateChecked. Touches no
// App state: the start-up check calls it from a timer.
void start_update_check(const Services& services, const EventProxy& proxy, bool manual);

// Marks resting workspaces for a refresh and runs one keep-alive pass: the
// sidebar's keep-alive command and the tray's refresh item. Returns the
// marked count and whether the pass changed anything.
struct RefreshResult {
    size_t requested = 0;
    bool changed = false;
};
RefreshResult refresh_background(AppContext& ctx);
// One keep-alive pass with the current settings.
bool run_keep_alive_cycle(AppContext& ctx);

// Follows a workspace rename inside a backup folder: folder/<old> becomes
// folder/<new>, and the archive <old>.zip inside it <new>.zip. Never
// overwrites anything; every failure is ignored.
void rename_backup_subfolder(const std::filesystem::path& folder, const std::string& old_name,
                             const std::string& new_name);

}  // namespace lumaret::app
