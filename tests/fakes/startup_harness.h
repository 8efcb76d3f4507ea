#pragma once
// Every facility start-up takes, as fakes, and the record that hands them to
// run_app(): a portable copy whose data folder sits beside the executable.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "app/startup.h"
#include "config/storage.h"
#include "fakes/app_harness.h"
#include "fakes/fake_ui.h"
#include "fakes/fakes.h"
#include "fakes/update_fakes.h"

namespace lumaret::testing {

struct StartupFakes {
    FakeMachine machine;
    FakeClock clock;
    // Shares the clock above, so each recorded pause also moves the time forward.
    FakeSleeper sleeper{&clock};
    FakeDataProtection protection;
    FakeEventLoop loop;
    FakeWindowFactory windows;
    FakeWebViewHost views;
    FakeDesktop desktop;
    FakeSingleInstance instance;
    Deployment deployment = test_deployment();
    // Cannot be copied, which keeps the whole struct from being copied and its internal pointers
    // from going astray.
    TempDir dir;
    FakeHttpClient http;
    FakeLauncher launcher;
    ManualWorkers workers;
    updater::Facilities updates{http, launcher, machine, workers};
    app::Platform platform{machine,
                           clock,
                           sleeper,
                           protection,
                           loop,
                           windows,
                           views,
                           desktop,
                           instance,
                           nullptr,
                           {},
                           deployment,
                           "<html>sidebar</html>",
                           "",
                           updates};

    StartupFakes() {
        // Only the folders are created; no file exists at this path.
        machine.exe = dir / "app" / "lumaret-web";
        std::filesystem::create_directories(data());
    }
    std::filesystem::path data() const { return dir / "app" / "data"; }
};

// Three workspaces "W-a", "W-b" and "W-c" (ids "aaaaaaaaaaaa"…), in their
// own folders, nothing else set.
inline config::AppConfig three_workspaces() {
    config::AppConfig c;
    for (const char* id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"}) {
        config::AccountProfile a;
        a.id = id;
        a.name = std::string("W-") + id[0];
        a.folder_name = a.name;
        c.accounts.push_back(a);
    }
    return c;
}

// The whole program over fakes with three workspaces "W-a" (active), "W-b"
// (auto-wake: live in the background) and "W-c" (resting); the test acts
// from inside the running loop.
struct RunningProgram : StartupFakes {
    explicit RunningProgram(const std::string& language = "en", uint64_t auto_sleep_minutes = 15) {
        config::AppConfig c = three_workspaces();
        c.accounts[1].auto_wake = true;
        c.active_account_id = "aaaaaaaaaaaa";
        c.settings.language = language;
        c.settings.auto_sleep_minutes = auto_sleep_minutes;
        EXPECT_TRUE(config::save_config(data(), c, protection).ok());
    }

    // Runs the program with `body` inside its loop; events the body causes
    // are delivered by `deliver()`.
    void run(const std::function<void()>& body) {
        loop.on_run = [&] {
            loop.run_pending();
            body();
            loop.quit(0);
        };
        EXPECT_EQ(app::run_app(platform), 0);
    }
    void deliver() { loop.run_pending(); }
    ViewRecord& view(char id) { return *views.for_dir(std::string("W-") + id).back(); }
};

}  // namespace lumaret::testing
