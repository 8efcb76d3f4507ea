#include "workspaces/bridge.h"

#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/resources.h"
#include "workspaces/address.h"

namespace lumaret::workspaces {

std::string bridge_script(const Deployment& deployment) {
    nlohmann::json domains = nlohmann::json::array();
    for (const auto& domain : deployment.chat_domains) {
        std::string d = trim_lower_ascii(domain);
        if (!d.empty()) {
            domains.push_back(std::move(d));
        }
    }
    // ASCII-only output: every quote, backslash, line break and non-ASCII
    // character is escaped, so a domain stays inside its string literal.
    // Invalid UTF-8 becomes U+FFFD instead of throwing.
    const std::string list =
        domains.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
    std::string script(resources::bridge_js());
    const size_t at = script.find(kChatDomainsPlaceholder);
    if (at != std::string::npos) {
        script.replace(at, kChatDomainsPlaceholder.size(), list);
    }
    return script;
}

}  // namespace lumaret::workspaces
