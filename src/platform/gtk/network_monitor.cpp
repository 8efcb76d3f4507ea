/*
 * Turns GIO's network-changed signal into a callback that runs only when availability flips. The
 * factory picks the monitor; the constructor reads a starting value and connects the handler. From
 * then on the handler keeps that value current for available().
 */
#include "platform/gtk/network_monitor.h"

#include <gio/gio.h>

#include <functional>
#include <utility>

#include "platform/gtk/gobject_ptr.h"
#include "util/log.h"

namespace lumaret::platform {
namespace {

class GioNetworkMonitor final : public NetworkMonitor {
  public:
    explicit GioNetworkMonitor(GNetworkMonitor* monitor)
        : monitor_(GObjectPtr<GNetworkMonitor>::adopt(G_NETWORK_MONITOR(g_object_ref(monitor)))),
          available_(g_network_monitor_get_network_available(monitor) != FALSE),
          signal_(monitor, "network-changed", G_CALLBACK(on_changed), this) {}

    bool available() const override { return available_; }
    // Replaces the earlier callback and does not report the current state; read available() for
    // that.
    void on_change(std::function<void(bool)> changed) override { changed_ = std::move(changed); }

  private:
    // Emitted for every change of the routes; only a change of
    // availability is passed on.
    static void on_changed(GNetworkMonitor*, gboolean available, gpointer data) {
        auto* self = static_cast<GioNetworkMonitor*>(data);
        const bool now = available != FALSE;
        // With true stored, another true stops here, while false goes on.
        if (now == self->available_) {
            return;
        }
        // Stored before the call, so a callback that asks available() gets the new value.
        self->available_ = now;
        if (self->changed_) {
            self->changed_(now);
        }
    }

    GObjectPtr<GNetworkMonitor> monitor_;
    bool available_;
    std::function<void(bool)> changed_;
    SignalConnection signal_;  // after what its handler uses
};

}  // namespace

std::unique_ptr<NetworkMonitor> make_gio_network_monitor(GNetworkMonitor* monitor) {
    if (monitor == nullptr) {
        // GIO keeps ownership of its default monitor, so nothing is unreferenced here.
        monitor = g_network_monitor_get_default();
    }
    if (monitor == nullptr) {
        log::warning(log::kPlatform, "No network monitor: failed pages retry on their timer only");
        return nullptr;
    }
    return std::make_unique<GioNetworkMonitor>(monitor);
}

}  // namespace lumaret::platform
