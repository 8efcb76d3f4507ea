#pragma once
// Brief background wakes that keep resting workspaces' sessions alive.

#include <optional>
#include <string>
#include <vector>

#include "workspaces/registry.h"

namespace lumaret::workspaces {

inline constexpr platform::Millis kWakeLength{35000};

// Marks every resting workspace but the active one; returns how many.
size_t request_refresh_all(Registry& registry, const std::optional<std::string>& active_id);

// One pass: ends wakes whose time is up, then wakes at most one workspace
// that asked for a refresh or whose last refresh is `keep_alive_hours` old.
// True when it rested or woke a workspace.
bool keep_alive_cycle(Registry& registry, ViewEnv& env, const std::filesystem::path& data_dir,
                      const std::vector<config::AccountProfile>& accounts,
                      const std::optional<std::string>& active_id, const platform::Rect& rect,
                      uint32_t keep_alive_hours, bool shortcuts_enabled);

}  // namespace lumaret::workspaces
