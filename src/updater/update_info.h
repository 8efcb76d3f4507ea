#pragma once

#include <cstdint>
#include <string>

namespace lumaret::updater {

// An offered update, as the sidebar shows it and the download step uses it.
struct UpdateInfo {
    std::string version;
    uint32_t build_code = 0;
    std::string whats_new;
    std::string download_url;
    std::string file_name;
    std::string size_label;
    std::string sha256;

    bool operator==(const UpdateInfo&) const = default;
};

inline constexpr const char* kAppVersion = "2.0.0";

}  // namespace lumaret::updater
