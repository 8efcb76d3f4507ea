/*
 * Checks how the main window is divided, remembered and placed again, and how switching workspaces
 * changes views, state and the saved config. Bounds go round in a circle: remember_bounds turns
 * the window's physical pixels into scaled units in the settings, and initial_window_spec reads
 * those settings at the next start and fits them to the screens. The tests change fields of the
 * fakes between calls, so the order of steps inside a test matters. The last tests use AppHarness,
 * where a workspace has a view only once it has been woken or switched to.
 */
#include "app/window_ops.h"

#include <gtest/gtest.h>

#include <limits>

#include "config/storage.h"
#include "fakes/app_harness.h"
#include "fakes/startup_harness.h"

namespace lumaret::app {
namespace {

using platform::Rect;

// The sidebar is 256 wide, or 72 when collapsed, but never wider than the window. The workspace
// starts at the full sidebar width even when the window is narrower, and keeps a width of at least
// 1: at 200 wide the sidebar gets 200 and the workspace sits at 256 with width 1.
TEST(Layout, GeometryTable) {
    struct Case {
        ContentSize size;
        bool collapsed;
        bool modal;
        Rect sidebar;
        Rect workspace;
    };
    // While a modal is open the sidebar's rectangle covers the whole content area, and the
    // workspace keeps the rectangle it would have had without the modal.
    const Case cases[] = {
        {{1240, 800}, false, false, {0, 0, 256, 800}, {256, 0, 984, 800}},
        {{300, 600}, false, false, {0, 0, 256, 600}, {256, 0, 44, 600}},
        {{200, 600}, false, false, {0, 0, 200, 600}, {256, 0, 1, 600}},
        {{1240, 800}, true, false, {0, 0, 72, 800}, {72, 0, 1168, 800}},
        {{1240, 800}, false, true, {0, 0, 1240, 800}, {256, 0, 984, 800}},
        {{200, 600}, false, true, {0, 0, 200, 600}, {256, 0, 1, 600}},
        {{60, 100}, true, false, {0, 0, 60, 100}, {72, 0, 1, 100}},
    };
    for (const auto& c : cases) {
        auto l = compute_layout(c.size, c.collapsed, c.modal);
        EXPECT_EQ(l.sidebar, c.sidebar) << c.size.width << " collapsed=" << c.collapsed;
        EXPECT_EQ(l.workspace, c.workspace) << c.size.width << " collapsed=" << c.collapsed;
    }
}

// Physical pixels are divided by the scale and rounded: 1500 / 1.5 is 1000, and 1001 / 2 is 500.5,
// which becomes 501. An empty client area gives 1 by 1, so later arithmetic never meets a zero
// size.
TEST(Layout, ContentSizeRoundsAndNeverReachesZero) {
    testing::FakeMainWindow w;
    struct Case {
        int64_t pw, ph;
        double scale;
        ContentSize expected;
    };
    const Case cases[] = {
        {1500, 1050, 1.5, {1000, 700}},
        {1001, 3, 2.0, {501, 2}},  // halves away from zero
        {0, 0, 1.0, {1, 1}},
        {2480, 1600, 2.0, {1240, 800}},
    };
    for (const auto& c : cases) {
        w.client = {c.pw, c.ph};
        w.scale = c.scale;
        EXPECT_EQ(content_size(w), c.expected) << c.pw << "x" << c.ph << "@" << c.scale;
    }
}

TEST(Layout, AppliesToSidebarAndLiveViewsOnlyAndSkipsMinimised) {
    testing::AppHarness h;
    // Gives workspace a a live view; without it layout would have nothing to resize and for_dir
    // would find no view.
    h.wake("a");
    auto sidebar = std::make_unique<testing::FakeWebView>(std::make_shared<testing::ViewRecord>());
    h.window->client = {300, 600};
    layout(h.ctx.app, *h.window, nullptr);
    auto a = h.views.for_dir("Work a").front();
    EXPECT_EQ(a->bounds, (Rect{256, 0, 44, 600}));

    // The sidebar collapses while the window is minimised, so a layout that ignored the minimised
    // state would move the view. After the restore, one call brings in both the new size and the
    // collapsed sidebar: 1240 - 72 leaves 1168.
    h.ctx.app.config.settings.sidebar_collapsed = true;
    h.window->minimized = true;
    layout(h.ctx.app, *h.window, nullptr);
    EXPECT_EQ(a->bounds, (Rect{256, 0, 44, 600}));  // minimised: untouched

    h.window->minimized = false;
    h.window->client = {1240, 800};
    layout(h.ctx.app, *h.window, nullptr);
    EXPECT_EQ(a->bounds, (Rect{72, 0, 1168, 800}));
}

// Position and size are both divided by the scale: 2000 by 1400 at 200, 100 with scale 2 is saved
// as 1000 by 700 at 100, 50. A minimised window, or one below 700 by 480, leaves the record as it
// was. A maximised one changes only the flag, and only if there is a record to change.
TEST(RememberBounds, Table) {
    struct Case {
        const char* what;
        int64_t pw, ph, ox, oy;
        double scale;
        bool minimized, maximized;
        std::optional<config::WindowBounds> before;
        std::optional<config::WindowBounds> after;
    };
    // Differs from all the windows it is paired with below, so a row that expects it to be kept
    // cannot pass by accident.
    const config::WindowBounds prior{10, 20, 900, 600, false};
    const Case cases[] = {
        {"normal", 1240, 800, -30, 40, 1.0, false, false, std::nullopt,
         config::WindowBounds{-30, 40, 1240, 800, false}},
        {"scale 2", 2000, 1400, 200, 100, 2.0, false, false, std::nullopt,
         config::WindowBounds{100, 50, 1000, 700, false}},
        {"scale 1.5", 1500, 1050, 300, 150, 1.5, false, false, prior,
         config::WindowBounds{200, 100, 1000, 700, false}},
        {"minimised keeps", 100, 100, 0, 0, 1.0, true, false, prior, prior},
        {"maximised keeps the normal placement", 1920, 1080, 0, 0, 1.0, false, true, prior,
         config::WindowBounds{10, 20, 900, 600, true}},
        {"maximised before any record", 1920, 1080, 0, 0, 1.0, false, true, std::nullopt,
         std::nullopt},
        {"too narrow", 699, 800, 0, 0, 1.0, false, false, prior, prior},
        {"too low", 800, 479, 0, 0, 1.0, false, false, std::nullopt, std::nullopt},
        {"smallest recorded", 700, 480, 5, 5, 1.0, false, false, std::nullopt,
         config::WindowBounds{5, 5, 700, 480, false}},
    };
    for (const auto& c : cases) {
        App app;
        app.config.settings.window_bounds = c.before;
        testing::FakeMainWindow w;
        w.client = {c.pw, c.ph};
        w.outer = {c.ox, c.oy};
        w.scale = c.scale;
        w.minimized = c.minimized;
        w.maximized = c.maximized;
        remember_bounds(app, w);
        EXPECT_EQ(app.config.settings.window_bounds, c.after) << c.what;
    }
}

TEST(RememberBounds, RestoreAfterMaximiseRecordsNormalPlacementAgain) {
    App app;
    testing::FakeMainWindow w;
    w.client = {1000, 700};
    w.outer = {50, 60};
    // This first call must record something. A maximised window adds no record of its own, and the
    // check on the maximized flag below reads through the optional.
    remember_bounds(app, w);
    w.maximized = true;
    remember_bounds(app, w);
    EXPECT_TRUE(app.config.settings.window_bounds->maximized);
    w.maximized = false;
    // Only the size changes; the position stays at 50, 60. The record must take the new size and
    // drop the flag in the same call.
    w.client = {1100, 720};
    remember_bounds(app, w);
    EXPECT_EQ(app.config.settings.window_bounds, (config::WindowBounds{50, 60, 1100, 720, false}));
}

// These are the rules when no screens are passed. Saved bounds under 780 by 520 are dropped as a
// whole, with their position and maximised flag, and the default 1240 by 800 is used without a
// position. Otherwise the size is kept and negative coordinates are raised to 0.
TEST(InitialPlacement, SavedBoundsRules) {
    struct Case {
        std::optional<config::WindowBounds> saved;
        uint32_t w, h;
        std::optional<platform::PhysicalPoint> pos;
        bool maximized;
    };
    const Case cases[] = {
        {std::nullopt, 1240, 800, std::nullopt, false},
        {config::WindowBounds{10, 10, 800, 519, true}, 1240, 800, std::nullopt, false},
        {config::WindowBounds{10, 10, 779, 600, true}, 1240, 800, std::nullopt, false},
        {config::WindowBounds{-1900, 30, 1000, 700, false}, 1000, 700,
         platform::PhysicalPoint{0, 30}, false},
        {config::WindowBounds{40, -5, 780, 520, true}, 780, 520, platform::PhysicalPoint{40, 0},
         true},
    };
    for (const auto& c : cases) {
        config::AppSettings s;
        s.window_bounds = c.saved;
        auto spec = initial_window_spec(s);
        EXPECT_EQ(spec.title, "Lumaret Web");
        EXPECT_EQ(spec.min_width, 780u);
        EXPECT_EQ(spec.min_height, 520u);
        EXPECT_EQ(spec.width, c.w);
        EXPECT_EQ(spec.height, c.h);
        EXPECT_EQ(spec.position.has_value(), c.pos.has_value());
        if (spec.position && c.pos) {
            EXPECT_EQ(spec.position->x, c.pos->x);
            EXPECT_EQ(spec.position->y, c.pos->y);
        }
        EXPECT_EQ(spec.maximized, c.maximized);
    }
}

// With screens given, the window goes to the screen it overlaps most, or to the nearest if it
// overlaps none. Its size is cut to that screen but not below 780 by 520, and then it is moved
// just far enough to fit inside.
TEST(InitialPlacement, SavedBoundsComeBackOnTheScreensThereAre) {
    const std::vector<Rect> one = {Rect{0, 0, 1280, 800}};
    // A laptop's screen with a taller one to its right, a little higher up.
    const std::vector<Rect> two = {Rect{0, 0, 1920, 1080}, Rect{1920, -200, 1440, 2560}};
    struct Case {
        const char* what;
        std::vector<Rect> screens;
        config::WindowBounds saved;
        int64_t x, y;
        uint32_t w, h;
    };
    // On one 1280 by 800 screen, a 1000 by 700 window saved far off lands at 1280 - 1000 = 280 and
    // 800 - 700 = 100. "mostly on the second screen" has 120 of its width on the first screen and
    // 880 on the second, so it moves to x 1920. The far right case ends at 1920 + 1440 - 1000 =
    // 2360 and -200 + 2560 - 700 = 1660. At the int32 extremes, position plus size no longer fits
    // in 32 bits.
    const Case cases[] = {
        {"on screen stays", one, {30, 40, 1000, 700, false}, 30, 40, 1000, 700},
        {"far off at the largest saved position",
         one,
         {32767, 32767, 1000, 700, false},
         280,
         100,
         1000,
         700},
        {"off to the left and above", one, {-1900, -3000, 900, 600, true}, 0, 0, 900, 600},
        {"partly past the right edge", one, {1000, 20, 900, 600, false}, 380, 20, 900, 600},
        {"larger than the screen", one, {-10, -10, 3000, 2000, false}, 0, 0, 1280, 800},
        {"at the int32 extremes",
         one,
         {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 800, 600,
          false},
         0,
         200,
         800,
         600},
        {"a screen smaller than the minimum size",
         {Rect{0, 0, 640, 480}},
         {100, 100, 1000, 700, false},
         0,
         0,
         780,
         520},
        {"on the second screen stays", two, {2000, -150, 1000, 700, false}, 2000, -150, 1000, 700},
        {"mostly on the second screen", two, {1800, 100, 1000, 700, false}, 1920, 100, 1000, 700},
        {"above the second screen", two, {2500, -5000, 1000, 700, false}, 2360, -200, 1000, 700},
        {"off the far right goes to the nearest screen",
         two,
         {32767, 32767, 1000, 700, false},
         2360,
         1660,
         1000,
         700},
        {"below the screen", one, {100, 5000, 1000, 700, false}, 100, 100, 1000, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config::AppSettings s;
        s.window_bounds = c.saved;
        auto spec = initial_window_spec(s, c.screens);
        ASSERT_TRUE(spec.position);
        EXPECT_EQ(spec.position->x, c.x);
        EXPECT_EQ(spec.position->y, c.y);
        EXPECT_EQ(spec.width, c.w);
        EXPECT_EQ(spec.height, c.h);
        // Moving or shrinking the window must not lose the saved maximised flag.
        EXPECT_EQ(spec.maximized, c.saved.maximized);
    }
}

TEST(InitialPlacement, StartUpAsksForTheScreens) {
    testing::StartupFakes h;
    std::optional<platform::PhysicalPoint> position;
    // Runs in place of the event loop, while the window exists. The quit code given here is what
    // run_app is expected to return.
    h.loop.on_run = [&] {
        position = h.windows.last->spec.position;  // the window is gone after the loop
        h.loop.quit(0);
    };
    config::AppConfig c = config::default_config();
    c.settings.window_bounds = config::WindowBounds{32767, 32767, 1000, 700, false};
    // run_app gets only the platform, so the bounds can reach it only through the config on disk,
    // which must be written before the start.
    ASSERT_TRUE(config::save_config(h.data(), c, h.protection).ok());
    h.windows.screen_areas = {platform::Rect{0, 0, 1280, 800}};
    EXPECT_EQ(app::run_app(h.platform), 0);
    ASSERT_TRUE(position);
    EXPECT_EQ(position->x, 280);
    EXPECT_EQ(position->y, 100);
}

// In front means visible, not minimised and active, all at once. request_attention raises the
// urgent mark only when the window is not in front, so the same call does nothing at first and
// works once active is false.
TEST(WindowOps, ForegroundAndAttention) {
    testing::FakeMainWindow w;
    EXPECT_TRUE(is_foreground(w));
    w.minimized = true;
    EXPECT_FALSE(is_foreground(w));  // minimised, even if it was the last active one
    w.minimized = false;
    w.visible = false;
    EXPECT_FALSE(is_foreground(w));

    w.visible = true;
    request_attention(w, true);
    EXPECT_FALSE(w.urgent);  // already in front
    w.active = false;
    request_attention(w, true);
    EXPECT_TRUE(w.urgent);
    w.active = true;
    request_attention(w, false);  // gaining focus always clears it
    EXPECT_FALSE(w.urgent);
}

// The id must be checked before anything is touched: the active id stays "a", no config file is
// written and no view is created.
TEST(SwitchWorkspace, UnknownIdChangesAndSavesNothing) {
    testing::AppHarness h;
    switch_workspace(h.ctx, "zzz");
    EXPECT_EQ(h.ctx.app.config.active_account_id, "a");
    EXPECT_FALSE(h.saved());
    EXPECT_TRUE(h.views.views.empty());
}

TEST(SwitchWorkspace, CreatesRestingViewShowsItAndHidesOthers) {
    testing::AppHarness h;
    // Workspace a needs a live view first, so that there is something for the switch to hide.
    h.wake("a");
    auto a = h.views.for_dir("Work a").front();
    switch_workspace(h.ctx, "c");
    EXPECT_EQ(h.ctx.app.config.active_account_id, "c");
    EXPECT_TRUE(h.saved());
    auto c = h.views.for_dir("Work c").front();
    EXPECT_TRUE(c->visible);
    EXPECT_GE(c->focus_calls, 1);
    EXPECT_FALSE(a->visible);
    EXPECT_EQ(h.entry("a").state, workspaces::RunState::Background);
    EXPECT_EQ(h.entry("c").state, workspaces::RunState::Visible);
    EXPECT_EQ(h.window->title, "Lumaret Web");  // pushed

    // The active one again: shown again, with nothing new to write.
    std::filesystem::remove(h.dir / "config.json");
    // Hidden by hand, so that it can only be visible again because of the next call. The config
    // file was removed for the same reason: saved() then tells whether this call wrote it.
    c->visible = false;
    // Indexes start at 0, so 2 is workspace c and 3 is already past the end.
    switch_workspace_index(h.ctx, 2);
    EXPECT_FALSE(h.saved());
    EXPECT_TRUE(c->visible);
    EXPECT_EQ(h.views.for_dir("Work c").size(), 1u);  // no second view
    switch_workspace_index(h.ctx, 3);                 // past the end
    EXPECT_EQ(h.ctx.app.config.active_account_id, "c");
}

// The run state follows which workspace is active, not what is on screen. The new view stays
// hidden behind the modal, yet b counts as Visible and its view is not created with the low memory
// setting.
TEST(SwitchWorkspace, WhileModalOpenCreatesTheActiveViewHidden) {
    testing::AppHarness h;
    h.ctx.app.modal_open = true;
    switch_workspace(h.ctx, "b");
    auto b = h.views.for_dir("Work b").front();
    EXPECT_FALSE(b->visible);
    EXPECT_FALSE(b->spec.low_memory);
    EXPECT_EQ(h.entry("b").state, workspaces::RunState::Visible);
}

}  // namespace
}  // namespace lumaret::app
