#pragma once
// Each workspace's page zoom, kept in "zoom.json" beside the configuration.
// config.json holds only the fields every edition reads and writes back, so
// a per-account field there would be dropped by the next save of an edition
// that does not know it; the zoom lives in a file of its own instead.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "util/result.h"

namespace lumaret::config {

inline constexpr const char* kZoomFile = "zoom.json";
inline constexpr const char* kZoomTempFile = "zoom.json.tmp";

// Zoom in whole percent, always a multiple of the step.
inline constexpr int kZoomMinPercent = 50;
inline constexpr int kZoomMaxPercent = 300;
inline constexpr int kZoomStepPercent = 10;
inline constexpr int kZoomDefaultPercent = 100;

// Far more than any number of workspaces needs (about 25 bytes each).
inline constexpr uint64_t kMaxZoomFileBytes = 1024 * 1024;

// Workspace id -> zoom percent. A workspace without an entry is at 100 %.
using ZoomLevels = std::map<std::string, int>;

// The nearest step within the range.
int clamp_zoom_percent(double percent);

// {"<id>": <percent>, ...}: keys in id order, two-space indentation, no
// final line break. Entries at 100 % are left out.
std::string zoom_levels_to_json(const ZoomLevels& levels);

struct ZoomRead {
    ZoomLevels levels;
    // Why the file, or some of its entries, could not be taken as they
    // stand; empty when it was read as written (or was absent).
    std::string problem;
};

// Lenient: text that is no JSON object gives no levels at all; an entry that
// is no number is dropped and one off the steps is moved to the nearest.
ZoomRead parse_zoom_levels(std::string_view text);

// The file's levels. An absent file means every workspace at 100 %; so does
// one that cannot be read or parsed, which is logged once here and left for
// the next save to replace.
ZoomLevels load_zoom_levels(const std::filesystem::path& data_folder);

// Replaces the file in one rename (through "zoom.json.tmp"), as
// config.json is.
Status save_zoom_levels(const std::filesystem::path& data_folder, const ZoomLevels& levels);

}  // namespace lumaret::config
