#include "config/zoom_levels.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/fd.h"
#include "util/log.h"

namespace lumaret::config {
namespace {

namespace fs = std::filesystem;

struct FileText {
    bool absent = false;
    std::string text;
    std::string problem;  // set: unreadable
};

// Only a regular file is read, and never more than kMaxZoomFileBytes: a
// FIFO or a device in its place must not hold up start-up.
FileText read_zoom_file(const fs::path& file) {
    FileText out;
    const int raw = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) {
            out.absent = true;
        } else {
            out.problem = std::string("it could not be opened: ") + std::strerror(errno);
        }
        return out;
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.problem = "it is not a regular file";
        return out;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            out.problem = std::string("it could not be read: ") + std::strerror(errno);
            return out;
        }
        if (n == 0) {
            return out;
        }
        out.text.append(buffer, static_cast<size_t>(n));
        if (out.text.size() > kMaxZoomFileBytes) {
            out.problem = "it is larger than " + std::to_string(kMaxZoomFileBytes) + " bytes";
            return out;
        }
    }
}

}  // namespace

int clamp_zoom_percent(double percent) {
    if (!std::isfinite(percent)) {
        return kZoomDefaultPercent;
    }
    const double steps = std::round(percent / kZoomStepPercent);
    const double clamped =
        std::clamp(steps * kZoomStepPercent, double{kZoomMinPercent}, double{kZoomMaxPercent});
    return static_cast<int>(clamped);
}

std::string zoom_levels_to_json(const ZoomLevels& levels) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [id, percent] : levels) {
        if (percent != kZoomDefaultPercent) {
            out[id] = percent;
        }
    }
    return out.dump(2);
}

ZoomRead parse_zoom_levels(std::string_view text) {
    ZoomRead read;
    const auto root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        read.problem = root.is_discarded() ? "the text is not JSON" : "the text is no JSON object";
        return read;
    }
    size_t dropped = 0;
    size_t moved = 0;
    for (const auto& [id, value] : root.items()) {
        if (!value.is_number()) {
            ++dropped;
            continue;
        }
        const double given = value.get<double>();
        const int percent = clamp_zoom_percent(given);
        if (static_cast<double>(percent) != given) {
            ++moved;
        }
        if (percent != kZoomDefaultPercent) {
            read.levels[id] = percent;
        }
    }
    if (dropped > 0 || moved > 0) {
        read.problem = std::to_string(dropped) + " entries are not numbers and " +
                       std::to_string(moved) + " are off the zoom steps";
    }
    return read;
}

ZoomLevels load_zoom_levels(const fs::path& data_folder) {
    const fs::path file = data_folder / kZoomFile;
    FileText got = read_zoom_file(file);
    if (got.absent) {
        log::info(log::kConfig, "No ", file, " yet: every workspace starts at 100 % zoom");
        return {};
    }
    if (!got.problem.empty()) {
        log::warning(log::kConfig, "Every workspace starts at 100 % zoom: ", file, " ",
                     got.problem);
        return {};
    }
    ZoomRead read = parse_zoom_levels(got.text);
    if (!read.problem.empty()) {
        log::warning(log::kConfig, "Zoom levels in ", file, " not taken as written (", read.problem,
                     "); those workspaces start at 100 % or the nearest step");
    }
    return std::move(read.levels);
}

Status save_zoom_levels(const fs::path& data_folder, const ZoomLevels& levels) {
    AtomicWriteOptions options;
    // Only this process writes here, as for config.json.
    options.temp_name = kZoomTempFile;
    return write_file_atomically(data_folder / kZoomFile, zoom_levels_to_json(levels), 0600,
                                 options);
}

}  // namespace lumaret::config
