#pragma once
// The fixed parts of a backup archive that writer and reader share: entry
// names, what the profile tree leaves out, and which entry names a reader
// may use at all.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret::backup {

inline constexpr std::string_view kMetadataEntry = "account_meta.json";
inline constexpr std::string_view kCookiesEntry = "cookies_export.json";
// The profile tree's folder inside the profile, and the first component of
// every tree entry.
inline constexpr std::string_view kTreeFolder = "EBWebView";

// A JSON record longer than this is treated as absent.
inline constexpr size_t kMaxRecordBytes = 2 * 1024 * 1024;
// The largest file an entry can hold without the large-file extension. The
// ZIP library switches to that extension from this size on, so it is the
// first size that cannot be stored.
inline constexpr uint64_t kFirstUnstorableSize = 0xFFFFFFFFu;

// What a restore unpacks from one archive's tree at most. The writer keeps
// to the same, so that a backup it reports done is one a restore accepts.
inline constexpr uint64_t kMaxRestoreFiles = 15000;
inline constexpr uint64_t kMaxRestoreBytes = uint64_t{512} << 20;

struct TreeLimits {
    uint64_t files = kMaxRestoreFiles;
    uint64_t bytes = kMaxRestoreBytes;
};

enum class TreeLimit { None, Files, Bytes };

// Whether a restore takes one more tree file of `size` bytes after `files`
// files of `bytes` bytes in all. Once the bytes reach the limit not even an
// empty file is taken.
TreeLimit next_file_breaks(const TreeLimits& limits, uint64_t files, uint64_t bytes, uint64_t size);

// Whole-name comparisons after Unicode lower-casing; a name that is not
// valid UTF-8 is never excluded.
bool is_excluded_dir_name(std::string_view name);
bool is_excluded_file_name(std::string_view name);

// "EBWebView/" + the path relative to the tree's folder, backslashes turned
// into forward slashes.
std::string tree_entry_name(const std::filesystem::path& relative);

// Whether an entry name is stored with the UTF-8 flag: valid UTF-8 that is
// not plain ASCII. A name that is not UTF-8 keeps its bytes without the flag,
// which would claim otherwise.
bool needs_utf8_flag(std::string_view name);

// The entry name as a relative path when a reader may use it: no NUL, no
// root, no drive, and, read with "/" and "\" as separators, never climbing
// above its start. The name is not rewritten.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

// Where a safe entry lands below the folder it is unpacked into: its normal
// components with "." and ".." resolved and both separators honoured, so
// EBWebView/./Default/../Local State and EBWebView\Local State land where
// EBWebView/Local State does. None for an unsafe name or one that resolves
// to the folder itself.
std::optional<std::filesystem::path> entry_target_path(std::string_view name);

// Whether a safe path's first component is exactly "EBWebView".
bool is_tree_entry(const std::filesystem::path& safe_path);

// Whether an entry name, compared component by component, is `fixed` (one of
// the record names): a trailing separator does not matter, a leading "./"
// does.
bool is_named_entry(std::string_view name, std::string_view fixed);

}  // namespace lumaret::backup
