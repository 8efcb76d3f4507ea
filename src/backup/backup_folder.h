#pragma once
// Where a workspace's backups go.

#include <filesystem>
#include <optional>

#include "config/model.h"

namespace lumaret::backup {

// The workspace's own backup folder, else the default one from the settings,
// each trimmed of surrounding white space; none when both are empty.
std::optional<std::filesystem::path> effective_backup_folder(const config::AccountProfile& account,
                                                             const config::AppSettings& settings);

}  // namespace lumaret::backup
