/*
 * Builds a complete set of fakes wired together for one start-up test. The test adjusts the fakes,
 * passes `platform` on, then inspects the same fakes. Members are initialized in declaration
 * order, so `updates` and `platform` must stay below what they are built from.
 */
#pragma once
// Every facility start-up takes, as fakes, and the record that hands them to
// run_app(): a portable copy whose data folder sits beside the executable.

#include <filesystem>

#include "app/startup.h"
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

}  // namespace lumaret::testing
