#pragma once

#include <filesystem>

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

// Picks the data folder once at start-up (portable "data" beside the
// executable, else the per-user folder) and secures it (secure_data_folder).
std::filesystem::path choose_data_folder(const platform::Machine& machine);

}  // namespace lumaret::config
