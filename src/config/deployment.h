#pragma once
// Where the program's outside services live. The shipped program has these
// compiled in; the test build points them at local servers.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace lumaret {

struct Deployment {
    std::string chat_start_url;
    std::vector<std::string> chat_domains;  // the chat service's two web domains
    std::string cdn_domain;                 // its content-delivery domain
    std::string update_base_url;            // empty: no update server configured
    std::vector<std::string> update_hosts;  // hosts the updater may fetch from
    std::optional<std::filesystem::path> extra_ca_bundle;
    // The engine's developer tools in chat pages: the test build only.
    bool developer_tools = false;
};

Deployment production_deployment();

// The test build's deployment, read from a small JSON file.
Result<Deployment> parse_deployment_json(const std::string& text);

}  // namespace lumaret
