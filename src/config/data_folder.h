#pragma once

#include <filesystem>
#include <vector>

#include "platform/machine.h"
#include "util/result.h"

namespace lumaret::config {

inline constexpr const char* kProfilesFolder = "profiles";
inline constexpr const char* kSidebarDataFolder = "sidebar_cache";

// Creates `folder` and every missing parent with mode 0700: the data folder
// holds signed-in sessions. Folders that exist already are left as they are.
Status create_private_folder(const std::filesystem::path& folder);

// Creates the data folder, "profiles" and "sidebar_cache" (0700), and takes
// group and other access away from them and from every folder in
// "profiles" that this user owns. Files inside (cookies, storage) are then
// out of other users' reach whatever their own modes.
void secure_data_folder(const std::filesystem::path& data_folder);

// Where an installed copy of the program lives. Such a copy keeps its data in
// the user's folder even when its own folder is writable (root, or an install
// prefix inside the home folder): several users share it, and its files belong
// to whoever installed them (the package manager), who also updates it.
struct InstalledLocations {
    // Folders whose whole tree is installed software.
    std::vector<std::filesystem::path> roots;
};

// /usr, /opt, the prefix the program was built for and the one its package
// installs into.
InstalledLocations system_install_locations();

// True when `exe` (an absolute path) lies inside one of the roots.
bool is_installed_copy(const std::filesystem::path& exe, const InstalledLocations& where);

// Whether the running program (as the machine reports its path) is an
// installed copy; false when its path is unknown.
bool running_installed_copy(const platform::Machine& machine);
bool running_installed_copy(const platform::Machine& machine, const InstalledLocations& where);

// Picks the data folder once at start-up (portable "data" beside the
// executable, else the per-user folder) and secures it (secure_data_folder).
// An installed copy never runs portable.
std::filesystem::path choose_data_folder(const platform::Machine& machine);
std::filesystem::path choose_data_folder(const platform::Machine& machine,
                                         const InstalledLocations& installed);

}  // namespace lumaret::config
