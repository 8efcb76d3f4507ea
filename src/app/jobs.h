#pragma once
// Long work (backups, restores, imports) as jobs: steps that run one after
// another on the UI thread, each in a loop task of its own, while the loop
// goes on painting the window and running the views' callbacks. A step ends
// when it calls its `next`: at once, or from a callback, a timer, a
// chooser's answer or a worker's result posted back.
//
// Jobs run one at a time, in the order they were queued. While one runs,
// the events that reach the handler are kept and handled in their order once
// no job runs, as they would have been had the work run within one event:
// no command meets a workspace half backed up or half restored.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "app/app.h"
#include "platform/clock.h"

namespace lumaret::app {

class Job {
  public:
    // UI thread. Only its first call counts: a callback and the timeout
    // that bounds the wait for it may both come.
    using Next = std::function<void()>;
    using Step = std::function<void(const Next& next)>;

    // A step that ends when it calls `next`.
    Job& then(Step step) {
        steps_.push_back({std::move(step), nullptr});
        return *this;
    }
    // Steps made when their turn comes, from what is known by then (the
    // workspaces a "back up all" goes through).
    Job& then_steps(std::function<Job()> make) {
        steps_.push_back({nullptr, std::move(make)});
        return *this;
    }
    // A step that ends when `task` returns.
    Job& then_do(std::function<void()> task) {
        return then([task = std::move(task)](const Next& next) {
            task();
            next();
        });
    }
    bool empty() const { return steps_.empty(); }

  private:
    friend class JobQueue;
    struct Entry {
        Step step;
        std::function<Job()> make;
    };
    std::deque<Entry> steps_;
};

class JobQueue {
  public:
    // `handler` gets the events kept while jobs ran.
    JobQueue(platform::EventLoop& loop, std::function<void(LoopEvent&)> handler);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Runs `job` once every job queued before it has ended; its first step
    // runs in a loop task of its own, never within the caller.
    void enqueue(Job job);
    // A job runs or waits.
    bool busy() const;
    // Keeps `event` for later when a job runs; true when kept. A view's page
    // events are kept up to kMaxWaitingPageMessages, its oldest dropped past
    // that (logged once per view).
    bool hold(LoopEvent& event);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The context's job queue, made at first use.
JobQueue& job_queue(AppContext& ctx);

// A step that waits for `start`'s callback, bounded by `timeout`: `start`
// gets `answered`, to call (on the UI thread) when the callback comes;
// `timed_out` runs when it never does. Either way the job goes on once.
Job::Step wait_for(AppContext& ctx, platform::Millis timeout,
                   std::function<void(const Job::Next& answered)> start,
                   std::function<void()> timed_out);

// A step that waits `pause` on a timer; nothing when it is zero or less.
Job::Step pause_for(AppContext& ctx, platform::Millis pause);

// A step that runs `work` on a worker and then `done` with its result on
// the UI thread. `work` gets copies only: it never sees App.
template <class T>
Job::Step on_worker(AppContext& ctx, std::function<T()> work, std::function<void(T&)> done) {
    return [&ctx, work = std::move(work), done = std::move(done)](const Job::Next& next) {
        platform::EventLoop& loop = ctx.services.loop;
        ctx.services.updates.workers.start(
            [&loop, work, done, next](const std::atomic<bool>&) mutable {
                auto result = std::make_shared<T>(work());
                loop.invoke([result, done = std::move(done), next = std::move(next)] {
                    done(*result);
                    next();
                });
            });
    };
}

}  // namespace lumaret::app
