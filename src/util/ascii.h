#pragma once
// ASCII-only text helpers for addresses, settings keywords and other
// machine-facing strings (no locale, no Unicode rules).

#include <string>
#include <string_view>

namespace lumaret {

// ASCII white space trimmed.
std::string trim_ascii(std::string_view text);
// ASCII white space trimmed, ASCII lower-cased.
std::string trim_lower_ascii(std::string_view text);

}  // namespace lumaret
