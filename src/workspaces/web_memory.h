#pragma once
// How much memory a workspace's web process may use before WebKit ends it.

#include <cstdint>

namespace lumaret::workspaces {

// WebKit's memory-pressure settings for the web processes of one workspace.
// Thresholds are fractions of the limit.
struct WebMemorySettings {
    uint32_t limit_mb = 0;
    double conservative_threshold = 0;  // starts giving memory back
    double strict_threshold = 0;        // gives back all it can
    double kill_threshold = 0;          // the process is ended
    double poll_seconds = 0;
};

inline constexpr uint32_t kMinWebMemoryLimitMb = 1024;

// A quarter of the machine's memory, at least kMinWebMemoryLimitMb; past it
// the process is ended (and the page can be loaded again in a new one).
// `physical_bytes` 0: not known. A view created hidden in the background
// (`low_memory`) starts giving memory back from a fixed, small use.
WebMemorySettings web_process_memory(uint64_t physical_bytes, bool low_memory);

}  // namespace lumaret::workspaces
