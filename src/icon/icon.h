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

// Largest size drawn. Larger requests give an empty picture (size 0) instead
// of a buffer of gigabytes; icons are never drawn anywhere near this big.
inline constexpr uint32_t kMaxIconSize = 4096;

// Size 0 or above kMaxIconSize gives an empty picture.
IconPixels render_app_icon(uint32_t size, uint32_t unread);

// The drawing primitives, exposed for tests.
namespace detail {

struct Rgba {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;
};

// Float to int with saturation; NaN gives 0.
int to_int(float value);

// Both writers ignore coordinates outside the canvas.
void put(IconPixels& image, int x, int y, Rgba colour);
// Mixes the colour in by its alpha; the pixel's alpha becomes the larger of
// the two. A transparent pixel takes the colour as is.
void blend(IconPixels& image, int x, int y, Rgba colour);

// Rounded rectangle with edges included.
bool inside(float px, float py, float left, float top, float right, float bottom, float radius);

}  // namespace detail

}  // namespace lumaret::icon
