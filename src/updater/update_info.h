#pragma once

#include <cstdint>
#include <string>

#include "lumaret_version.h"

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

// The running program's version, from the build.
inline constexpr const char* kAppVersion = LUMARET_VERSION;

}  // namespace lumaret::updater
