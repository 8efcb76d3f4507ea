#include "workspaces/address.h"

#include "util/ascii.h"

#include <algorithm>

namespace lumaret::workspaces {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Matches the domain itself or a name below it at a dot. For "example.com", "a.example.com" passes
// because index 13 - 11 - 1 = 1 holds the dot; "myexample.com" has "y" there.
bool host_matches(std::string_view host, std::string_view domain) {
    // Without this check, a host ending in a dot would match a blank domain.
    if (domain.empty()) {
        return false;
    }
    if (host == domain) {
        return true;
    }
    return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> url_host(std::string_view s) {
    if (starts_with(s, "https://")) {
        s.remove_prefix(8);
    } else if (starts_with(s, "http://")) {
        s.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    // The authority ends at the first "/", and also at "?", "#" or "\\"
    // (which browsers read as "/"): otherwise "https://evil.example?@zalo.me"
    // would pass for the chat host while the browser goes to evil.example.
    s = s.substr(0, s.find_first_of("/?#\\"));
    // The last "@" ends the user info, so "a@b@host" leaves "host".
    if (auto at = s.rfind('@'); at != std::string_view::npos) {
        s.remove_prefix(at + 1);
    }
    // IPv6 literals contain colons, so they end at the bracket: "[::1]:8080" gives "::1".
    if (starts_with(s, "[")) {
        s.remove_prefix(1);
        s = s.substr(0, s.find(']'));
    } else {
        s = s.substr(0, s.find(':'));
    }
    std::string host = trim_ascii(s);
    if (host.empty()) {
        return std::nullopt;
    }
    return host;
}

bool is_inline_address(std::string_view url) {
    std::string u = trim_lower_ascii(url);
    return u == "about:blank" || starts_with(u, "data:");
}

bool is_web_address(std::string_view url) {
    std::string u = trim_lower_ascii(url);
    return starts_with(u, "http://") || starts_with(u, "https://");
}

bool is_chat_address(std::string_view url, const Deployment& deployment) {
    if (is_inline_address(url)) {
        return true;
    }
    std::string u = trim_lower_ascii(url);
    auto host = url_host(u);
    if (!host) {
        return false;
    }
    for (const auto& domain : deployment.chat_domains) {
        if (host_matches(*host, trim_lower_ascii(domain))) {
            return true;
        }
    }
    return host_matches(*host, trim_lower_ascii(deployment.cdn_domain));
}

}  // namespace lumaret::workspaces
