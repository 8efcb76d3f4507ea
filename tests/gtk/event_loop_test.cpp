/*
 * Checks the contract of the GTK event loop against the real GLib main context: which thread runs
 * tasks, in what order, and how quitting, timers, nested waits and termination signals mix with
 * them. A typical test queues its tasks first, lets one of them call quit, and reads the recorded
 * order or counters once run has returned. The locals are captured by reference and mostly touched
 * only by tasks, so they need no locks as long as tasks stay on the UI thread. Where a post or
 * signal comes from a helper thread inside a task, that thread is joined at once to fix its place
 * in the order.
 */
#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event_loop.h"
#include "platform/gtk/gtk_platform.h"

namespace lumaret::platform {
namespace {

// Order is checked per posting thread only, since the threads interleave freely. Each task expects
// its own index in next: after task 0 of thread 3, next[3] is 1, which task 1 must find. If task 2
// came first, it would find 1 instead of 2 and count as out of order.
TEST(GtkEventLoop, TasksFromManyThreadsAllRunOnTheUiThreadInPostingOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1000;
    auto loop = make_gtk_event_loop();
    const std::thread::id ui = std::this_thread::get_id();

    std::vector<int> next(kThreads, 0);
    int total = 0;
    int off_thread = 0;
    int out_of_order = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                loop->invoke([&, t, i] {
                    if (std::this_thread::get_id() != ui) {
                        ++off_thread;
                    }
                    if (next[t] != i) {
                        ++out_of_order;
                    }
                    next[t] = i + 1;
                    // The 8000th task ends the loop, so a lost task would leave run waiting
                    // instead of giving a wrong total.
                    if (++total == kThreads * kPerThread) {
                        loop->quit(0);
                    }
                });
            }
        });
    }
    // The loop runs while the threads are still posting; joining them first would test only a
    // queue that is already full.
    EXPECT_EQ(loop->run(), 0);
    for (auto& poster : posters) {
        poster.join();
    }
    EXPECT_EQ(total, kThreads * kPerThread);
    EXPECT_EQ(off_thread, 0);
    EXPECT_EQ(out_of_order, 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kPerThread) << "thread " << t;
    }
}

TEST(GtkEventLoop, ATimerRepeatsOnTheUiThreadUntilItIsDestroyed) {
    auto loop = make_gtk_event_loop();
    const std::thread::id ui = std::this_thread::get_id();
    int fired = 0;
    int off_thread = 0;
    std::unique_ptr<Timer> timer;
    timer = loop->start_timer(Millis(5), [&] {
        if (std::this_thread::get_id() != ui) {
            ++off_thread;
        }
        if (++fired == 3) {
            // The timer is destroyed from inside its own callback, which goes on to use its
            // captures on the following lines. The running closure must therefore outlive the
            // timer object.
            timer.reset();
            // Quit only after a 40 ms timer: time for a fourth call of the
            // destroyed 5 ms timer, if it were still attached.
            loop->invoke([&] {
                // The second timer has to outlive the task that starts it, so its callback shares
                // ownership of the holder that contains it.
                auto later = std::make_shared<std::unique_ptr<Timer>>();
                *later = loop->start_timer(Millis(40), [&, later] {
                    // Breaks the ownership cycle of holder, timer and callback, which would
                    // otherwise keep itself alive, and stops the timer from repeating.
                    later->reset();
                    loop->quit(0);
                });
            });
        }
    });
    EXPECT_EQ(loop->run(), 0);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(off_thread, 0);
}

// The second run needs two passes through the queue, as its first task only posts the one that
// quits. A quit left over from the first run would end it early or report 42 again.
TEST(GtkEventLoop, QuitEndsRunWithItsCode) {
    auto loop = make_gtk_event_loop();
    loop->invoke([&] { loop->quit(42); });
    EXPECT_EQ(loop->run(), 42);
    // The same loop runs again and reports the new code.
    loop->invoke([&] { loop->invoke([&] { loop->quit(3); }); });
    EXPECT_EQ(loop->run(), 3);
}

TEST(GtkEventLoop, QuitFromAnotherThreadBeforeRunIsNotLost) {
    auto loop = make_gtk_event_loop();
    // The join guarantees that quit has finished before run starts, so the loop must remember the
    // code until then.
    std::thread([&] { loop->quit(9); }).join();
    EXPECT_EQ(loop->run(), 9);
}

// Runs nested main-context iterations until `done` or a bounded number of
// rounds, as a modal dialog inside a task would.
void iterate_nested_until(const bool& done) {
    // Each round blocks until some source is ready, so the bound counts dispatches, not time.
    for (int round = 0; round < 100000 && !done; ++round) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // Whatever else became ready in the meantime.
    for (int round = 0; round < 100 && g_main_context_pending(nullptr); ++round) {
        // Does not block, and stops after 100 rounds so that a source that is always ready cannot
        // hold it here.
        g_main_context_iteration(nullptr, FALSE);
    }
}

TEST(GtkEventLoop, ANestedLoopInsideATaskRunsNoQueuedTask) {
    auto loop = make_gtk_event_loop();
    std::vector<std::string> order;
    bool nested_idle_ran = false;
    loop->invoke([&] {
        order.push_back("outer start");
        loop->invoke([&] { order.push_back("posted from the UI thread"); });
        // Joined before the nested iteration begins, so this task is already queued and would have
        // its chance to run too early.
        std::thread([&] {
            loop->invoke([&] {
                order.push_back("posted from a thread");
                loop->quit(0);
            });
        }).join();
        // Proof that the nested iteration really dispatches other sources.
        g_idle_add(
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &nested_idle_ran);
        iterate_nested_until(nested_idle_ran);
        order.push_back("outer end");
    });
    // Posted before run starts, so it stands ahead of the two tasks that the outer task posts
    // while running, although it is written below them.
    loop->invoke([&] { order.push_back("queued before"); });
    EXPECT_EQ(loop->run(), 0);
    EXPECT_TRUE(nested_idle_ran);
    EXPECT_EQ(order,
              (std::vector<std::string>{"outer start", "outer end", "queued before",
                                        "posted from the UI thread", "posted from a thread"}));
}

gboolean set_flag(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

// The same wait is made once from a running task and once before run is called at all. Both must
// give the same order, with the queued tasks held back until the wait is over.
TEST(GtkEventLoop, RunUntilDispatchesOtherSourcesButNoQueuedTaskInsideOrOutsideATask) {
    for (bool inside_task : {true, false}) {
        auto loop = make_gtk_event_loop();
        std::vector<std::string> order;
        bool answered = false;
        bool held_result = false;
        bool timed_out_result = true;
        auto wait = [&] {
            // Posted first but expected last, because background tasks give way to ordinary ones.
            loop->invoke_background([&] { order.push_back("background during the wait"); });
            loop->invoke([&] { order.push_back("queued during the wait"); });
            std::thread([&] { loop->invoke([&] { order.push_back("from a thread"); }); }).join();
            g_timeout_add(20, set_flag, &answered);
            // The 20 ms timeout sets the flag well within the 5000 ms bound, so the result is
            // true. It also proves that other GLib sources are dispatched during the wait.
            held_result = loop->run_until([&] { return answered; }, Millis{5000});
            order.push_back("waited");
            // Nothing answers: the wait ends at its bound.
            timed_out_result = loop->run_until([] { return false; }, Millis{30});
            order.push_back("timed out");
            // Only what is ready.
            loop->run_until([] { return false; }, Millis{0});
        };
        if (inside_task) {
            loop->invoke([&] {
                order.push_back("task");
                wait();
            });
        } else {
            order.push_back("task");
            wait();
        }
        // This quit is queued ahead of the background task, and in the first round ahead of the
        // two ordinary ones as well, yet the expected order holds them all. So run must not return
        // the moment quit is called. The flood test below shows that it does not work off a long
        // background queue either.
        loop->invoke([&] { loop->quit(0); });
        EXPECT_EQ(loop->run(), 0);
        EXPECT_TRUE(held_result) << inside_task;
        EXPECT_FALSE(timed_out_result) << inside_task;
        EXPECT_EQ(order,
                  (std::vector<std::string>{"task", "waited", "timed out", "queued during the wait",
                                            "from a thread", "background during the wait"}))
            << inside_task;
    }
}

// b1 to b3 are queued first, but m1 and m2 overtake them. Then b1 posts m3 and m4, which overtake
// b2, and b4, which joins the end of the background lane behind b3.
TEST(GtkEventLoop, BackgroundTasksRunOnlyWhileNoOtherTaskWaitsEachLaneInOrder) {
    auto loop = make_gtk_event_loop();
    std::vector<std::string> order;
    for (int i = 1; i <= 3; ++i) {
        loop->invoke_background([&, i] {
            order.push_back("b" + std::to_string(i));
            if (i == 1) {
                // Posted from a background task, from the UI thread and
                // from another: both go before the next background task.
                loop->invoke([&] { order.push_back("m3"); });
                std::thread([&] { loop->invoke([&] { order.push_back("m4"); }); }).join();
                loop->invoke_background([&] {
                    order.push_back("b4");
                    loop->quit(0);
                });
            }
        });
    }
    loop->invoke([&] { order.push_back("m1"); });
    loop->invoke([&] { order.push_back("m2"); });
    EXPECT_EQ(loop->run(), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"m1", "m2", "b1", "m3", "m4", "b2", "b3", "b4"}));
}

// However much background work waits, a signal is handled after a few
// background tasks at most, not after all of them.
TEST(GtkEventLoop, ATerminateSignalOvertakesAFloodOfBackgroundTasks) {
    // At 50 microseconds or more each, the whole flood is at least a second of work.
    constexpr int kFlood = 20000;
    auto loop = make_gtk_event_loop();
    int ran = 0;
    std::optional<int> ran_at_signal;
    std::optional<int> ran_at_handler;
    loop->on_terminate_signal([&] {
        ran_at_handler = ran;
        loop->quit(0);
    });
    // A second watcher tells how far the flood was when GLib saw the signal.
    std::pair<std::optional<int>*, int*> watch{&ran_at_signal, &ran};
    // GLib dispatches each source watching a signal, so this one does not take the signal away
    // from the loop's handler. It keeps only the first sighting and stays attached until it is
    // removed below.
    const guint watcher = g_unix_signal_add(
        SIGTERM,
        [](gpointer seen) -> gboolean {
            auto* at = static_cast<std::pair<std::optional<int>*, int*>*>(seen);
            if (!*at->first) {
                *at->first = *at->second;
            }
            return G_SOURCE_CONTINUE;
        },
        &watch);
    for (int i = 0; i < kFlood; ++i) {
        loop->invoke_background([&, i] {
            ++ran;
            // Each takes a while, as a page message's handling may.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            // Spins instead of sleeping, as a sleep this short can last far longer than asked.
            while (std::chrono::steady_clock::now() < until) {
            }
            if (i == 10) {
                std::thread([] { kill(getpid(), SIGTERM); }).join();
            }
        });
    }
    EXPECT_EQ(loop->run(), 0);
    // The watcher points at locals of this test, so it must not outlive them.
    g_source_remove(watcher);
    ASSERT_TRUE(ran_at_signal);
    ASSERT_TRUE(ran_at_handler);
    // Fewer than all means that quit did not wait for the flood. The limit of 500 tasks below
    // stands for about 25 ms of spinning between the two sightings of the signal.
    EXPECT_LT(ran, kFlood);
    // The background slice is a few milliseconds: some dozens of these.
    EXPECT_LE(*ran_at_handler - *ran_at_signal, 500) << "ran " << ran;
}

// The parameter is the signal number to send.
class TerminateSignal : public ::testing::TestWithParam<int> {};

TEST_P(TerminateSignal, ReachesTheHandlerOnTheUiThread) {
    const int signal_number = GetParam();
    auto loop = make_gtk_event_loop();
    const std::thread::id ui = std::this_thread::get_id();
    int calls = 0;
    bool on_ui = false;
    loop->on_terminate_signal([&] {
        ++calls;
        on_ui = std::this_thread::get_id() == ui;
        loop->quit(5);
    });
    // Sent from another thread, as a log-out would, while the loop runs.
    loop->invoke([signal_number] {
        // Sent from within a task, so the loop is certain to be running when the signal arrives.
        std::thread([signal_number] { kill(getpid(), signal_number); }).join();
    });
    EXPECT_EQ(loop->run(), 5);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(on_ui);
}

// The name function gives readable test names instead of indexes. It treats whatever is not
// SIGTERM as SIGINT, so a third signal would need its own name.
INSTANTIATE_TEST_SUITE_P(GtkEventLoop, TerminateSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

// The nested iteration gives GLib the chance to dispatch the signal in the middle of the task. The
// handler must still wait, so that it never runs on top of a half-finished task.
TEST(GtkEventLoop, ATerminateSignalDuringATaskWaitsForTheTaskToReturn) {
    auto loop = make_gtk_event_loop();
    std::vector<std::string> order;
    loop->on_terminate_signal([&] {
        order.push_back("terminate handler");
        loop->quit(0);
    });
    loop->invoke([&] {
        order.push_back("task start");
        // A second watcher on the same signal tells when GLib has seen it.
        bool seen = false;
        const guint watcher = g_unix_signal_add(
            SIGTERM,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_CONTINUE;
            },
            &seen);
        kill(getpid(), SIGTERM);
        iterate_nested_until(seen);
        // The watcher writes to a local of this task, so it has to go before the task returns.
        g_source_remove(watcher);
        EXPECT_TRUE(seen);
        order.push_back("task end");
    });
    EXPECT_EQ(loop->run(), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"task start", "task end", "terminate handler"}));
}

TEST(GtkEventLoop, TasksLeftWhenTheLoopIsDestroyedAreDroppedNotRun) {
    bool ran = false;
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watch = captured;
    {
        auto loop = make_gtk_event_loop();
        loop->invoke([&ran, captured] { ran = true; });
        // Leaves the queued task as the only owner of the value, so the weak pointer expires only
        // if the loop destroys the task together with its captures.
        captured.reset();
    }
    // The wake-up is still pending in the default context; dispatching it
    // must neither run the task nor touch the destroyed loop.
    for (int i = 0; i < 10 && g_main_context_pending(nullptr); ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace lumaret::platform
