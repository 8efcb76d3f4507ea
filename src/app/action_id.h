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
    ReorderAccounts,
    ToggleCollapse,
    SleepAccount,
    ReloadAccount,
    SleepBackground,
    SetModal,
    SaveAccount,
    DeleteAccount,
    SaveSettings,
    OpenDataDir,
    PickDefaultBackupDir,
    PickAccountBackupDir,
    BackupAccount,
    BackupAll,
    RestoreAccount,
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
