// The sidebar page's update pill, settings dot, status line and install
// button as the host's snapshots move through a check and an installation.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/commands.h"
#include "sidebar_page_harness.h"

namespace lumaret::testing {
namespace {

// Renders one page through a list of update states and, after each render, reads five values back
// from the DOM with a single script and compares them as one JSON object. The same page serves all
// the steps, so an expectation can depend on what an earlier render left in the DOM. Afterwards an
// offer is put back, the pill and the two buttons are clicked, and the commands the page sent are
// compared in order.
constexpr const char* kUpdateElementsJs = R"JS(
    const $ = id => document.getElementById(id);
    const shown = el => getComputedStyle(el).display !== 'none';
    return { pill: shown($('updatePill')), pillText: $('updatePillText').textContent,
             dot: shown($('settingsDot')), status: $('lblUpdateStatus').textContent,
             install: $('btnInstallUpd').style.display };
)JS";

TEST(SidebarUpdateStatus, PillDotStatusAndInstallFollowTheSnapshots) {
    SidebarPage page;
    ASSERT_TRUE(page.ok());
    App app;
    add_workspace(app, "a", "Alpha", workspaces::RunState::Visible);
    app.config.active_account_id = "a";
    const updater::UpdateInfo offer{
        "2.1.0", 210, "Faster", "https://u/x", "f", "5 MB", std::string(64, 'a')};
    struct Step {
        const char* label;
        bool checking;
        bool installing;
        bool offered;
        nlohmann::json seen;
        bool failed = false;
    };
    auto seen = [](bool pill, const char* text, bool dot, const char* status, const char* install) {
        return nlohmann::json{{"pill", pill},
                              {"pillText", text},
                              {"dot", dot},
                              {"status", status},
                              {"install", install}};
    };
    // In order: each state starts from what the previous one left.
    const std::vector<Step> steps = {
        {"nothing offered", false, false, false, seen(false, "", false, "Up to date", "none")},
        {"a check runs", true, false, false,
         seen(false, "", false, "Checking for updates...", "none")},
        {"an offer", false, false, true,
         seen(true, "New update: v2.1.0", true, "New update: v2.1.0", "inline-flex")},
        // Pill and dot keep what they showed while checking or installing.
        {"checking again", true, false, true,
         seen(true, "New update: v2.1.0", true, "Checking for updates...", "none")},
        {"installing", false, true, true,
         seen(true, "New update: v2.1.0", true, "Downloading update...", "none")},
        {"the offer is gone", false, false, false,
         seen(false, "New update: v2.1.0", false, "Up to date", "none")},
        {"a check failed", false, false, false,
         seen(false, "New update: v2.1.0", false, "Update check failed", "none"), true},
        // An offer still stands after a later check failed.
        {"an offer, then a failed check", false, false, true,
         seen(true, "New update: v2.1.0", true, "New update: v2.1.0", "inline-flex"), true},
        {"a check succeeded", false, false, false,
         seen(false, "New update: v2.1.0", false, "Up to date", "none")},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        app.update_checking = s.checking;
        app.update_installing = s.installing;
        app.update_check_failed = s.failed;
        app.update_info = s.offered ? std::optional(offer) : std::nullopt;
        page.render(app);
        EXPECT_EQ(page.eval(kUpdateElementsJs), s.seen);
    }

    // The pill opens the settings; its buttons send the two commands.
    app.update_info = offer;
    app.update_checking = false;
    app.update_installing = false;
    page.render(app);
    page.take_commands();
    page.eval(click_js("updatePill"));
    EXPECT_EQ(
        page.eval("return document.getElementById('settingsModal').classList.contains('show');"),
        true);
    page.eval(click_js("btnCheckUpd"));
    page.eval(click_js("btnInstallUpd"));
    auto commands = page.take_commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], command("set_modal", {{"open", true}}));
    EXPECT_EQ(commands[1], command("check_update", {{"manual", true}}));
    EXPECT_EQ(commands[2], command("install_update"));
    EXPECT_EQ(page.page_errors(), nlohmann::json::array());
}

// A copy the package manager updates still shows the offer, says who installs
// it, and has no install button; a portable copy keeps its button.
TEST(SidebarUpdateStatus, AnInstalledCopyShowsTheOfferWithoutTheInstallButtonInBothLanguages) {
    SidebarPage page;
    ASSERT_TRUE(page.ok());
    App app;
    add_workspace(app, "a", "Alpha", workspaces::RunState::Visible);
    app.config.active_account_id = "a";
    app.update_info = updater::UpdateInfo{
        "2.1.0", 210, "Faster", "https://u/x", "f", "5 MB", std::string(64, 'a')};
    struct Case {
        const char* language;
        bool installed;
        const char* pill;
        const char* status;
        const char* install;
    };
    const Case cases[] = {
        {"en", true, "New update: v2.1.0",
         "New update: v2.1.0 — updated by your system's package manager", "none"},
        {"vi", true, "Có bản mới: v2.1.0",
         "Có bản mới: v2.1.0 — được cập nhật qua trình quản lý gói của hệ thống", "none"},
        {"vi", false, "Có bản mới: v2.1.0", "Có bản mới: v2.1.0", "inline-flex"},
        {"en", false, "New update: v2.1.0", "New update: v2.1.0", "inline-flex"},
        {"en", true, "New update: v2.1.0",
         "New update: v2.1.0 — updated by your system's package manager", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + (c.installed ? ", installed" : ", portable"));
        app.config.settings.language = c.language;
        app.installed_copy = c.installed;
        page.render(app);
        EXPECT_EQ(page.eval(kUpdateElementsJs), (nlohmann::json{{"pill", true},
                                                                {"pillText", c.pill},
                                                                {"dot", true},
                                                                {"status", c.status},
                                                                {"install", c.install}}));
    }
    // Checking again shows the check, as for any copy.
    app.update_checking = true;
    page.render(app);
    EXPECT_EQ(page.eval(kUpdateElementsJs)["status"], "Checking for updates...");
    EXPECT_EQ(page.page_errors(), nlohmann::json::array());
}

}  // namespace
}  // namespace lumaret::testing
