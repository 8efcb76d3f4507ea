#pragma once

#include <cstdint>

namespace lumaret::platform {

// A rectangle in logical pixels (GTK's own units).
struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Rect&) const = default;
};

struct PhysicalSize {
    int64_t width = 0;
    int64_t height = 0;
};

struct PhysicalPoint {
    int64_t x = 0;
    int64_t y = 0;
};

}  // namespace lumaret::platform
