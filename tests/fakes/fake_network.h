#pragma once
// A network monitor whose availability the test sets.

#include <functional>
#include <utility>

#include "platform/network_monitor.h"

namespace lumaret::testing {

class FakeNetworkMonitor final : public platform::NetworkMonitor {
  public:
    bool available() const override { return up_; }
    void on_change(std::function<void(bool)> changed) override { handler_ = std::move(changed); }
    bool watched() const { return static_cast<bool>(handler_); }
    // Calls the handler when the value changes, as the real monitor does.
    void set(bool up) {
        if (up == up_) {
            return;
        }
        up_ = up;
        if (handler_) {
            handler_(up);
        }
    }

  private:
    bool up_ = true;
    std::function<void(bool)> handler_;
};

}  // namespace lumaret::testing
