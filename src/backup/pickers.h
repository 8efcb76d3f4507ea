#pragma once
// The choosers through which the user picks a backup folder or archive.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/dialogs.h"

namespace lumaret::backup {

inline constexpr const char* kFolderChooserTitle = "Choose Cloud Backup Folder";
inline constexpr const char* kZipChooserTitle = "Select Lumaret Web Backup (.zip)";
inline constexpr const char* kZipFilterName = "Lumaret Web Backup";
inline constexpr const char* kZipFilterPattern = "*.zip";

// The folder chooser opens at `start` when it exists, else in its parent
// when that exists (the last component was deleted), else wherever the
// system likes.
std::optional<std::filesystem::path> folder_chooser_start(const std::optional<std::string>& start);
platform::ChooserSpec backup_folder_chooser(const std::optional<std::string>& start);

// The archive chooser opens in `folder` only when it exists.
platform::ChooserSpec backup_zip_chooser(const std::optional<std::filesystem::path>& folder);

}  // namespace lumaret::backup
