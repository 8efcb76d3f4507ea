#pragma once
// Unread counts reported by chat pages and their titles.

#include <cstdint>
#include <string>

#include "shell/app.h"
#include "workspaces/page_message.h"

namespace lumaret::workspaces {

inline constexpr platform::Millis kRecentWindow{3000};

void update_unread(AppContext& ctx, const std::string& id, uint32_t count);
void handle_unread_sync(AppContext& ctx, const std::string& id, const UnreadSyncMsg& msg);

}  // namespace lumaret::workspaces
