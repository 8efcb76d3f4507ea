#pragma once
// The program's keyboard shortcuts, one table for the whole window: the
// sidebar, a chat page, a page of the program's own, before anything loaded.

#include <optional>

#include "platform/main_window.h"
#include "workspaces/page_message.h"

namespace lumaret::workspaces {

// The shortcut a key press is, if any. Alt+1 to Alt+9 switch workspaces
// only while `switch_keys` is on (the setting leaves them to the page).
std::optional<ShortcutMsg> match_shortcut(const platform::KeyChord& key, bool switch_keys);

}  // namespace lumaret::workspaces
