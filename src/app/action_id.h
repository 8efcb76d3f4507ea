#pragma once
// The names of the user's actions: rows of the table in app/actions.h. Kept
// apart so that the loop's events can name an action without the table.

#include <cstdint>

namespace lumaret::app {

enum class ActionId : uint8_t {
    // The sidebar's commands, in the page protocol's order.
    Ready,
    Switch,
    SwitchIndex,
    ReorderWorkspaces,
    ToggleCollapse,
    RestWorkspace,
    ReloadWorkspace,
    RestBackground,
    SetModal,
    SaveWorkspace,
    DeleteWorkspace,
    SaveSettings,
    OpenDataDir,
    PickDefaultBackupDir,
    PickWorkspaceBackupDir,
    BackupWorkspace,
    BackupAll,
    RestoreWorkspace,
    ImportBackupZip,
    KeepAliveNow,
    CheckUpdate,
    InstallUpdate,
    // Only shortcuts, the tray, the terminate signal and a second start.
    Find,
    Print,
    OpenAddModal,
    OpenHelp,
    ShowWindow,
    BackupToCloud,
    RefreshBackground,
    Quit,
};

}  // namespace lumaret::app
