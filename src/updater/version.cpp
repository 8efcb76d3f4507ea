/*
 * Decides whether a manifest entry replaces the running program. A build code above the threshold
 * settles it alone; otherwise the version texts become lists of numbers and are compared piece by
 * piece, which puts 2.0.10 above 2.0.9.
 */
#include "updater/version.h"

#include <algorithm>
#include <limits>

#include "updater/decimal.h"
#include "updater/update_info.h"
#include "util/ascii.h"

namespace lumaret::updater {

std::vector<uint32_t> parse_version(std::string_view text) {
    std::string trimmed = trim_ascii(text);
    // A view into trimmed, which must therefore outlive the loop.
    std::string_view rest = trimmed;
    while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) {
        rest.remove_prefix(1);
    }
    std::vector<uint32_t> out;
    while (true) {
        size_t dot = rest.find('.');
        std::string_view piece = rest.substr(0, dot);
        // Pushing before the test for a last dot means the list has at least one element: "" gives
        // 0, and "2..1" gives 2, 0, 1.
        out.push_back(static_cast<uint32_t>(
            parse_decimal(piece, std::numeric_limits<uint32_t>::max()).value_or(0)));
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    return out;
}

bool version_newer(const std::vector<uint32_t>& candidate, const std::vector<uint32_t>& current) {
    // Padding to the longer length makes 2.0 equal to 2.0.0, so neither is newer.
    const size_t n = std::max(candidate.size(), current.size());
    for (size_t i = 0; i < n; ++i) {
        uint32_t a = i < candidate.size() ? candidate[i] : 0;
        uint32_t b = i < current.size() ? current[i] : 0;
        if (a != b) {
            return a > b;
        }
    }
    return false;
}

bool is_newer_entry(uint32_t build_code, std::string_view version) {
    // 201 is newer outright, while 200 still goes by its version.
    if (build_code > kBuildThreshold) {
        return true;
    }
    return version_newer(parse_version(version), parse_version(kAppVersion));
}

}  // namespace lumaret::updater
