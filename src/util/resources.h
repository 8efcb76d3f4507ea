#pragma once
// Files built into the program.

#include <string_view>

namespace lumaret::resources {

// The sidebar page, one self-contained HTML document.
std::string_view sidebar_html();

}  // namespace lumaret::resources
