// The roles a platform test can start in a copy of this binary. They run
// from a static initialiser, before the test framework starts, and leave
// with _exit so nothing of the framework runs in the child.

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/gtk/gtk_platform.h"

namespace lumaret::testing {
namespace {

constexpr const char* kAppId = "QuorrelVane.LumaretWeb";

// The flush matters because standard output is fully buffered on a pipe: without it the parent
// would wait for a line still held in this process.
void say(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// Calls `on_eof` from the main context once standard input closes.
guint watch_stdin(void (*on_eof)(gpointer), gpointer data) {
    // Lives on the heap because the source outlasts this call. The destroy notify deletes it when
    // the source goes away, so after on_eof has returned; data itself is not freed.
    struct Watch {
        void (*on_eof)(gpointer);
        gpointer data;
    };
    // Hang-up and error are watched as well as input, since a closed pipe can be reported without
    // any readable data. The read in the callback then decides what happened.
    return g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint fd, GIOCondition, gpointer user) -> gboolean {
            char buffer[256];
            // Bytes from the parent are read and dropped, or the source would fire again at once.
            // Zero means end of file and -1 an error; both count as closed.
            if (read(fd, buffer, sizeof(buffer)) > 0) {
                return G_SOURCE_CONTINUE;
            }
            auto* watch = static_cast<Watch*>(user);
            watch->on_eof(watch->data);
            return G_SOURCE_REMOVE;
        },
        new Watch{on_eof, data}, [](gpointer user) { delete static_cast<Watch*>(user); });
}

int instance_role(const std::string& data_folder) {
    platform::init_gtk();
    auto loop = platform::make_gtk_event_loop();
    auto instance = platform::make_single_instance(kAppId);
    // Remembered so that the callback can tell by its text whether it was run on the thread that
    // called this role.
    const std::thread::id ui_thread = std::this_thread::get_id();
    // Registered before acquire, so no activation can fall between winning the claim and having a
    // handler.
    instance->on_activate([ui_thread] {
        say(std::this_thread::get_id() == ui_thread ? "activated ui" : "activated elsewhere");
        // The launch time the window manager will weigh when the window
        // comes forward.
        GdkDisplay* display = gdk_display_get_default();
        // The user time exists only on X11; on another display, or with none, the activation
        // prints its first line alone.
        if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
            say("user time " + std::to_string(gdk_x11_display_get_user_time(display)));
        }
    });
    const platform::InstanceClaim claim = instance->acquire(data_folder);
    switch (claim) {
        case platform::InstanceClaim::First:
            say("acquired first");
            break;
        case platform::InstanceClaim::HandedOver:
            say("acquired handed over");
            break;
        case platform::InstanceClaim::Unreachable:
            say("acquired unreachable");
            break;
    }
    // Only the presence of the variable counts, so even an empty value keeps a refused instance
    // running. It then waits for standard input to close, just as the first one does.
    if (claim != platform::InstanceClaim::First && std::getenv("LUMARET_TEST_STAY") == nullptr) {
        // Like the program: a refused start leaves at once.
        return 0;
    }
    // The loop is passed as a plain pointer; it stays valid because the local that owns it
    // outlives run().
    watch_stdin([](gpointer l) { static_cast<platform::EventLoop*>(l)->quit(0); }, loop.get());
    return loop->run();
}

int dark_role() {
    platform::init_gtk();
    say(platform::make_gtk_desktop()->system_dark() ? "dark 1" : "dark 0");
    return 0;
}

int language_role() {
    // Asked without a call to init_gtk, which the other desktop roles make first.
    say(platform::make_gtk_desktop()->system_language());
    return 0;
}

int show_error_role(const std::string& text) {
    platform::init_gtk();
    auto desktop = platform::make_gtk_desktop();
    // Printed before show_error, so the parent has this line even if showing the error blocks.
    say(desktop->has_display() ? "display 1" : "display 0");
    desktop->show_error("Lumaret Web", text);
    return 0;
}

// The prefix of the argument picks the call and is cut off: "uri:" is 4 characters and "folder:"
// 7, so "folder:/tmp/a" opens "/tmp/a". An argument with neither prefix opens nothing and prints
// "opened 0".
int open_role(const std::string& what) {
    platform::init_gtk();
    auto desktop = platform::make_gtk_desktop();
    bool opened = false;
    if (what.rfind("uri:", 0) == 0) {
        opened = desktop->open_uri(what.substr(4));
    } else if (what.rfind("folder:", 0) == 0) {
        opened = desktop->open_folder(what.substr(7));
    }
    say(opened ? "opened 1" : "opened 0");
    const char* marker = std::getenv("LUMARET_TEST_MARKER");
    // A failed launch has nothing to wait for, and without a marker there is no sign of completion
    // to look for.
    if (!opened || marker == nullptr) {
        return 0;
    }
    // The launch completes in the main loop; give it up to 20 s.
    const gint64 give_up = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    // The iteration does not block, so marker and deadline are looked at about every 10 ms even
    // when no event arrives. Running out of time also ends with exit code 0; only the marker tells
    // the two apart.
    while (!std::filesystem::exists(marker) && g_get_monotonic_time() < give_up) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(10000);
    }
    return 0;
}

// A stand-in for xdg-desktop-portal's Settings interface.
struct FakePortal {
    std::string mode;  // "readone", "read" or "hang"
    // Sent as the color-scheme; stays 0 when the argument has no colon.
    uint32_t value = 0;
    // A method handler takes over the invocation it is given. Keeping the pointers here leaves the
    // calls open with no reply sent.
    std::vector<GDBusMethodInvocation*> held;
};

void portal_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
    auto* portal = static_cast<FakePortal*>(user);
    if (portal->mode == "hang") {
        portal->held.push_back(invocation);  // never answered
        return;
    }
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    // "&s" lends pointers into parameters, so the strings are not freed and must not be used after
    // the call is answered.
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
        return;
    }
    GVariant* value = g_variant_new_uint32(portal->value);
    // Read wraps its answer in one variant more than ReadOne. With value 1, ReadOne returns
    // (<uint32 1>) and Read returns (<<uint32 1>>); the "(v)" below adds the outer layer in both
    // cases.
    if (g_strcmp0(method, "Read") == 0) {
        value = g_variant_new_variant(value);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

int portal_role(const std::string& arg) {
    FakePortal portal;
    const auto colon = arg.find(':');
    // "readone:1" gives mode "readone" and value 1. Without a colon, find returns npos, so substr
    // takes the whole text, as for "hang". Text after a colon must start with a number, or stoul
    // throws.
    portal.mode = arg.substr(0, colon);
    if (colon != std::string::npos) {
        portal.value = static_cast<uint32_t>(std::stoul(arg.substr(colon + 1)));
    }
    // An old portal has Read only; the others answer ReadOne too.
    std::string xml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>";
    if (portal.mode != "read") {
        xml +=
            "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='v' direction='out'/></method>";
    }
    xml += "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr || info == nullptr) {
        say("no bus");
        return 1;
    }
    static const GDBusInterfaceVTable vtable = {portal_call, nullptr, nullptr, {}};
    // The object is in place before the name is requested, so a client that has seen "ready" can
    // call it at once. It keeps a pointer to the local portal, which is valid for as long as the
    // loop below runs.
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                      &vtable, &portal, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Without queueing, a name that already has an owner is reported as "name lost" at once,
    // instead of this process waiting silently in line.
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) { say("ready"); },
        [](GDBusConnection*, const gchar*, gpointer) { say("name lost"); }, nullptr, nullptr);
    watch_stdin([](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop);
    g_main_loop_run(loop);
    return 0;
}

// A stand-in for xdg-desktop-portal's FileChooser interface.
struct FakeChooser {
    std::string mode;  // "choose", "cancel", "fail", "hang" or "none"
    // Used when the argument names only a mode.
    uint32_t version = 3;
    std::string uri;  // what "choose" answers with
};

// The request path of the portal's documentation, worked out here on its own.
std::string request_path(const std::string& sender, const std::string& token) {
    std::string name = sender.substr(1);
    std::replace(name.begin(), name.end(), '.', '_');
    return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
}

// Serves OpenFile and SaveFile alike. The call is answered at once with a request path, and the
// outcome follows as a Response signal on that path.
void chooser_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                  gpointer user) {
    auto* chooser = static_cast<FakeChooser*>(user);
    gchar* printed = g_variant_print(parameters, TRUE);
    say(std::string("call ") + method + " " + printed);
    g_free(printed);
    GVariant* options = g_variant_get_child_value(parameters, 2);
    // Stays "none" when the options hold no handle_token, because a failed lookup leaves the
    // variable alone.
    const gchar* token = "none";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // Built before options is released, since token points into its data.
    const std::string path = request_path(sender, token);
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // The value for "fail", and for any mode that is neither "choose" nor "cancel".
    uint32_t response = 2;
    if (chooser->mode == "choose") {
        response = 0;
        const gchar* uris[] = {chooser->uri.c_str(), nullptr};
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    } else if (chooser->mode == "cancel") {
        response = 1;
    }
    // Sent to the caller alone, not broadcast. Passing the builder to g_variant_new ends it and
    // frees its contents; "cancel" thus sends response 1 with an empty dictionary.
    g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", response, &results),
                                  nullptr);
}

// The name needs no check, because the interface declares version as its single property.
GVariant* chooser_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* name, GError**, gpointer user) {
    say(std::string("get ") + name);
    return g_variant_new_uint32(static_cast<FakeChooser*>(user)->version);
}

// Drops every call, as a portal that hangs does; logs each from the main loop.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    // Replies, signals and outgoing messages pass through. If replies were dropped too, the
    // request for the bus name would get no answer and "ready" would not be printed.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        const gchar* interface = g_dbus_message_get_interface(message);
        const gchar* member = g_dbus_message_get_member(message);
        std::string line = std::string("call ") + (interface != nullptr ? interface : "") + "." +
                           (member != nullptr ? member : "");
        // GDBus runs filters on its own worker thread, so the line is copied and handed to the
        // main context, where the other lines are printed too.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer text) -> gboolean {
                say(static_cast<const char*>(text));
                return G_SOURCE_REMOVE;
            },
            g_strdup(line.c_str()), g_free);
        // The filter owns the message it receives. Returning null tells GDBus that it was
        // consumed, so the reference has to be released here.
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

int chooser_portal_role(const std::string& arg) {
    FakeChooser chooser;
    gchar** parts = g_strsplit(arg.c_str(), "|", 3);
    chooser.mode = parts[0] != nullptr ? parts[0] : "";
    if (parts[0] != nullptr && parts[1] != nullptr) {
        chooser.version = static_cast<uint32_t>(std::stoul(parts[1]));
        if (parts[2] != nullptr) {
            chooser.uri = parts[2];
        }
    }
    g_strfreev(parts);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        say("no bus");
        return 1;
    }
    const char* xml =
        "<node><interface name='org.freedesktop.portal.FileChooser'>"
        "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "<property name='version' type='u' access='read'/>"
        "</interface><interface name='org.freedesktop.portal.Settings'/></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable chooser_vtable = {
        chooser_call, chooser_property, nullptr, {}};
    static const GDBusInterfaceVTable empty_vtable = {nullptr, nullptr, nullptr, {}};
    // No object is registered for "hang"; the filter takes each call before GDBus could answer it
    // with an error.
    if (chooser.mode == "hang") {
        g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
    } else if (chooser.mode == "none") {
        // A portal with other interfaces but no chooser.
        g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                          info->interfaces[1], &empty_vtable, nullptr, nullptr,
                                          nullptr);
    } else {
        g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                          info->interfaces[0], &chooser_vtable, &chooser, nullptr,
                                          nullptr);
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) { say("ready"); },
        [](GDBusConnection*, const gchar*, gpointer) { say("name lost"); }, nullptr, nullptr);
    watch_stdin([](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop);
    g_main_loop_run(loop);
    return 0;
}

int run_role(const std::string& role, const std::string& arg) {
    if (role == "instance") {
        return instance_role(arg);
    }
    if (role == "dark") {
        return dark_role();
    }
    if (role == "language") {
        return language_role();
    }
    if (role == "show-error") {
        return show_error_role(arg);
    }
    if (role == "open") {
        return open_role(arg);
    }
    if (role == "portal") {
        return portal_role(arg);
    }
    if (role == "chooser-portal") {
        return chooser_portal_role(arg);
    }
    // Goes to standard error, so it cannot be mistaken for a role's output line.
    std::fprintf(stderr, "unknown child role %s\n", role.c_str());
    return 2;
}

// In a normal test run the role is unset and this is simply false. In a child the initialiser does
// not return, because _exit ends the process first.
[[maybe_unused]] const bool kChildRan = [] {
    const char* role = std::getenv(kChildRoleVar);
    if (role == nullptr) {
        return false;
    }
    // Copied into strings before the variables are removed, as getenv returns a pointer into the
    // environment.
    const std::string name = role;
    const char* arg = std::getenv(kChildArgVar);
    const std::string argument = arg != nullptr ? arg : "";
    // Programs the role starts are not test children.
    unsetenv(kChildRoleVar);
    unsetenv(kChildArgVar);
    const int code = run_role(name, argument);
    // _exit does not flush stdio buffers, so anything still held would be lost without these two
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}();

}  // namespace
}  // namespace lumaret::testing
