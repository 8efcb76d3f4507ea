/*
 * Reads the desktop's preferences through GLib, GTK and D-Bus, hands addresses and folders to
 * their default programs, and shows error messages. The dark preference combines two inputs, the
 * settings portal's value and the theme's name, in a function that does no I/O itself; the
 * language follows the same split. Nothing is cached, so asking for the dark preference again
 * repeats the blocking portal call. Code that needs a display looks up GDK's default one at the
 * time of the call, so GTK has to be initialised first; without a display the theme name comes
 * from GTK_THEME alone and errors go to standard error.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/desktop.h"
#include "platform/gtk/desktop_prefs.h"
#include "platform/gtk/gtk_platform.h"
#include "util/log.h"

namespace lumaret::platform {

// Only the theme's side is lower-cased, so the suffixes given to the lambda must be lower case
// already: "Adwaita-Dark" matches "-dark", while "Darkness" matches neither suffix.
bool theme_name_is_dark(std::string_view theme_name) {
    auto ends_with_ci = [&](std::string_view suffix) {
        if (theme_name.size() < suffix.size()) {
            return false;
        }
        // The size check above keeps this subtraction from wrapping; a wrapped position would make
        // substr throw.
        const std::string_view tail = theme_name.substr(theme_name.size() - suffix.size());
        for (size_t i = 0; i < suffix.size(); ++i) {
            // The cast matters for names with non-ASCII bytes: tolower is undefined for negative
            // values other than EOF.
            if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) {
                return false;
            }
        }
        return true;
    };
    return ends_with_ci("-dark") || ends_with_ci(":dark");
}

// An empty optional equals neither constant, so an absent value, 0 and an unknown value such as 3
// all fall through to the theme name.
bool dark_from(std::optional<uint32_t> portal_value, std::string_view theme_name) {
    if (portal_value == kColorSchemePreferDark) {
        return true;
    }
    if (portal_value == kColorSchemePreferLight) {
        return false;
    }
    return theme_name_is_dark(theme_name);
}

std::string language_from(std::string_view first_name) {
    if (first_name == "vi") {
        return "vi";
    }
    // The third character must be a separator, so "vi_VN" is accepted but a longer code such as
    // "vie" gives "en".
    if (first_name.size() > 2 && first_name.substr(0, 2) == "vi") {
        const char next = first_name[2];
        if (next == '_' || next == '.' || next == '@') {
            return "vi";
        }
    }
    return "en";
}

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
// A missing portal answers at once; a hung one must not hold start-up. One
// that is not running is never started: a start that hangs holds every
// other caller of the portal (the web processes among them) until the bus
// gives up.
constexpr int kPortalTimeoutMs = 250;

// An empty value stands for a failed call and for an answer of an unexpected type alike; only
// unknown_method tells the caller that a second try makes sense.
struct PortalReply {
    std::optional<uint32_t> value;
    // Only an old portal without ReadOne is worth asking again with Read.
    bool unknown_method = false;
};

PortalReply read_color_scheme(GDBusConnection* bus, const char* method) {
    PortalReply reply;
    GError* error = nullptr;
    // Asking for the reply type "(v)" turns an answer of any other shape into an error here, so
    // the unpacking below can rely on it.
    GVariant* result = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, kSettingsInterface, method,
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, &error);
    if (result == nullptr) {
        reply.unknown_method = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        static std::atomic<bool> hung_told{false};
        // The flag is exchanged only after the timeout test succeeds, so other errors do not use
        // up the single warning; later timeouts are logged at debug level.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) && !hung_told.exchange(true)) {
            // A portal that runs but never answers is worth one word.
            log::warning(log::kPlatform, "The desktop portal did not answer within ",
                         kPortalTimeoutMs,
                         " ms; the colour scheme follows the theme: ", error->message);
        } else {
            // Desktops without a portal are common; the theme's name decides then.
            log::debug(log::kPlatform, "No colour scheme from the portal (", method,
                       "): ", error->message);
        }
        g_clear_error(&error);
        return reply;
    }
    GVariant* value = nullptr;
    // This takes a reference of its own to the variant's content, which therefore outlives the
    // reply released next.
    g_variant_get(result, "(v)", &value);
    g_variant_unref(result);
    // Read wraps the value in a second variant.
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        // The inner value is fetched before the outer one is released, and each round leaves
        // exactly one reference to drop.
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (value != nullptr) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
            reply.value = g_variant_get_uint32(value);
        }
        g_variant_unref(value);
    }
    return reply;
}

std::optional<uint32_t> portal_color_scheme() {
    if (!session_bus_configured()) {
        return std::nullopt;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        log::warning(log::kPlatform,
                     "Cannot reach the session bus for the colour scheme: ", error->message);
        g_clear_error(&error);
        return std::nullopt;
    }
    PortalReply reply = read_color_scheme(bus, "ReadOne");
    // A timeout does not set unknown_method, so a hung portal costs one timeout and not two.
    if (!reply.value && reply.unknown_method) {
        reply = read_color_scheme(bus, "Read");
    }
    g_object_unref(bus);
    return reply.value;
}

std::string theme_name() {
    // GTK_THEME overrides the configured theme in GTK itself.
    const char* forced = g_getenv("GTK_THEME");
    if (forced != nullptr && forced[0] != '\0') {
        // The variant suffix is kept, as in "Adwaita:dark", because theme_name_is_dark looks for
        // it.
        return forced;
    }
    if (gdk_display_get_default() == nullptr) {
        return {};
    }
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) {
        return {};
    }
    gchar* name = nullptr;
    // The string is a copy to be freed here, and it may be null, which std::string must not be
    // built from. The settings object belongs to GTK and is not released.
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    std::string result = name != nullptr ? name : "";
    g_free(name);
    return result;
}

// Completes the launch begun in open_uri and frees the copy of the address made there, on success
// and failure alike.
void launch_finished(GObject*, GAsyncResult* result, gpointer data) {
    gchar* uri = static_cast<gchar*>(data);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error) == FALSE) {
        // The scheme only: the rest of an address from a chat is the chat's.
        gchar* scheme = g_uri_parse_scheme(uri);
        log::warning(log::kPlatform, "Cannot open a ", scheme != nullptr ? scheme : "",
                     " address: ", error->message);
        g_free(scheme);
        g_clear_error(&error);
    }
    g_free(uri);
}

class GtkDesktop final : public Desktop {
  public:
    bool has_display() const override { return gdk_display_get_default() != nullptr; }

    bool system_dark() const override { return dark_from(portal_color_scheme(), theme_name()); }

    std::string system_language() const override {
        const gchar* const* names = g_get_language_names();
        // Only the user's first choice counts: Vietnamese further down the list still gives "en".
        return language_from(names != nullptr && names[0] != nullptr ? names[0] : "");
    }

    // True means that the launch was requested, not that it worked; a later failure shows up only
    // in launch_finished's log line. Text without a scheme is no valid URI and is refused at once.
    bool open_uri(const std::string& uri) override {
        if (g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr) == FALSE) {
            return false;
        }
        GAppLaunchContext* context = nullptr;
        if (GdkDisplay* display = gdk_display_get_default()) {
            context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
        }
        // Asynchronous: a slow handler lookup or launch never stalls the UI.
        g_app_info_launch_default_for_uri_async(uri.c_str(), context, nullptr, launch_finished,
                                                g_strdup(uri.c_str()));
        if (context != nullptr) {
            g_object_unref(context);
        }
        return true;
    }

    bool open_folder(const std::filesystem::path& folder) override {
        std::error_code ec;
        // A file address can be built only from an absolute path.
        const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
        if (ec || !std::filesystem::is_directory(absolute, ec)) {
            return false;
        }
        // Without a folder handler GIO fails only later, in the launch's
        // callback; the person who asked must hear of it now.
        GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE);
        if (handler == nullptr) {
            log::warning(log::kPlatform, "No program is set up to open folders");
            return false;
        }
        g_object_unref(handler);
        gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
        if (uri == nullptr) {
            return false;
        }
        const bool started = open_uri(uri);
        // Freeing at once is fine because open_uri gives the pending launch its own copy.
        g_free(uri);
        return started;
    }

    void show_error(const std::string& caption, const std::string& text) override {
        if (gdk_display_get_default() == nullptr) {
            std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
            std::fflush(stderr);
            return;
        }
        // The text goes in as an argument to "%s", so percent signs in a message are shown and not
        // read as formatting.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        // Runs a nested main loop until the dialog is answered, so it works before the program's
        // own loop has started, and the caller waits here.
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }
};

}  // namespace

std::unique_ptr<Desktop> make_gtk_desktop() {
    return std::make_unique<GtkDesktop>();
}

}  // namespace lumaret::platform
