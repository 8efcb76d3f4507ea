#pragma once
// Profile folder names: unique among workspaces, renamed and removed with
// retries because browser processes may still hold their files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.h"
#include "platform/clock.h"
#include "util/result.h"

namespace lumaret::config {

inline constexpr int kRenameAttempts = 15;
inline constexpr platform::Millis kRenamePause{140};
inline constexpr int kRemoveAttempts = 10;
inline constexpr platform::Millis kRemovePause{120};

std::string unique_folder_name(std::string_view name, const std::vector<AccountProfile>& accounts,
                               const std::optional<std::string>& excluded_id);

Status rename_profile_folder(const std::filesystem::path& source,
                             const std::filesystem::path& target, platform::Sleeper& sleeper);

void remove_profile_folder(const std::filesystem::path& path, platform::Sleeper& sleeper);

std::filesystem::path legacy_profile_dir(const std::filesystem::path& data_folder,
                                         const AccountProfile& account);

// Brings every workspace's folder in line with its name; true when any
// folder_name changed.
bool normalise_profile_folders(const std::filesystem::path& data_folder, AppConfig& config,
                               platform::Sleeper& sleeper);

namespace detail {

// The deletion step of remove_profile_folder, replaceable so the retry path can
// be exercised where no real deletion fails (a root test run ignores
// permissions).
using RemoveTreeFn = std::function<void(const std::filesystem::path&, std::error_code&)>;
void remove_profile_folder(const std::filesystem::path& path, platform::Sleeper& sleeper,
                           const RemoveTreeFn& remove_tree);

}  // namespace detail

}  // namespace lumaret::config
