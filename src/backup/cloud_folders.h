#pragma once
// Folders kept in sync by a cloud-storage client on this machine, each with
// a sub-folder for this program's archives.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/cloud_location.h"
#include "platform/machine.h"

namespace lumaret::backup {

// The sub-folder of a synchronised folder where archives go.
inline constexpr const char* kCloudBackupSubfolder = "LumaretWeb_Backup";

// Google Drive's virtual drive on mounted volumes, ~/Google Drive, the
// OneDrive variables and ~/OneDrive, ~/Dropbox, then Nextcloud's folder;
// no two entries whose paths differ only in letter case. Anything that
// cannot be read contributes nothing.
std::vector<CloudLocation> discover_cloud_locations(const platform::Machine& machine);

// As above, with the folders whose sub-folders are mounted volumes given
// (normally /media/$USER and /run/media/$USER).
std::vector<CloudLocation> discover_cloud_locations(
    const platform::Machine& machine, const std::vector<std::filesystem::path>& volume_parents);

// The synchronised folders named by "localPath" keys in a Nextcloud client
// configuration, in file order.
std::vector<std::filesystem::path> nextcloud_local_paths(std::string_view config_text);

}  // namespace lumaret::backup
