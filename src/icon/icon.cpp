/*
 * Draws the application icon into a square straight-RGBA buffer: a rounded gradient tile with two
 * overlapping cards and two bars, and, when asked, a red badge with the unread count.
 * render_app_icon allocates the buffer, draw_base paints the tile, and draw_badge then paints over
 * it, so that order matters. Both go pixel by pixel through put, which replaces a pixel, and
 * blend, which mixes by alpha. The tile's shapes are given on a 32-unit grid scaled by u, while
 * the badge's digits are built from whole-pixel dots.
 */
#include "icon/icon.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>

namespace lumaret::icon {

namespace detail {

int to_int(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^31 is exact in float; every float below it converts without overflow.
    constexpr float kLimit = 2147483648.0f;
    if (value >= kLimit) {
        return std::numeric_limits<int>::max();
    }
    // -2^31 itself is a valid int, so only values below it saturate here.
    if (value < -kLimit) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

namespace {

uint8_t* pixel_at(IconPixels& image, int x, int y) {
    // A signed 64-bit size keeps the comparisons signed; against the unsigned size a negative x
    // would turn into a huge number.
    const auto size = static_cast<int64_t>(image.size);
    if (x < 0 || y < 0 || x >= size || y >= size) {
        return nullptr;
    }
    const size_t index = (static_cast<size_t>(y) * image.size + static_cast<size_t>(x)) * 4;
    // The struct's fields are public, so size may promise more pixels than rgba holds.
    if (index + 4 > image.rgba.size()) {
        return nullptr;
    }
    return image.rgba.data() + index;
}

// Truncates where colour_byte rounds: 127.9 gives 127 here and 128 there.
uint8_t channel_byte(float value) {
    return static_cast<uint8_t>(std::clamp(to_int(value), 0, 255));
}

}  // namespace

void put(IconPixels& image, int x, int y, Rgba colour) {
    uint8_t* p = pixel_at(image, x, y);
    if (p == nullptr) {
        return;
    }
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
    p[3] = colour.a;
}

void blend(IconPixels& image, int x, int y, Rgba colour) {
    uint8_t* p = pixel_at(image, x, y);
    if (p == nullptr) {
        return;
    }
    const float a = static_cast<float>(colour.a) / 255.0f;
    const uint8_t fresh[3] = {colour.r, colour.g, colour.b};
    const uint8_t old_alpha = p[3];
    for (int i = 0; i < 3; ++i) {
        const float old_value = static_cast<float>(p[i]);
        const float new_value = static_cast<float>(fresh[i]);
        float mixed;
        // Example: white with alpha 115 over an opaque channel of 10 gives 10 × 140/255 + 255 ×
        // 115/255 = 120.49, stored as 120.
        if (old_alpha == 255) {
            mixed = old_value * (1.0f - a) + new_value * a;
        } else if (old_alpha == 0) {
            // Pixels are straight alpha: a transparent pixel's colour bytes are
            // not a colour, and mixing with them would grey the rim on the
            // transparent background.
            mixed = new_value;
        } else {
            // The old colour counts only as far as it shows through the new one. Example: 255 over
            // 0, both with alpha 128, has weights 0.25 and 0.502, so the result is 128 / 0.752,
            // stored as 170.
            const float old_weight = static_cast<float>(old_alpha) / 255.0f * (1.0f - a);
            const float total = old_weight + a;
            mixed = total > 0.0f ? (old_value * old_weight + new_value * a) / total : old_value;
        }
        p[i] = channel_byte(std::clamp(mixed, 0.0f, 255.0f));
    }
    p[3] = std::max(old_alpha, colour.a);
}

bool inside(float px, float py, float left, float top, float right, float bottom, float radius) {
    // Written so that NaN coordinates count as outside.
    if (!(px >= left && px <= right && py >= top && py <= bottom)) {
        return false;
    }
    // dx and dy measure how far the point lies past the nearest corner centre and stay 0 along the
    // straight sides, so only corners can fail the last test. Example: for the box 10.5 to 24.5 by
    // 7 to 19 with radius 3, the point (11, 7.5) gives 2.5 and 2.5, and 12.5 > 9 puts it outside.
    float dx = 0.0f;
    if (px < left + radius) {
        dx = (left + radius) - px;
    } else if (px > right - radius) {
        dx = px - (right - radius);
    }
    float dy = 0.0f;
    if (py < top + radius) {
        dy = (top + radius) - py;
    } else if (py > bottom - radius) {
        dy = py - (bottom - radius);
    }
    return dx * dx + dy * dy <= radius * radius;
}

}  // namespace detail

namespace {

using detail::blend;
using detail::inside;
using detail::put;
using detail::Rgba;
using detail::to_int;

constexpr Rgba kWhiteRear{255, 255, 255, 115};
constexpr Rgba kWhiteFront{255, 255, 255, 250};
constexpr Rgba kTextBlue{10, 132, 255, 255};
constexpr Rgba kBadgeRed{255, 59, 48, 255};
constexpr Rgba kRimWhite{255, 255, 255, 240};
constexpr Rgba kDigitWhite{255, 255, 255, 255};

// 3 × 5 dots; each row's highest of three bits is the leftmost dot.
struct Glyph {
    char ch;
    uint8_t rows[5];
};
// Example: '1' is 2, 6, 2, 2, 7, or 010, 110, 010, 010, 111 from top to bottom. Each character
// draw_badge writes needs an entry, since one without a glyph is skipped and leaves a gap.
constexpr Glyph kFont[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 2, 2}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'+', {0, 2, 7, 2, 0}},
};

const Glyph* find_glyph(char ch) {
    for (const Glyph& g : kFont) {
        if (g.ch == ch) {
            return &g;
        }
    }
    return nullptr;
}

uint8_t colour_byte(float value) {
    return static_cast<uint8_t>(std::clamp(to_int(std::round(value)), 0, 255));
}

void draw_base(IconPixels& image, float u) {
    const int n = static_cast<int>(image.size);
    // Corner radius and margin are whole pixels: 7 and 1 at size 32, 4 and 1 at size 16.
    const int r = to_int(std::round(7.2f * u));
    const int m = to_int(std::round(u));
    const float gradient_span = static_cast<float>(2 * n);

    for (int y = m; y <= n - m - 1; ++y) {
        int dy = 0;
        // Rows in the corner bands count from 1 beside the straight part to r at the edge. The + 1
        // below makes both ends equal: at size 32, rows 1 and 30 both give 7.
        if (y < m + r) {
            dy = m + r - y;
        } else if (y >= n - m - r) {
            dy = y - (n - m - r) + 1;
        }
        const float fy = static_cast<float>(y) / u;
        for (int x = m; x <= n - m - 1; ++x) {
            int dx = 0;
            if (x < m + r) {
                dx = m + r - x;
            } else if (x >= n - m - r) {
                dx = x - (n - m - r) + 1;
            }
            // Skipped pixels keep the zero alpha of the fresh buffer, which makes the rounded
            // corners transparent.
            if (dx * dx + dy * dy > r * r) {
                continue;
            }

            // The gradient runs along the diagonal. At size 32 a pixel with x + y = 32 has t = 0.5
            // and the colour 52, 112, 243.
            const float t = std::clamp(static_cast<float>(x + y) / gradient_span, 0.0f, 1.0f);
            put(image, x, y,
                Rgba{colour_byte(10.0f + 84.0f * t), colour_byte(132.0f - 40.0f * t),
                     colour_byte(255.0f - 25.0f * t), 255});

            const float fx = static_cast<float>(x) / u;
            // Later shapes cover earlier ones: rear card, front card, then the bars. The front
            // card uses put, so neither the rear card nor the gradient shows through its colour.
            if (inside(fx, fy, 10.5f, 7.0f, 24.5f, 19.0f, 3.0f)) {
                blend(image, x, y, kWhiteRear);
            }
            if (inside(fx, fy, 7.5f, 12.0f, 21.5f, 24.0f, 3.2f)) {
                put(image, x, y, kWhiteFront);
            }
            if (inside(fx, fy, 10.0f, 15.2f, 18.8f, 16.9f, 0.8f) ||
                inside(fx, fy, 10.0f, 18.5f, 16.0f, 20.2f, 0.8f)) {
                put(image, x, y, kTextBlue);
            }
        }
    }
}

void draw_badge(IconPixels& image, float u, uint32_t unread) {
    const int n = static_cast<int>(image.size);

    char text[16];
    int chars = 0;
    if (unread > 99) {
        text[0] = '9';
        text[1] = '9';
        text[2] = '+';
        chars = 3;
    } else {
        // to_chars writes no terminator, so the length comes from the returned pointer.
        const auto res = std::to_chars(text, text + sizeof text, unread);
        chars = static_cast<int>(res.ptr - text);
    }

    const bool big = image.size >= 48;
    const int p = !big ? 1 : (chars <= 2 ? 3 : 2);
    const float w = big ? 2.0f : 1.2f;
    const int q = big ? 4 : 2;
    // A glyph is three dots wide plus a gap of one, with no gap after the last: "99+" takes 11
    // dots.
    const int tw = (4 * chars - 1) * p;

    // The radius grows with the icon but never gets too small for the digits' height plus padding:
    // 6 at size 32, and 5 rather than 3 at size 16.
    const float R =
        std::max(6.0f * u, std::ceil(static_cast<float>(5 * p + 4 + (big ? 4 : 0)) / 2.0f));
    const float cy = R + 0.5f;
    const float ox = static_cast<float>(n) - R - 0.5f;
    // Half the extra width that text too wide for a circle needs. At size 32 "99+" gives 2 + 5.5 -
    // 6 + 1 = 2.5, so lx is 25.5 - 5 = 20.5; a single digit gives 0 and the badge stays round.
    const float e =
        std::max(static_cast<float>(q) + static_cast<float>(tw) / 2.0f - R + 1.0f, 0.0f);
    const float lx = std::max(cy, ox - 2.0f * e);

    const int x0 = std::max(to_int(std::floor(lx - R - w - 1.0f)), 0);
    const int x1 = std::min(to_int(std::ceil(ox + R + w + 1.0f)), n - 1);
    const int y0 = std::max(to_int(std::floor(cy - R - w - 1.0f)), 0);
    const int y1 = std::min(to_int(std::ceil(cy + R + w + 1.0f)), n - 1);

    for (int y = y0; y <= y1; ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        for (int x = x0; x <= x1; ++x) {
            const float px = static_cast<float>(x) + 0.5f;
            // On canvases too small for the badge lx passes ox; min/max keeps
            // that defined where std::clamp would not be.
            const float cx = std::min(std::max(px, lx), ox);
            // Measuring from the nearest point between lx and ox makes a pill, or a circle when
            // the two are equal.
            const float ddx = px - cx;
            const float ddy = py - cy;
            const float d = std::sqrt(ddx * ddx + ddy * ddy);
            if (d <= R) {
                put(image, x, y, kBadgeRed);
            } else if (d <= R + w) {
                blend(image, x, y, kRimWhite);
            }
        }
    }

    const int top = to_int(std::round(cy)) - to_int(std::floor(static_cast<float>(5 * p) / 2.0f));
    int left =
        to_int(std::round((lx + ox) / 2.0f)) - to_int(std::floor(static_cast<float>(tw) / 2.0f));
    for (int i = 0; i < chars; ++i, left += 4 * p) {
        const Glyph* glyph = find_glyph(text[i]);
        if (glyph == nullptr) {
            continue;
        }
        for (int row = 0; row < 5; ++row) {
            for (int col = 0; col < 3; ++col) {
                // 4 >> col tests bits 4, 2, 1, which are the dots from left to right.
                if ((glyph->rows[row] & (4 >> col)) == 0) {
                    continue;
                }
                const int bx = left + col * p;
                const int by = top + row * p;
                for (int yy = 0; yy < p; ++yy) {
                    for (int xx = 0; xx < p; ++xx) {
                        put(image, bx + xx, by + yy, kDigitWhite);
                    }
                }
            }
        }
    }
}

}  // namespace

IconPixels render_app_icon(uint32_t size, uint32_t unread) {
    IconPixels image;
    if (size == 0 || size > kMaxIconSize) {
        return image;
    }
    image.size = size;
    // Widening before the product keeps it in size_t; the largest icon takes 67,108,864 bytes.
    // Zero bytes are fully transparent pixels.
    image.rgba.assign(static_cast<size_t>(size) * size * 4, 0);

    const float u = static_cast<float>(size) / 32.0f;
    draw_base(image, u);
    if (unread != 0) {
        draw_badge(image, u, unread);
    }
    return image;
}

}  // namespace lumaret::icon
