#pragma once

#include <filesystem>

#include "platform/machine.h"

namespace lumaret::config {

// Picks the data folder once at start-up (portable "data" beside the
// executable, else the per-user folder) and creates its "profiles" folder.
std::filesystem::path choose_data_folder(const platform::Machine& machine);

}  // namespace lumaret::config
