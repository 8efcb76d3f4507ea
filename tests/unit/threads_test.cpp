// The event queue and the update workers with real threads on both sides of
// a loop that, like the program's, runs its tasks on one thread in order.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/events.h"
#include "platform/event_loop.h"
#include "updater/workers.h"

namespace lumaret {
namespace {

// invoke() from any thread; run() on the thread that plays the UI thread.
// Tasks still queued at quit stay queued, as in the program's loop.
class ThreadedLoop final : public platform::EventLoop {
  public:
    int run() override {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
            if (quit_) {
                quit_ = false;
                return code_;
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }
    void quit(int code) override {
        std::lock_guard lock(mutex_);
        quit_ = true;
        code_ = code;
        ready_.notify_all();
    }
    void invoke(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ready_.notify_all();
    }
    // One lane is enough here: these tests post no page messages.
    void invoke_background(std::function<void()> task) override { invoke(std::move(task)); }
    void on_terminate_signal(std::function<void()>) override {}
    std::unique_ptr<platform::Timer> start_timer(platform::Millis, std::function<void()>) override {
        ADD_FAILURE() << "no timer in these tests";
        return nullptr;
    }
    bool run_until(const std::function<bool()>& done, platform::Millis) override { return done(); }

    size_t pending() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
    int code_ = 0;
};

// "<poster>:<n>" as a sidebar message.
AppEvent numbered(int poster, int n) {
    return events::SidebarMessage{std::to_string(poster) + ":" + std::to_string(n)};
}

std::pair<int, int> parse_numbered(const LoopEvent& event) {
    const auto& text = std::get<events::SidebarMessage>(std::get<AppEvent>(event)).text;
    const size_t colon = text.find(':');
    return {std::stoi(text.substr(0, colon)), std::stoi(text.substr(colon + 1))};
}

TEST(EventQueueThreads, PostsFromManyThreadsReachTheHandlerOnTheUiThreadInEachThreadsOrder) {
    constexpr int kPosters = 8;
    constexpr int kEach = 500;
    ThreadedLoop loop;
    auto queue = std::make_shared<EventQueue>(loop);
    const std::thread::id ui = std::this_thread::get_id();

    std::vector<int> next(kPosters, 0);
    int delivered = 0;
    int window_events = 0;
    int off_thread = 0;
    int out_of_order = 0;
    queue->set_handler([&](LoopEvent& event) {
        off_thread += std::this_thread::get_id() != ui;
        if (std::holds_alternative<platform::WindowEventKind>(event)) {
            ++window_events;
        } else {
            auto [poster, n] = parse_numbered(event);
            out_of_order += next[poster] != n;
            next[poster] = n + 1;
        }
        if (++delivered == kPosters * (kEach + 1)) {
            loop.quit(0);
        }
    });

    std::atomic<int> refused{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            EventProxy proxy(queue);  // each thread its own copy, as the workers have
            for (int n = 0; n < kEach; ++n) {
                refused += !proxy.post(numbered(p, n));
                if (n == kEach / 2) {
                    refused += !proxy.post_window_event(platform::WindowEventKind::Resized);
                }
            }
        });
    }
    EXPECT_EQ(loop.run(), 0);
    for (auto& t : posters) {
        t.join();
    }
    queue->close();

    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(delivered, kPosters * (kEach + 1));
    EXPECT_EQ(window_events, kPosters);
    EXPECT_EQ(off_thread, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(next, std::vector<int>(kPosters, kEach));
}

TEST(EventQueueThreads, CloseWhileThreadsPostDeliversNothingMoreAndRefusesEveryLaterPost) {
    constexpr int kPosters = 6;
    constexpr int kBeforeClose = 300;
    ThreadedLoop loop;
    auto queue = std::make_shared<EventQueue>(loop);

    int delivered = 0;
    bool closed = false;
    int after_close = 0;
    queue->set_handler([&](LoopEvent&) {
        after_close += closed;
        if (++delivered == kBeforeClose) {
            queue->close();
            closed = true;
        }
    });

    // Each poster posts until the queue refuses, then says so through the
    // loop itself: every event it had posted is queued before that word.
    int finished = 0;
    std::vector<int> refused_after(kPosters, 0);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            EventProxy proxy(queue);
            int n = 0;
            while (proxy.post(numbered(p, n))) {
                ++n;
            }
            // Once refused, always refused.
            int refused = 1;
            for (int i = 0; i < 10; ++i) {
                refused += !proxy.post(numbered(p, n + 1 + i));
            }
            loop.invoke([&, p, refused] {
                refused_after[p] = refused;
                if (++finished == kPosters) {
                    loop.quit(0);
                }
            });
        });
    }
    EXPECT_EQ(loop.run(), 0);
    for (auto& t : posters) {
        t.join();
    }

    EXPECT_TRUE(closed);
    EXPECT_EQ(delivered, kBeforeClose);
    EXPECT_EQ(after_close, 0);
    EXPECT_EQ(refused_after, std::vector<int>(kPosters, 11));
}

// The program's quit order: the loop ends, the workers are stopped (a task
// waiting on the flag still posts its result), then the queue is closed.
TEST(UpdateWorkersThreads, ResultsArriveOnTheUiThreadWhileNewTasksStartAndStopJoinsTheRest) {
    constexpr int kChain = 40;
    constexpr int kWaiting = 4;
    ThreadedLoop loop;
    auto queue = std::make_shared<EventQueue>(loop);
    EventProxy proxy(queue);
    updater::ThreadWorkers workers;
    const std::thread::id ui = std::this_thread::get_id();

    std::atomic<int> waiting_started{0};
    std::atomic<int> waiting_posted{0};
    for (int i = 0; i < kWaiting; ++i) {
        workers.start(
            [proxy, &waiting_started, &waiting_posted](const std::atomic<bool>& cancelled) {
                waiting_started.fetch_add(1);
                cancelled.wait(false);
                if (proxy.post(events::UpdateChecked{"cancelled", false})) {
                    waiting_posted.fetch_add(1);
                }
            });
    }

    // Each result starts the next task from the UI thread, as a handler
    // does, while the thread that posted it is still ending.
    std::vector<std::string> results;
    int off_thread = 0;
    std::function<void(int)> start_next = [&](int n) {
        workers.start([proxy, n](const std::atomic<bool>& cancelled) {
            EXPECT_FALSE(cancelled.load());
            proxy.post(events::UpdateChecked{std::to_string(n), n % 2 == 0});
        });
    };
    queue->set_handler([&](LoopEvent& event) {
        off_thread += std::this_thread::get_id() != ui;
        const auto& checked = std::get<events::UpdateChecked>(std::get<AppEvent>(event));
        results.push_back(std::get<std::string>(checked.result));
        if (results.size() < kChain) {
            start_next(static_cast<int>(results.size()));
        } else {
            loop.quit(0);
        }
    });
    loop.invoke([&] { start_next(0); });
    EXPECT_EQ(loop.run(), 0);

    EXPECT_EQ(waiting_posted.load(), 0);
    workers.stop();
    EXPECT_EQ(waiting_started.load(), kWaiting);
    EXPECT_EQ(waiting_posted.load(), kWaiting);
    // Their results wait in the loop, never handled.
    EXPECT_EQ(loop.pending(), static_cast<size_t>(kWaiting));
    queue->close();
    EXPECT_FALSE(proxy.post(events::Tick{}));

    std::vector<std::string> expected;
    for (int n = 0; n < kChain; ++n) {
        expected.push_back(std::to_string(n));
    }
    EXPECT_EQ(results, expected);
    EXPECT_EQ(off_thread, 0);
}

}  // namespace
}  // namespace lumaret
