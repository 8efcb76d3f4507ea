// Renders the application icon into a hicolor icon theme tree:
//   render_icons <output folder> <size>...
// writes <output folder>/<size>x<size>/apps/<app id>.png for each size.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "icon/icon.h"
#include "platform/icon_image.h"
#include "util/product.h"

// Checks each size, makes its folder, renders the pixels and writes the PNG before turning to the
// next size. A bad size or a failed write therefore ends the run but leaves the icons of earlier
// sizes on disk. The exit status is 2 for bad arguments, 1 when a folder or file cannot be written
// and 0 when every size is done.
int main(int argc, char** argv) {
    using namespace lumaret;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output folder> <size>...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        const unsigned long size = std::strtoul(argv[i], &end, 10);
        // No digits leave end at the start, and trailing text as in "48px" leaves it on the "p".
        // "-1" and overflowing numbers come back from strtoul as its largest value, which the
        // upper limit refuses.
        if (end == argv[i] || *end != '\0' || size == 0 || size > icon::kMaxIconSize) {
            std::fprintf(stderr, "%s: not an icon size: %s\n", argv[0], argv[i]);
            return 2;
        }
        const std::string name = std::to_string(size) + "x" + std::to_string(size);
        const std::filesystem::path folder = out / name / "apps";
        std::error_code ec;
        // With an error code, failure is reported here instead of thrown; a folder that already
        // exists is no error.
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], folder.c_str(), ec.message().c_str());
            return 1;
        }
        const auto pixels = icon::render_app_icon(static_cast<uint32_t>(size), 0);
        const std::filesystem::path file = folder / (std::string(kAppId) + ".png");
        if (Status written = platform::write_icon_png(pixels, file); !written) {
            std::fprintf(stderr, "%s: %s\n", argv[0], written.error().c_str());
            return 1;
        }
    }
    return 0;
}
