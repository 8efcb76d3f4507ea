#pragma once
// The page bridge script injected into every chat page.

#include <string>
#include <string_view>

#include "config/deployment.h"

namespace lumaret::workspaces {

// Stands in the built-in script for the array of trusted web domains.
inline constexpr std::string_view kChatDomainsPlaceholder = "__LUMARET_CHAT_DOMAINS__";

// The built-in script with the deployment's web domains filled in, as a JSON
// array of trimmed, lower-cased domains (blank ones left out). The
// content-delivery domain is deliberately not among them.
std::string bridge_script(const Deployment& deployment);

}  // namespace lumaret::workspaces
