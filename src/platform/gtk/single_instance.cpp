#include <errno.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <sys/file.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/gtk/gtk_platform.h"
#include "platform/single_instance.h"
#include "util/log.h"

// A GApplication that carries the launcher's startup-notification token from
// a later start to the first instance, so the window manager lets the first
// window come forward. GtkApplication does the same, but it cannot be
// released without g_application_run, whose loop is not ours.
struct LumaretInstanceApp {
    GApplication parent;
};
struct LumaretInstanceAppClass {
    GApplicationClass parent_class;
};
G_DEFINE_TYPE(LumaretInstanceApp, lumaret_instance_app, G_TYPE_APPLICATION)

namespace {

const char* valid_env(const char* name) {
    const char* value = g_getenv(name);
    return value != nullptr && value[0] != '\0' && g_utf8_validate(value, -1, nullptr) ? value
                                                                                       : nullptr;
}

// The later start: send our launcher's token along with the activation.
void instance_app_add_platform_data(GApplication* app, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(lumaret_instance_app_parent_class)->add_platform_data(app, builder);
    const std::string& launcher_id = lumaret::platform::launcher_startup_id();
    const char* startup_id = launcher_id.empty() ? nullptr : launcher_id.c_str();
    const char* token = valid_env("XDG_ACTIVATION_TOKEN");
    if (startup_id != nullptr) {
        g_variant_builder_add(builder, "{sv}", "desktop-startup-id",
                              g_variant_new_string(startup_id));
    }
    if (token != nullptr || startup_id != nullptr) {
        g_variant_builder_add(builder, "{sv}", "activation-token",
                              g_variant_new_string(token != nullptr ? token : startup_id));
    }
}

// The first instance, before "activate": adopt the later start's token.
void instance_app_before_emit(GApplication* app, GVariant* platform_data) {
    G_APPLICATION_CLASS(lumaret_instance_app_parent_class)->before_emit(app, platform_data);
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return;
    }
    const char* startup_id = nullptr;
    const char* token = nullptr;
    g_variant_lookup(platform_data, "desktop-startup-id", "&s", &startup_id);
    g_variant_lookup(platform_data, "activation-token", "&s", &token);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display) && startup_id != nullptr) {
        // Also takes the launch time from "..._TIME<n>" for focus decisions.
        gdk_x11_display_set_startup_notification_id(display, startup_id);
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display) && (token != nullptr || startup_id != nullptr)) {
        gdk_wayland_display_set_startup_notification_id(display,
                                                        token != nullptr ? token : startup_id);
    }
#endif
}

void instance_app_after_emit(GApplication* app, GVariant* platform_data) {
    G_APPLICATION_CLASS(lumaret_instance_app_parent_class)->after_emit(app, platform_data);
    if (gdk_display_get_default() != nullptr) {
        gdk_notify_startup_complete();
    }
}

}  // namespace

static void lumaret_instance_app_init(LumaretInstanceApp*) {}

static void lumaret_instance_app_class_init(LumaretInstanceAppClass* klass) {
    GApplicationClass* app_class = G_APPLICATION_CLASS(klass);
    app_class->add_platform_data = instance_app_add_platform_data;
    app_class->before_emit = instance_app_before_emit;
    app_class->after_emit = instance_app_after_emit;
}

namespace lumaret::platform {
namespace {

constexpr const char* kLockFileName = "lumaret-web.lock";
// The lock holder claims its bus name right after it took the lock; a start
// on the same bus waits this long for the name before it gives up.
constexpr guint kFirstInstanceWaitMs = 5000;

enum class LockState {
    Acquired,
    HeldElsewhere,
    // No lock file could be used (a read-only data folder); the bus alone
    // decides.
    Unavailable,
};

// Whether `name` has an owner on `bus` within `timeout_ms`: an owner that
// appears while waiting counts.
bool name_appears(GDBusConnection* bus, const char* name, guint timeout_ms) {
    struct Wait {
        std::optional<bool> owned;
        bool timed_out = false;
    } wait;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const guint watch = g_bus_watch_name_on_connection(
        bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            static_cast<Wait*>(data)->owned = true;
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            if (!w->owned) {
                w->owned = false;  // not yet: an owner may still come
            }
        },
        &wait, nullptr);
    GSource* timeout = g_timeout_source_new(timeout_ms);
    g_source_set_callback(
        timeout,
        [](gpointer data) -> gboolean {
            static_cast<Wait*>(data)->timed_out = true;
            return G_SOURCE_REMOVE;
        },
        &wait, nullptr);
    g_source_attach(timeout, context);
    while (!(wait.owned && *wait.owned) && !wait.timed_out) {
        g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_bus_unwatch_name(watch);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return wait.owned && *wait.owned;
}

class GtkSingleInstance final : public SingleInstance {
  public:
    explicit GtkSingleInstance(std::string app_id) : app_id_(std::move(app_id)) {}

    ~GtkSingleInstance() override {
        if (app_ != nullptr) {
            g_signal_handler_disconnect(app_, activate_handler_id_);
            if (held_) {
                g_application_release(app_);
            }
            g_object_unref(app_);
        }
        if (lock_fd_ >= 0) {
            close(lock_fd_);
        }
    }

    GtkSingleInstance(const GtkSingleInstance&) = delete;
    GtkSingleInstance& operator=(const GtkSingleInstance&) = delete;

    InstanceClaim acquire(const std::filesystem::path& data_folder) override {
        if (!result_) {
            result_ = decide(data_folder);
        }
        return *result_;
    }

    void on_activate(std::function<void()> handler) override { handler_ = std::move(handler); }

  private:
    InstanceClaim decide(const std::filesystem::path& data_folder) {
        const LockState lock = take_lock(data_folder);
        if (lock == LockState::HeldElsewhere) {
            return hand_over(data_folder);
        }
        if (!session_bus_configured()) {
            // Without a bus GLib would autolaunch one that outlives us; the
            // lock file is the only guard here.
            return InstanceClaim::First;
        }
        make_app(G_APPLICATION_DEFAULT_FLAGS);
        GError* error = nullptr;
        if (g_application_register(app_, nullptr, &error) == FALSE) {
            log::warning(log::kPlatform, "Single-instance registration failed: ", error->message);
            g_clear_error(&error);
            return InstanceClaim::First;
        }
        if (g_application_get_is_remote(app_) != FALSE) {
            // Another instance, on another data folder, runs in this session.
            activate_remote();
            return InstanceClaim::HandedOver;
        }
        g_application_hold(app_);
        held_ = true;
        return InstanceClaim::First;
    }

    // Another process holds the data folder. Its window can be brought
    // forward only through our session bus, where it claims the name.
    InstanceClaim hand_over(const std::filesystem::path& data_folder) {
        auto unreachable = [&](const std::string& why) {
            log::warning(log::kPlatform, "Another instance runs on the data folder ", data_folder,
                         " and cannot be reached from here: ", why);
            return InstanceClaim::Unreachable;
        };
        if (!session_bus_configured()) {
            return unreachable("this start has no session bus");
        }
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            std::string why = std::string("no session bus: ") + error->message;
            g_clear_error(&error);
            return unreachable(why);
        }
        // While another process holds the lock, never claim the bus name:
        // if that process has not registered yet, it would find us primary
        // and give way to us while we give way to it.
        const bool appeared = name_appears(bus, app_id_.c_str(), kFirstInstanceWaitMs);
        g_object_unref(bus);
        if (!appeared) {
            return unreachable("it is not on this session bus");
        }
        make_app(G_APPLICATION_IS_LAUNCHER);
        if (g_application_register(app_, nullptr, &error) == FALSE) {
            std::string why = error->message;
            g_clear_error(&error);
            return unreachable(why);
        }
        activate_remote();
        return InstanceClaim::HandedOver;
    }

    void make_app(GApplicationFlags flags) {
        app_ = G_APPLICATION(g_object_new(lumaret_instance_app_get_type(), "application-id",
                                          app_id_.c_str(), "flags", flags, nullptr));
        // Connected before registering: an activation that arrives before
        // the program sets its handler is simply dropped, and GLib does not
        // complain about an application that ignores "activate".
        activate_handler_id_ =
            g_signal_connect(app_, "activate", G_CALLBACK(on_app_activate), this);
    }

    void activate_remote() {
        g_application_activate(app_);
        // The activation is sent asynchronously; make sure it left before
        // this process exits.
        if (GDBusConnection* bus = g_application_get_dbus_connection(app_)) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
    }

    LockState take_lock(const std::filesystem::path& data_folder) {
        const std::string path = (data_folder / kLockFileName).string();
        // Close-on-exec: a program we start (the update's apply script) must
        // not inherit the lock and refuse the new version.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            log::warning(log::kPlatform, "Cannot open the instance lock ", path, ": ",
                         g_strerror(errno));
            return LockState::Unavailable;
        }
        int rc = 0;
        do {
            rc = flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            // Kept open (and locked) for the life of the process.
            lock_fd_ = fd;
            return LockState::Acquired;
        }
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            return LockState::HeldElsewhere;
        }
        log::warning(log::kPlatform, "Cannot lock ", path, ": ", g_strerror(err));
        return LockState::Unavailable;
    }

    static void on_app_activate(GApplication*, gpointer self) {
        auto* instance = static_cast<GtkSingleInstance*>(self);
        std::function<void()> handler = instance->handler_;
        if (!handler) {
            return;
        }
        // An exception must not unwind through GLib's C frames.
        try {
            handler();
        } catch (const std::exception& e) {
            log::error(log::kPlatform, "The activation handler failed: ", e.what());
        } catch (...) {
            log::error(log::kPlatform, "The activation handler failed");
        }
    }

    std::string app_id_;
    int lock_fd_ = -1;
    GApplication* app_ = nullptr;
    gulong activate_handler_id_ = 0;
    bool held_ = false;
    std::optional<InstanceClaim> result_;
    std::function<void()> handler_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_single_instance(const std::string& app_id) {
    return std::make_unique<GtkSingleInstance>(app_id);
}

}  // namespace lumaret::platform
