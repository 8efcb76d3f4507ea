#pragma once
// Handlers of the sidebar's commands.

#include "shell/app.h"

namespace lumaret::sidebar {

void cmd_toggle_collapse(AppContext& ctx);
void cmd_sleep_background(AppContext& ctx);

}  // namespace lumaret::sidebar
