#pragma once
// The complete state the sidebar page renders from, as pure functions of
// what the application holds.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backup/cloud_location.h"
#include "config/model.h"
#include "updater/update_info.h"
#include "workspaces/registry.h"

namespace lumaret::sidebar {

// A one-shot message for the sidebar's banner.
struct Banner {
    std::string message;
    bool ok = true;
};

// Everything the snapshot is made of, borrowed from its owner.
struct SnapshotInput {
    const config::AppConfig& config;
    const workspaces::Registry& workspaces;
    const std::filesystem::path& data_dir;
    const std::string& system_lang;
    const std::vector<backup::CloudLocation>& cloud_locations;
    const std::optional<Banner>& banner;
    const std::optional<updater::UpdateInfo>& update_info;
    bool system_dark = false;
    bool update_checking = false;
    bool update_installing = false;
    bool update_check_failed = false;
    // The system's package manager updates this copy, not the program.
    bool installed_copy = false;
};

// The snapshot, keys in their fixed order.
nlohmann::ordered_json snapshot_value(const SnapshotInput& in);
// The snapshot as compact JSON text.
std::string snapshot_json(const SnapshotInput& in);
std::string window_title(uint32_t total_unread);
std::string tray_tooltip(uint32_t total_unread, bool vietnamese);
// Unread counts of the configured workspaces, summed and capped at 2^32-1.
uint32_t total_unread(const config::AppConfig& config, const workspaces::Registry& registry);

}  // namespace lumaret::sidebar
