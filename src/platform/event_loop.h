#pragma once
// The UI thread's main loop.

#include <functional>

namespace lumaret::platform {

class EventLoop {
  public:
    virtual ~EventLoop() = default;
    // Runs until quit(); returns the exit code given to quit().
    virtual int run() = 0;
    virtual void quit(int code) = 0;
    // Thread-safe: asks the UI thread to call `task` soon. Tasks run in the
    // order they were scheduled, each on the UI thread, never nested inside
    // another task.
    virtual void invoke(std::function<void()> task) = 0;
    // `handler` runs on the UI thread when the process receives SIGTERM or
    // SIGINT (a desktop log-out sends SIGTERM).
    virtual void on_terminate_signal(std::function<void()> handler) = 0;
};

}  // namespace lumaret::platform
