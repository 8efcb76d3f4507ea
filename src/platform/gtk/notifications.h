#pragma once
// Desktop notifications over org.freedesktop.Notifications on the session bus.

#include <chrono>
#include <memory>
#include <string>

#include "icon/icon.h"
#include "platform/notifications.h"

namespace lumaret::platform {

struct DesktopNotifierOptions {
    // The sender name servers show ("Lumaret Web").
    std::string app_name;
    // The desktop entry's name without ".desktop" ("QuorrelVane.LumaretWeb").
    std::string desktop_entry;
    // The program's icon: its name in the icon theme, for the server to look
    // up, and the drawn picture itself, sent along (the "image-data" hint) for
    // a program that is not installed. Either may be empty.
    std::string icon_name;
    icon::IconPixels image;
    // How long the server may take over one call before it counts as not
    // answering. Only the server's side waits; the caller never does.
    std::chrono::milliseconds call_timeout{5000};
    // A message bus to use instead of the session bus (tests).
    std::string bus_address;
};

// Create, use and destroy it on the thread that runs the GLib default main
// context (the UI thread); shows and clicks are handled by that loop. show()
// from another thread is handed to that loop. Every call to the server is
// asynchronous, so a missing or hung server costs the caller nothing.
std::unique_ptr<Notifier> make_desktop_notifier(DesktopNotifierOptions options);

}  // namespace lumaret::platform
