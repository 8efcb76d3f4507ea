#include "config/load.h"

#include <string>
#include <variant>

#include "config/json.h"
#include "config/profiles.h"
#include "config/storage.h"

namespace lumaret::config {
namespace {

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
        // TODO(log): "proxy password of workspace <account.id> kept locked
        // (<error_code_name(plain.error_code())>): <plain.error()>"; the
        // workspace's proxy runs without credentials this run. Never the
        // stored text.
        proxy.locked_password = std::move(proxy.password);
        proxy.password.reset();
    }
}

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
                      platform::DataProtection& protection, platform::Sleeper& sleeper) {
    AppConfig config;
    // A file we could not read or parse stays as it is until the user changes
    // something: it may be recoverable by hand, and the defaults hold nothing
    // worth keeping over it.
    bool keep_file = false;

    ConfigFileRead read = read_config_file(data_folder);
    if (std::holds_alternative<ConfigAbsent>(read)) {
        config = default_config();
        (void)save_config(data_folder, config, protection);
    } else if (std::holds_alternative<ConfigUnreadable>(read)) {
        config = default_config();
        keep_file = true;
    } else {
        Result<AppConfig> parsed = parse_config_json(std::get<std::string>(read));
        if (parsed) {
            config = std::move(parsed).value();
            unprotect_passwords(config, protection);
        } else {
            set_aside_unreadable_config(data_folder);
            config = default_config();
            keep_file = true;
        }
    }

    complete(config);

    if (normalise_profile_folders(data_folder, config, sleeper) && !keep_file) {
        (void)save_config(data_folder, config, protection);
    }
    return config;
}

}  // namespace lumaret::config
