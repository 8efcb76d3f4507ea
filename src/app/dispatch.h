#pragma once
// The one handler of every loop event.

#include <string>
#include <vector>

#include "app/app.h"

namespace lumaret::app {

inline constexpr platform::Millis kTitleAfterSyncWindow{3000};

void handle_event(AppContext& ctx, LoopEvent& event);

// Optional backup (a job, behind any queued one), save, tray removal, then
// the loop ends with code 0.
void quit_app(AppContext& ctx);

// Workspaces the tick puts to rest: not active, live, no wake pending, idle
// for at least `minutes` (a last-used time in the future counts as idle 0).
std::vector<std::string> idle_workspaces(const App& app, platform::Millis now);

}  // namespace lumaret::app
