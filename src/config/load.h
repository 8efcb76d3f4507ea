#pragma once

#include <filesystem>

#include "config/model.h"
#include "platform/clock.h"
#include "platform/data_protection.h"

namespace lumaret::config {

// Never fails: every problem ends in a usable configuration. Saves when the
// file was absent or a folder name was normalised.
AppConfig load_config(const std::filesystem::path& data_folder,
                      platform::DataProtection& protection, platform::Sleeper& sleeper);

}  // namespace lumaret::config
