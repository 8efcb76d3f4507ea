// Addresses a chat view may open. The host read out of an address is never
// empty, never holds a character that ends or precedes the host in a
// browser, and nothing after the host changes it. An address whose host a
// browser reads as an outside site is never a chat address, whatever the
// fuzzer puts around it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "config/deployment.h"
#include "util/ascii.h"
#include "workspaces/address.h"

namespace {

using lumaret::fuzz::require;
using namespace lumaret::workspaces;

bool ends_at_label(std::string_view host, std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

std::string upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const lumaret::Deployment deployment = lumaret::production_deployment();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string lowered = lumaret::trim_lower_ascii(text);

    if (auto host = url_host(lowered)) {
        require(lowered.starts_with("http://") || lowered.starts_with("https://"),
                "only web addresses have a host");
        require(!host->empty() && lumaret::trim_ascii(*host) == *host, "a host is trimmed");
        require(host->find_first_of("/?#\\@") == std::string::npos,
                "a host holds no character that ends or precedes it");
        for (const char* end : {"/", "?", "#", "\\"}) {
            require(url_host(lowered + end + text) == host, "text after the host changes nothing");
        }
    } else {
        require(!is_web_address(text) || url_host(lowered + "/x") == std::nullopt,
                "a web address without a host gets none from a path");
    }

    const bool chat = is_chat_address(text, deployment);
    require(is_chat_address(upper_ascii(text), deployment) == chat, "letter case changes nothing");
    require(is_chat_address(" \t" + text + "\n", deployment) == chat,
            "white space around changes nothing");
    if (chat && !is_inline_address(text)) {
        auto host = url_host(lowered);
        require(host.has_value(), "a chat address has a host");
        bool known = ends_at_label(*host, deployment.cdn_domain);
        for (const auto& domain : deployment.chat_domains) {
            known = known || ends_at_label(*host, domain);
        }
        require(known, "a chat address's host is the chat service's");
    }

    // The browser goes to evil.example here, whatever the fuzzer's text holds.
    for (const char* end : {"/", "?", "#", "\\"}) {
        require(!is_chat_address("https://evil.example" + std::string(end) + text, deployment),
                "an outside host followed by anything is no chat address");
    }
    if (text.find_first_of("/?#\\") == std::string::npos) {
        require(!is_chat_address("https://" + text + "@evil.example/", deployment),
                "user information before an outside host is no chat address");
    }
    return 0;
}
