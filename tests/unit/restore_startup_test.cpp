#include <gtest/gtest.h>

#include "app/startup.h"
#include "config/storage.h"
#include "fakes/app_harness.h"
#include "fakes/startup_harness.h"

namespace lumaret::app {
namespace {

namespace fs = std::filesystem;

// A start after a restore and an import were cut short: the workspace opens
// with its old session tree, and nothing half-done is left.
TEST(RestoreAtStartup, RepairsInterruptedRestoresBeforeViewsOpen) {
    testing::StartupFakes f;
    auto& loop = f.loop;
    auto& views = f.views;
    auto& protection = f.protection;
    auto& platform = f.platform;
    const fs::path data = f.data();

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
