#pragma once
// One instance per user session.

#include <functional>
#include <memory>
#include <string>

namespace lumaret::platform {

class SingleInstance {
  public:
    virtual ~SingleInstance() = default;
    // True for the first instance. A later instance asks the first one to
    // bring its window forward and gets false.
    virtual bool acquire() = 0;
    // The first instance's callback, on the UI thread, when a later start
    // asks for the window.
    virtual void on_activate(std::function<void()> handler) = 0;
};

}  // namespace lumaret::platform
