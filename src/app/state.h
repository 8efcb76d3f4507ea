#pragma once
// Showing the application's state: title, icons, tray and the sidebar.

#include "app/app.h"
#include "sidebar/snapshot.h"

namespace lumaret::app {

sidebar::SnapshotInput snapshot_input(const App& app);
uint32_t total_unread(const App& app);

// Title, icons when the capped total changed, the banner (delivered once)
// and the snapshot script in the sidebar view.
void push_state(AppContext& ctx);
// Shows `banner` while work is under way, leaving a pending banner for the
// next push_state.
void push_progress(AppContext& ctx, const sidebar::Banner& banner);

}  // namespace lumaret::app
