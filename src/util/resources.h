#pragma once
// Files built into the program.

#include <string_view>

namespace lumaret::resources {

// The sidebar page, one self-contained HTML document (joined at build time
// from its parts in src/sidebar/page).
std::string_view sidebar_html();

// The page bridge script, with a placeholder for the chat service's domains.
std::string_view bridge_js();

// The bridge's channel script, with a placeholder for the rule of which
// documents it trusts.
std::string_view bridge_channel_js();
// The updater's apply script (POSIX sh).
std::string_view apply_sh();

}  // namespace lumaret::resources
