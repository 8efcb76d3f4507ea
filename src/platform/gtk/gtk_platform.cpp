#include "platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/product.h"

namespace lumaret::platform {

const std::string& launcher_startup_id() {
    static const std::string id = [] {
        const char* value = g_getenv("DESKTOP_STARTUP_ID");
        return std::string(value != nullptr && g_utf8_validate(value, -1, nullptr) ? value : "");
    }();
    return id;
}

static void keep_web_processes_off_the_portal() {
    // Inside WebKit's sandbox GLib takes itself for a Flatpak and asks the
    // desktop portal for the power profile, a blocking call that starts the
    // portal: where one is installed but hung, each web process (and so the
    // sidebar and every page) waited 25 s for it. GLib's other monitor asks
    // the system's power daemon without waiting. The web processes inherit
    // this variable; a value the user set stays.
    g_setenv("GIO_USE_POWER_PROFILE_MONITOR", "dbus", FALSE);
}

bool init_gtk() {
    // Read before GDK takes the variable away.
    launcher_startup_id();
    // The window's class (X11) and app id (Wayland) come from this name; as
    // the desktop entry's name they let the desktop match the window to the
    // installed entry, whatever the executable is called.
    g_set_prgname(kAppId);
    keep_web_processes_off_the_portal();
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

bool session_bus_configured() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') {
        return true;
    }
    // The same test GLib applies before falling back to autolaunch: our own
    // socket at $XDG_RUNTIME_DIR/bus.
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') {
        return false;
    }
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace lumaret::platform
