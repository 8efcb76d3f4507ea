#pragma once
// Handlers of the sidebar's commands.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/clock.h"
#include "sidebar/command.h"

namespace lumaret::app {

using sidebar::SettingsUpdate;
using sidebar::SidebarCmd;
namespace cmd = sidebar::cmd;

// How long a rested view gets to let go of its profile's files before they
// are moved or removed.
inline constexpr platform::Millis kViewReleasePause{350};

// Runs the handler of a parsed command.
void handle_sidebar_command(AppContext& ctx, const SidebarCmd& command);

void cmd_ready(AppContext& ctx);
void cmd_switch(AppContext& ctx, const std::string& id);
void cmd_switch_index(AppContext& ctx, uint64_t index);
// The listed workspaces first, in the given order, then the rest as they were.
void cmd_reorder_accounts(AppContext& ctx, const std::vector<std::string>& ids);
void cmd_toggle_collapse(AppContext& ctx);
void cmd_sleep_account(AppContext& ctx, const std::string& id);
void cmd_reload_account(AppContext& ctx, const std::string& id);
void cmd_sleep_background(AppContext& ctx);
void cmd_set_modal(AppContext& ctx, bool open);
// Creates a workspace (no id) or edits one, moving its profile folder when
// the name changes and restarting a live view whose folder or proxy changed.
void cmd_save_account(AppContext& ctx, const cmd::SaveAccount& command);
void cmd_delete_account(AppContext& ctx, const std::string& id, bool delete_data);
void cmd_save_settings(AppContext& ctx, const SettingsUpdate& update);
void cmd_open_data_dir(AppContext& ctx);
void cmd_keep_alive_now(AppContext& ctx);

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
