/*
 * Builds a Deployment from one of two sources: strings fixed at build time, or a JSON text parsed
 * at run time. A macro defined for the build wins over the default given here. Lists are held in
 * one semicolon-separated string, which is split when the deployment is made.
 */
#include "config/deployment.h"

#include <nlohmann/json.hpp>
#include <sstream>

#ifndef LUMARET_CHAT_START_URL
#define LUMARET_CHAT_START_URL "https://chat.zalo.me/"
#endif
#ifndef LUMARET_CHAT_DOMAINS
#define LUMARET_CHAT_DOMAINS "zalo.me;zaloapp.com"
#endif
#ifndef LUMARET_CDN_DOMAIN
#define LUMARET_CDN_DOMAIN "zadn.vn"
#endif
#ifndef LUMARET_UPDATE_BASE_URL
#define LUMARET_UPDATE_BASE_URL ""
#endif
#ifndef LUMARET_UPDATE_HOSTS
#define LUMARET_UPDATE_HOSTS ""
#endif

namespace lumaret {
namespace {

// Empty items are dropped, so "a;;b;" gives {"a", "b"} and an empty text gives an empty list.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ';')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

}  // namespace

Deployment production_deployment() {
    Deployment d;
    d.chat_start_url = LUMARET_CHAT_START_URL;
    d.chat_domains = split_list(LUMARET_CHAT_DOMAINS);
    d.cdn_domain = LUMARET_CDN_DOMAIN;
    d.update_base_url = LUMARET_UPDATE_BASE_URL;
    d.update_hosts = split_list(LUMARET_UPDATE_HOSTS);
    return d;
}

// at() throws on a missing key and get() on a wrong type; the catch turns these and syntax errors
// into an error result, so no half-filled Deployment gets out.
Result<Deployment> parse_deployment_json(const std::string& text) {
    try {
        auto j = nlohmann::json::parse(text);
        Deployment d;
        d.chat_start_url = j.at("chat_start_url").get<std::string>();
        d.chat_domains = j.at("chat_domains").get<std::vector<std::string>>();
        d.cdn_domain = j.at("cdn_domain").get<std::string>();
        // value() covers only a missing key; a null or another wrong type still throws.
        d.update_base_url = j.value("update_base_url", std::string());
        d.update_hosts = j.value("update_hosts", std::vector<std::string>());
        // A value that is not a string leaves the bundle unset instead of failing.
        if (j.contains("extra_ca_bundle") && j["extra_ca_bundle"].is_string()) {
            d.extra_ca_bundle = std::filesystem::path(j["extra_ca_bundle"].get<std::string>());
        }
        d.developer_tools = true;
        return d;
    } catch (const std::exception& e) {
        return make_error(std::string("Invalid deployment: ") + e.what());
    }
}

}  // namespace lumaret
