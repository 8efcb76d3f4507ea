#pragma once
// The tray's menu and its construction at start-up.

#include <memory>
#include <vector>

#include "app/events.h"
#include "platform/tray.h"
#include "util/result.h"

namespace lumaret::app {

// The menu as the action table has it; a separator is an item with an empty
// id. The labels are chosen once, at start-up.
std::vector<platform::TrayMenuItem> tray_menu(bool vietnamese);

// The tray with the unbadged 32 px icon and the tooltip "Lumaret Web". Menu
// clicks reach the loop as events::Menu with the item's id, which names its
// action row; a secondary activation (middle click) as a double click of the
// middle button, which the handler answers by showing the window. An error
// means no tray.
Result<std::unique_ptr<platform::Tray>> create_tray(platform::TrayFactory& factory, bool vietnamese,
                                                    EventProxy proxy);

}  // namespace lumaret::app
