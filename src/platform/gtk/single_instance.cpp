#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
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

namespace lumaret::platform {
namespace {

constexpr const char* kLockFileName = "lumaret-web.lock";

enum class LockState {
    Acquired,
    HeldElsewhere,
    // No lock file could be used; the bus alone decides.
    Unavailable,
};

class GtkSingleInstance final : public SingleInstance {
  public:
    GtkSingleInstance(std::string app_id, std::filesystem::path lock_dir)
        : app_id_(std::move(app_id)), lock_dir_(std::move(lock_dir)) {}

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

    bool acquire() override {
        if (!result_) {
            result_ = decide();
        }
        return *result_;
    }

    void on_activate(std::function<void()> handler) override { handler_ = std::move(handler); }

  private:
    bool decide() {
        const LockState lock = take_lock();
        if (!session_bus_configured()) {
            // Without a bus GLib would autolaunch one that outlives us; the
            // lock file is the only guard here.
            return lock != LockState::HeldElsewhere;
        }
        // While another process holds the lock, never claim the bus name: if
        // that process has not registered yet, it would find us primary and
        // give way to us while we give way to it.
        const GApplicationFlags flags = lock == LockState::HeldElsewhere
                                            ? G_APPLICATION_IS_LAUNCHER
                                            : G_APPLICATION_DEFAULT_FLAGS;
        // GtkApplication initialises GTK when it becomes primary, which
        // would abort without a display.
        if (gdk_display_get_default() != nullptr) {
            app_ = G_APPLICATION(gtk_application_new(app_id_.c_str(), flags));
        } else {
            app_ = g_application_new(app_id_.c_str(), flags);
        }
        // Connected before registering: an activation that arrives before
        // the program sets its handler is simply dropped, and GLib does not
        // complain about an application that ignores "activate".
        activate_handler_id_ =
            g_signal_connect(app_, "activate", G_CALLBACK(on_app_activate), this);

        GError* error = nullptr;
        if (g_application_register(app_, nullptr, &error) == FALSE) {
            // As a launcher this means the lock holder has not claimed the
            // name yet; it is starting and shows its own window.
            g_message("Single-instance registration failed: %s", error->message);
            g_clear_error(&error);
            return lock != LockState::HeldElsewhere;
        }
        if (g_application_get_is_remote(app_) != FALSE) {
            g_application_activate(app_);
            // The activation is sent asynchronously; make sure it left before
            // this process exits.
            if (GDBusConnection* bus = g_application_get_dbus_connection(app_)) {
                g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            }
            return false;
        }
        if (lock == LockState::HeldElsewhere) {
            // Not on the first instance's bus (no bus was reachable).
            return false;
        }
        g_application_hold(app_);
        held_ = true;
        return true;
    }

    LockState take_lock() {
        if (lock_dir_.empty()) {
            return LockState::Unavailable;
        }
        std::error_code ec;
        if (!std::filesystem::exists(lock_dir_, ec)) {
            std::filesystem::create_directories(lock_dir_, ec);
            std::filesystem::permissions(lock_dir_, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        }
        const std::string path = (lock_dir_ / kLockFileName).string();
        // Close-on-exec: a program we start (the update's apply script) must
        // not inherit the lock and refuse the new version.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            g_message("Cannot open the instance lock %s: %s", path.c_str(), g_strerror(errno));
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
        return err == EWOULDBLOCK ? LockState::HeldElsewhere : LockState::Unavailable;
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
            g_warning("Activation handler failed: %s", e.what());
        } catch (...) {
            g_warning("Activation handler failed");
        }
    }

    std::string app_id_;
    std::filesystem::path lock_dir_;
    int lock_fd_ = -1;
    GApplication* app_ = nullptr;
    gulong activate_handler_id_ = 0;
    bool held_ = false;
    std::optional<bool> result_;
    std::function<void()> handler_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_single_instance(const std::string& app_id,
                                                     const std::filesystem::path& lock_dir) {
    return std::make_unique<GtkSingleInstance>(app_id, lock_dir);
}

}  // namespace lumaret::platform
