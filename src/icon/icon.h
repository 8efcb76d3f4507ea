#pragma once
// The application icon, drawn in code, with an optional unread badge.

#include <cstdint>
#include <vector>

namespace lumaret::icon {

// size × size straight RGBA pixels, rows top to bottom.
struct IconPixels {
    uint32_t size = 0;
    std::vector<uint8_t> rgba;
};

IconPixels render_app_icon(uint32_t size, uint32_t unread);

}  // namespace lumaret::icon
