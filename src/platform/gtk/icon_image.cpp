#include "platform/icon_image.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/gtk/icon_pixbuf.h"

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

bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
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

    // A hidden name in the same folder, so the rename is atomic and a folder
    // listing for *.png never shows the half-written file.
    const std::filesystem::path folder = path.parent_path();
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        g_free(png);
        return make_error("Cannot create " + temp + ": " + g_strerror(err));
    }
    const bool written = write_all(fd, png, png_length);
    const int write_err = errno;
    g_free(png);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        const int err = !written ? write_err : errno;
        g_unlink(temp.c_str());
        return make_error("Cannot write " + temp + ": " + g_strerror(err));
    }
    if (g_rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        g_unlink(temp.c_str());
        return make_error("Cannot rename " + temp + " to " + path.string() + ": " +
                          g_strerror(err));
    }
    return ok_status();
}

}  // namespace lumaret::platform
