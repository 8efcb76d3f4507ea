#pragma once
// The threads that run update checks and downloads. A task gets copies of
// what it needs and a flag that turns true when the program quits; it posts
// its one result itself.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace lumaret::updater {

using Task = std::function<void(const std::atomic<bool>& cancelled)>;

class Workers {
  public:
    virtual ~Workers() = default;
    // UI thread. Runs `task` on a thread of its own.
    virtual void start(Task task) = 0;
    // UI thread, at quit: raises the flag and waits for every task. A
    // transfer in progress notices within about a second.
    virtual void stop() = 0;
};

class ThreadWorkers final : public Workers {
  public:
    ThreadWorkers() = default;
    ~ThreadWorkers() override { stop(); }
    ThreadWorkers(const ThreadWorkers&) = delete;
    ThreadWorkers& operator=(const ThreadWorkers&) = delete;

    void start(Task task) override;
    void stop() override;

  private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the threads whose task has returned.
    void reap();

    std::atomic<bool> cancelled_{false};
    std::list<Running> running_;
};

}  // namespace lumaret::updater
