#pragma once
// The snapshots the application pushed to a fake sidebar view, read back.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_ui.h"

namespace lumaret::testing {

// What every state push runs in the sidebar page.
inline constexpr std::string_view kPushPrefix = "window.__renderState && window.__renderState(";

// Every snapshot pushed so far, in order; other scripts are skipped.
inline std::vector<nlohmann::json> pushed_snapshots(const ViewRecord& sidebar) {
    std::vector<nlohmann::json> out;
    for (const auto& script : sidebar.scripts) {
        if (script.starts_with(kPushPrefix)) {
            std::string body = script.substr(kPushPrefix.size());
            out.push_back(nlohmann::json::parse(body.substr(0, body.size() - 2)));
        }
    }
    return out;
}

}  // namespace lumaret::testing
