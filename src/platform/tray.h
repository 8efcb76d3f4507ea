#pragma once
// The notification-area (tray) icon with its menu.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "icon/icon.h"
#include "util/result.h"

namespace lumaret::platform {

struct TrayMenuItem {
    std::string id;  // empty: a separator
    std::string label;
};

class Tray {
  public:
    virtual ~Tray() = default;
    virtual void set_icon(const icon::IconPixels& pixels) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    virtual void remove() = 0;
};

class TrayFactory {
  public:
    virtual ~TrayFactory() = default;
    // `menu_event` gets the clicked item's id; `activate` a secondary
    // activation (middle click). Both on the UI thread.
    virtual Result<std::unique_ptr<Tray>> create_tray(const icon::IconPixels& pixels,
                                                      const std::string& tooltip,
                                                      const std::vector<TrayMenuItem>& menu,
                                                      std::function<void(std::string)> menu_event,
                                                      std::function<void()> activate) = 0;
};

}  // namespace lumaret::platform
