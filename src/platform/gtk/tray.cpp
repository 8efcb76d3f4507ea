#include "platform/gtk/tray.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/icon_image.h"
#include "platform/text.h"
#include "util/log.h"

namespace lumaret::platform {

namespace detail {

std::string cut_to_utf16_units(std::string_view utf8, size_t units) {
    const std::string valid = text::make_valid_utf8(utf8);
    const char* begin = valid.c_str();
    const char* end = begin + valid.size();
    const char* p = begin;
    size_t used = 0;
    while (p < end) {
        const gunichar c = g_utf8_get_char(p);
        const size_t need = c > 0xFFFF ? 2 : 1;
        if (used + need > units) {
            break;
        }
        used += need;
        p = g_utf8_next_char(p);
    }
    return std::string(begin, p);
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

constexpr const char* kIndicatorId = "QuorrelVane.LumaretWeb";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// The bus daemon itself answers this; a slow answer must not hold start-up.
constexpr int kWatcherCheckTimeoutMs = 1000;
constexpr const char* kIconPrefix = "tray-";
constexpr const char* kIconSuffix = ".png";

std::string take_message(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    return text;
}

// Where the indicator exports its item: the library derives it from the id
// with every character other than a letter or digit turned into '_'.
std::string item_object_path() {
    std::string clean = kIndicatorId;
    for (char& c : clean) {
        if (!g_ascii_isalnum(c)) {
            c = '_';
        }
    }
    return "/org/ayatana/NotificationItem/" + clean;
}

Status watcher_present(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kWatcherCheckTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        return make_error("Cannot ask the session bus for a tray: " + take_message(error));
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned) {
        return make_error("The desktop shows no tray icons (no StatusNotifierWatcher)");
    }
    return ok_status();
}

// The folder holds nothing but our pictures, so it must be ours alone.
Status prepare_folder(const fs::path& dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        const int err = errno;
        return make_error("Cannot create " + dir.string() + ": " + g_strerror(err));
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        return make_error(dir.string() + " is not a folder of this user");
    }
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
        const int err = errno;
        return make_error("Cannot make " + dir.string() + " private: " + g_strerror(err));
    }
    return ok_status();
}

bool is_icon_file_name(const std::string& name) {
    const std::string prefix = kIconPrefix;
    const std::string suffix = kIconSuffix;
    if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
    }
    // write_icon_png's temporaries: "." + final name + ".XXXXXX".
    return name.rfind("." + prefix, 0) == 0;
}

// Pictures left by a run that ended without removing its tray. Only one
// instance runs per session, so none of them is in use.
void remove_stale_icons(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_icon_file_name(it->path().filename().string()) &&
            it->symlink_status(ec).type() == fs::file_type::regular) {
            stale.push_back(it->path());
        }
    }
    for (const auto& path : stale) {
        fs::remove(path, ec);
    }
}

// A picture left behind is removed at the next start.
void remove_icon_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        log::debug(log::kPlatform, "Could not remove ", path, ": ", ec.message());
    }
}

// A fresh name for every picture, also across trays of one process: hosts
// keep what they loaded from a path.
fs::path next_icon_path(const fs::path& dir) {
    static uint64_t serial = 0;
    ++serial;
    return dir / (std::string(kIconPrefix) + std::to_string(getpid()) + "-" +
                  std::to_string(serial) + kIconSuffix);
}

class GtkTray;

// Shared between the tray (UI thread) and the bus filter (the bus's worker
// thread). The filter reads only `path`; `tray` is read and cleared on the UI
// thread alone.
struct ActivationRelay {
    std::string path;
    GtkTray* tray = nullptr;
};
using RelayHandle = std::shared_ptr<ActivationRelay>;

void delete_relay(gpointer data) {
    delete static_cast<RelayHandle*>(data);
}

struct MenuHandler {
    GtkTray* tray = nullptr;
    std::string id;
    SignalConnection connection;
};

class GtkTray final : public Tray {
  public:
    GtkTray(fs::path icon_path, std::string title, std::function<void(std::string)> menu_event,
            std::function<void()> activate)
        : icon_path_(std::move(icon_path)),
          title_(std::move(title)),
          icon_desc_(title_),
          menu_event_(std::move(menu_event)),
          activate_(std::move(activate)) {}

    ~GtkTray() override { remove(); }

    Status start(GDBusConnection* bus, const std::vector<TrayMenuItem>& items) {
        bus_ = GObjectPtr<GDBusConnection>::ref(bus);
        menu_ = GObjectPtr<GtkWidget>::adopt(gtk_menu_new());
        for (const auto& item : items) {
            GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                                : gtk_menu_item_new_with_label(item.label.c_str());
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
            gtk_widget_show(widget);
            if (!item.id.empty()) {
                auto handler = std::make_unique<MenuHandler>();
                handler->tray = this;
                handler->id = item.id;
                handler->connection = SignalConnection(
                    widget, "activate", G_CALLBACK(&GtkTray::on_item_activate), handler.get());
                handlers_.push_back(std::move(handler));
            }
        }
        gtk_widget_show(menu_.get());

        indicator_ = GObjectPtr<AppIndicator>::adopt(app_indicator_new(
            kIndicatorId, icon_path_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
        if (!indicator_) {
            return make_error("Cannot create the tray indicator");
        }
        // The icon's description keeps the first text (the program's name);
        // the changing text goes into the title, the item's nearest thing to
        // a tooltip.
        app_indicator_set_icon_full(indicator_.get(), icon_path_.c_str(), icon_desc_.c_str());
        app_indicator_set_title(indicator_.get(), title_.c_str());
        app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);

        // The library passes a middle click on only by activating a visible
        // menu item, which would be indistinguishable from choosing it. So the
        // call is watched for on the bus instead (the library answers it).
        relay_ = std::make_shared<ActivationRelay>();
        relay_->path = item_object_path();
        relay_->tray = this;
        filter_id_ = g_dbus_connection_add_filter(bus_.get(), &GtkTray::filter,
                                                  new RelayHandle(relay_), &delete_relay);
        return ok_status();
    }

    void set_icon(const icon::IconPixels& pixels) override {
        if (!indicator_) {
            return;
        }
        const fs::path next = next_icon_path(icon_path_.parent_path());
        if (Status written = write_icon_png(pixels, next); !written) {
            log::warning(log::kPlatform, "The tray keeps its old picture: ", written.error());
            return;
        }
        app_indicator_set_icon_full(indicator_.get(), next.c_str(), icon_desc_.c_str());
        remove_icon_file(icon_path_);
        icon_path_ = next;
    }

    void set_tooltip(const std::string& text) override {
        if (!indicator_) {
            return;
        }
        title_ = detail::cut_to_utf16_units(text, detail::kTooltipUnits);
        app_indicator_set_title(indicator_.get(), title_.c_str());
    }

    void remove() override {
        if (relay_) {
            relay_->tray = nullptr;
            relay_.reset();
        }
        if (filter_id_ != 0) {
            g_dbus_connection_remove_filter(bus_.get(), filter_id_);
            filter_id_ = 0;
        }
        handlers_.clear();
        if (indicator_) {
            // Hidden at once, even if a pending bus call keeps the object
            // alive a moment longer.
            app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
            indicator_.reset();
        }
        menu_.reset();
        bus_.reset();
        if (!icon_path_.empty()) {
            remove_icon_file(icon_path_);
            icon_path_.clear();
        }
    }

  private:
    static void on_item_activate(GtkMenuItem*, gpointer data) {
        auto* handler = static_cast<MenuHandler*>(data);
        // Copies: the callback may end the tray.
        auto callback = handler->tray->menu_event_;
        std::string id = handler->id;
        if (callback) {
            callback(std::move(id));
        }
    }

    void on_secondary_activate() {
        auto callback = activate_;
        if (callback) {
            callback();
        }
    }

    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            return message;
        }
        const RelayHandle& relay = *static_cast<RelayHandle*>(data);
        const char* member = g_dbus_message_get_member(message);
        if (g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 ||
            g_strcmp0(g_dbus_message_get_path(message), relay->path.c_str()) != 0 ||
            (g_strcmp0(member, "SecondaryActivate") != 0 &&
             g_strcmp0(member, "XAyatanaSecondaryActivate") != 0)) {
            return message;
        }
        // Filters run on the bus's own thread; the tray lives on the UI thread.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer handle) -> gboolean {
                const RelayHandle& r = *static_cast<RelayHandle*>(handle);
                if (r->tray != nullptr) {
                    r->tray->on_secondary_activate();
                }
                return G_SOURCE_REMOVE;
            },
            new RelayHandle(relay), &delete_relay);
        return message;
    }

    fs::path icon_path_;
    std::string title_;
    std::string icon_desc_;
    std::function<void(std::string)> menu_event_;
    std::function<void()> activate_;
    GObjectPtr<GDBusConnection> bus_;
    GObjectPtr<GtkWidget> menu_;
    GObjectPtr<AppIndicator> indicator_;
    std::vector<std::unique_ptr<MenuHandler>> handlers_;
    RelayHandle relay_;
    guint filter_id_ = 0;
};

class GtkTrayFactory final : public TrayFactory {
  public:
    explicit GtkTrayFactory(fs::path icon_dir) : icon_dir_(std::move(icon_dir)) {}

    Result<std::unique_ptr<Tray>> create_tray(const icon::IconPixels& pixels,
                                              const std::string& tooltip,
                                              const std::vector<TrayMenuItem>& menu,
                                              std::function<void(std::string)> menu_event,
                                              std::function<void()> activate) override {
        auto tray = make_tray(pixels, tooltip, menu, std::move(menu_event), std::move(activate));
        if (!tray) {
            log::warning(log::kPlatform, "No tray icon: ", tray.error());
        }
        return tray;
    }

  private:
    Result<std::unique_ptr<Tray>> make_tray(const icon::IconPixels& pixels,
                                            const std::string& tooltip,
                                            const std::vector<TrayMenuItem>& menu,
                                            std::function<void(std::string)> menu_event,
                                            std::function<void()> activate) {
        if (gdk_display_get_default() == nullptr) {
            return make_error("No display for a tray icon");
        }
        // Asking GLib for a bus that is not configured would start one that
        // outlives us.
        if (!session_bus_configured()) {
            return make_error("No session bus, so no tray");
        }
        GError* error = nullptr;
        GObjectPtr<GDBusConnection> bus =
            GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!bus) {
            return make_error("Cannot reach the session bus: " + take_message(error));
        }
        // An indicator without a watcher would only wait for one; without a
        // tray the window's close button quits instead of hiding it.
        TRY(watcher_present(bus.get()));
        TRY(prepare_folder(icon_dir_));
        remove_stale_icons(icon_dir_);
        const fs::path path = next_icon_path(icon_dir_);
        TRY(write_icon_png(pixels, path));
        const std::string title = detail::cut_to_utf16_units(tooltip, detail::kTooltipUnits);
        auto tray =
            std::make_unique<GtkTray>(path, title, std::move(menu_event), std::move(activate));
        TRY(tray->start(bus.get(), menu));  // on failure the tray's end removes the file
        return std::unique_ptr<Tray>(std::move(tray));
    }

    fs::path icon_dir_;
};

}  // namespace

std::unique_ptr<TrayFactory> make_gtk_tray_factory(std::filesystem::path icon_dir) {
    return std::make_unique<GtkTrayFactory>(std::move(icon_dir));
}

}  // namespace lumaret::platform
