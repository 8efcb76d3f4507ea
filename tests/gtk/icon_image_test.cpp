/*
 * Follows drawn icons through their two ways out, a PNG file and an in-memory pixbuf, and checks
 * that no pixel changes on either. The PNG tests write an icon, load it back with gdk-pixbuf and
 * compare it with the buffer it came from. Malformed buffers and an unwritable path must fail
 * without leaving files behind. Pixbufs are reference counted, and each test releases the one it
 * receives.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/fakes.h"
#include "icon/icon.h"
#include "platform/gtk/icon_pixbuf.h"
#include "platform/icon_image.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::TempDir;

// Compares every pixel of a pixbuf with the drawn buffer, honouring the
// pixbuf's row padding.
void expect_same_pixels(GdkPixbuf* pixbuf, const icon::IconPixels& icon) {
    // A failed ASSERT returns from this helper only, not from the test, so callers check for null
    // again before they release the pixbuf.
    ASSERT_NE(pixbuf, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), static_cast<int>(icon.size));
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), static_cast<int>(icon.size));
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
    ASSERT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
    // Pixbuf rows may be padded, so their offset uses the stride, while the icon's rows are
    // packed. In an icon of size 2, pixel (1,1) starts at byte (1 * 2 + 1) * 4 = 12.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    int mismatches = 0;
    for (uint32_t y = 0; y < icon.size; ++y) {
        for (uint32_t x = 0; x < icon.size; ++x) {
            for (uint32_t c = 0; c < 4; ++c) {
                const int got =
                    pixels[static_cast<size_t>(y) * static_cast<size_t>(stride) + x * 4 + c];
                const int want = icon.rgba[(static_cast<size_t>(y) * icon.size + x) * 4 + c];
                // Counts each mismatch but prints only the first five, so that a wholly wrong
                // image does not flood the output.
                if (got != want && ++mismatches <= 5) {
                    ADD_FAILURE() << "(" << x << "," << y << ") channel " << c << ": " << got
                                  << " != " << want;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Returns a reference that the caller must release, or null after recording the failure and its
// reason.
GdkPixbuf* load(const std::filesystem::path& path) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (error != nullptr) {
        ADD_FAILURE() << "cannot load " << path << ": " << error->message;
        g_clear_error(&error);
    }
    return pixbuf;
}

TEST(IconImage, PngKeepsEveryPixelOfTheTrayIcon) {
    TempDir dir;
    const auto icon = icon::render_app_icon(32, 7);
    const auto path = dir / "tray-1.png";
    const Status written = write_icon_png(icon, path);
    ASSERT_TRUE(written.ok()) << written.error();
    GdkPixbuf* loaded = load(path);
    expect_same_pixels(loaded, icon);
    if (loaded != nullptr) {
        g_object_unref(loaded);
    }
    // Straight alpha survives: the rim over the transparent margin stays white.
    const size_t rim = (0 * 32 + 24) * 4;
    // The rim pixel starts at byte (0 * 32 + 24) * 4 = 96, with its alpha at 99. With
    // premultiplied colour, red could be no more than the alpha of 240, so 255 shows that it is
    // straight.
    EXPECT_EQ(icon.rgba[rim + 3], 240);
    EXPECT_EQ(icon.rgba[rim], 255);
}

TEST(IconImage, RewriteReplacesTheFileAndLeavesNoTemporaries) {
    TempDir dir;
    const auto path = dir / "tray.png";
    ASSERT_TRUE(write_icon_png(icon::render_app_icon(32, 7), path).ok());
    // A different count gives a different picture, so reading back the first file would fail the
    // comparison.
    const auto second = icon::render_app_icon(32, 150);
    ASSERT_TRUE(write_icon_png(second, path).ok());
    GdkPixbuf* loaded = load(path);
    expect_same_pixels(loaded, second);
    if (loaded != nullptr) {
        g_object_unref(loaded);
    }
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), "tray.png");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(IconImage, WriteFailsCleanly) {
    TempDir dir;
    const Status missing_folder =
        write_icon_png(icon::render_app_icon(32, 0), dir / "no-such-folder" / "tray.png");
    EXPECT_FALSE(missing_folder.ok());

    const Status empty = write_icon_png(icon::IconPixels{}, dir / "empty.png");
    EXPECT_FALSE(empty.ok());

    // A 4 by 4 icon needs 64 bytes and this one has 10; writing it regardless would read past the
    // end.
    icon::IconPixels short_buffer{4, std::vector<uint8_t>(10, 0)};
    EXPECT_FALSE(write_icon_png(short_buffer, dir / "short.png").ok());

    // None of the failed writes may leave an empty, partial or temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(IconImage, PixbufForTheWindowIcon) {
    const auto icon = icon::render_app_icon(64, 42);
    GdkPixbuf* pixbuf = icon_to_pixbuf(icon);
    expect_same_pixels(pixbuf, icon);
    if (pixbuf != nullptr) {
        // The caller holds the only reference, so the release below frees the pixbuf.
        EXPECT_EQ(G_OBJECT(pixbuf)->ref_count, 1u);
        g_object_unref(pixbuf);
    }
    EXPECT_EQ(icon_to_pixbuf(icon::IconPixels{}), nullptr);
    // Size 2 needs 2 * 2 * 4 = 16 bytes, so this buffer is one byte short.
    EXPECT_EQ(icon_to_pixbuf(icon::IconPixels{2, std::vector<uint8_t>(15, 0)}), nullptr);
}

// Leaves the window icon in a few states for a person to look at.
TEST(IconImage, SavesRendersForInspection) {
    // Not a temporary folder, as the pictures have to remain after the test.
    const auto dir = lumaret::testing::artifact_dir();
    for (uint32_t unread : {0u, 7u, 150u}) {
        const auto path = dir / ("icon-64-unread-" + std::to_string(unread) + ".png");
        const auto icon = icon::render_app_icon(64, unread);
        const Status written = write_icon_png(icon, path);
        ASSERT_TRUE(written.ok()) << written.error();
        GdkPixbuf* loaded = load(path);
        expect_same_pixels(loaded, icon);
        if (loaded != nullptr) {
            g_object_unref(loaded);
        }
    }
    const Status tray =
        write_icon_png(icon::render_app_icon(32, 42), dir / "icon-32-unread-42.png");
    EXPECT_TRUE(tray.ok());
}

}  // namespace
}  // namespace lumaret::platform
