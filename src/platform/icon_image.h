#pragma once
// Turning drawn icon pixels into an image file (the tray takes icons by path).

#include <filesystem>

#include "icon/icon.h"
#include "util/result.h"

namespace lumaret::platform {

// Writes the pixels as a PNG with alpha. The file appears whole or not at all:
// it is written under a temporary name in the same folder and then renamed,
// replacing any file already at `path`.
Status write_icon_png(const icon::IconPixels& icon, const std::filesystem::path& path);

}  // namespace lumaret::platform
