#pragma once
// Version texts of the update manifest, and when an entry is newer than the
// running program.

#include <cstdint>
#include <string_view>
#include <vector>

namespace lumaret::updater {

// An entry whose build number is above this is newer, whatever its version.
inline constexpr uint32_t kBuildThreshold = 200;

// "v2.0.10" gives 2, 0, 10. Surrounding white space and leading "v"/"V" go;
// each "."-separated piece is a decimal number (a leading "+" allowed), and a
// piece that is not one (empty, negative, letters, too large) counts as 0.
std::vector<uint32_t> parse_version(std::string_view text);

// Compares from the left, missing components counting as 0.
bool version_newer(const std::vector<uint32_t>& candidate, const std::vector<uint32_t>& current);

// Whether an entry with this build code and version replaces kAppVersion.
bool is_newer_entry(uint32_t build_code, std::string_view version);

}  // namespace lumaret::updater
