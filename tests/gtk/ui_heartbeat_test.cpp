// The benchmarks' record of main-loop stalls: a loop held still shows as a
// gap at least as long as the hold, placed where the hold was.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "platform/gtk/ui_heartbeat.h"
#include "view_test_support.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::TempDir;
using lumaret::testing::wait_until;

struct Line {
    int64_t window_end = 0;
    int64_t tick = 0;
    int64_t gap = 0;
    int64_t cpu = 0;
};

std::vector<Line> lines_of(const std::filesystem::path& file) {
    std::istringstream in(lumaret::testing::read_file(file));
    std::vector<Line> out;
    Line l;
    while (in >> l.window_end >> l.tick >> l.gap >> l.cpu) {
        out.push_back(l);
    }
    return out;
}

TEST(UiHeartbeat, AHeldLoopShowsAsAGapCoveringTheHold) {
    TempDir dir;
    const auto file = dir / "beat.txt";
    auto beat = UiHeartbeat::start(file);
    ASSERT_TRUE(beat.ok()) << beat.error();
    ASSERT_TRUE(wait_until([&] { return lines_of(file).size() >= 2; }));

    const int64_t held_from = g_get_monotonic_time();
    g_usleep(300'000);
    const int64_t held_to = g_get_monotonic_time();
    ASSERT_TRUE(wait_until([&] {
        const auto lines = lines_of(file);
        return !lines.empty() && lines.back().window_end > held_to;
    }));

    const auto lines = lines_of(file);
    const Line* longest = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        EXPECT_LE(l.tick, l.window_end);
        EXPECT_GT(l.gap, 0);
        // The thread's own time within the gap, give or take a clock read.
        EXPECT_GE(l.cpu, 0) << "line " << i;
        EXPECT_LE(l.cpu, l.gap + 100) << "line " << i;
        if (i > 0) {
            // Each line is of its own window, which starts with the tick
            // that ended the last one: every gap in it starts there or later.
            EXPECT_GT(l.tick, lines[i - 1].window_end) << "line " << i;
            EXPECT_GE(l.tick - l.gap, lines[i - 1].window_end) << "line " << i;
        }
        if (longest == nullptr || l.gap > longest->gap) {
            longest = &l;
        }
    }
    ASSERT_NE(longest, nullptr);
    EXPECT_GE(longest->gap, held_to - held_from);
    EXPECT_GE(longest->tick, held_to) << "the gap ends with the first tick after the hold";
    EXPECT_LE(longest->tick - longest->gap, held_from) << "and starts before the hold";
    EXPECT_LT(longest->cpu, held_to - held_from) << "a sleeping thread uses no processor";
}

TEST(UiHeartbeat, AFileThatCannotBeWrittenIsAnError) {
    TempDir dir;
    const auto file = dir / "missing" / "beat.txt";
    auto beat = UiHeartbeat::start(file);
    ASSERT_FALSE(beat.ok());
    EXPECT_EQ(beat.error_code(), ErrorCode::Io);
    EXPECT_NE(beat.error().find(file.string()), std::string::npos) << beat.error();
}

}  // namespace
}  // namespace lumaret::platform
