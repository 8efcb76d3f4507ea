#pragma once
// What the user is shown when chat pages report unread messages or raise
// notifications: counts, the attention request and desktop notifications.

#include <cstdint>
#include <string>

#include "app/app.h"
#include "workspaces/page_message.h"

namespace lumaret::app {

inline constexpr platform::Millis kRecentWindow{3000};

void update_unread(AppContext& ctx, const std::string& id, uint32_t count);
void handle_unread_sync(AppContext& ctx, const std::string& id,
                        const workspaces::UnreadSyncMsg& msg);

// The account's name, or "Workspace" when no account has the id.
std::string toast_workspace_name(const App& app, const std::string& id);

// A chat page created a web notification.
void handle_notify(AppContext& ctx, const std::string& id, const workspaces::NotifyMsg& msg);

// How often a pending notification summary is looked at.
inline constexpr platform::Millis kToastSummaryCheck{1000};

// Shows the summaries that are due; the timer behind them stops once no
// workspace's notifications are summed up any more.
void show_toast_summaries(AppContext& ctx);

}  // namespace lumaret::app
