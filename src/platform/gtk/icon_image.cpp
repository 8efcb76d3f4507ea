#include "platform/icon_image.h"

#include <glib.h>

#include <cstring>
#include <string>

#include "platform/gtk/icon_pixbuf.h"
#include "util/atomic_file.h"

namespace lumaret::platform {

namespace {

bool well_formed(const icon::IconPixels& icon) {
    if (icon.size == 0 || icon.size > icon::kMaxIconSize) {
        return false;
    }
    return icon.rgba.size() == static_cast<size_t>(icon.size) * icon.size * 4;
}

std::string take_message(GError* error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

}  // namespace

GdkPixbuf* icon_to_pixbuf(const icon::IconPixels& icon) {
    if (!well_formed(icon)) {
        return nullptr;
    }
    const int size = static_cast<int>(icon.size);
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    if (pixbuf == nullptr) {
        return nullptr;
    }
    // The pixbuf's rows may be padded, so copy row by row.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const size_t row_bytes = static_cast<size_t>(size) * 4;
    for (int y = 0; y < size; ++y) {
        std::memcpy(pixels + static_cast<size_t>(y) * static_cast<size_t>(stride),
                    icon.rgba.data() + static_cast<size_t>(y) * row_bytes, row_bytes);
    }
    return pixbuf;
}

Status write_icon_png(const icon::IconPixels& icon, const std::filesystem::path& path) {
    GdkPixbuf* pixbuf = icon_to_pixbuf(icon);
    if (pixbuf == nullptr) {
        return make_error("The icon has no pixels to write");
    }
    gchar* png = nullptr;
    gsize png_length = 0;
    GError* error = nullptr;
    const gboolean encoded =
        gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_length, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!encoded) {
        return make_error("Cannot encode the icon as PNG: " + take_message(error, "unknown error"));
    }

    // The temporary file has a hidden name in the same folder, so the rename
    // is atomic and a folder listing for *.png never shows it half-written.
    // The pictures live only as long as the session: no flushing to disk.
    AtomicWriteOptions options;
    options.durable = false;
    Status written = write_file_atomically(path, std::string_view(png, png_length), 0644, options);
    g_free(png);
    return written;
}

}  // namespace lumaret::platform
