#pragma once
// The file name a download is saved under: what the page suggests, made
// safe for one folder, and kept apart from what the folder already holds.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret::workspaces {

// The name a download gets when the page suggests nothing usable.
inline constexpr const char* kDefaultDownloadName = "download";
// Room is left below the file system's 255 bytes for " (NNNN)" and the
// engine's temporary suffix.
inline constexpr size_t kMaxDownloadNameBytes = 200;
// A longer "extension" is taken as part of the name.
inline constexpr size_t kMaxDownloadExtensionBytes = 16;
// Past this many copies of one name the download is refused.
inline constexpr int kMaxDownloadCopies = 9999;

// A single file name that stays inside the folder: only the last part of a
// path, no control characters or invalid UTF-8, no leading dots (never
// hidden, never "." or ".."), no surrounding spaces, at most
// kMaxDownloadNameBytes with its extension kept; kDefaultDownloadName when
// nothing is left.
std::string safe_download_name(std::string_view suggested);

// `name` when `taken` says it is free, else "stem (2).ext", "stem (3).ext"
// and so on; nullopt past kMaxDownloadCopies.
std::optional<std::string> unique_download_name(
    const std::string& name, const std::function<bool(const std::string&)>& taken);

// "file://" and the absolute path, every byte but unreserved ones and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace lumaret::workspaces
