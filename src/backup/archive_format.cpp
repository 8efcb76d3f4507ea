#include "backup/archive_format.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text.h"

namespace lumaret::backup {
namespace {

constexpr std::array<std::string_view, 14> kExcludedDirs = {
    "cache",
    "code cache",
    "gpucache",
    "dawngraphitecache",
    "dawnwebgpucache",
    "grshadercache",
    "shadercache",
    "crashpad",
    "component_crx_cache",
    "extensions_crx_cache",
    "speech recognition",
    "optimization_guide_hint_cache_store",
    "safebrowsing",
    "temp",
};

// Caches a long-used profile grows that the list above misses. They hold
// copies of what the chat service serves again, never the session, and can
// outgrow what a restore accepts on their own.
constexpr std::array<std::string_view, 9> kExcludedCacheDirs = {
    "cachestorage",        // the Cache API's store: service workers' caches
    "scriptcache",         // Chromium's service-worker scripts
    "webkitcache",         // WebKit's HTTP cache
    "mediacache",          // WebKit's media cache
    "media cache",         // Chromium's media cache
    "dawncache",           // Chromium's newer GPU caches
    "graphitedawncache",   // ...
    "gpupersistentcache",  // ...
    "shared dictionary",   // Chromium's compression dictionaries
};

constexpr std::array<std::string_view, 3> kExcludedFiles = {"lockfile", "lock",
                                                            "browsermetrics-spare.pma"};

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The lower-cased name, or none when it is not valid UTF-8 (never compared).
std::optional<std::string> folded(std::string_view name) {
    if (is_ascii(name)) {
        std::string out(name);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    if (!platform::text::is_valid_utf8(name)) {
        return std::nullopt;
    }
    return platform::text::to_lower(name);
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The name's components split at both separators, empty ones dropped.
std::vector<std::string_view> split_components(std::string_view name) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            if (i > start) {
                parts.push_back(name.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    return parts;
}

bool has_root_or_prefix(std::string_view name) {
    if (!name.empty() && is_separator(name[0])) {
        return true;
    }
    // A drive ("C:x", "C:/x") as another system would read it.
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return name.size() >= 2 && letter(name[0]) && name[1] == ':';
}

}  // namespace

TreeLimit next_file_breaks(const TreeLimits& limits, uint64_t files, uint64_t bytes,
                           uint64_t size) {
    if (files >= limits.files) {
        return TreeLimit::Files;
    }
    if (bytes >= limits.bytes || size > limits.bytes - bytes) {
        return TreeLimit::Bytes;
    }
    return TreeLimit::None;
}

bool is_excluded_dir_name(std::string_view name) {
    auto lower = folded(name);
    const auto listed = [&](const auto& list) {
        return std::find(list.begin(), list.end(), *lower) != list.end();
    };
    return lower && (listed(kExcludedDirs) || listed(kExcludedCacheDirs));
}

bool is_excluded_file_name(std::string_view name) {
    auto lower = folded(name);
    if (!lower) {
        return false;
    }
    return lower->ends_with(".tmp") ||
           std::find(kExcludedFiles.begin(), kExcludedFiles.end(), *lower) != kExcludedFiles.end();
}

std::string tree_entry_name(const std::filesystem::path& relative) {
    std::string name(kTreeFolder);
    name += '/';
    name += relative.string();
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

bool needs_utf8_flag(std::string_view name) {
    return !is_ascii(name) && platform::text::is_valid_utf8(name);
}

std::optional<std::filesystem::path> safe_entry_path(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos || has_root_or_prefix(name)) {
        return std::nullopt;
    }
    int64_t depth = 0;
    for (std::string_view part : split_components(name)) {
        if (part == ".") {
            continue;
        }
        depth += part == ".." ? -1 : 1;
        if (depth < 0) {
            return std::nullopt;
        }
    }
    return std::filesystem::path(std::string(name));
}

std::optional<std::filesystem::path> entry_target_path(std::string_view name) {
    if (!safe_entry_path(name)) {
        return std::nullopt;
    }
    std::vector<std::string_view> kept;
    for (std::string_view part : split_components(name)) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            kept.pop_back();  // never empty: the name is safe
            continue;
        }
        kept.push_back(part);
    }
    if (kept.empty()) {
        return std::nullopt;
    }
    std::filesystem::path target;
    for (std::string_view part : kept) {
        target /= std::string(part);
    }
    return target;
}

bool is_tree_entry(const std::filesystem::path& safe_path) {
    const std::string text = safe_path.string();
    const auto end = std::find_if(text.begin(), text.end(), is_separator);
    return std::string_view(text.data(), static_cast<size_t>(end - text.begin())) == kTreeFolder;
}

bool is_named_entry(std::string_view name, std::string_view fixed) {
    // Components as a path reads them: a "." is dropped except in front.
    if (has_root_or_prefix(name)) {
        return false;
    }
    const std::vector<std::string_view> parts = split_components(name);
    size_t count = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i == 0 || parts[i] != ".") {
            ++count;
        }
    }
    return count == 1 && parts[0] == fixed;
}

}  // namespace lumaret::backup
