#pragma once
// Which addresses the updater may fetch: HTTPS only, hosts of the
// deployment's allow-list, a valid port.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/deployment.h"
#include "util/result.h"

namespace lumaret::updater {

struct ValidatedUrl {
    std::string host;  // exactly as written in the address
    uint16_t port = 443;
    bool secure = true;
    std::string path;  // from the first "/" after the host, query included
};

// `allowed_hosts` holds trimmed, lower-case names (allowed_update_hosts).
Result<ValidatedUrl> validate_update_url(std::string_view url,
                                         const std::vector<std::string>& allowed_hosts);

// The update server's host and the deployment's download hosts, trimmed and
// lower-cased.
std::vector<std::string> allowed_update_hosts(const Deployment& deployment);

// The address a validated one is fetched at: the host as it was matched
// against the allow-list, the port, the path unchanged.
std::string request_address(const ValidatedUrl& url);

}  // namespace lumaret::updater
