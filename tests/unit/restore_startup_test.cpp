#include <gtest/gtest.h>

#include "app/startup.h"
#include "config/storage.h"
#include "fakes/app_harness.h"

namespace lumaret::app {
namespace {

namespace fs = std::filesystem;

// A start after a restore and an import were cut short: the workspace opens
// with its old session tree, and nothing half-done is left.
TEST(RestoreAtStartup, RepairsInterruptedRestoresBeforeViewsOpen) {
    testing::FakeMachine machine;
    testing::FakeClock clock;
    testing::FakeSleeper sleeper{&clock};
    testing::FakeDataProtection protection;
    testing::FakeEventLoop loop;
    testing::FakeWindowFactory windows;
    testing::FakeWebViewHost views;
    testing::FakeDesktop desktop;
    testing::FakeSingleInstance instance;
    Deployment deployment = testing::test_deployment();
    testing::TempDir dir;
    testing::FakeHttpClient http;
    testing::FakeLauncher launcher;
    testing::ManualWorkers workers;
    updater::Facilities updates{http, launcher, machine, workers};
    Platform platform{machine,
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
    machine.exe = dir / "app" / "lumaret-web";
    const fs::path data = dir / "app" / "data";
    fs::create_directories(data);

    config::AppConfig c;
    config::AccountProfile a;
    a.id = "aaaaaaaaaaaa";
    a.name = "Alpha";
    a.folder_name = "Alpha";
    c.accounts.push_back(a);
    c.active_account_id = a.id;
    ASSERT_TRUE(config::save_config(data, c, protection).ok());
    const fs::path profile = data / "profiles" / "Alpha";
    testing::write_file(profile / "EBWebView._old" / "Local State", "signed in");
    testing::write_file(profile / "_restore_staging" / "EBWebView" / "Local State", "partial");
    const fs::path import = data / "profiles" / "_import_0123456789abcdef0123456789abcdef";
    testing::write_file(import / "EBWebView" / "x", "partial");

    bool checked = false;
    loop.on_run = [&] {
        // The view exists by now; its tree was back before it was made.
        EXPECT_EQ(views.for_dir("Alpha").size(), 1u);
        EXPECT_EQ(testing::read_file(profile / "EBWebView" / "Local State"), "signed in");
        checked = true;
        loop.quit(0);
    };
    EXPECT_EQ(run_app(platform), 0);
    EXPECT_TRUE(checked);
    EXPECT_FALSE(fs::exists(profile / "EBWebView._old"));
    EXPECT_FALSE(fs::exists(profile / "_restore_staging"));
    EXPECT_FALSE(fs::exists(import));
}

}  // namespace
}  // namespace lumaret::app
