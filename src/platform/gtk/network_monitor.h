#pragma once
// The network monitor on GIO's GNetworkMonitor.

#include <memory>

#include "platform/network_monitor.h"

// As GIO declares it, so this header needs no GLib headers.
typedef struct _GNetworkMonitor GNetworkMonitor;

namespace lumaret::platform {

// Watches `monitor` (the system's default one when null) on the calling
// thread's main context; null when there is none.
std::unique_ptr<NetworkMonitor> make_gio_network_monitor(GNetworkMonitor* monitor = nullptr);

}  // namespace lumaret::platform
