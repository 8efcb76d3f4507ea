#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaret {

// Lowercase hexadecimal, two digits per byte, high digit first.
std::string to_hex(std::span<const uint8_t> bytes);
// Accepts either letter case; nullopt for an odd length or a non-hex character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view digits);

}  // namespace lumaret
