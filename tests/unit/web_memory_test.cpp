#include "workspaces/web_memory.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace lumaret::workspaces {
namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(WebMemory, AQuarterOfTheMachineAtLeastOneGigabyte) {
    struct Case {
        uint64_t physical;
        uint32_t limit_mb;
    };
    const Case cases[] = {
        {0, 1024},                  // not known
        {512 * 1024 * 1024, 1024},  // small machines still get the floor
        {2 * kGiB, 1024},
        {4 * kGiB, 1024},
        {4 * kGiB + 4 * 1024 * 1024, 1025},
        {6 * kGiB, 1536},
        {16 * kGiB, 4096},
        {64 * kGiB + 3, 16384},    // bytes short of a megabyte are dropped
        {UINT64_MAX, UINT32_MAX},  // never wraps
    };
    for (const Case& c : cases) {
        for (bool low_memory : {false, true}) {
            const WebMemorySettings s = web_process_memory(c.physical, low_memory);
            EXPECT_EQ(s.limit_mb, c.limit_mb) << c.physical << " low " << low_memory;
            // Past the limit the process ends.
            EXPECT_DOUBLE_EQ(s.kill_threshold, 1.0);
            // WebKit takes the thresholds only in this order.
            EXPECT_GT(s.conservative_threshold, 0.0);
            EXPECT_LT(s.conservative_threshold, s.strict_threshold);
            EXPECT_LT(s.strict_threshold, s.kill_threshold);
            EXPECT_GT(s.poll_seconds, 0.0);
        }
    }
}

TEST(WebMemory, BackgroundViewsGiveMemoryBackFromTheSameUseOnEveryMachine) {
    for (uint64_t physical : {2 * kGiB, 8 * kGiB, 64 * kGiB}) {
        const WebMemorySettings s = web_process_memory(physical, true);
        EXPECT_NEAR(s.conservative_threshold * s.limit_mb, 0.2 * 1024, 0.01) << physical;
        EXPECT_NEAR(s.strict_threshold * s.limit_mb, 0.35 * 1024, 0.01) << physical;
        EXPECT_DOUBLE_EQ(s.poll_seconds, 15.0);
    }
    // A view on screen keeps WebKit's own thresholds, polled often enough
    // to catch a page that grows fast.
    const WebMemorySettings shown = web_process_memory(8 * kGiB, false);
    EXPECT_DOUBLE_EQ(shown.conservative_threshold, 0.33);
    EXPECT_DOUBLE_EQ(shown.strict_threshold, 0.5);
    EXPECT_LE(shown.poll_seconds, 5.0);
}

}  // namespace
}  // namespace lumaret::workspaces
