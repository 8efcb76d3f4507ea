/*
 * Decides which hosts the updater may contact and builds the exact address that is requested.
 * allowed_update_hosts prepares the list, validate_update_url takes an address apart and looks its
 * host up there, and request_address puts the parts together again. List entries and looked-up
 * hosts both go through trim_lower_ascii, which is why plain equality is enough.
 */
#include "updater/url.h"

#include <algorithm>

#include "updater/decimal.h"
#include "util/ascii.h"

namespace lumaret::updater {
namespace {

constexpr std::string_view kHttps = "https://";

struct Authority {
    std::string_view host;
    std::string_view rest;  // path and query
};

Authority split_authority(std::string_view url) {
    std::string_view after = url.substr(kHttps.size());
    size_t slash = after.find('/');
    if (slash == std::string_view::npos) {
        return {after, {}};
    }
    return {after.substr(0, slash), after.substr(slash)};
}

}  // namespace

Result<ValidatedUrl> validate_update_url(std::string_view url,
                                         const std::vector<std::string>& allowed_hosts) {
    if (!url.starts_with(kHttps)) {
        return make_error("Only HTTPS update URLs are allowed: " + std::string(url));
    }
    auto [authority, path] = split_authority(url);
    ValidatedUrl out;
    out.path = path.empty() ? "/" : std::string(path);
    size_t colon = authority.find(':');
    // Without a colon the count is npos and the whole authority is the host. Nothing is stripped
    // from it, so "user@host" is looked up as it stands.
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port_text = authority.substr(colon + 1);
        auto port = parse_decimal(port_text, 65535);
        if (!port) {
            return make_error("Invalid port in URL: " + std::string(port_text));
        }
        // The limit of 65535 given to parse_decimal makes this cast lossless.
        out.port = static_cast<uint16_t>(*port);
    }
    std::string normalised = trim_lower_ascii(host);
    // Only a whole name matches; a subdomain needs an entry of its own.
    if (std::find(allowed_hosts.begin(), allowed_hosts.end(), normalised) == allowed_hosts.end()) {
        return make_error("Update host not allowed: " + std::string(host));
    }
    out.host = std::string(host);
    return out;
}

std::vector<std::string> allowed_update_hosts(const Deployment& deployment) {
    std::vector<std::string> hosts;
    const std::string& base = deployment.update_base_url;
    // A base address that is not HTTPS adds no host, which leaves only the configured download
    // hosts.
    if (base.starts_with(kHttps)) {
        std::string_view authority = split_authority(base).host;
        std::string host = trim_lower_ascii(authority.substr(0, authority.find(':')));
        if (!host.empty()) {
            hosts.push_back(host);
        }
    }
    for (const auto& h : deployment.update_hosts) {
        std::string host = trim_lower_ascii(h);
        // Empty names stay out, so an address with an empty host finds no match in this list.
        if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
            hosts.push_back(host);
        }
    }
    return hosts;
}

std::string request_address(const ValidatedUrl& url) {
    return std::string(kHttps) + trim_lower_ascii(url.host) + ":" + std::to_string(url.port) +
           url.path;
}

}  // namespace lumaret::updater
