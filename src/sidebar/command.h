#pragma once
// The commands the sidebar page posts to the host, one JSON object each, with
// the variant named by its "action" key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model.h"
#include "util/result.h"

namespace lumaret::sidebar {

// The settings modal's payload: AppSettings without what only the host
// changes (collapse state, window placement). Values arrive unchecked.
struct SettingsUpdate {
    std::string theme;
    std::string language;
    bool shortcuts_enabled = false;
    bool notifications_enabled = false;
    bool notify_when_active = false;
    bool low_memory_background = false;
    uint32_t auto_sleep_minutes = 0;
    std::optional<std::string> default_backup_dir;
    bool auto_backup_on_exit = false;
    bool close_to_tray = false;
    uint32_t keep_alive_hours = 0;
    bool stable_user_agent = false;

    bool operator==(const SettingsUpdate&) const = default;
};

namespace cmd {

struct Ready {
    bool operator==(const Ready&) const = default;
};
struct Switch {
    std::string id;
    bool operator==(const Switch&) const = default;
};
struct SwitchIndex {
    uint64_t index = 0;
    bool operator==(const SwitchIndex&) const = default;
};
struct ReorderAccounts {
    std::vector<std::string> ids;
    bool operator==(const ReorderAccounts&) const = default;
};
struct ToggleCollapse {
    bool operator==(const ToggleCollapse&) const = default;
};
struct SleepAccount {
    std::string id;
    bool operator==(const SleepAccount&) const = default;
};
struct ReloadAccount {
    std::string id;
    bool operator==(const ReloadAccount&) const = default;
};
struct SleepBackground {
    bool operator==(const SleepBackground&) const = default;
};
struct SetModal {
    bool open = false;
    bool operator==(const SetModal&) const = default;
};
struct SaveAccount {
    std::optional<std::string> id;  // none: create a new workspace
    std::string name;
    std::string color;
    bool auto_wake = false;
    std::optional<std::string> backup_dir;
    config::ProxySettings proxy;
    bool operator==(const SaveAccount&) const = default;
};
struct DeleteAccount {
    std::string id;
    bool delete_data = false;
    bool operator==(const DeleteAccount&) const = default;
};
struct SaveSettings {
    SettingsUpdate settings;
    bool operator==(const SaveSettings&) const = default;
};
struct OpenDataDir {
    bool operator==(const OpenDataDir&) const = default;
};
struct PickDefaultBackupDir {
    bool operator==(const PickDefaultBackupDir&) const = default;
};
struct PickAccountBackupDir {
    bool operator==(const PickAccountBackupDir&) const = default;
};
struct BackupAccount {
    std::string id;
    bool operator==(const BackupAccount&) const = default;
};
struct BackupAll {
    bool operator==(const BackupAll&) const = default;
};
struct RestoreAccount {
    std::string id;
    bool choose_file = false;
    bool operator==(const RestoreAccount&) const = default;
};
struct ImportBackupZip {
    bool operator==(const ImportBackupZip&) const = default;
};
struct KeepAliveNow {
    bool operator==(const KeepAliveNow&) const = default;
};
struct CheckUpdate {
    bool manual = false;
    bool operator==(const CheckUpdate&) const = default;
};
struct InstallUpdate {
    bool operator==(const InstallUpdate&) const = default;
};

}  // namespace cmd

// In the protocol's declaration order; the index of a variant is its number.
using SidebarCmd =
    std::variant<cmd::Ready, cmd::Switch, cmd::SwitchIndex, cmd::ReorderAccounts,
                 cmd::ToggleCollapse, cmd::SleepAccount, cmd::ReloadAccount, cmd::SleepBackground,
                 cmd::SetModal, cmd::SaveAccount, cmd::DeleteAccount, cmd::SaveSettings,
                 cmd::OpenDataDir, cmd::PickDefaultBackupDir, cmd::PickAccountBackupDir,
                 cmd::BackupAccount, cmd::BackupAll, cmd::RestoreAccount, cmd::ImportBackupZip,
                 cmd::KeepAliveNow, cmd::CheckUpdate, cmd::InstallUpdate>;

// The action names, in the variant's order.
inline constexpr std::string_view kSidebarActions[] = {
    "ready",
    "switch",
    "switch_index",
    "reorder_accounts",
    "toggle_collapse",
    "sleep_account",
    "reload_account",
    "sleep_background",
    "set_modal",
    "save_account",
    "delete_account",
    "save_settings",
    "open_data_dir",
    "pick_default_backup_dir",
    "pick_account_backup_dir",
    "backup_account",
    "backup_all",
    "restore_account",
    "import_backup_zip",
    "keep_alive_now",
    "check_update",
    "install_update",
};
static_assert(std::size(kSidebarActions) == std::variant_size_v<SidebarCmd>);

inline constexpr size_t kSidebarMaxDepth = 128;

// Strict: an unknown action (names match case-sensitively), a missing,
// repeated or mistyped field, a negative or fractional integer, nesting deeper
// than kSidebarMaxDepth, or trailing text fails. Keys a variant does not
// define are ignored.
Result<SidebarCmd> parse_sidebar_cmd(std::string_view text);

}  // namespace lumaret::sidebar
