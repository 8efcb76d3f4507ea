#pragma once
// The UI thread's main loop.

#include <functional>
#include <memory>

#include "platform/clock.h"

namespace lumaret::platform {

// A repeating timer; destroying it stops it.
class Timer {
  public:
    virtual ~Timer() = default;
};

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
    // Thread-safe: the same, in a lane below invoke()'s. A task given here
    // runs only while no invoke() task is waiting, so work a page can cause
    // never holds back the window, the sidebar or quitting. Each lane keeps
    // its order; no task of either runs nested inside another.
    virtual void invoke_background(std::function<void()> task) = 0;
    // `handler` runs on the UI thread when the process receives SIGTERM or
    // SIGINT (a desktop log-out sends SIGTERM).
    virtual void on_terminate_signal(std::function<void()> handler) = 0;
    // UI thread: calls `task` on the UI thread every `period` while the
    // returned timer lives. Not ordered with invoke(): post from it.
    virtual std::unique_ptr<Timer> start_timer(Millis period, std::function<void()> task) = 0;
    // UI thread: keeps the window painted and the views' callbacks running
    // until `done` holds or `timeout` has passed (0: only what is ready
    // now), without running any task queued with invoke() or
    // invoke_background(), so nothing reaches the event handler that waits
    // here. Returns done().
    virtual bool run_until(const std::function<bool()>& done, Millis timeout) = 0;
};

}  // namespace lumaret::platform
