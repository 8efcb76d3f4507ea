#pragma once
// Whether the machine has a network connection, and when that changes.

#include <functional>

namespace lumaret::platform {

class NetworkMonitor {
  public:
    virtual ~NetworkMonitor() = default;
    virtual bool available() const = 0;
    // UI thread: `changed` runs on the UI thread with the new value each
    // time the network goes away or comes back. Replaces an earlier handler;
    // an empty one stops the calls.
    virtual void on_change(std::function<void(bool available)> changed) = 0;
};

}  // namespace lumaret::platform
