#pragma once
// The complete state the sidebar page renders from.

#include <string>

#include "shell/app.h"

namespace lumaret::sidebar {

// The snapshot JSON, compact, keys in their fixed order. Consumes nothing.
std::string snapshot_json(const App& app);
std::string window_title(uint32_t total_unread);
std::string tray_tooltip(uint32_t total_unread, bool vietnamese);
uint32_t total_unread(const App& app);

// Title, icons when the capped total changed, the banner (delivered once)
// and the snapshot script in the sidebar view.
void push_state(AppContext& ctx);

}  // namespace lumaret::sidebar
