// The program's event queue on the real GLib loop, fed from other threads:
// posters, the tick's timer and the update workers, in the order start-up
// and quit use them.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/events.h"
#include "platform/event_loop.h"
#include "platform/gtk/gtk_platform.h"
#include "updater/workers.h"

namespace lumaret {
namespace {

using platform::Millis;

const events::SidebarMessage* message_of(const LoopEvent& event) {
    const auto* app = std::get_if<AppEvent>(&event);
    return app != nullptr ? std::get_if<events::SidebarMessage>(app) : nullptr;
}

TEST(EventLoopThreads, PostsFromManyThreadsAndTheTickReachTheHandlerOnTheUiThreadInOrder) {
    constexpr int kPosters = 8;
    constexpr int kEach = 1000;
    constexpr int kTicks = 3;
    auto loop = platform::make_gtk_event_loop();
    auto queue = std::make_shared<EventQueue>(*loop);
    const EventProxy proxy(queue);
    const std::thread::id ui = std::this_thread::get_id();

    std::vector<int> next(kPosters, 0);
    int messages = 0;
    int ticks = 0;
    int off_thread = 0;
    int out_of_order = 0;
    queue->set_handler([&](LoopEvent& event) {
        off_thread += std::this_thread::get_id() != ui;
        if (const auto* m = message_of(event)) {
            const size_t colon = m->text.find(':');
            const int poster = std::stoi(m->text.substr(0, colon));
            const int n = std::stoi(m->text.substr(colon + 1));
            out_of_order += next[poster] != n;
            next[poster] = n + 1;
            ++messages;
        } else if (std::holds_alternative<events::Tick>(std::get<AppEvent>(event))) {
            ++ticks;
        }
        if (messages == kPosters * kEach && ticks >= kTicks) {
            loop->quit(0);
        }
    });
    // As start-up starts it: posting through the queue like everyone else.
    auto tick = loop->start_timer(Millis(1), [proxy] { proxy.post(events::Tick{}); });

    std::atomic<int> refused{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p, proxy] {
            for (int n = 0; n < kEach; ++n) {
                refused += !proxy.post(
                    events::SidebarMessage{std::to_string(p) + ":" + std::to_string(n)});
            }
        });
    }
    EXPECT_EQ(loop->run(), 0);
    tick.reset();
    for (auto& t : posters) {
        t.join();
    }
    queue->close();
    EXPECT_FALSE(proxy.post(events::Tick{}));

    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(messages, kPosters * kEach);
    EXPECT_GE(ticks, kTicks);
    EXPECT_EQ(off_thread, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(next, std::vector<int>(kPosters, kEach));
}

// Quit as run_app does it: the loop ends, the workers are stopped and
// joined (a task woken by the flag may still post), the queue is closed,
// and the loop is destroyed with those last results never handled.
TEST(EventLoopThreads, UpdateWorkersPostIntoTheLoopAndAreJoinedAtQuit) {
    constexpr int kQuick = 20;
    constexpr int kWaiting = 3;
    auto loop = platform::make_gtk_event_loop();
    auto queue = std::make_shared<EventQueue>(*loop);
    const EventProxy proxy(queue);
    const std::thread::id ui = std::this_thread::get_id();
    updater::ThreadWorkers workers;

    int results = 0;
    int off_thread = 0;
    queue->set_handler([&](LoopEvent& event) {
        off_thread += std::this_thread::get_id() != ui;
        EXPECT_TRUE(std::holds_alternative<events::UpdateChecked>(std::get<AppEvent>(event)));
        if (++results == kQuick) {
            loop->quit(0);
        }
    });
    std::atomic<int> woken_posted{0};
    loop->invoke([&] {
        for (int i = 0; i < kWaiting; ++i) {
            workers.start([proxy, &woken_posted](const std::atomic<bool>& cancelled) {
                cancelled.wait(false);
                woken_posted += proxy.post(events::UpdateChecked{"cancelled", false});
            });
        }
        for (int i = 0; i < kQuick; ++i) {
            workers.start([proxy, i](const std::atomic<bool>&) {
                proxy.post(events::UpdateChecked{std::to_string(i), true});
            });
        }
    });
    EXPECT_EQ(loop->run(), 0);
    EXPECT_EQ(woken_posted.load(), 0);
    workers.stop();
    EXPECT_EQ(woken_posted.load(), kWaiting);
    queue->close();
    loop.reset();

    EXPECT_EQ(results, kQuick);
    EXPECT_EQ(off_thread, 0);
}

}  // namespace
}  // namespace lumaret
