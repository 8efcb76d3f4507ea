/*
 * Runs queued jobs step by step on the event loop and keeps other events back meanwhile. enqueue()
 * makes a waiting job the running one; post_step() and run_step() then alternate, one loop task
 * per step, the next posted once the step calls its `next`. A job out of steps makes way for the
 * one behind it, and with none waiting replay() passes the held events to the handler. The shared
 * state takes no lock, so it belongs to the loop's thread. wait_for() and pause_for() build steps
 * that end on a callback or a timer.
 */
#include "app/jobs.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "app/dispatch.h"
#include "util/log.h"

namespace lumaret::app {

struct JobQueue::State : std::enable_shared_from_this<State> {
    State(platform::EventLoop& l, std::function<void(LoopEvent&)> h)
        : loop(l), handler(std::move(h)) {}

    platform::EventLoop& loop;
    std::function<void(LoopEvent&)> handler;
    std::deque<Job> waiting;
    // Set from a job's start until its last step has ended, also between two loop tasks; hold()
    // goes by this alone. A step that never calls `next` leaves it set, and the held events stay
    // where they are.
    std::optional<Job> running;
    std::deque<LoopEvent> held;
    // Page events kept per view, and the views whose oldest were dropped.
    std::map<std::string, size_t> held_pages;
    std::set<std::string> overflow_logged;

    void start_next() {
        if (waiting.empty()) {
            replay();
            return;
        }
        running = std::move(waiting.front());
        waiting.pop_front();
        post_step();
    }

    void post_step() {
        loop.invoke([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->run_step();
            }
        });
    }

    void run_step() {
        if (!running) {
            return;
        }
        if (running->steps_.empty()) {
            running.reset();
            start_next();
            return;
        }
        // Taken out of the job first, so the step's closure is gone once this function returns: a
        // step that ends later must keep what it needs in its own callbacks.
        Job::Entry entry = std::move(running->steps_.front());
        running->steps_.pop_front();
        // The made steps go before the rest: with B still to come, a made job of x and y leaves x,
        // y, B. An empty one just leads on to B.
        if (entry.make) {
            Job made = entry.make();
            running->steps_.insert(running->steps_.begin(),
                                   std::make_move_iterator(made.steps_.begin()),
                                   std::make_move_iterator(made.steps_.end()));
            post_step();
            return;
        }
        // Shared, because copies of `next` must agree on whether one of them was called.
        auto called = std::make_shared<bool>(false);
        entry.step([weak = weak_from_this(), called] {
            if (*called) {
                return;
            }
            *called = true;
            if (auto self = weak.lock()) {
                self->post_step();
            }
        });
    }

    // Hands the kept events on in order; one that starts a job keeps the
    // rest waiting behind it.
    void replay() {
        while (!running && !held.empty()) {
            LoopEvent event = std::move(held.front());
            held.pop_front();
            if (const std::string* view = page_view(event)) {
                if (--held_pages[*view] == 0) {
                    held_pages.erase(*view);
                }
            }
            handler(event);
        }
        // Reached with a job running when a replayed event started one; the views already logged
        // then stay quiet until everything held has been handed on.
        if (!running) {
            overflow_logged.clear();
        }
    }

    // What a page sends is kept within the bound the event queue keeps it
    // in: past it a view's oldest goes, so its latest unread count stays.
    void keep(LoopEvent event) {
        if (const std::string* view = page_view(event)) {
            const std::string id = *view;
            if (held_pages[id] >= kMaxWaitingPageMessages) {
                // Always finds one, as held_pages counts exactly this view's page events in
                // `held`. With 256 kept, the count goes to 255 here and back to 256 below.
                auto oldest = std::find_if(held.begin(), held.end(), [&](const LoopEvent& e) {
                    const std::string* of = page_view(e);
                    return of != nullptr && *of == id;
                });
                held.erase(oldest);
                --held_pages[id];
                if (overflow_logged.insert(id).second) {
                    log::warning(log::kWorkspaces, "The workspace ", id, " sent more than ",
                                 kMaxWaitingPageMessages,
                                 " messages during long work; dropping its oldest");
                }
            }
            ++held_pages[id];
        }
        held.push_back(std::move(event));
    }

    static const std::string* page_view(const LoopEvent& event) {
        const auto* app_event = std::get_if<AppEvent>(&event);
        if (app_event == nullptr) {
            return nullptr;
        }
        if (const auto* message = std::get_if<events::PageMessage>(app_event)) {
            return &message->id;
        }
        if (const auto* title = std::get_if<events::PageTitleChanged>(app_event)) {
            return &title->id;
        }
        // Everything else is held without a bound.
        return nullptr;
    }
};

JobQueue::JobQueue(platform::EventLoop& loop, std::function<void(LoopEvent&)> handler)
    : state_(std::make_shared<State>(loop, std::move(handler))) {}

// Tasks already posted and late calls of `next` hold only weak references to the state, so they do
// nothing once it is gone.
JobQueue::~JobQueue() = default;

void JobQueue::enqueue(Job job) {
    state_->waiting.push_back(std::move(job));
    if (!state_->running) {
        state_->start_next();
    }
}

// Nothing waits without a job running, since enqueue() starts one at once when there is none.
bool JobQueue::busy() const {
    return state_->running.has_value();
}

// The event is moved from only when this returns true; otherwise the caller still has it whole.
bool JobQueue::hold(LoopEvent& event) {
    if (!state_->running) {
        return false;
    }
    state_->keep(std::move(event));
    return true;
}

JobQueue& job_queue(AppContext& ctx) {
    if (!ctx.jobs) {
        ctx.jobs = std::make_shared<JobQueue>(
            ctx.services.loop, [&ctx](LoopEvent& event) { handle_event(ctx, event); });
    }
    return *ctx.jobs;
}

Job::Step wait_for(AppContext& ctx, platform::Millis timeout,
                   std::function<void(const Job::Next& answered)> start,
                   std::function<void()> timed_out) {
    return [&ctx, timeout, start = std::move(start),
            timed_out = std::move(timed_out)](const Job::Next& next) {
        struct Wait {
            bool over = false;
            std::unique_ptr<platform::Timer> timer;
        };
        auto wait = std::make_shared<Wait>();
        platform::EventLoop& loop = ctx.services.loop;
        // The timer goes in a task of its own: it may be the one calling.
        auto finish = [wait, next, &loop] {
            if (wait->over) {
                return false;
            }
            wait->over = true;
            loop.invoke([wait] { wait->timer.reset(); });
            next();
            return true;
        };
        wait->timer = loop.start_timer(timeout, [finish, timed_out] {
            // finish() is true only for whichever came first, so an answer in time rules out
            // timed_out. The job's next step is merely posted by then, and timed_out runs before
            // it.
            if (finish() && timed_out) {
                timed_out();
            }
        });
        start([finish] { finish(); });
    };
}

Job::Step pause_for(AppContext& ctx, platform::Millis pause) {
    if (pause <= platform::Millis{0}) {
        return [](const Job::Next& next) { next(); };
    }
    // The start given here ignores its callback, so only the timer can end the step.
    return wait_for(
        ctx, pause, [](const Job::Next&) {}, nullptr);
}

}  // namespace lumaret::app
