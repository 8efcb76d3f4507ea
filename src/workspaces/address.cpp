#include "workspaces/address.h"

#include <algorithm>

namespace lumaret::workspaces {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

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

std::string trim_ascii(std::string_view text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_space(text[b])) {
        ++b;
    }
    while (e > b && is_space(text[e - 1])) {
        --e;
    }
    return std::string(text.substr(b, e - b));
}

std::string trim_lower_ascii(std::string_view text) {
    std::string out = trim_ascii(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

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
    if (auto at = s.rfind('@'); at != std::string_view::npos) {
        s.remove_prefix(at + 1);
    }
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
