#include "workspaces/bridge.h"

#include <nlohmann/json.hpp>

#include "platform/web_view.h"
#include "util/ascii.h"
#include "util/resources.h"
#include "workspaces/address.h"

namespace lumaret::workspaces {
namespace {

// ASCII-only output: every quote, backslash, line break and non-ASCII
// character is escaped, so a domain stays inside its string literal.
// Invalid UTF-8 becomes U+FFFD instead of throwing.
std::string script_literal(const nlohmann::json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

nlohmann::json web_domains(const Deployment& deployment) {
    nlohmann::json domains = nlohmann::json::array();
    for (const auto& domain : deployment.chat_domains) {
        std::string d = trim_lower_ascii(domain);
        if (!d.empty()) {
            domains.push_back(std::move(d));
        }
    }
    return domains;
}

std::string filled_in(std::string_view tmpl, std::string_view placeholder,
                      const std::string& text) {
    std::string script(tmpl);
    const size_t at = script.find(placeholder);
    if (at != std::string::npos) {
        script.replace(at, placeholder.size(), text);
    }
    return script;
}

// What the channel lets through, in the page's own process.
nlohmann::json channel_limits() {
    return {{"message", platform::kMaxPageMessageBytes},
            {"count", platform::kPageMessageFloodCount},
            {"bytes", platform::kPageMessageFloodBytes}};
}

}  // namespace

std::string bridge_script(const Deployment& deployment) {
    return filled_in(resources::bridge_js(), kChatDomainsPlaceholder,
                     script_literal(web_domains(deployment)));
}

std::string chat_channel_script(const Deployment& deployment,
                                std::string_view test_clock_attribute) {
    // The shipped service is https only; plain http counts only where the
    // deployment's own start address uses it (a local test site).
    nlohmann::json schemes = nlohmann::json::array({"https:"});
    if (trim_lower_ascii(deployment.chat_start_url).rfind("http://", 0) == 0) {
        schemes.push_back("http:");
    }
    nlohmann::json rule = {{"kind", "chat"},
                           {"domains", web_domains(deployment)},
                           {"schemes", schemes},
                           {"limits", channel_limits()}};
    if (!test_clock_attribute.empty()) {
        rule["clock"] = std::string(test_clock_attribute);
    }
    return filled_in(resources::bridge_channel_js(), kChannelRulePlaceholder, script_literal(rule));
}

std::string sidebar_channel_script() {
    return filled_in(
        resources::bridge_channel_js(), kChannelRulePlaceholder,
        script_literal(nlohmann::json{{"kind", "sidebar"}, {"limits", channel_limits()}}));
}

}  // namespace lumaret::workspaces
