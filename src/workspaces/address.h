#pragma once
// Which addresses may open inside a workspace view.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/deployment.h"

namespace lumaret::workspaces {

// Host of an already lower-cased address; nullopt when there is none.
std::optional<std::string> url_host(std::string_view lowered);

// about:blank and data: addresses, which load no outside site.
bool is_inline_address(std::string_view url);
// An http or https address, which the default browser can open.
bool is_web_address(std::string_view url);

// about:blank, data: and the chat service's own hosts (and their subdomains).
bool is_chat_address(std::string_view url, const Deployment& deployment);

// An origin ("scheme://host[:port]") of the chat service's own pages: https
// (and http where the start address itself is http, a local test site) on
// one of its web domains or their sub-domains, never the content-delivery
// domain.
bool is_chat_origin(std::string_view origin, const Deployment& deployment);
// The origins the engine lets show notifications, in the form it writes
// them: the start address's own, and https on each web domain.
std::vector<std::string> notification_origins(const Deployment& deployment);

}  // namespace lumaret::workspaces
