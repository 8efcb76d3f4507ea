#include "config/load.h"

#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/json.h"
#include "config/profiles.h"
#include "config/storage.h"
#include "util/log.h"

namespace lumaret::config {
namespace {

// Ends with each password in one of three states: absent or empty and untouched, opened in place,
// or moved to locked_password with `password` null.
void unprotect_passwords(AppConfig& config, platform::DataProtection& protection) {
    for (AccountProfile& account : config.accounts) {
        ProxySettings& proxy = account.proxy;
        if (!proxy.password || proxy.password->empty()) {
            continue;
        }
        Result<std::optional<std::string>> plain = unprotect_password(protection, *proxy.password);
        if (plain) {
            proxy.password = std::move(plain).value();
            continue;
        }
        // A password this run cannot open is set aside, not dropped: the next
        // save writes it back as it was, and a later run with the key opens
        // it again. Until then the proxy goes without credentials.
        log::warning(log::kConfig, "The stored proxy password of workspace ", account.id,
                     " cannot be opened in this run (", plain.error(),
                     "); it is kept as stored and the proxy runs without credentials");
        proxy.locked_password = std::move(proxy.password);
        // Moving from an optional leaves it holding a moved-from string, so without the reset the
        // proxy would seem to have a password.
        proxy.password.reset();
    }
}

void save_or_log(const std::filesystem::path& data_folder, const AppConfig& config,
                 platform::DataProtection& protection, LoadReport& report) {
    PasswordsLeftOut left_out;
    Status saved = save_config(data_folder, config, protection, nullptr, &left_out);
    if (!saved) {
        log::warning(log::kConfig, "Could not save the configuration: ", saved.error());
        report.save_error = saved.error();
        return;
    }
    if (!left_out.account_ids.empty()) {
        report.passwords_left_out = std::move(left_out);
    }
}

// Keeps the bytes of a file that is no configuration; when that fails the
// file itself must stay, so nothing may replace it this run.
void set_aside(const std::filesystem::path& data_folder, const std::string& reason,
               LoadReport& report) {
    Result<std::string> kept = set_aside_unreadable_config(data_folder);
    if (kept) {
        log::warning(log::kConfig, "Starting with the default configuration: ", reason,
                     "; the file was kept as ", *kept);
        // Moved only after the log line above has used the name.
        report.kept_copy = std::move(kept).value();
        return;
    }
    log::warning(log::kConfig, "Starting with the default configuration: ", reason,
                 "; the file could not be kept aside (", kept.error(),
                 ") and is left in place, unchanged for this run");
    report.keep_in_place = reason + "; it could not be kept aside: " + kept.error();
}

// Everything that acts on a workspace finds it by its id: a second entry
// with the id of an earlier one (a hand-edited file) would be changed and
// deleted together with it, and would lend it its folder. The first stays.
std::vector<LeftOutWorkspace> drop_duplicate_ids(AppConfig& config) {
    std::vector<LeftOutWorkspace> left_out;
    std::unordered_map<std::string, size_t> kept_at;
    std::vector<AccountProfile> kept;
    kept.reserve(config.accounts.size());
    for (AccountProfile& account : config.accounts) {
        auto [first, inserted] = kept_at.emplace(account.id, kept.size());
        if (inserted) {
            kept.push_back(std::move(account));
        } else {
            left_out.push_back({account.id, account.name, kept[first->second].name});
        }
    }
    config.accounts = std::move(kept);
    return left_out;
}

// Afterwards there is at least one account and the active id names one of them. With accounts a
// and c and an active id of b, a becomes active. Nothing is saved here, so a repaired id reaches
// the disk only with a save made for another reason.
void complete(AppConfig& config) {
    if (config.accounts.empty()) {
        config.accounts.push_back(new_account("Workspace 1", 0));
        config.active_account_id = config.accounts.front().id;
        return;
    }
    bool known = false;
    if (config.active_account_id) {
        for (const AccountProfile& account : config.accounts) {
            if (account.id == *config.active_account_id) {
                known = true;
                break;
            }
        }
    }
    if (!known) {
        config.active_account_id = config.accounts.front().id;
    }
}

}  // namespace

AppConfig load_config(const std::filesystem::path& data_folder,
                      platform::DataProtection& protection, platform::Sleeper& sleeper,
                      LoadReport* report_out) {
    LoadReport local_report;
    LoadReport& report = report_out != nullptr ? *report_out : local_report;
    report = LoadReport{};
    AppConfig config;
    // A file we could not read or parse is not replaced at start-up: the
    // defaults hold nothing worth writing yet.
    bool keep_file = false;
    bool save_now = false;

    ConfigFileRead read = read_config_file(data_folder);
    if (std::holds_alternative<ConfigAbsent>(read)) {
        config = default_config();
        save_or_log(data_folder, config, protection, report);
    } else if (auto* unreadable = std::get_if<ConfigUnreadable>(&read)) {
        config = default_config();
        keep_file = true;
        if (unreadable->kind == ConfigUnreadable::Kind::Broken) {
            set_aside(data_folder, unreadable->reason, report);
        } else {
            log::warning(log::kConfig,
                         "Starting with the default configuration: ", unreadable->reason,
                         "; it is left in place, unchanged for this run");
            report.keep_in_place = unreadable->reason;
        }
    } else {
        Result<AppConfig> parsed = parse_config_json(std::get<std::string>(read));
        if (parsed) {
            config = std::move(parsed).value();
            report.duplicate_ids = drop_duplicate_ids(config);
            if (!report.duplicate_ids.empty()) {
                for (const LeftOutWorkspace& entry : report.duplicate_ids) {
                    log::warning(log::kConfig, "A second workspace with the id ", entry.id,
                                 " is left out; the first one stays");
                }
                // The entries left out live on in the copy only.
                Result<std::string> kept = set_aside_unreadable_config(data_folder);
                if (kept) {
                    log::warning(log::kConfig, "The configuration as it was is kept as ", *kept);
                    report.kept_copy = std::move(kept).value();
                    save_now = true;
                } else {
                    log::warning(log::kConfig, "The configuration could not be kept aside (",
                                 kept.error(), ") and is left in place, unchanged for this run");
                    report.keep_in_place = kept.error();
                    keep_file = true;
                }
            }
            unprotect_passwords(config, protection);
        } else {
            config = default_config();
            keep_file = true;
            set_aside(data_folder,
                      (data_folder / kConfigFile).string() + " is not a valid configuration (" +
                          parsed.error() + ")",
                      report);
        }
    }

    complete(config);

    if ((normalise_profile_folders(data_folder, config, sleeper) || save_now) && !keep_file) {
        save_or_log(data_folder, config, protection, report);
    }
    return config;
}

}  // namespace lumaret::config
