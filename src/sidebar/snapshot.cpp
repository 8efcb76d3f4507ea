#include "sidebar/snapshot.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/json.h"
#include "icon/icon.h"
#include "platform/text.h"
#include "util/product.h"

namespace lumaret::sidebar {
namespace {

using ordered = nlohmann::ordered_json;

ordered nullable(const std::optional<std::string>& v) {
    return v ? ordered(*v) : ordered(nullptr);
}

ordered proxy_summary(const config::ProxySettings& p) {
    // An inactive proxy becomes JSON null. An active one with host " localhost " and port "1080"
    // reads "SOCKS5 localhost:1080"; every kind but Socks5 is labelled HTTP.
    if (!config::is_proxy_active(p)) {
        return nullptr;
    }
    std::string label = p.kind == config::ProxyKind::Socks5 ? "SOCKS5" : "HTTP";
    return label + " " + platform::text::strip_white(p.host) + ":" +
           platform::text::strip_white(p.port);
}

const char* status_text(workspaces::RunState s) {
    switch (s) {
        case workspaces::RunState::Visible:
            return "active";
        case workspaces::RunState::Background:
            return "background";
        case workspaces::RunState::Resting:
            break;
    }
    return "sleeping";
}

}  // namespace

uint32_t total_unread(const config::AppConfig& config, const workspaces::Registry& registry) {
    // Summed in 64 bits so the cap can work: 4294967295 plus 1 stays at 4294967295 instead of
    // wrapping to 0.
    uint64_t total = 0;
    // Walking the accounts rather than the registry leaves out entries whose account is no longer
    // configured.
    for (const auto& account : config.accounts) {
        auto it = registry.find(account.id);
        if (it != registry.end()) {
            total += it->second.unread;
        }
    }
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

std::string window_title(uint32_t total) {
    // Zero shows the bare name; 3 puts "(3) " in front of it.
    if (total == 0) {
        return kProductName;
    }
    return "(" + std::to_string(total) + ") " + kProductName;
}

std::string tray_tooltip(uint32_t total, bool vietnamese) {
    std::string name = kProductName;
    if (total == 0) {
        return name +
               (vietnamese ? " — Không gian làm việc đa tài khoản" : " — Multi-Account Workspace");
    }
    return name + " — " + std::to_string(total) +
           (vietnamese ? " tin nhắn chưa đọc" : " unread messages");
}

ordered snapshot_value(const SnapshotInput& app) {
    ordered root;
    root["active_id"] = nullable(app.config.active_account_id);
    root["data_dir"] = platform::text::make_valid_utf8(app.data_dir.string());
    root["settings"] = config::settings_to_json(app.config.settings);
    root["system_dark"] = app.system_dark;
    root["system_lang"] = app.system_lang;
    ordered clouds = ordered::array();
    for (const auto& c : app.cloud_locations) {
        ordered o;
        o["provider"] = c.provider;
        o["label"] = c.label;
        o["path"] = platform::text::make_valid_utf8(c.path.string());
        clouds.push_back(o);
    }
    root["cloud_locations"] = clouds;
    ordered accounts = ordered::array();
    for (const auto& a : app.config.accounts) {
        ordered o;
        o["id"] = a.id;
        o["name"] = a.name;
        o["color"] = a.color;
        o["auto_wake"] = a.auto_wake;
        o["backup_dir"] = nullable(a.backup_dir);
        o["last_backup_at"] = nullable(a.last_backup_at);
        o["proxy"] = config::proxy_to_json(a.proxy);
        o["proxy_summary"] = proxy_summary(a.proxy);
        auto it = app.workspaces.find(a.id);
        bool known = it != app.workspaces.end();
        o["status"] = known ? status_text(it->second.state) : "sleeping";
        o["unread"] = known ? it->second.unread : 0u;
        accounts.push_back(o);
    }
    root["accounts"] = accounts;
    if (app.banner) {
        ordered b;
        b["ok"] = app.banner->ok;
        b["message"] = app.banner->message;
        root["backup_toast"] = b;
    } else {
        root["backup_toast"] = nullptr;
    }
    root["app_version"] = updater::kAppVersion;
    if (app.update_info) {
        const auto& u = *app.update_info;
        ordered o;
        o["version"] = u.version;
        o["build_code"] = u.build_code;
        o["whats_new"] = u.whats_new;
        o["download_url"] = u.download_url;
        o["file_name"] = u.file_name;
        o["size_label"] = u.size_label;
        o["sha256"] = u.sha256;
        root["update_info"] = o;
    } else {
        root["update_info"] = nullptr;
    }
    root["update_checking"] = app.update_checking;
    root["update_installing"] = app.update_installing;
    root["update_check_failed"] = app.update_check_failed;
    root["installed_copy"] = app.installed_copy;
    return root;
}

std::string snapshot_json(const SnapshotInput& in) {
    // Replace keeps a stray invalid byte from dropping the whole snapshot.
    return snapshot_value(in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumaret::sidebar
