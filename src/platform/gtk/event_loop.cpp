#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/event_loop.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/wake_source.h"
#include "platform/gtk/weak_idle.h"
#include "util/log.h"
#include "util/weak_ptr.h"

namespace lumaret::platform {
namespace {

// Tasks waiting for the UI thread. Shared with the wake-up source, which
// keeps it while a drain is running even if a task destroys the loop.
//
// The source is made once, on the UI thread, and other threads only mark it
// ready: every task and every field here passes between threads under
// `mutex`, never through GLib's own locks, which ThreadSanitizer cannot see.
struct TaskQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    // invoke_background(): taken only while `tasks` is empty.
    std::deque<std::function<void()>> background;
    // Made with the loop, destroyed with it (after `closed` is set).
    GSource* wake = nullptr;
    // The source is marked ready (or running) and will look at `tasks`.
    bool wake_scheduled = false;
    bool closed = false;
    // run_until() is waiting: tasks stay queued until it returns.
    int held = 0;
};

// Bounds one wake-up, so a flood of posts still lets window events through.
constexpr size_t kMaxTasksPerWake = 256;
// Background tasks run for at most this long per wake-up (one at least), so
// input, signals and the browser views' own messages are read in between.
constexpr std::chrono::milliseconds kBackgroundSlice{4};

void run_task(const std::function<void()>& task) {
    // An exception must not unwind through GLib's C frames.
    try {
        task();
    } catch (const std::exception& e) {
        log::error(log::kPlatform, "A UI task failed: ", e.what());
    } catch (...) {
        log::error(log::kPlatform, "A UI task failed");
    }
}

// Under the queue's lock, with the loop not destroyed yet.
void schedule_wake(TaskQueue& queue) {
    queue.wake_scheduled = true;
    wake(queue.wake);
}

gboolean drain(gpointer data) {
    // Keep the queue alive even if a task destroys the loop.
    std::shared_ptr<TaskQueue> queue = *static_cast<std::shared_ptr<TaskQueue>*>(data);
    std::unique_lock lock(queue->mutex);
    if (queue->closed) {
        return G_SOURCE_REMOVE;
    }
    // GLib never dispatches a source inside its own dispatch, so a
    // main-loop iteration nested inside a running task (a modal dialog,
    // say) leaves the rest to this drain once that task has returned.
    if (queue->held > 0) {
        // A wait outside any task; it schedules the drain again when it
        // ends.
        queue->wake_scheduled = false;
        return G_SOURCE_CONTINUE;
    }
    const auto started = std::chrono::steady_clock::now();
    bool background_ran = false;
    for (size_t n = 0; n < kMaxTasksPerWake && !queue->closed; ++n) {
        std::function<void()> task;
        if (!queue->tasks.empty()) {
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
        } else if (!queue->background.empty() &&
                   (!background_ran ||
                    std::chrono::steady_clock::now() - started < kBackgroundSlice)) {
            task = std::move(queue->background.front());
            queue->background.pop_front();
            background_ran = true;
        } else {
            break;
        }
        lock.unlock();
        run_task(task);
        // Captured state may post again while being destroyed.
        task = nullptr;
        lock.lock();
    }
    if (queue->closed) {
        return G_SOURCE_REMOVE;
    }
    if (!queue->tasks.empty() || !queue->background.empty()) {
        schedule_wake(*queue);  // the rest on the next iteration
    } else {
        queue->wake_scheduled = false;
    }
    return G_SOURCE_CONTINUE;
}

void delete_queue_ref(gpointer data) {
    delete static_cast<std::shared_ptr<TaskQueue>*>(data);
}

// UI thread, once per loop.
void attach_wake(const std::shared_ptr<TaskQueue>& queue) {
    queue->wake = make_wake_source(nullptr, "lumaret-ui-tasks", drain,
                                   new std::shared_ptr<TaskQueue>(queue), delete_queue_ref);
}

void post(const std::shared_ptr<TaskQueue>& queue, std::function<void()> task, bool background) {
    std::lock_guard lock(queue->mutex);
    if (queue->closed) {
        return;
    }
    (background ? queue->background : queue->tasks).push_back(std::move(task));
    if (!queue->wake_scheduled && queue->held == 0) {
        schedule_wake(*queue);
    }
}

// Holds the queue while a wait runs the main context; afterwards the tasks
// that arrived meanwhile get their drain.
class QueueHold {
  public:
    explicit QueueHold(std::shared_ptr<TaskQueue> queue) : queue_(std::move(queue)) {
        std::lock_guard lock(queue_->mutex);
        ++queue_->held;
    }
    ~QueueHold() {
        std::lock_guard lock(queue_->mutex);
        if (--queue_->held > 0 || queue_->wake_scheduled ||
            (queue_->tasks.empty() && queue_->background.empty()) || queue_->closed) {
            return;
        }
        schedule_wake(*queue_);
    }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;

  private:
    std::shared_ptr<TaskQueue> queue_;
};

gboolean on_wait_timeout(gpointer expired) {
    *static_cast<bool*>(expired) = true;
    return G_SOURCE_REMOVE;
}

class GtkTimer final : public Timer {
  public:
    GtkTimer(Millis period, std::function<void()> task) : task_(std::move(task)) {
        auto ms = period.count() < 1 ? 1 : period.count();
        id_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), on_timeout, this,
                                 nullptr);
    }
    ~GtkTimer() override { g_source_remove(id_); }
    GtkTimer(const GtkTimer&) = delete;
    GtkTimer& operator=(const GtkTimer&) = delete;

  private:
    static gboolean on_timeout(gpointer self) {
        // A copy: the task may destroy its own timer.
        std::function<void()> task = static_cast<GtkTimer*>(self)->task_;
        run_task(task);
        return G_SOURCE_CONTINUE;
    }

    std::function<void()> task_;
    guint id_ = 0;
};

class GtkEventLoop final : public EventLoop {
  public:
    GtkEventLoop() : queue_(std::make_shared<TaskQueue>()), loop_(g_main_loop_new(nullptr, FALSE)) {
        attach_wake(queue_);
    }

    ~GtkEventLoop() override {
        for (guint id : signal_sources_) {
            g_source_remove(id);
        }
        std::deque<std::function<void()>> dropped;
        std::deque<std::function<void()>> dropped_background;
        {
            std::lock_guard lock(queue_->mutex);
            queue_->closed = true;
            dropped.swap(queue_->tasks);
            dropped_background.swap(queue_->background);
        }
        dropped.clear();
        dropped_background.clear();
        // No post reaches the source once the queue is closed. A drain
        // running now (this destructor called from a task) keeps the queue.
        g_source_destroy(queue_->wake);
        g_source_unref(queue_->wake);
        g_main_loop_unref(loop_);
    }

    GtkEventLoop(const GtkEventLoop&) = delete;
    GtkEventLoop& operator=(const GtkEventLoop&) = delete;

    int run() override {
        // A quit() that came before the loop was running would be lost by
        // g_main_loop_quit; this first dispatch sees it. A quit that comes
        // before the dispatch ends the loop without it, so it may outlive
        // this object.
        call_when_idle(weak_factory_.get_weak_ptr(), &GtkEventLoop::quit_if_requested,
                       G_PRIORITY_HIGH);
        g_main_loop_run(loop_);
        quit_requested_.store(false);
        return exit_code_.load();
    }

    void quit(int code) override {
        exit_code_.store(code);
        quit_requested_.store(true);
        g_main_loop_quit(loop_);
    }

    void invoke(std::function<void()> task) override { post(queue_, std::move(task), false); }
    void invoke_background(std::function<void()> task) override {
        post(queue_, std::move(task), true);
    }

    void on_terminate_signal(std::function<void()> handler) override {
        terminate_handler_ = std::move(handler);
        if (signal_sources_.empty()) {
            signal_sources_.push_back(g_unix_signal_add(SIGTERM, on_signal, this));
            signal_sources_.push_back(g_unix_signal_add(SIGINT, on_signal, this));
        }
    }

    std::unique_ptr<Timer> start_timer(Millis period, std::function<void()> task) override {
        return std::make_unique<GtkTimer>(period, std::move(task));
    }

    bool run_until(const std::function<bool()>& done, Millis timeout) override {
        QueueHold hold(queue_);
        // Bounds one call when the main context never runs dry.
        constexpr int kMaxReadyDispatches = 1000;
        if (timeout.count() <= 0) {
            for (int n = 0; n < kMaxReadyDispatches && !done() && g_main_context_pending(nullptr);
                 ++n) {
                g_main_context_iteration(nullptr, FALSE);
            }
            return done();
        }
        bool expired = false;
        guint timer = g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(timeout.count()),
                                         on_wait_timeout, &expired, nullptr);
        while (!done() && !expired) {
            g_main_context_iteration(nullptr, TRUE);
        }
        if (!expired) {
            g_source_remove(timer);
        }
        return done();
    }

  private:
    void quit_if_requested() {
        if (quit_requested_.load()) {
            g_main_loop_quit(loop_);
        }
    }

    static gboolean on_signal(gpointer self) {
        auto* loop = static_cast<GtkEventLoop*>(self);
        // Through the task queue, so the handler never runs inside another
        // task; repeated signals before it runs call it once.
        if (!loop->terminate_pending_) {
            loop->terminate_pending_ = true;
            loop->invoke([loop] {
                loop->terminate_pending_ = false;
                std::function<void()> handler = loop->terminate_handler_;
                if (handler) {
                    handler();
                }
            });
        }
        return G_SOURCE_CONTINUE;
    }

    std::shared_ptr<TaskQueue> queue_;
    GMainLoop* loop_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> quit_requested_{false};
    // UI thread only.
    std::function<void()> terminate_handler_;
    bool terminate_pending_ = false;
    std::vector<guint> signal_sources_;
    WeakPtrFactory<GtkEventLoop> weak_factory_{this};  // last; UI thread only
};

}  // namespace

std::unique_ptr<EventLoop> make_gtk_event_loop() {
    return std::make_unique<GtkEventLoop>();
}

}  // namespace lumaret::platform
