/*
 * Renders icons for chosen sizes and unread counts and compares their RGBA pixels with values
 * worked out by hand. The drawing primitives are tested directly first, then the picture without a
 * badge, then the badge. For the badge, a table gives the geometry and font dots, and
 * pill_distance() and lit() work out from it what each pixel should be. The same icon rendered
 * with unread 0 serves as the reference for pixels the badge must leave alone.
 */
#include "icon/icon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace lumaret::icon {
namespace {

// Channels are widened to int so that they print as numbers, not characters, and mix with int
// arithmetic in the checks.
struct Px {
    int r = 0;
    int g = 0;
    int b = 0;
    int a = 0;
    bool operator==(const Px&) const = default;
};

// GoogleTest picks this up when a comparison fails and prints the colour instead of the raw bytes
// of the struct.
std::ostream& operator<<(std::ostream& os, const Px& p) {
    return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

constexpr Px kClear{0, 0, 0, 0};
constexpr Px kRed{255, 59, 48, 255};
// Differs from kFront by alpha alone, 255 against 250. digit_box() relies on that gap to tell
// digits from the white bubble.
constexpr Px kDigit{255, 255, 255, 255};
constexpr Px kRimOnClear{255, 255, 255, 240};
constexpr Px kFront{255, 255, 255, 250};
constexpr Px kTextBlue{10, 132, 255, 255};

// Rows are stored top to bottom, four bytes per pixel: in a 64-pixel icon (5, 30) starts at byte
// (30 * 64 + 5) * 4 = 7700. There is no bounds check, so callers keep x and y within 0 to size - 1
// and first assert the buffer size where it is in question.
Px at(const IconPixels& img, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * img.size + static_cast<size_t>(x)) * 4;
    return Px{img.rgba[i], img.rgba[i + 1], img.rgba[i + 2], img.rgba[i + 3]};
}

// w and h count pixels, so the last column is x + w - 1. The all-zero default stands for nothing
// found.
struct Box {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << b.w << "x" << b.h << " at (" << b.x << "," << b.y << ")";
}

// Bounding box of the opaque white pixels; the picture itself has none, so
// these are the digits.
Box digit_box(const IconPixels& img) {
    const int n = static_cast<int>(img.size);
    // The start values are reversed, minimum at n and maximum at -1, so the first matching pixel
    // sets all four and an untouched x1 reveals that none matched.
    int x0 = n, y0 = n, x1 = -1, y1 = -1;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (at(img, x, y) == kDigit) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
        }
    }
    if (x1 < 0) {
        return Box{};
    }
    // Both ends are inclusive, hence the + 1: columns 48 to 56 make a width of 9.
    return Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// ---------------------------------------------------------------------------
// Primitives

TEST(IconPrimitives, ToIntSaturatesAndMapsNanToZero) {
    using detail::to_int;
    // Converting NaN or an out-of-range float to int is undefined behaviour in C++, so to_int has
    // to catch these values before it casts.
    EXPECT_EQ(to_int(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(to_int(std::numeric_limits<float>::infinity()), std::numeric_limits<int>::max());
    EXPECT_EQ(to_int(-std::numeric_limits<float>::infinity()), std::numeric_limits<int>::min());
    EXPECT_EQ(to_int(3.0e9f), std::numeric_limits<int>::max());
    EXPECT_EQ(to_int(-3.0e9f), std::numeric_limits<int>::min());
    // In range, the fraction is cut towards zero, so -2.9 gives -2 and not -3 as std::floor would.
    EXPECT_EQ(to_int(2.9f), 2);
    EXPECT_EQ(to_int(-2.9f), -2);
}

// The shape is given by its four edges, not by a corner with width and height.
struct InsideCase {
    float px, py, left, top, right, bottom, radius;
    bool expected;
};

TEST(IconPrimitives, InsideRoundedRectangle) {
    // Every comparison with NaN is false. A test that merely rejects "px < left" or "px > right"
    // would let NaN through, so these cases pin down that it counts as outside.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const InsideCase cases[] = {
        {5, 5, 0, 0, 10, 10, 3, true},        // centre
        {0, 5, 0, 0, 10, 10, 3, true},        // left edge belongs to the shape
        {10, 5, 0, 0, 10, 10, 3, true},       // right edge
        {5, 0, 0, 0, 10, 10, 3, true},        // top edge
        {5, 10, 0, 0, 10, 10, 3, true},       // bottom edge
        {-0.01f, 5, 0, 0, 10, 10, 3, false},  // just left of the box
        {5, 10.01f, 0, 0, 10, 10, 3, false},  // just below the box
        {0, 0, 0, 0, 10, 10, 3, false},       // cut-off corner
        {10, 10, 0, 0, 10, 10, 3, false},     // cut-off corner
        {1, 2, 0, 0, 10, 10, 5, true},        // 4² + 3² = 5²: on the arc
        {1, 1, 0, 0, 10, 10, 5, false},       // 4² + 4² > 5²
        {9, 8, 0, 0, 10, 10, 5, true},        // same arc at the bottom right
        {9, 9, 0, 0, 10, 10, 5, false},
        {0, 0, 0, 0, 10, 10, 0, true},  // radius 0: a plain rectangle
        {10, 10, 0, 0, 10, 10, 0, true},
        {5, 5, 0, 0, 10, 10, 8, true},  // radius past the middle: left test wins
        {0, 0, 0, 0, 10, 10, 8, false},
        {nan, 5, 0, 0, 10, 10, 3, false},
        {5, nan, 0, 0, 10, 10, 3, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::inside(c.px, c.py, c.left, c.top, c.right, c.bottom, c.radius),
                  c.expected)
            << "(" << c.px << "," << c.py << ") in [" << c.left << "," << c.right << "]x[" << c.top
            << "," << c.bottom << "] r=" << c.radius;
    }
}

TEST(IconPrimitives, WritersIgnorePixelsOutsideTheCanvas) {
    // Every byte starts at 7, a value that the test colour does not contain, so a stray write
    // shows up in any channel.
    IconPixels img{4, std::vector<uint8_t>(4 * 4 * 4, 7)};
    const auto before = img.rgba;
    const detail::Rgba c{1, 2, 3, 200};
    // Without a bounds check some of these would still hit the buffer: (4, 0) has index (0 * 4 +
    // 4) * 4 = 16, which is pixel (0, 1). (4, 3) gives 64, one past the end.
    for (auto [x, y] : {std::pair{-1, 0}, {4, 0}, {0, -1}, {0, 4}, {4, 3}, {-1, -1}}) {
        detail::put(img, x, y, c);
        detail::blend(img, x, y, c);
    }
    EXPECT_EQ(img.rgba, before);
    // The last valid pixel does take the colour, so the unchanged buffer above is not the result
    // of a put() that never writes.
    detail::put(img, 3, 3, c);
    EXPECT_EQ(at(img, 3, 3), (Px{1, 2, 3, 200}));
}

TEST(IconPrimitives, BlendMixesColourAndKeepsTheLargerAlpha) {
    IconPixels img{2, std::vector<uint8_t>(2 * 2 * 4, 0)};
    // Opaque under translucent white: old*(1-a) + new*a, truncated.
    detail::put(img, 0, 0, {100, 0, 200, 255});
    detail::blend(img, 0, 0, {255, 255, 255, 115});
    // With a = 115/255, red is 100 * 140/255 + 115 = 169.9 and blue is 200 * 140/255 + 115 =
    // 224.8; both lose their fraction.
    EXPECT_EQ(at(img, 0, 0), (Px{169, 115, 224, 255}));
    // A fully transparent colour changes nothing.
    detail::blend(img, 0, 0, {0, 0, 0, 0});
    EXPECT_EQ(at(img, 0, 0), (Px{169, 115, 224, 255}));
    // On a transparent pixel the colour comes through unchanged.
    detail::blend(img, 1, 0, {255, 255, 255, 240});
    EXPECT_EQ(at(img, 1, 0), kRimOnClear);
    // Alpha only grows.
    detail::put(img, 0, 1, {255, 255, 255, 250});
    detail::blend(img, 0, 1, {255, 255, 255, 240});
    EXPECT_EQ(at(img, 0, 1).a, 250);
    // A half-transparent pixel counts by its alpha: 240 / (240 + 100 * 15 / 255) * 255.
    detail::put(img, 1, 1, {0, 0, 0, 100});
    detail::blend(img, 1, 1, {255, 255, 255, 240});
    // The weight is 240 / 245.88, so white over black gives 248.9, cut to 248. Alpha is the larger
    // of 100 and 240.
    EXPECT_EQ(at(img, 1, 1), (Px{248, 248, 248, 240}));
}

// ---------------------------------------------------------------------------
// Sizes

TEST(IconRender, EmptyForSizeZeroAndAbsurdSizes) {
    // The largest uint32_t also guards the buffer size: in 32 bits its square wraps to 1, so the
    // limit has to be checked before multiplying.
    for (uint32_t size : {0u, kMaxIconSize + 1, std::numeric_limits<uint32_t>::max()}) {
        const auto img = render_app_icon(size, 7);
        EXPECT_EQ(img.size, 0u) << size;
        EXPECT_TRUE(img.rgba.empty()) << size;
    }
}

TEST(IconRender, EverySmallSizeGivesAFullBuffer) {
    for (uint32_t size = 1; size <= 80; ++size) {
        // The four counts cover no badge and labels of one, two and three characters.
        for (uint32_t unread : {0u, 1u, 42u, 150u}) {
            const auto img = render_app_icon(size, unread);
            ASSERT_EQ(img.size, size);
            ASSERT_EQ(img.rgba.size(), size_t{size} * size * 4) << size << "/" << unread;
        }
    }
}

// ---------------------------------------------------------------------------
// Base picture

struct PinCase {
    int x, y;
    Px expected;
    const char* what;
};

TEST(IconRender, BasePictureAt64PixelsMatchesHandComputedValues) {
    // The gradient runs along the diagonal with t = (x + y) / 128: red is 10 + 84t, green 132 -
    // 40t and blue 255 - 25t, each rounded to the nearest integer. Blending truncates instead: at
    // (44, 20) the gradient's red of 52 becomes 52 * 140/255 + 115 = 143.5, stored as 143.
    const auto img = render_app_icon(64, 0);
    ASSERT_EQ(img.rgba.size(), 64u * 64 * 4);
    const PinCase cases[] = {
        // t = 35/128: 10+22.97, 132-10.94, 255-6.84
        {5, 30, {33, 121, 248, 255}, "gradient"},
        // t = 1/8: red 20.5 rounds away from zero to 21
        {8, 8, {21, 127, 252, 255}, "gradient, half rounds up"},
        // t = 18/128; (2,16) lies exactly on the corner circle
        {2, 16, {22, 126, 251, 255}, "corner circle edge"},
        {16, 2, {22, 126, 251, 255}, "corner circle edge"},
        {2, 15, kClear, "outside the top-left corner"},
        {15, 2, kClear, "outside the top-left corner"},
        // t = 108/128
        {47, 61, {81, 98, 234, 255}, "bottom-right corner edge"},
        {61, 47, {81, 98, 234, 255}, "bottom-right corner edge"},
        {48, 61, kClear, "outside the bottom-right corner"},
        {61, 48, kClear, "outside the bottom-right corner"},
        // rear bubble over t = 1/2 (52, 112, 242.5 -> 243), a = 115/255
        {44, 20, {143, 176, 248, 255}, "rear bubble blend"},
        // fx = 49/2 lies exactly on the rear bubble's right edge (a pixel's
        // index, not its centre, is what counts); t = 73/128
        {49, 24, {146, 174, 247, 255}, "rear bubble right edge"},
        {50, 24, {59, 109, 241, 255}, "just right of the rear bubble"},
        {30, 30, kFront, "front bubble covers the rear one"},
        {30, 44, kFront, "front bubble"},
        {24, 35, kFront, "gap between the text lines"},
        {24, 33, kTextBlue, "first text line"},
        {30, 40, kTextBlue, "second text line"},
        {35, 40, kFront, "past the end of the shorter second line"},
        {35, 33, kTextBlue, "the first line is longer"},
    };
    // The front bubble's alpha is 250 even where the picture beneath is opaque. It therefore
    // replaces pixels; blending would have kept 255.
    for (const auto& c : cases) {
        EXPECT_EQ(at(img, c.x, c.y), c.expected) << c.what << " at (" << c.x << "," << c.y << ")";
    }
}

TEST(IconRender, NoUnreadLeavesCornersAndMarginTransparentAndNoBadge) {
    for (uint32_t size : {64u, 32u, 48u, 16u}) {
        const auto img = render_app_icon(size, 0);
        const int n = static_cast<int>(size);
        // std::lround rounds halves away from zero: 48 / 32 = 1.5 gives a margin of 2, and 16 / 32
        // = 0.5 gives 1. The other two sizes give 2 and 1.
        const int m = static_cast<int>(std::lround(static_cast<float>(size) / 32.0f));
        int opaque = 0;
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const Px p = at(img, x, y);
                EXPECT_NE(p, kRed) << size << " (" << x << "," << y << ")";
                // The front bubble passes this check because its alpha is 250. digit_box() depends
                // on the same fact.
                EXPECT_NE(p, kDigit) << size << " (" << x << "," << y << ")";
                // Distance to the nearest canvas edge, 0 for the outermost pixels.
                const int edge = std::min({x, y, n - 1 - x, n - 1 - y});
                if (edge < m) {
                    EXPECT_EQ(p, kClear) << "margin " << size << " (" << x << "," << y << ")";
                }
                // Adds one for any pixel that is not fully transparent, so the bubble's alpha of
                // 250 counts as well.
                opaque += p.a != 0;
            }
        }
        for (auto [x, y] : {std::pair{0, 0}, {n - 1, 0}, {0, n - 1}, {n - 1, n - 1}}) {
            EXPECT_EQ(at(img, x, y), kClear) << size;
        }
        // Something was drawn: most of the canvas is covered.
        EXPECT_GT(opaque, n * n / 2) << size;
    }
}

// ---------------------------------------------------------------------------
// Badge

struct BadgeCase {
    uint32_t size;
    uint32_t unread;
    float R, cy, ox, lx, w;
    Box digits;
    int dot;
    // The text's font dots, '#' lit.
    std::vector<std::string> art;
};

const std::vector<BadgeCase>& badge_cases() {
    // Each character is three dots wide and five high with one empty column between characters, so
    // rows are 3, 7 or 11 dots long. The count 150 appears as "99+", for which the 64-pixel icon
    // uses 2-pixel dots instead of 3-pixel ones.
    static const std::vector<BadgeCase> cases = {
        {64,
         7,
         12,
         12.5f,
         51.5f,
         51.5f,
         2.0f,
         {48, 6, 9, 15},
         3,
         {"###", "..#", "..#", ".#.", ".#."}},
        {64,
         42,
         12,
         12.5f,
         51.5f,
         44.5f,
         2.0f,
         {38, 6, 21, 15},
         3,
         {"#.#.###", "#.#...#", "###.###", "..#.#..", "..#.###"}},
        {64,
         150,
         12,
         12.5f,
         51.5f,
         43.5f,
         2.0f,
         {37, 8, 22, 10},
         2,
         {"###.###....", "#.#.#.#..#.", "###.###.###", "..#...#..#.", "###.###...."}},
        {32, 7, 6, 6.5f, 25.5f, 25.5f, 1.2f, {25, 5, 3, 5}, 1, {"###", "..#", "..#", ".#.", ".#."}},
        {32,
         42,
         6,
         6.5f,
         25.5f,
         24.5f,
         1.2f,
         {22, 5, 7, 5},
         1,
         {"#.#.###", "#.#...#", "###.###", "..#.#..", "..#.###"}},
        {32,
         150,
         6,
         6.5f,
         25.5f,
         20.5f,
         1.2f,
         {18, 5, 11, 5},
         1,
         {"###.###....", "#.#.#.#..#.", "###.###.###", "..#...#..#.", "###.###...."}},
    };
    return cases;
}

std::string label(const BadgeCase& c) {
    return std::to_string(c.size) + " px, unread " + std::to_string(c.unread);
}

// Distance of a pixel's centre from the pill's centre line.
float pill_distance(const BadgeCase& c, int x, int y) {
    const float px = static_cast<float>(x) + 0.5f;
    const float py = static_cast<float>(y) + 0.5f;
    const float cx = std::min(std::max(px, c.lx), c.ox);
    const float dx = px - cx;
    const float dy = py - c.cy;
    return std::sqrt(dx * dx + dy * dy);
}

bool lit(const BadgeCase& c, int x, int y) {
    const int col = (x - c.digits.x) / c.dot;
    const int row = (y - c.digits.y) / c.dot;
    // The left and top tests compare pixels because integer division cuts towards zero: one pixel
    // left of the block, -1 / 3 is column 0, not -1. The index into art is used only after this
    // check.
    if (x < c.digits.x || y < c.digits.y || row >= 5 || col >= static_cast<int>(c.art[0].size())) {
        return false;
    }
    return c.art[static_cast<size_t>(row)][static_cast<size_t>(col)] == '#';
}

TEST(IconBadge, DigitBlockMatchesGeometryTable) {
    for (const auto& c : badge_cases()) {
        const auto img = render_app_icon(c.size, c.unread);
        ASSERT_EQ(img.rgba.size(), size_t{c.size} * c.size * 4);
        // These two check the table against itself, so a mistyped row fails here and not as a
        // puzzling pixel difference.
        ASSERT_EQ(c.digits.w, static_cast<int>(c.art[0].size()) * c.dot) << label(c);
        ASSERT_EQ(c.digits.h, 5 * c.dot) << label(c);
        EXPECT_EQ(digit_box(img), c.digits) << label(c);
        // Inside the block: white where the font has a dot, red fill between.
        for (int y = c.digits.y; y < c.digits.y + c.digits.h; ++y) {
            for (int x = c.digits.x; x < c.digits.x + c.digits.w; ++x) {
                // For 64 px and unread 7, pixel (54, 6) is column (54 - 48) / 3 = 2 of row 0, a
                // '#', so it must be white; (48, 9) falls in row 1, column 0, and must be red.
                EXPECT_EQ(at(img, x, y), lit(c, x, y) ? kDigit : kRed)
                    << label(c) << " (" << x << "," << y << ")";
            }
        }
    }
}

TEST(IconBadge, EveryPixelIsFillRimOrUntouchedPicture) {
    for (const auto& c : badge_cases()) {
        const auto img = render_app_icon(c.size, c.unread);
        const auto base = render_app_icon(c.size, 0);
        const int n = static_cast<int>(c.size);
        int fill = 0, rim_on_clear = 0, rim_on_picture = 0;
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const Px p = at(img, x, y);
                const Px under = at(base, x, y);
                const float d = pill_distance(c, x, y);
                const std::string where =
                    label(c) + " (" + std::to_string(x) + "," + std::to_string(y) + ")";
                // The order matters: digits lie within the fill and the fill within the rim's
                // outer radius, so the innermost area has to be asked for first.
                if (lit(c, x, y)) {
                    EXPECT_EQ(p, kDigit) << where;
                } else if (d <= c.R) {
                    EXPECT_EQ(p, kRed) << where;
                    ++fill;
                } else if (d <= c.R + c.w) {
                    if (under.a == 0) {
                        EXPECT_EQ(p, kRimOnClear) << where;
                        ++rim_on_clear;
                    } else {
                        // Blending keeps the larger alpha, so the result is 255 over the opaque
                        // gradient and 250 over the front bubble.
                        EXPECT_EQ(p.a, std::max(under.a, 240)) << where;
                        // White at alpha 240 adds 255 * 240/255 = 240 to each channel even over
                        // black, so no channel can fall below that.
                        EXPECT_GE(std::min({p.r, p.g, p.b}), 240) << where;
                        ++rim_on_picture;
                    }
                } else {
                    EXPECT_EQ(p, under) << where;
                }
            }
        }
        // Each kind of pixel must have occurred at least once; otherwise its branch above would
        // have checked nothing.
        EXPECT_GT(fill, 0) << label(c);
        EXPECT_GT(rim_on_clear, 0) << label(c);
        EXPECT_GT(rim_on_picture, 0) << label(c);
    }
}

TEST(IconBadge, PillCentresAndRadii) {
    for (const auto& c : badge_cases()) {
        const auto img = render_app_icon(c.size, c.unread);
        const auto base = render_app_icon(c.size, 0);
        // cy ends in .5, so cutting it gives the row whose centre lies on the line: 12.5 gives row
        // 12. The same holds for lx and ox with columns.
        const int row = static_cast<int>(c.cy);  // the row whose centre is cy
        const int left_end = static_cast<int>(c.lx);
        const int right_end = static_cast<int>(c.ox);
        const int mid = (left_end + right_end) / 2;
        for (int x : {left_end, mid, right_end}) {
            const Px p = at(img, x, row);
            // Digits may cross the centre line, so white is as valid as red here.
            EXPECT_TRUE(p == kRed || p == kDigit) << label(c) << " centre line x=" << x << " " << p;
        }
        const int R = static_cast<int>(c.R);
        // The first whole distance beyond the rim.
        const int beyond = static_cast<int>(std::floor(c.R + c.w)) + 1;

        // Leftwards from lx: distance R is still fill, R+1 is rim, past R+w untouched.
        EXPECT_EQ(at(img, left_end - R, row), kRed) << label(c);
        EXPECT_EQ(at(img, left_end - R + 1, row), kRed) << label(c);
        // Two checks pin down the rim: it is not the fill colour, and it is not the bare picture
        // either.
        EXPECT_NE(at(img, left_end - R - 1, row), kRed) << label(c);
        EXPECT_NE(at(img, left_end - R - 1, row), at(base, left_end - R - 1, row)) << label(c);
        EXPECT_EQ(at(img, left_end - beyond, row), at(base, left_end - beyond, row)) << label(c);

        // Rightwards from ox the fill reaches the last column; the rim is cut off.
        ASSERT_EQ(right_end + R, static_cast<int>(c.size) - 1) << label(c);
        EXPECT_EQ(at(img, right_end + R, row), kRed) << label(c);
        // Upwards: the fill reaches row 0.
        ASSERT_EQ(row - R, 0) << label(c);
        EXPECT_EQ(at(img, right_end, 0), kRed) << label(c);

        // Downwards from the right centre.
        EXPECT_EQ(at(img, right_end, row + R), kRed) << label(c);
        const Px rim = at(img, right_end, row + R + 1);
        EXPECT_NE(rim, kRed) << label(c);
        EXPECT_NE(rim, at(base, right_end, row + R + 1)) << label(c);
        EXPECT_EQ(at(img, right_end, row + beyond), at(base, right_end, row + beyond)) << label(c);
    }
}

TEST(IconBadge, SmallIconHasThinRimAndSinglePixelDigits) {
    const auto img = render_app_icon(32, 7);
    const auto base = render_app_icon(32, 0);
    // Below the circle at x=25: row 12 is distance 6 (fill), row 13 is 7 (within 6 + 1.2),
    // row 14 is 8 (beyond).
    EXPECT_EQ(at(img, 25, 12), kRed);
    EXPECT_EQ(at(img, 25, 13).a, 255);
    EXPECT_GE(at(img, 25, 13).b, 240);
    EXPECT_NE(at(img, 25, 13), at(base, 25, 13));
    EXPECT_EQ(at(img, 25, 14), at(base, 25, 14));
    // The 7's foot is a single pixel with red on both sides.
    EXPECT_EQ(at(img, 26, 9), kDigit);
    EXPECT_EQ(at(img, 25, 9), kRed);
    EXPECT_EQ(at(img, 27, 9), kRed);
}

TEST(IconBadge, NothingWrapsAcrossTheCanvasEdge) {
    for (const auto& c : badge_cases()) {
        const auto img = render_app_icon(c.size, c.unread);
        const auto base = render_app_icon(c.size, 0);
        const int n = static_cast<int>(c.size);
        // A rim pixel written one past the right edge would land at the start
        // of the next row.
        for (int y = 0; y < n; ++y) {
            // Four columns are enough: the fill ends in the last column and the rim is at most 2
            // pixels wide, so wrapped pixels would land in columns 0 and 1.
            for (int x = 0; x < 4; ++x) {
                EXPECT_EQ(at(img, x, y), at(base, x, y))
                    << label(c) << " (" << x << "," << y << ")";
            }
        }
        // The last column carries the fill, not a rim that continues beyond it.
        EXPECT_EQ(at(img, n - 1, static_cast<int>(c.cy)), kRed) << label(c);
    }
}

TEST(IconBadge, CountsAbove99AllShowTheSamePicture) {
    for (uint32_t size : {64u, 32u}) {
        const auto reference = render_app_icon(size, 100);
        // The last value would be -1 as a signed 32-bit number, so the count has to be compared
        // with 99 while still unsigned.
        for (uint32_t unread : {101u, 150u, 999u, 4'000'000u, 0xFFFFFFFFu}) {
            EXPECT_EQ(render_app_icon(size, unread).rgba, reference.rgba) << size << "/" << unread;
        }
        // Sets the boundary between 99 and 100, and shows that the equal pictures above are not
        // simply badges that ignore the count.
        EXPECT_NE(render_app_icon(size, 99).rgba, reference.rgba) << size;
    }
}

TEST(IconBadge, DigitBlockSizeFollowsTheNumberOfCharacters) {
    for (uint32_t unread = 1; unread <= 120; ++unread) {
        const int chars = unread > 99 ? 3 : (unread > 9 ? 2 : 1);
        // 64 px: 3-pixel dots for 1-2 characters, 2-pixel dots for "99+".
        const int big_dot = chars == 3 ? 2 : 3;
        const Box big = digit_box(render_app_icon(64, unread));
        // Each character takes four columns less the gap after the last one: two characters make 7
        // dots, or 21 pixels. The box is measured from lit pixels, so every count here, those with
        // a 1 included, must light the block's outermost columns and rows.
        EXPECT_EQ(big.w, (4 * chars - 1) * big_dot) << unread;
        EXPECT_EQ(big.h, 5 * big_dot) << unread;
        const Box small = digit_box(render_app_icon(32, unread));
        EXPECT_EQ(small.w, 4 * chars - 1) << unread;
        EXPECT_EQ(small.h, 5) << unread;
    }
}

TEST(IconBadge, OnlyTheBadgeAreaChanges) {
    // The badge never reaches the bottom half or the left third of the icon.
    for (uint32_t size : {64u, 32u}) {
        const auto base = render_app_icon(size, 0);
        const int n = static_cast<int>(size);
        // One count for each label length. All counts above 99 look alike, so 500 stands for the
        // widest badge.
        for (uint32_t unread : {1u, 88u, 500u}) {
            const auto img = render_app_icon(size, unread);
            for (int y = n / 2; y < n; ++y) {
                for (int x = 0; x < n; ++x) {
                    ASSERT_EQ(at(img, x, y), at(base, x, y)) << size << "/" << unread;
                }
            }
            for (int y = 0; y < n; ++y) {
                // n / 3 is 21 for 64 pixels and 10 for 32. The widest pills stay clear of it: 43.5
                // - 14 = 29.5 and 20.5 - 7.2 = 13.3.
                for (int x = 0; x < n / 3; ++x) {
                    ASSERT_EQ(at(img, x, y), at(base, x, y)) << size << "/" << unread;
                }
            }
        }
    }
}

}  // namespace
}  // namespace lumaret::icon
