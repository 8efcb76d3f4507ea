/*
 * Sorts addresses into the kinds a workspace view treats differently, and works out the origins of
 * the chat service's pages. An address is trimmed and lower-cased, then cut down to its host,
 * which is compared with the deployment's domains. Addresses may also match the content-delivery
 * domain, while origins are held to the web domains alone. The list of notification origins is
 * built from the same pieces, and the start address has to pass the origin check before it is
 * listed.
 */
#include "workspaces/address.h"

#include "util/ascii.h"

#include <algorithm>

namespace lumaret::workspaces {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Matches the domain itself or a name below it. The character just before the suffix must be a
// dot: for "example.com", the host "a.example.com" has one at 13 - 11 - 1 = 1 and matches, while
// "badexample.com" has "d" at 2 and does not. An empty domain matches nothing; as a suffix it
// would otherwise fit a host that ends in a dot.
bool host_matches(std::string_view host, std::string_view domain) {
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
    // User information goes before the port is cut off: in "user:pw@host:80" the first colon
    // belongs to the user part, and cutting there would give "user" as the host.
    if (auto at = s.rfind('@'); at != std::string_view::npos) {
        s.remove_prefix(at + 1);
    }
    // A bracketed IPv6 host has colons of its own, so it ends at "]" instead: "[::1]:8080" gives
    // "::1".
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
    // url_host compares the scheme in lower case and does not fold case itself.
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

namespace lumaret::workspaces {
namespace {

bool http_service(const Deployment& deployment) {
    return starts_with(trim_lower_ascii(deployment.chat_start_url), "http://");
}

// "scheme://host[:port]" of an http(s) address, lower-cased, without the
// scheme's own port; nullopt for anything else.
std::optional<std::string> origin_of(std::string_view url) {
    std::string u = trim_lower_ascii(url);
    const bool https = starts_with(u, "https://");
    if (!https && !starts_with(u, "http://")) {
        return std::nullopt;
    }
    const size_t start = https ? 8 : 7;
    // With no delimiter, npos minus start still reaches past the end and substr stops at the end
    // of the text.
    std::string authority = u.substr(start, u.find_first_of("/?#\\", start) - start);
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    const std::string_view default_port = https ? ":443" : ":80";
    if (authority.ends_with(default_port)) {
        authority.resize(authority.size() - default_port.size());
    }
    if (authority.empty()) {
        return std::nullopt;
    }
    return u.substr(0, start) + authority;
}

}  // namespace

bool is_chat_origin(std::string_view origin, const Deployment& deployment) {
    std::string o = trim_lower_ascii(origin);
    // An origin is nothing but its scheme, host and port.
    const size_t scheme_end = o.find("://");
    // The search starts 3 past the scheme's end, or the slashes of "://" would reject every
    // origin. Even a lone trailing "/" is refused.
    if (scheme_end == std::string::npos ||
        o.find_first_of("/?#\\@ ", scheme_end + 3) != std::string::npos) {
        return false;
    }
    if (!starts_with(o, "https://") && !(http_service(deployment) && starts_with(o, "http://"))) {
        return false;
    }
    auto host = url_host(o);
    if (!host) {
        return false;
    }
    return std::any_of(
        deployment.chat_domains.begin(), deployment.chat_domains.end(),
        [&](const std::string& domain) { return host_matches(*host, trim_lower_ascii(domain)); });
}

std::vector<std::string> notification_origins(const Deployment& deployment) {
    std::vector<std::string> out;
    auto add = [&out](std::optional<std::string> origin) {
        if (origin && std::find(out.begin(), out.end(), *origin) == out.end()) {
            out.push_back(std::move(*origin));
        }
    };
    // The start address comes first in the list, and is left out when its host is on none of the
    // web domains. If it is https on a listed domain without a special port, the loop below yields
    // the same text and add drops the repeat.
    if (auto start = origin_of(deployment.chat_start_url);
        start && is_chat_origin(*start, deployment)) {
        add(start);
    }
    for (const auto& domain : deployment.chat_domains) {
        const std::string d = trim_lower_ascii(domain);
        if (!d.empty()) {
            add(origin_of("https://" + d));
        }
    }
    return out;
}

}  // namespace lumaret::workspaces
