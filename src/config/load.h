#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/model.h"
#include "config/storage.h"
#include "platform/clock.h"
#include "platform/data_protection.h"

namespace lumaret::config {

// A workspace entry left out of the configuration: an earlier entry of the
// file has the same id.
struct LeftOutWorkspace {
    std::string id;
    std::string name;
    std::string kept_name;  // the name of the earlier entry, which stays
};

// What start-up must tell the user about the file.
struct LoadReport {
    // The name, in the data folder, under which an unreadable file was kept,
    // or the file as it was when workspaces were left out.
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
    // Entries that shared an id with an earlier one, in file order. The file
    // as it was is then kept_copy or, when it could not be copied,
    // keep_in_place holds why.
    std::vector<LeftOutWorkspace> duplicate_ids;
};

// Never fails: every problem ends in a usable configuration. Saves when the
// file was absent, a folder name was normalised or entries with a repeated
// id were left out. An unreadable file, or one with a repeated id, is kept
// aside byte for byte first.
AppConfig load_config(const std::filesystem::path& data_folder,
                      platform::DataProtection& protection, platform::Sleeper& sleeper,
                      LoadReport* report = nullptr);

}  // namespace lumaret::config
