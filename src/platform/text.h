#pragma once
// Unicode text helpers over UTF-8 strings.

#include <string>
#include <string_view>

namespace lumaret::platform::text {

bool is_valid_utf8(std::string_view bytes);
// Replaces invalid sequences with U+FFFD.
std::string make_valid_utf8(std::string_view bytes);
// Full Unicode case mapping; input must be valid UTF-8.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// Removes leading and trailing Unicode white space.
std::string strip_white(std::string_view utf8);

}  // namespace lumaret::platform::text
