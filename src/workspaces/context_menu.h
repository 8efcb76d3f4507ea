#pragma once
// Which of the engine's context-menu items a view offers, and the
// dictionaries of its spell checker.

#include <string>
#include <vector>

#include "platform/web_view.h"

namespace lumaret::workspaces {

struct MenuPolicy {
    // The sidebar's page is the program's own: it shows no engine menu.
    bool sidebar = false;
    // The test build: Inspect Element stays.
    bool developer_tools = false;
    bool vietnamese = false;  // the labels of the program's own items
};

inline constexpr const char* kOpenLinkInBrowserEn = "Open Link in Browser";
inline constexpr const char* kOpenLinkInBrowserVi = "Mở liên kết trong trình duyệt";

// A chat page keeps copying, pasting (cutting in a text field), selecting
// all, copying a link, saving and copying an image, the spell checker's
// items and, in the test build, Inspect Element; a web link gets "Open Link
// in Browser" in place of the engine's own link items. Nothing that
// navigates the view, opens a window of the engine's or downloads a link is
// kept. Separators stay only between kept groups. Empty: no menu at all.
std::vector<platform::MenuItem> context_menu_items(const std::vector<platform::MenuAction>& stock,
                                                   const platform::MenuTarget& target,
                                                   const MenuPolicy& policy);

// The interface language's dictionary, then English's; empty when the
// spell checker is off.
std::vector<std::string> spell_languages(bool enabled, bool vietnamese);

}  // namespace lumaret::workspaces
