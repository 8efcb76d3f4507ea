#include "config/profiles.h"

#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "config/data_folder.h"
#include "util/log.h"

namespace lumaret::config {
namespace fs = std::filesystem;

namespace {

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

namespace {

// The numbers n taken by names "<prefix> (n)", kept as runs of consecutive
// numbers so that the first free one from 2 on is found at once.
class TakenNumbers {
  public:
    void add(uint64_t n) {
        if (++count_[n] == 1) {
            insert(n);
        }
    }
    void remove(uint64_t n) {
        auto it = count_.find(n);
        if (it == count_.end()) {
            return;
        }
        if (--it->second == 0) {
            count_.erase(it);
            erase(n);
        }
    }
    bool empty() const { return count_.empty(); }
    // The first number from `lo` on that is not taken.
    uint64_t first_free_from(uint64_t lo) const {
        auto it = runs_.upper_bound(lo);
        if (it == runs_.begin()) {
            return lo;
        }
        --it;  // the run that starts at or before lo
        return it->second >= lo ? it->second + 1 : lo;
    }

  private:
    void insert(uint64_t n) {
        uint64_t last = n;
        if (auto next = runs_.find(n + 1); next != runs_.end()) {
            last = next->second;
            runs_.erase(next);
        }
        auto after = runs_.lower_bound(n);
        if (after != runs_.begin()) {
            auto before = std::prev(after);
            if (before->second + 1 == n) {
                before->second = last;
                return;
            }
        }
        runs_.emplace(n, last);
    }
    void erase(uint64_t n) {
        auto run = std::prev(runs_.upper_bound(n));
        const uint64_t first = run->first;
        const uint64_t last = run->second;
        runs_.erase(run);
        if (first < n) {
            runs_.emplace(first, n - 1);
        }
        if (n < last) {
            runs_.emplace(n + 1, last);
        }
    }

    std::unordered_map<uint64_t, int> count_;
    std::map<uint64_t, uint64_t> runs_;  // first -> last of each run
};

std::string numbered(const std::string& base, uint64_t n) {
    return base + " (" + std::to_string(n) + ")";
}

// "<prefix> (n)" as unique_folder_name writes it: n from 2, no leading zero.
// Larger numbers than a list of workspaces can reach are left out.
std::optional<std::pair<std::string_view, uint64_t>> split_numbered(std::string_view name) {
    if (name.size() < 4 || name.back() != ')') {
        return std::nullopt;
    }
    const size_t open = name.rfind(" (");
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(open + 2, name.size() - open - 3);
    if (digits.empty() || digits.size() > 18 || digits.front() == '0') {
        return std::nullopt;
    }
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n < 2) {
        return std::nullopt;
    }
    return std::make_pair(name.substr(0, open), n);
}

// The case-folded folder names of a set of workspaces, each folded once,
// answering unique_folder_name in logarithmic time.
class FolderIndex {
  public:
    void add(const std::string& folded) {
        ++names_[folded];
        if (auto parts = split_numbered(folded)) {
            numbers_[std::string(parts->first)].add(parts->second);
        }
    }
    void remove(const std::string& folded) {
        auto it = names_.find(folded);
        if (it == names_.end()) {
            return;
        }
        if (--it->second == 0) {
            names_.erase(it);
        }
        if (auto parts = split_numbered(folded)) {
            auto numbers = numbers_.find(std::string(parts->first));
            if (numbers != numbers_.end()) {
                numbers->second.remove(parts->second);
                if (numbers->second.empty()) {
                    numbers_.erase(numbers);
                }
            }
        }
    }
    bool taken(const std::string& folded) const { return names_.count(folded) != 0; }

    // The name and its folded form.
    std::pair<std::string, std::string> unique(std::string_view name) const {
        std::string base = sanitize_folder_name(name);
        std::string folded_base = fold_case(base);
        if (!taken(folded_base)) {
            return {std::move(base), std::move(folded_base)};
        }
        // "<base> (n)" must fit in a folder name too: the base is cut as far
        // as the number needs, so candidates of one count of digits share
        // a prefix. Counting up from 2, the first free one of each count is
        // looked up in the index.
        uint64_t lo = 2;
        uint64_t hi = 9;
        for (size_t digits = 1; digits <= kMaxNumberDigits; ++digits) {
            const size_t suffix = digits + 3;  // " (" and ")"
            std::string prefix = base.size() + suffix <= kMaxFolderNameBytes
                                     ? base
                                     : fit_folder_name(base, kMaxFolderNameBytes - suffix);
            std::string folded_prefix = prefix == base ? folded_base : fold_case(prefix);
            if (auto found = unique_numbered(prefix, folded_prefix, lo, hi)) {
                return std::move(*found);
            }
            lo = hi + 1;
            hi = hi * 10 + 9;
        }
        // At most one candidate per other workspace can clash, and there
        // are far more candidates than workspaces: never reached.
        return {numbered(base, lo), fold_case(numbered(base, lo))};
    }

  private:
    // Larger numbers than a list of workspaces can reach (split_numbered
    // leaves them out of the index).
    static constexpr size_t kMaxNumberDigits = 18;

    // The first free "<prefix> (n)" for n in lo..hi.
    std::optional<std::pair<std::string, std::string>> unique_numbered(
        const std::string& prefix, const std::string& folded_prefix, uint64_t lo,
        uint64_t hi) const {
        // Lower-casing keeps " (n)" as it is and looks no further than the
        // next character, which is then a space whatever n is: the folded
        // candidates are the folded prefix with " (n)", whose taken numbers
        // are indexed. Checked all the same; should a mapping ever differ,
        // counting up one by one gives the exact answer.
        auto numbers = numbers_.find(folded_prefix);
        const uint64_t n = numbers == numbers_.end() ? lo : numbers->second.first_free_from(lo);
        if (n > hi) {
            return std::nullopt;
        }
        std::string candidate = numbered(prefix, n);
        std::string folded = fold_case(candidate);
        if (folded == numbered(folded_prefix, n) && !taken(folded)) {
            return std::make_pair(std::move(candidate), std::move(folded));
        }
        for (uint64_t k = lo; k <= hi; ++k) {
            candidate = numbered(prefix, k);
            folded = fold_case(candidate);
            if (!taken(folded)) {
                return std::make_pair(std::move(candidate), std::move(folded));
            }
        }
        return std::nullopt;
    }

    std::unordered_map<std::string, int> names_;
    std::unordered_map<std::string, TakenNumbers> numbers_;
};

}  // namespace

std::string unique_folder_name(std::string_view name, const std::vector<AccountProfile>& accounts,
                               const std::optional<std::string>& excluded_id) {
    FolderIndex index;
    for (const AccountProfile& account : accounts) {
        if (!excluded_id || account.id != *excluded_id) {
            index.add(fold_case(account_folder(account)));
        }
    }
    return index.unique(name).first;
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
    std::vector<AccountProfile>& accounts = config.accounts;
    // Each folder name is folded once and kept in an index, which the pass
    // updates as it goes: every account is measured against the others as
    // this pass has left them, in O(log n) instead of a scan of them all.
    std::vector<std::string> folded(accounts.size());
    FolderIndex index;
    std::unordered_map<std::string, std::vector<size_t>> by_id;
    for (size_t i = 0; i < accounts.size(); ++i) {
        folded[i] = fold_case(account_folder(accounts[i]));
        index.add(folded[i]);
        by_id[accounts[i].id].push_back(i);
    }

    bool changed = false;
    // Indexing, not iterators: the list itself never changes size here.
    for (size_t i = 0; i < accounts.size(); ++i) {
        AccountProfile& account = accounts[i];
        // Every account of this id is left out, as unique_folder_name does
        // (normally just this one).
        const std::vector<size_t>& same_id = by_id[account.id];
        for (size_t j : same_id) {
            index.remove(folded[j]);
        }
        auto [wanted, wanted_folded] = index.unique(account.name);
        const std::optional<std::string> before = account.folder_name;
        // Named, not a structured binding: clang 14 cannot capture one.
        const std::string& wanted_name = wanted;
        auto adopt = [&] {
            account.folder_name = wanted_name;
            changed = true;
        };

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
        } else if (move_legacy) {
            if (rename_or_log(legacy, target, sleeper)) {
                adopt();
            }
        } else if (!account.folder_name) {
            adopt();
        } else {
            const fs::path current = profiles / sanitize_folder_name(*account.folder_name);
            if (same_path(current, target) || presence(current) == Presence::Absent ||
                presence(target) == Presence::Present || rename_or_log(current, target, sleeper)) {
                adopt();
            }
        }

        if (account.folder_name != before) {
            const std::string folder = account_folder(account);
            folded[i] = folder == wanted ? std::move(wanted_folded) : fold_case(folder);
        }
        for (size_t j : same_id) {
            index.add(folded[j]);
        }
    }
    return changed;
}

}  // namespace lumaret::config
