#include "app/tray_menu.h"

#include <string>
#include <utility>

#include "app/actions.h"
#include "app/app.h"
#include "icon/icon.h"

namespace lumaret::app {

std::vector<platform::TrayMenuItem> tray_menu(bool vietnamese) {
    std::vector<platform::TrayMenuItem> items;
    for (const auto& row : action_rows()) {
        if (!row.tray) {
            continue;
        }
        if (row.tray->separator_before) {
            items.push_back({"", ""});
        }
        items.push_back({std::string(row.tray->id),
                         std::string(vietnamese ? row.tray->vietnamese : row.tray->english)});
    }
    return items;
}

Result<std::unique_ptr<platform::Tray>> create_tray(platform::TrayFactory& factory, bool vietnamese,
                                                    EventProxy proxy) {
    auto menu = tray_menu(vietnamese);
    auto pixels = icon::render_app_icon(32, 0);
    if (pixels.size == 0) {
        return make_error("The tray icon could not be drawn");
    }
    auto on_menu = [proxy](std::string id) { proxy.post(events::Menu{std::move(id)}); };
    // The desktop's tray opens the menu on its own, so the only click that
    // reaches us is the middle button's activation: it stands for the
    // activating double click, which shows the window.
    auto on_activate = [proxy] {
        proxy.post(events::TrayIcon{events::TrayIcon::Kind::DoubleClick,
                                    events::TrayIcon::Button::Middle,
                                    events::TrayIcon::State::Released});
    };
    return factory.create_tray(pixels, kProductName, menu, std::move(on_menu),
                               std::move(on_activate));
}

}  // namespace lumaret::app
