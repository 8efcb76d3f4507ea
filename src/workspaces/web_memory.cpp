#include "workspaces/web_memory.h"

#include <algorithm>
#include <limits>

namespace lumaret::workspaces {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Where a background view starts giving memory back, and how hard.
constexpr double kLowMemoryConservativeMb = 0.2 * 1024;
constexpr double kLowMemoryStrictMb = 0.35 * 1024;

}  // namespace

WebMemorySettings web_process_memory(uint64_t physical_bytes, bool low_memory) {
    const uint64_t quarter_mb = physical_bytes / 4 / kMiB;
    const uint64_t limit = std::clamp<uint64_t>(quarter_mb, kMinWebMemoryLimitMb,
                                                std::numeric_limits<uint32_t>::max());
    WebMemorySettings settings;
    settings.limit_mb = static_cast<uint32_t>(limit);
    settings.kill_threshold = 1.0;
    if (low_memory) {
        settings.conservative_threshold = kLowMemoryConservativeMb / static_cast<double>(limit);
        settings.strict_threshold = kLowMemoryStrictMb / static_cast<double>(limit);
        settings.poll_seconds = 15.0;
    } else {
        // WebKit's own defaults, but for a poll often enough to catch a page
        // that grows fast.
        settings.conservative_threshold = 0.33;
        settings.strict_threshold = 0.5;
        settings.poll_seconds = 5.0;
    }
    return settings;
}

}  // namespace lumaret::workspaces
