#pragma once
// The two JSON records of a backup archive: the workspace's description
// ("account_meta.json") and the exported cookies ("cookies_export.json").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/saved_cookie.h"
#include "config/model.h"
#include "util/result.h"

namespace lumaret::backup {

inline constexpr uint64_t kMetadataVersion = 2;

struct BackupMetadata {
    uint64_t version = kMetadataVersion;
    std::string account_id;
    std::string name;
    std::optional<std::string> folder_name;
    std::string color;
    config::ProxySettings proxy;
    bool auto_wake = false;
    std::string backed_up_at;  // local time, YYYY-MM-DD HH:MM:SS
    uint64_t cookie_count = 0;

    bool operator==(const BackupMetadata&) const = default;
};

// Pretty JSON, two spaces, members in their fixed order, UTF-8 as it is, no
// final line break. The proxy password is always written as null: it never
// enters an archive. Invalid UTF-8 in a text becomes U+FFFD.
std::string metadata_to_json(const BackupMetadata& metadata);
std::string cookies_to_json(const std::vector<SavedCookie>& cookies);

// Fails when the bytes are longer than kMaxRecordBytes, not UTF-8, not JSON
// (a byte-order mark or a repeated key included), or do not fit the record;
// a reader then treats the entry as absent (the error says why, for its log).
// Unknown members are ignored; any version is accepted.
Result<BackupMetadata> parse_metadata(std::string_view bytes);
// An empty list is a list; the caller decides what it is worth.
Result<std::vector<SavedCookie>> parse_cookies(std::string_view bytes);

}  // namespace lumaret::backup
