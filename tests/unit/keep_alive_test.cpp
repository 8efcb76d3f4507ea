#include "workspaces/keep_alive.h"

#include <gtest/gtest.h>

#include "fakes/app_harness.h"

namespace lumaret::workspaces {
namespace {

using namespace std::chrono_literals;

struct KeepAlive : ::testing::Test {
    testing::AppHarness h{4};  // a is active; b, c, d rest
    platform::Rect rect{256, 0, 984, 800};

    bool cycle(uint32_t hours = 12) {
        auto env = h.ctx.view_env();
        return keep_alive_cycle(h.ctx.app.workspaces, env, h.dir.path(), h.ctx.app.config.accounts,
                                h.ctx.app.config.active_account_id, rect, hours, true);
    }
    std::vector<std::string> live() {
        std::vector<std::string> out;
        for (auto& [id, e] : h.ctx.app.workspaces) {
            if (e.view) {
                out.push_back(id);
            }
        }
        return out;
    }
};

TEST_F(KeepAlive, RequestedWorkspacesWakeOneAtATimeInAccountOrder) {
    h.wake("a");
    // Account order differs from the registry's (sorted) order.
    std::swap(h.ctx.app.config.accounts[1], h.ctx.app.config.accounts[3]);  // a, d, c, b
    EXPECT_EQ(request_refresh_all(h.ctx.app.workspaces, std::string("a")), 3u);

    EXPECT_TRUE(cycle());
    EXPECT_EQ(live(), (std::vector<std::string>{"a", "d"}));
    auto d = h.views.for_dir("Work d").front();
    EXPECT_FALSE(d->spec.visible);
    EXPECT_TRUE(d->spec.low_memory);  // whatever low_memory_background says
    EXPECT_EQ(h.entry("d").wake_deadline, h.clock.now() + 35s);
    EXPECT_FALSE(h.entry("d").refresh_requested);

    h.clock.advance(20s);
    EXPECT_FALSE(cycle());  // a wake is in progress
    EXPECT_EQ(live(), (std::vector<std::string>{"a", "d"}));

    h.clock.advance(20s);  // 40 s: d's wake is over, c wakes in the same pass
    EXPECT_TRUE(cycle());
    EXPECT_EQ(live(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(h.entry("d").state, RunState::Resting);

    h.clock.advance(35s);
    EXPECT_TRUE(cycle());
    EXPECT_EQ(live(), (std::vector<std::string>{"a", "b"}));
    h.clock.advance(35s);
    EXPECT_TRUE(cycle());
    EXPECT_EQ(live(), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(cycle());  // nothing left to do
}

TEST_F(KeepAlive, NothingRequestedWhenEverythingIsAwake) {
    for (const char* id : {"a", "b", "c", "d"}) {
        h.wake(id);
    }
    EXPECT_EQ(request_refresh_all(h.ctx.app.workspaces, std::string("a")), 0u);
    EXPECT_FALSE(cycle());
    EXPECT_EQ(h.views.views.size(), 4u);
}

TEST_F(KeepAlive, TimeBasedWakesAndZeroHoursTurnsThemOff) {
    h.clock.advance(12h - 1s);
    EXPECT_FALSE(cycle());
    h.clock.advance(1s);
    EXPECT_FALSE(cycle(0));  // off: only requests wake
    EXPECT_TRUE(cycle(12));
    EXPECT_EQ(live(), std::vector<std::string>{"b"});
    // A last refresh in the future counts as just now.
    h.entry("c").last_refresh_at = h.clock.now() + 1h;
    h.entry("d").last_refresh_at = h.clock.now() + 1h;
    h.clock.advance(35s);
    EXPECT_TRUE(cycle(12));  // ends b's wake, wakes nobody
    EXPECT_TRUE(live().empty());
}

TEST_F(KeepAlive, ShowingAWorkspaceDuringItsWakeKeepsIt) {
    h.wake("a");
    request_refresh_all(h.ctx.app.workspaces, std::string("a"));
    ASSERT_TRUE(cycle());
    auto env = h.ctx.view_env();
    h.ctx.app.config.active_account_id = "b";
    ASSERT_TRUE(activate_workspace(h.ctx.app.workspaces, env, h.dir.path(),
                                   h.ctx.app.config.accounts, "b",
                                   {.rect = rect, .modal_open = false, .shortcuts_enabled = true})
                    .ok());
    EXPECT_FALSE(h.entry("b").wake_deadline);
    h.clock.advance(1min);
    cycle();
    EXPECT_TRUE(h.entry("b").view);
    EXPECT_EQ(h.entry("b").state, RunState::Visible);
    EXPECT_EQ(h.views.for_dir("Work b").size(), 1u);  // the woken view was kept
}

TEST_F(KeepAlive, TheActiveWorkspaceIsNeverRestedOrWoken) {
    // The active workspace rests (say, its view failed) and is due: it is skipped.
    h.clock.advance(13h);
    request_refresh_all(h.ctx.app.workspaces, std::string("a"));
    EXPECT_FALSE(h.entry("a").refresh_requested);
    ASSERT_TRUE(cycle());
    EXPECT_FALSE(h.entry("a").view);
    // An active workspace with a stale deadline keeps its view.
    h.wake("a");
    h.entry("a").wake_deadline = h.clock.now() - 1s;
    cycle();
    EXPECT_TRUE(h.entry("a").view);
}

TEST_F(KeepAlive, FailedWakesRetryOnlyWhenTimeBased) {
    h.clock.advance(13h);
    h.views.fail_index = 0;  // the first wake fails
    auto refreshed = h.entry("b").last_refresh_at;
    EXPECT_FALSE(cycle());
    EXPECT_EQ(h.entry("b").last_refresh_at, refreshed);
    EXPECT_TRUE(cycle());  // retried on the next pass
    EXPECT_EQ(live(), std::vector<std::string>{"b"});

    testing::AppHarness fresh(3);
    fresh.views.fail_index = 0;
    request_refresh_all(fresh.ctx.app.workspaces, std::string("a"));
    auto env = fresh.ctx.view_env();
    auto run = [&] {
        return keep_alive_cycle(fresh.ctx.app.workspaces, env, fresh.dir.path(),
                                fresh.ctx.app.config.accounts, std::string("a"), rect, 12, true);
    };
    EXPECT_FALSE(run());
    EXPECT_FALSE(fresh.entry("b").refresh_requested);  // a requested wake is not retried
    EXPECT_TRUE(run());                                // c is next
    EXPECT_TRUE(fresh.entry("c").view);
    EXPECT_FALSE(fresh.entry("b").view);
}

}  // namespace
}  // namespace lumaret::workspaces
