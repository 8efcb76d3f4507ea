#pragma once
// An AppContext over fakes, with a few workspaces, for handler tests.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/app.h"
#include "app/jobs.h"
#include "config/model.h"
#include "fakes/fake_ui.h"
#include "fakes/fakes.h"
#include "fakes/update_fakes.h"

namespace lumaret::testing {

// For FakeEventLoop::when_idle: long work that waits on a worker or a timer
// goes on (the workers' tasks run, else every timer fires once); no more
// after `turns` turns, so that work that never ends fails the test.
inline std::function<bool()> long_work_goes_on(FakeEventLoop& loop, ManualWorkers& workers,
                                               int turns = 1000) {
    return [&loop, &workers, turns]() mutable {
        if (turns-- <= 0) {
            ADD_FAILURE() << "the long work never ended";
            return false;
        }
        if (workers.pending() > 0) {
            workers.run_all();
        } else {
            loop.fire_timers();
        }
        return true;
    };
}

inline Deployment test_deployment() {
    Deployment d;
    d.chat_start_url = "https://chat.zalo.me/";
    d.chat_domains = {"zalo.me", "zaloapp.com"};
    d.cdn_domain = "zadn.vn";
    return d;
}

struct AppHarness {
    FakeClock clock;
    FakeSleeper sleeper{&clock};
    FakeDataProtection protection;
    FakeWebViewHost views;
    FakeDesktop desktop;
    FakeEventLoop loop;
    Deployment deployment = test_deployment();
    TempDir dir;
    FakeHttpClient http;
    FakeLauncher launcher;
    FakeMachine machine;
    ManualWorkers workers;
    updater::Facilities updates{http, launcher, machine, workers};
    AppContext ctx;
    FakeMainWindow* window = nullptr;

    // `real_protection`: the program's protection in place of the fake one.
    explicit AppHarness(size_t accounts = 3, platform::DataProtection* real_protection = nullptr)
        : ctx{Services{clock, sleeper, real_protection != nullptr ? *real_protection : protection,
                       views, desktop, loop, deployment, updates},
              {},
              {},
              nullptr,
              nullptr,
              {},
              std::nullopt,
              {}} {
        auto w = std::make_unique<FakeMainWindow>();
        window = w.get();
        ctx.window = std::move(w);
        ctx.app.data_dir = dir.path();
        ctx.app.sidebar_ready = true;  // as after the page's "ready"
        static const char* names[] = {"a", "b", "c", "d", "e", "f"};
        for (size_t i = 0; i < accounts; ++i) {
            config::AccountProfile p;
            p.id = names[i];
            p.name = std::string("Work ") + names[i];
            p.folder_name = p.name;
            ctx.app.config.accounts.push_back(p);
            workspaces::register_workspace(ctx.app.workspaces, p.id, clock.now());
        }
        if (accounts > 0) {
            ctx.app.config.active_account_id = "a";
        }
        ctx.app.icon_badge = 0;
    }

    // Makes a workspace live (visible when it is the active one).
    void wake(const std::string& id) {
        auto env = ctx.view_env();
        for (const auto& a : ctx.app.config.accounts) {
            if (a.id == id) {
                auto s = workspaces::create_view(ctx.app.workspaces, env, ctx.app.data_dir, a,
                                                 {.rect = platform::Rect{256, 0, 984, 800},
                                                  .visible = ctx.app.config.active_account_id == id,
                                                  .low_memory = true,
                                                  .shortcuts_enabled = true});
                ASSERT_TRUE(s.ok()) << s.error();
            }
        }
    }
    workspaces::WorkspaceRuntime& entry(const std::string& id) { return ctx.app.workspaces.at(id); }
    // Lets the scheduled write happen: its timer fires, the loop runs it.
    void settle() {
        loop.fire_timers();
        loop.run_pending();
    }
    // Runs the long work queued so far to its end: its loop tasks, its
    // workers' tasks and the timers it waits on (every timer fires).
    // `between` runs before each turn (time going on while it waits).
    void run_jobs(const std::function<void()>& between = {}) {
        auto goes_on = long_work_goes_on(loop, workers);
        do {
            if (between) {
                between();
            }
            loop.run_pending();
        } while (ctx.jobs && ctx.jobs->busy() && goes_on());
    }
    // Whether the configuration was written, scheduled writes included.
    bool saved() {
        settle();
        return std::filesystem::exists(dir / "config.json");
    }
};

}  // namespace lumaret::testing
