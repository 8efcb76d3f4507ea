#pragma once

#include <cstdint>
#include <string_view>

namespace lumaret::workspaces {

// The count of a page title that begins with a number in parentheses,
// "(3) Zalo" → 3, "(99+) Zalo" → 99; 0 for anything else.
uint32_t unread_from_title(std::string_view title);

}  // namespace lumaret::workspaces
