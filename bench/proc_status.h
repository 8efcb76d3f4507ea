#pragma once
// A figure of this process from /proc/self/status, for the benchmark tools.

#include <cstdlib>
#include <fstream>
#include <string>

// The value of `key` ("VmRSS", "VmHWM") in KiB, or -1 when absent.
inline long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}
