/*
 * Checks workspace zoom from the bare step arithmetic up to the saved file. The first tests feed
 * gestures to next_zoom, a function from one ZoomState to the next, where percent is the level and
 * wheel is the part of a notch not yet used. The storage tests save, load and parse zoom.json in a
 * temporary folder, including broken files. The last two groups run on an AppHarness: workspaces
 * must be woken before their views can be examined, and a level changed by an event reaches the
 * disk at h.settle() or app::quit_app.
 */
#include "workspaces/zoom.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/dispatch.h"
#include "config/json.h"
#include "config/zoom_levels.h"
#include "fakes/app_harness.h"
#include "fakes/log_capture.h"
#include "workspaces/registry.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using platform::ZoomGesture;
using workspaces::next_zoom;
using workspaces::ZoomState;
using Kind = ZoomGesture::Kind;

const ZoomGesture kIn{Kind::In, 0};
const ZoomGesture kOut{Kind::Out, 0};
const ZoomGesture kReset{Kind::Reset, 0};
// Positive dy turns the wheel down and zooms out, negative zooms in, and 1.0 is one whole notch:
// wheel(-1) takes 100 to 110.
ZoomGesture wheel(double dy) {
    return ZoomGesture{Kind::Wheel, dy};
}

// ---- steps ----

TEST(ZoomSteps, KeysStepByTenPercentWithinFiftyToThreeHundred) {
    struct Case {
        const char* label;
        ZoomState from;
        ZoomGesture gesture;
        ZoomState to;
    };
    const Case cases[] = {
        {"in from 100", {100, 0}, kIn, {110, 0}},
        {"out from 100", {100, 0}, kOut, {90, 0}},
        {"in at the top stays", {300, 0}, kIn, {300, 0}},
        {"out at the bottom stays", {50, 0}, kOut, {50, 0}},
        {"in just below the top", {290, 0}, kIn, {300, 0}},
        {"out just above the bottom", {60, 0}, kOut, {50, 0}},
        {"reset from above", {250, 0}, kReset, {100, 0}},
        {"reset from below", {50, 0}, kReset, {100, 0}},
        {"reset at 100", {100, 0}, kReset, {100, 0}},
        {"a key drops what the wheel counted", {100, 0.7}, kIn, {110, 0}},
        {"so does reset", {130, -0.4}, kReset, {100, 0}},
    };
    // The comparison covers the whole state, so a key press must also clear the wheel remainder.
    // With {100, 0.7} and kIn, a result of {110, 0.7} would fail.
    for (const auto& c : cases) {
        EXPECT_EQ(next_zoom(c.from, c.gesture), c.to) << c.label;
    }
}

TEST(ZoomSteps, TheWheelZoomsInUpwardsAndOutDownwardsByWholeNotches) {
    struct Case {
        const char* label;
        std::vector<double> deltas;
        int percent;  // from 100
        double rest;
    };
    // Ten additions of -0.1 give -0.9999999999999999 in doubles, so counting whole notches needs a
    // small tolerance or the tenth event would not step. On a change of direction the old
    // remainder is dropped: -0.9 then 0.5 leaves 0.5, not -0.4. Deltas as large as -1e12 do not
    // fit a 32-bit int, so the step count has to be limited before it is converted. Reaching
    // either end also leaves no remainder.
    const Case cases[] = {
        {"one notch up", {-1}, 110, 0},
        {"one notch down", {1}, 90, 0},
        {"three notches in one event", {-3}, 130, 0},
        {"half a notch is not a step yet", {-0.5}, 100, -0.5},
        {"two halves make one", {-0.5, -0.5}, 110, 0},
        {"ten tenths make one", std::vector<double>(10, -0.1), 110, 0},
        {"twenty-five tenths make two and a half", std::vector<double>(25, 0.1), 80, 0.5},
        {"a turn of direction starts afresh", {-0.9, 0.5}, 100, 0.5},
        {"and still steps once it adds up", {-0.9, 0.5, 0.5}, 90, 0},
        {"no movement changes nothing", {0}, 100, 0},
        {"far down clamps at 50", {40}, 50, 0},
        {"far up clamps at 300", {-1e12}, 300, 0},
        {"a step past the top keeps the top", {-25, -1}, 300, 0},
    };
    for (const auto& c : cases) {
        // A default ZoomState is 100 % with no remainder, and it is carried through all deltas of
        // the case, as successive events would do.
        ZoomState s;
        for (double dy : c.deltas) {
            s = next_zoom(s, wheel(dy));
        }
        // The percent must match exactly because it is an integer; the remainder is a sum of
        // doubles and gets a tolerance of 1e-9.
        EXPECT_EQ(s.percent, c.percent) << c.label;
        EXPECT_NEAR(s.wheel, c.rest, 1e-9) << c.label;
    }
}

TEST(ZoomSteps, AnUnusableWheelDeltaChangesNothing) {
    // Neither value can be turned into a number of steps, and adding one to the remainder would
    // spoil all later wheel events. The state starts with -0.5 pending to show that the remainder
    // survives as well as the percent.
    for (double dy :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(next_zoom(ZoomState{120, -0.5}, wheel(dy)), (ZoomState{120, -0.5})) << dy;
    }
}

TEST(ZoomSteps, LevelsStayOnExactTenthsOverManySteps) {
    // What adding 0.1 to a level gives after a while: 1.2000000000000002.
    double drifting = 1.0;
    for (int i = 0; i < 2; ++i) {
        drifting += 0.1;
    }
    // Shows that the drift is real on this platform, which is why the level is kept as an integer
    // percent and turned into a factor only when needed.
    ASSERT_NE(drifting, 1.2);

    ZoomState s;
    std::vector<double> levels;
    // From 100 it takes 20 steps to reach 300, so the other 20 presses must be absorbed by the
    // clamp. levels[1] is then 120 % and levels[19] is the first 300 %.
    for (int i = 0; i < 40; ++i) {  // past the top
        s = next_zoom(s, kIn);
        levels.push_back(workspaces::zoom_factor(s.percent));
    }
    // 25 steps lead from 300 down to 50; the remaining 35 must leave no debt, or the five steps up
    // that follow would not end at exactly 100.
    for (int i = 0; i < 60; ++i) {  // past the bottom
        s = next_zoom(s, kOut);
        levels.push_back(workspaces::zoom_factor(s.percent));
    }
    for (int i = 0; i < 5; ++i) {
        s = next_zoom(s, kIn);
    }
    EXPECT_EQ(s.percent, 100);
    EXPECT_EQ(workspaces::zoom_factor(s.percent), 1.0);
    EXPECT_EQ(levels[1], 1.2);
    EXPECT_EQ(levels[19], 3.0);
    EXPECT_EQ(levels.back(), 0.5);
    // For 1.2 the product rounds to 12, and 12 / 10 is again the double 1.2. A drifted
    // 1.2000000000000002 would also round to 12 but would not compare equal to the result.
    for (double level : levels) {
        // Every level is the double nearest to some number of tenths.
        const double tenths = level * 10;
        EXPECT_EQ(std::round(tenths) / 10, level) << level;
        EXPECT_GE(level, 0.5);
        EXPECT_LE(level, 3.0);
    }
}

// ---- storage ----

TEST(ZoomStorage, LevelsComeBackAsSavedInTheGoldenFormat) {
    testing::TempDir dir;
    // The ids have different shapes on purpose: they are stored as plain keys and need not look
    // like the first one. The values include both ends of the range and the default.
    const config::ZoomLevels levels{
        {"a1b2c3d4e5f6", 130}, {"bbbbbbbbbbbb", 50}, {"cccccccccccc", 100}, {"imported-id_7", 300}};
    ASSERT_TRUE(config::save_zoom_levels(dir.path(), levels).ok());
    const std::string text = testing::read_file(dir / "zoom.json");
    // 100 % is what a missing entry means; it is left out.
    EXPECT_EQ(text, testing::read_file(testing::golden_dir() / "zoom_levels.json"));
    config::ZoomLevels expected = levels;
    expected.erase("cccccccccccc");
    EXPECT_EQ(config::load_zoom_levels(dir.path()), expected);
    // The save goes through this temporary name, which must not be left behind after success.
    EXPECT_FALSE(fs::exists(dir / "zoom.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "zoom.json").c_str(), &st), 0);
    // The mask picks the permission bits of group and others, so the file is open to its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // Saving nothing leaves an empty object, which reads as nothing.
    ASSERT_TRUE(config::save_zoom_levels(dir.path(), {}).ok());
    EXPECT_EQ(testing::read_file(dir / "zoom.json"), "{}");
    EXPECT_TRUE(config::load_zoom_levels(dir.path()).empty());
}

TEST(ZoomStorage, AMissingOrBrokenFileMeansOneHundredPercentLoggedOnce) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> make;
        log::Level level;
        const char* reason;
    };
    // A missing file is the normal state before any zoom and is logged as Info; the others are
    // warnings. Opening a FIFO for reading normally blocks until a writer appears, so the file
    // type has to be checked without waiting, or this test would hang.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, log::Level::Info, "No "},
        {"not JSON", [](const fs::path& f) { testing::write_file(f, "{\"a\": 120"); },
         log::Level::Warning, "not JSON"},
        {"an array", [](const fs::path& f) { testing::write_file(f, "[120]"); },
         log::Level::Warning, "no JSON object"},
        {"empty", [](const fs::path& f) { testing::write_file(f, ""); }, log::Level::Warning,
         "not JSON"},
        {"a folder", [](const fs::path& f) { fs::create_directories(f); }, log::Level::Warning,
         "not a regular file"},
        {"a FIFO, never waited on",
         [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, log::Level::Warning,
         "not a regular file"},
        {"too large",
         [](const fs::path& f) {
             // Padded with spaces, the text is still valid JSON and is 10 bytes over the limit, so
             // size is the sole reason to refuse it.
             testing::write_file(f,
                                 "{\"a\": 120" + std::string(config::kMaxZoomFileBytes, ' ') + "}");
         },
         log::Level::Warning, "larger than"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        c.make(dir / "zoom.json");
        // Capture starts after the file is made, so the single expected line comes from the load.
        testing::LogCapture log;
        EXPECT_TRUE(config::load_zoom_levels(dir.path()).empty()) << c.label;
        // An assertion rather than an expectation, since lines()[0] is read next.
        ASSERT_EQ(log.lines().size(), 1u) << c.label;
        EXPECT_EQ(log.lines()[0].level, c.level) << c.label;
        EXPECT_EQ(log.count(log::kConfig, c.reason), 1u)
            << c.label << ": " << log.lines()[0].message;
    }
}

TEST(ZoomStorage, OddEntriesAreReadLeniently) {
    const auto read = config::parse_zoom_levels(
        R"({"a": 120, "b": "130", "c": 125, "d": 1000, "e": 10, "f": 100, "g": 150.0, "h": null,)"
        R"( "i": -40})");
    // Numbers are brought to the nearest step in range: 125 becomes 130, 1000 becomes 300, 10 and
    // -40 become 50. 150.0 counts as a plain 150, and "f" is dropped because 100 is the default.
    EXPECT_EQ(
        read.levels,
        (config::ZoomLevels{{"a", 120}, {"c", 130}, {"d", 300}, {"e", 50}, {"g", 150}, {"i", 50}}));
    // Not numbers are "b", a string, and "h", null. Off the steps are "c", "d", "e" and "i"; these
    // are still used after correction, while the first two are lost.
    EXPECT_EQ(read.problem, "2 entries are not numbers and 4 are off the zoom steps");
    EXPECT_EQ(config::parse_zoom_levels(R"({"a": 120, "b": 50})").problem, "");
}

// ---- the registry ----

struct ZoomRegistry : ::testing::Test {
    testing::AppHarness h;
    // A folder can have several view records, since a workspace that was rested and woken gets a
    // new view, so dead ones are skipped. The result is null when no view is alive; callers here
    // dereference it unchecked and must wake the workspace first.
    std::shared_ptr<testing::ViewRecord> live(const std::string& folder) {
        for (auto& v : h.views.for_dir("/profiles/" + folder + "/")) {
            if (v->alive) {
                return v;
            }
        }
        return nullptr;
    }
};

TEST_F(ZoomRegistry, AGestureZoomsOnlyItsOwnWorkspacesView) {
    h.wake("a");
    h.wake("b");
    auto& reg = h.ctx.app.workspaces;
    EXPECT_TRUE(workspaces::apply_zoom_gesture(reg, "a", kIn));
    EXPECT_TRUE(workspaces::apply_zoom_gesture(reg, "a", kIn));
    EXPECT_EQ(live("Work a")->zoom_level, 1.2);
    EXPECT_EQ(live("Work b")->zoom_level, 1.0);
    // At the end of the range nothing changes, and nothing is to be stored.
    EXPECT_TRUE(workspaces::apply_zoom_gesture(reg, "b", kReset) == false);
    // A resting workspace has no view to take a late gesture.
    EXPECT_FALSE(workspaces::apply_zoom_gesture(reg, "c", kIn));
    EXPECT_EQ(h.entry("c").zoom.percent, 100);
    // "b" and "c" are at 100 and therefore do not appear in the map to be stored.
    EXPECT_EQ(workspaces::zoom_levels(reg), (config::ZoomLevels{{"a", 120}}));

    // Rested and made again, the view starts at its workspace's level.
    workspaces::rest_workspace(reg, "a");
    h.wake("a");
    // The spec holds the level the view was created with, so this shows that the new view did not
    // start at 1.0 and get corrected later.
    EXPECT_EQ(live("Work a")->spec.zoom_level, 1.2);
    EXPECT_EQ(live("Work a")->zoom_level, 1.2);
}

TEST_F(ZoomRegistry, StoredLevelsGoToTheirWorkspacesOnly) {
    auto& reg = h.ctx.app.workspaces;
    h.wake("a");
    // "a" is awake and "b" is resting: the first needs its view changed now, the second keeps the
    // level in its entry until it is woken.
    EXPECT_TRUE(workspaces::restore_zoom_levels(reg, {{"a", 70}, {"b", 250}}));
    EXPECT_EQ(live("Work a")->zoom_level, 0.7);  // a live view follows at once
    EXPECT_EQ(h.entry("b").zoom.percent, 250);
    EXPECT_EQ(h.entry("c").zoom.percent, 100);
    h.wake("b");
    h.wake("c");
    EXPECT_EQ(live("Work b")->spec.zoom_level, 2.5);
    EXPECT_EQ(live("Work c")->spec.zoom_level, 1.0);
    // A workspace that is gone is reported, so the file can lose it.
    EXPECT_FALSE(workspaces::restore_zoom_levels(reg, {{"gone", 150}}));
    // The unknown id must not create an entry as a side effect of the lookup.
    EXPECT_EQ(reg.count("gone"), 0u);
}

// ---- the program ----

void send(testing::AppHarness& h, AppEvent e) {
    // The event needs a name because handle_event is given an lvalue. Going through it tests the
    // dispatch as well as the zoom functions.
    LoopEvent ev(std::move(e));
    app::handle_event(h.ctx, ev);
}

TEST(ZoomInTheProgram, ZoomGesturesAreStoredBesideTheConfigurationAndNotInIt) {
    testing::AppHarness h;
    h.wake("a");
    h.wake("b");
    const auto config_before = config::config_to_json(h.ctx.app.config);
    // "b" goes 100, 110, 120 and then holds half a notch, which is not stored; "a" goes to 90. The
    // event for "gone" must pass without effect, as its workspace does not exist.
    send(h, events::ZoomRequested{"b", kIn});
    send(h, events::ZoomRequested{"b", wheel(-1)});
    send(h, events::ZoomRequested{"b", wheel(-0.5)});  // not a step yet
    send(h, events::ZoomRequested{"a", kOut});
    send(h, events::ZoomRequested{"gone", kIn});
    EXPECT_EQ(h.views.for_dir("/profiles/Work b/").back()->zoom_level, 1.2);
    EXPECT_EQ(h.views.for_dir("/profiles/Work a/").back()->zoom_level, 0.9);
    EXPECT_FALSE(fs::exists(h.dir / "zoom.json"));  // written with the next save
    h.settle();
    EXPECT_EQ(config::load_zoom_levels(h.dir.path()), (config::ZoomLevels{{"a", 90}, {"b", 120}}));
    // The configuration is not written for a zoom, and holds no zoom.
    EXPECT_FALSE(fs::exists(h.dir / "config.json"));
    EXPECT_EQ(config::config_to_json(h.ctx.app.config), config_before);

    // Back to 100 %: the entry goes.
    send(h, events::ZoomRequested{"a", kReset});
    h.settle();
    EXPECT_EQ(config::load_zoom_levels(h.dir.path()), (config::ZoomLevels{{"b", 120}}));
}

TEST(ZoomInTheProgram, TheQuitWritesWhatIsPendingEvenWhileTheConfigurationIsKeptAsItIs) {
    testing::AppHarness h;
    // Blocks saving of the configuration. There is no settle() before the quit, so quit_app itself
    // has to write the pending level, and the block must not hold it back.
    h.ctx.saves.blocked = true;
    h.wake("a");
    send(h, events::ZoomRequested{"a", kIn});
    app::quit_app(h.ctx);
    EXPECT_EQ(config::load_zoom_levels(h.dir.path()), (config::ZoomLevels{{"a", 110}}));
    EXPECT_FALSE(fs::exists(h.dir / "config.json"));
}

TEST(ZoomInTheProgram, AFailedWriteIsLoggedOnceAndTriedAgain) {
    testing::AppHarness h;
    h.wake("a");
    // Writing "x" below it makes zoom.json.tmp a folder with content, so it can be neither opened
    // as a file nor removed by a plain remove.
    testing::write_file(h.dir / "zoom.json.tmp" / "x", "");  // the temporary name is taken
    testing::LogCapture log;
    send(h, events::ZoomRequested{"a", kIn});
    h.settle();
    // The second gesture brings a second failed save, yet the message count stays at one.
    send(h, events::ZoomRequested{"a", kIn});
    h.settle();
    EXPECT_EQ(log.count(log::kConfig, "Could not save the zoom levels"), 1u);
    fs::remove_all(h.dir / "zoom.json.tmp");
    // With the obstacle gone, the quit writes the level both gestures led to, 120, though neither
    // earlier save succeeded. The recovery is logged once too.
    app::quit_app(h.ctx);
    EXPECT_EQ(config::load_zoom_levels(h.dir.path()), (config::ZoomLevels{{"a", 120}}));
    EXPECT_EQ(log.count(log::kConfig, "saved again"), 1u);
}

TEST(ZoomInTheProgram, ARemovedWorkspacesLevelIsDropped) {
    testing::AppHarness h;
    h.wake("a");
    h.wake("b");
    send(h, events::ZoomRequested{"a", kIn});
    send(h, events::ZoomRequested{"b", kOut});
    h.settle();
    ASSERT_EQ(config::load_zoom_levels(h.dir.path()).size(), 2u);
    // No zoom gesture follows, so the deletion itself must cause zoom.json to be written again
    // without "b".
    app::cmd_delete_workspace(h.ctx, "b", false);
    h.settle();
    EXPECT_EQ(config::load_zoom_levels(h.dir.path()), (config::ZoomLevels{{"a", 110}}));
    // A workspace made later under that id starts at 100 %.
    workspaces::register_workspace(h.ctx.app.workspaces, "b", h.clock.now());
    EXPECT_EQ(h.entry("b").zoom.percent, 100);
}

}  // namespace
}  // namespace lumaret
