#pragma once
// Context menus on WebKitGTK: the engine's items as the program's list, and
// the menu rebuilt from what the program keeps of it.

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/web_view.h"

namespace lumaret::platform {

// The engine's items of a menu, in order.
std::vector<MenuAction> stock_menu_actions(WebKitContextMenu* menu);

class ContextMenuFilter {
  public:
    using Choose = std::function<std::vector<MenuItem>(const std::vector<MenuAction>& stock,
                                                       const MenuTarget& target)>;
    using Open = std::function<void(const std::string& uri)>;

    ContextMenuFilter() = default;
    ~ContextMenuFilter();
    ContextMenuFilter(const ContextMenuFilter&) = delete;
    ContextMenuFilter& operator=(const ContextMenuFilter&) = delete;

    // The answer to a view's "context-menu": leaves in `menu` only what
    // `choose` keeps; true when nothing is left, so no menu shows. `open`
    // runs when the user picks an OpenLinkInBrowser item of this menu.
    bool apply(WebKitContextMenu* menu, WebKitHitTestResult* hit, const Choose& choose, Open open);

  private:
    static void on_activate(GSimpleAction*, GVariant*, gpointer self);

    GObjectPtr<GSimpleAction> action_;
    SignalConnection activated_;
    std::string uri_;  // what the latest menu's link item opens
    Open open_;
};

}  // namespace lumaret::platform
