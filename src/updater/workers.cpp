/*
 * Runs each update task on its own thread and holds the threads until they are joined. All tasks
 * share the one cancel flag. The list of threads has no lock, so start and stop must be called
 * from the same thread.
 */
#include "updater/workers.h"

#include <exception>

#include "util/log.h"

namespace lumaret::updater {

void ThreadWorkers::start(Task task) {
    reap();
    if (cancelled_.load()) {
        return;  // quitting: nothing new starts
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, task = std::move(task), done] {
        // An exception leaving a thread function would end the whole program.
        try {
            task(cancelled_);
        } catch (const std::exception& e) {
            log::error(log::kUpdater, "An update task failed: ", e.what());
        }
        done->store(true);
    });
    running_.push_back(Running{std::move(thread), std::move(done)});
}

void ThreadWorkers::stop() {
    // The flag goes up before the joins, so that running tasks can see it and end early. It is not
    // lowered again, so a later start does nothing.
    cancelled_.store(true);
    cancelled_.notify_all();
    for (auto& r : running_) {
        if (r.thread.joinable()) {
            r.thread.join();
        }
    }
    running_.clear();
}

void ThreadWorkers::reap() {
    for (auto it = running_.begin(); it != running_.end();) {
        // The task has already returned, so this join hardly blocks the caller.
        if (it->done->load()) {
            it->thread.join();
            it = running_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace lumaret::updater
