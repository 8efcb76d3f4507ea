// Which addresses the updater fetches. The first line is the address; the
// lines after it, when there are any, are a deployment's update server and
// download hosts (otherwise a fixed one is used). An accepted address always
// names an allowed host, and the address the request goes to is accepted
// again with the same host, port and path, and is read by the browser-side
// host reader as that same host.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config/deployment.h"
#include "updater/url.h"
#include "util/ascii.h"
#include "workspaces/address.h"

namespace {

using lumaret::fuzz::require;
using namespace lumaret::updater;

bool is_host_name(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

lumaret::Deployment deployment_from(std::string_view lines) {
    lumaret::Deployment d;
    if (lines.empty()) {
        d.update_base_url = "https://Updates.Example:8443";
        d.update_hosts = {" DL.example", "updates.example"};
        return d;
    }
    size_t end = lines.find('\n');
    d.update_base_url = std::string(lines.substr(0, end));
    while (end != std::string_view::npos) {
        lines.remove_prefix(end + 1);
        end = lines.find('\n');
        d.update_hosts.emplace_back(lines.substr(0, end));
    }
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t newline = text.find('\n');
    std::string_view url = text.substr(0, newline);
    auto deployment =
        deployment_from(newline == std::string_view::npos ? "" : text.substr(newline + 1));

    const std::vector<std::string> allowed = allowed_update_hosts(deployment);
    for (size_t i = 0; i < allowed.size(); ++i) {
        require(!allowed[i].empty() && lumaret::trim_lower_ascii(allowed[i]) == allowed[i],
                "allowed hosts are trimmed and lower-case");
        require(std::find(allowed.begin() + static_cast<std::ptrdiff_t>(i) + 1, allowed.end(),
                          allowed[i]) == allowed.end(),
                "allowed hosts are listed once");
    }

    auto v = validate_update_url(url, allowed);
    if (!v.ok()) {
        require(!v.error().empty(), "a refused address has a reason");
        return 0;
    }
    const std::string host = lumaret::trim_lower_ascii(v->host);
    require(url.starts_with("https://") && v->secure, "only HTTPS is accepted");
    require(std::find(allowed.begin(), allowed.end(), host) != allowed.end(),
            "an accepted address names an allowed host");
    require(v->path.starts_with("/"), "a path starts with '/'");

    const std::string request = request_address(*v);
    auto again = validate_update_url(request, allowed);
    require(again.ok() && again->host == host && again->port == v->port && again->path == v->path,
            "the request address is accepted again unchanged");
    if (is_host_name(host)) {
        require(lumaret::workspaces::url_host(lumaret::trim_lower_ascii(request)) == host,
                "a browser reads the request address's host as the matched one");
    }
    return 0;
}
