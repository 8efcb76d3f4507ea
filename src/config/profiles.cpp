#include "config/profiles.h"

#include <system_error>

#include "util/log.h"

namespace lumaret::config {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProfilesFolder = "profiles";

enum class Presence { Absent, Present, Unknown };

// Unknown when the file system cannot answer; callers then neither assume the
// entry is gone nor that it is there.
Presence presence(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) {
        return Presence::Absent;
    }
    if (ec || status.type() == fs::file_type::none) {
        return Presence::Unknown;
    }
    return Presence::Present;
}

// "a/b/" and "a/./b" name the same folder as "a/b".
fs::path normal_form(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return normal_form(a) == normal_form(b);
}

bool is_legacy_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

std::string legacy_folder_name(const AccountProfile& account) {
    std::string name;
    for (char c : account.id) {
        if (is_legacy_char(c)) {
            name += c;
        }
    }
    return name;
}

// A folder is moved only when it is surely there and its new place surely free.
bool should_move(const fs::path& from, const fs::path& target) {
    return !same_path(from, target) && presence(from) == Presence::Present &&
           presence(target) == Presence::Absent;
}

}  // namespace

namespace {

// Start-up keeps a folder that cannot be moved where it is.
bool rename_or_log(const fs::path& from, const fs::path& to, platform::Sleeper& sleeper) {
    Status renamed = rename_profile_folder(from, to, sleeper);
    if (!renamed) {
        log::warning(log::kConfig, "The profile folder stays where it is: ", renamed.error());
    }
    return renamed.ok();
}

}  // namespace

std::string unique_folder_name(std::string_view name, const std::vector<AccountProfile>& accounts,
                               const std::optional<std::string>& excluded_id) {
    std::vector<std::string> taken;
    taken.reserve(accounts.size());
    for (const AccountProfile& account : accounts) {
        if (excluded_id && account.id == *excluded_id) {
            continue;
        }
        taken.push_back(fold_case(account_folder(account)));
    }
    auto clashes = [&taken](const std::string& candidate) {
        const std::string folded = fold_case(candidate);
        for (const std::string& other : taken) {
            if (other == folded) {
                return true;
            }
        }
        return false;
    };

    const std::string base = sanitize_folder_name(name);
    if (!clashes(base)) {
        return base;
    }
    // At most one candidate per other account can clash, so this ends.
    for (size_t n = 2;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (!clashes(candidate)) {
            return candidate;
        }
    }
}

Status rename_profile_folder(const fs::path& source, const fs::path& target,
                             platform::Sleeper& sleeper) {
    if (same_path(source, target)) {
        return ok_status();
    }
    if (presence(source) == Presence::Absent) {
        return ok_status();
    }
    if (presence(target) == Presence::Present &&
        fold_case(source.string()) != fold_case(target.string())) {
        return make_error("Target folder \"" + target.string() + "\" already exists");
    }
    std::error_code last_error;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        std::error_code ec;
        fs::rename(source, target, ec);
        if (!ec) {
            return ok_status();
        }
        last_error = ec;
        // Browser processes may still be letting go of the folder; no point
        // waiting after the last try.
        if (attempt < kRenameAttempts) {
            sleeper.sleep_for(kRenamePause);
        }
    }
    return make_error("Could not rename " + source.string() + " -> " + target.string() + ": " +
                      last_error.message());
}

namespace detail {

void remove_profile_folder(const fs::path& path, platform::Sleeper& sleeper,
                           const RemoveTreeFn& remove_tree) {
    if (presence(path) == Presence::Absent) {
        return;
    }
    std::error_code last_error;
    for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
        std::error_code ec;
        remove_tree(path, ec);
        if (!ec) {
            return;
        }
        last_error = ec;
        if (attempt < kRemoveAttempts) {
            sleeper.sleep_for(kRemovePause);
        }
    }
    log::warning(log::kConfig, "Could not remove ", path, " after ", kRemoveAttempts,
                 " attempts: ", last_error.message());
}

}  // namespace detail

void remove_profile_folder(const fs::path& path, platform::Sleeper& sleeper) {
    detail::remove_profile_folder(
        path, sleeper, [](const fs::path& p, std::error_code& ec) { fs::remove_all(p, ec); });
}

fs::path legacy_profile_dir(const fs::path& data_folder, const AccountProfile& account) {
    return data_folder / kProfilesFolder / legacy_folder_name(account);
}

bool normalise_profile_folders(const fs::path& data_folder, AppConfig& config,
                               platform::Sleeper& sleeper) {
    const fs::path profiles = data_folder / kProfilesFolder;
    bool changed = false;
    // Indexing, not iterators: each account is measured against the others as
    // this pass has left them, and the list itself never changes size here.
    for (size_t i = 0; i < config.accounts.size(); ++i) {
        AccountProfile& account = config.accounts[i];
        const std::string wanted = unique_folder_name(account.name, config.accounts, account.id);
        const fs::path target = profiles / wanted;
        // An id with no usable characters has no old folder: its "folder" would
        // be "profiles" itself, holding every workspace's data.
        const bool has_legacy = !legacy_folder_name(account).empty();
        const fs::path legacy = legacy_profile_dir(data_folder, account);
        const bool move_legacy = has_legacy && should_move(legacy, target);

        if (account.folder_name == wanted) {
            if (move_legacy) {
                rename_or_log(legacy, target, sleeper);
            }
            continue;
        }

        if (move_legacy) {
            if (rename_or_log(legacy, target, sleeper)) {
                account.folder_name = wanted;
                changed = true;
            }
            continue;
        }

        if (!account.folder_name) {
            account.folder_name = wanted;
            changed = true;
            continue;
        }

        const fs::path current = profiles / sanitize_folder_name(*account.folder_name);
        if (same_path(current, target) || presence(current) == Presence::Absent ||
            presence(target) == Presence::Present) {
            account.folder_name = wanted;
            changed = true;
            continue;
        }
        if (rename_or_log(current, target, sleeper)) {
            account.folder_name = wanted;
            changed = true;
        }
    }
    return changed;
}

}  // namespace lumaret::config
