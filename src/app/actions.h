#pragma once
// Every user action, whichever way it comes in: a sidebar command, a
// shortcut, a tray menu item, the terminate signal, a second start. Each is
// one row: its name and typed arguments, its handler, and what the runner
// does after the handler so that no handler repeats it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/action_id.h"
#include "app/app.h"
#include "sidebar/command.h"
#include "workspaces/page_message.h"

namespace lumaret::app {

// What the runner does after a handler that reports a change, in this order.
enum ActionEffect : uint8_t {
    kSavesConfig = 1 << 0,  // schedules a write of the configuration
    kNeedsLayout = 1 << 1,  // lays the window out again
    kPushesState = 1 << 2,  // sends the sidebar the new state
    // Runs to its end on the UI thread while the window paints
    // (app/long_work.h) and tells its own outcome; the runner adds nothing.
    kLongWork = 1 << 3,
};

// An item of the tray's menu.
struct TrayItem {
    std::string_view id;  // what the tray reports a click with
    std::string_view english;
    std::string_view vietnamese;
    bool separator_before = false;
};

struct ActionRow {
    ActionId id;
    // The name and the typed arguments; for a sidebar command, exactly as
    // the page sends them.
    sidebar::CommandSpec spec;
    // False: nothing changed, and none of the effects apply.
    bool (*handler)(AppContext& ctx, const sidebar::CommandArgs& args);
    uint8_t effects = 0;
    // Its sources. The terminate signal and a second start post their
    // rows as events::Action.
    bool sidebar = false;            // the page may send it, under spec.action
    std::string_view shortcut = {};  // the shortcut table's action, if any
    std::optional<TrayItem> tray = {};
};

// Every action, in ActionId's order: the sidebar's commands first, in the
// protocol's order.
std::span<const ActionRow> action_rows();
const ActionRow& action_row(ActionId id);

// Runs the handler with `args`, the row's defaults standing in for every
// argument not given, then the effects. Handlers run only through here.
void run_action(AppContext& ctx, const ActionRow& row, const sidebar::CommandArgs& args = {});
void run_action(AppContext& ctx, ActionId id, const sidebar::CommandArgs& args = {});

// The sidebar's commands: the leading rows of the table, which
// sidebar::Command::row indexes.
std::span<const ActionRow> command_rows();
// A message text from the sidebar page, read against the table.
Result<sidebar::Command> parse_sidebar_command(std::string_view text);
void handle_sidebar_command(AppContext& ctx, const sidebar::Command& command);

// A shortcut as an action with its arguments; none for an action the table
// does not know or a switch without its index.
struct Invocation {
    ActionId id;
    sidebar::CommandArgs args;
};
std::optional<Invocation> shortcut_action(const workspaces::ShortcutMsg& shortcut);

// The row behind a tray menu item's id, if any.
const ActionRow* tray_action(std::string_view item_id);

}  // namespace lumaret::app
