#pragma once
// The page bridge: a script in the page's own world of every chat page, and
// the channel scripts in the program's own script world that alone can reach
// the program (platform::WebViewSpec::channel_scripts).

#include <string>
#include <string_view>

#include "config/deployment.h"

namespace lumaret::workspaces {

// Stands in the built-in script for the array of trusted web domains.
inline constexpr std::string_view kChatDomainsPlaceholder = "__LUMARET_CHAT_DOMAINS__";
// Stands in the channel script for the rule of which documents it trusts.
inline constexpr std::string_view kChannelRulePlaceholder = "__LUMARET_CHANNEL_RULE__";
// The DOM event, dispatched on a frame's own window, that carries a text
// (its `detail`) from the page's world to the channel script of that frame.
inline constexpr std::string_view kChannelEvent = "lumaret:channel";

// The built-in script with the deployment's web domains filled in, as a JSON
// array of trimmed, lower-cased domains (blank ones left out). The
// content-delivery domain is deliberately not among them.
std::string bridge_script(const Deployment& deployment);

// The channel script of a workspace view: it passes on texts only from a
// document whose own address and origin are https (or, when the chat service
// itself is reached over http, as in a local test deployment, http) on one of
// the deployment's web domains or their sub-domains, in a frame all of whose
// ancestors are too.
// `test_clock_attribute`, for tests only: the channel measures its bounds in
// the time (milliseconds) the page writes to that attribute of its root
// element instead of the system's clock, so that what passes does not depend
// on how fast the page runs.
std::string chat_channel_script(const Deployment& deployment,
                                std::string_view test_clock_attribute = {});

// The channel script of the sidebar view: it passes on texts only from the
// top document loaded from memory, the sidebar page itself.
std::string sidebar_channel_script();

}  // namespace lumaret::workspaces
