#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumaret::backup {

// One cookie as a backup archive carries it.
struct SavedCookie {
    std::string name;
    std::string value;
    std::optional<std::string> domain;  // without a leading "."
    std::optional<std::string> path;
    std::optional<int64_t> expires_unix;
    bool http_only = false;
    bool secure = false;
    std::optional<std::string> same_site;

    bool operator==(const SavedCookie&) const = default;
};

}  // namespace lumaret::backup
