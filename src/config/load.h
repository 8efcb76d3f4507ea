#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/model.h"
#include "config/storage.h"
#include "platform/clock.h"
#include "platform/data_protection.h"

namespace lumaret::config {

// What start-up must tell the user about the file.
struct LoadReport {
    // The name, in the data folder, under which an unreadable file was kept.
    std::optional<std::string> kept_copy;
    // Why "config.json" must stay as it is for the whole run: it is not a
    // regular file, could not be read, or could not be kept aside. None:
    // saves may replace it.
    std::optional<std::string> keep_in_place;
    // A save made while loading (defaults for an absent file, normalised
    // folder names) that failed.
    std::optional<std::string> save_error;
    // Proxy passwords such a save could not protect and left out of the file.
    std::optional<PasswordsLeftOut> passwords_left_out;
};

// Never fails: every problem ends in a usable configuration. Saves when the
// file was absent or a folder name was normalised. An unreadable file is kept
// aside byte for byte before the defaults are used.
AppConfig load_config(const std::filesystem::path& data_folder,
                      platform::DataProtection& protection, platform::Sleeper& sleeper,
                      LoadReport* report = nullptr);

}  // namespace lumaret::config
