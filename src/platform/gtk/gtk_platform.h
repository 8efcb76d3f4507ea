#pragma once
// Entry points main() uses to build the Linux backends of the event loop, the
// single-instance guard and the desktop services.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/desktop.h"
#include "platform/event_loop.h"
#include "platform/single_instance.h"

namespace lumaret::platform {

// Initialises GTK on the calling (UI) thread. False when no display could be
// opened; the program then has no windows, only standard error.
bool init_gtk();

// The GLib default main context, driven on the UI thread.
std::unique_ptr<EventLoop> make_gtk_event_loop();

// `app_id` names the D-Bus application ("QuorrelVane.LumaretWeb"); the lock
// file "lumaret-web.lock" is created in the data folder given to acquire().
std::unique_ptr<SingleInstance> make_single_instance(const std::string& app_id);

std::unique_ptr<Desktop> make_gtk_desktop();

class Dialogs;
struct GtkDialogsOptions {
    // How long a running desktop portal may take to say whether it has a file
    // chooser before GTK's own is shown instead.
    std::chrono::milliseconds portal_timeout{500};
};
// The desktop portal's file chooser when a running portal offers one, GTK's
// own otherwise. A portal that is not running is never started.
std::unique_ptr<Dialogs> make_gtk_dialogs(GtkDialogsOptions options = {});

// Whether a session bus address is known without asking GLib to autolaunch
// one: $DBUS_SESSION_BUS_ADDRESS is set or $XDG_RUNTIME_DIR/bus exists. An
// autolaunched bus would outlive the program.
bool session_bus_configured();

// The launcher's startup-notification id ($DESKTOP_STARTUP_ID as this process
// found it; GDK consumes the variable when it opens the display), empty when
// there was none. A refused start hands it to the first instance.
const std::string& launcher_startup_id();

}  // namespace lumaret::platform
