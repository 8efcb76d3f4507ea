/*
 * Checks the way of a log call from its arguments to the sink: the pieces are joined into one
 * message, which the current sink receives as a record with its level and domain. There is one
 * sink at a time for the callers of all threads, so a test that logs first puts its own in place,
 * through LogCapture or replace_sink. It must hand the earlier one back before it ends, since
 * later tests log through whatever is left there.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.h"

namespace lumaret {
namespace {

using testing::LogCapture;

// A scoped enum does not convert to a number by itself, so this type checks that the logger writes
// its underlying value, here 3.
enum class Colour { Red = 3 };

TEST(Log, EachLevelReachesTheSinkWithItsDomainAndMessage) {
    LogCapture capture;
    log::debug(log::kConfig, "saved ", 3, " accounts");
    log::info(log::kWorkspaces, "view ", std::string("aaaaaaaaaaaa"), " rests");
    log::warning(log::kPlatform, "cannot open ", std::filesystem::path("/tmp/a b"), ": ",
                 std::string_view("denied"));
    // A domain may be any text, not just one of the constants. A char stays a character and a bool
    // becomes a word, while the enum is written as a number.
    log::error("backup", 'x', ' ', true, ' ', false, ' ', -7, ' ', 2u, ' ', Colour::Red);

    const std::vector<LogCapture::Line> lines = capture.lines();
    // Has to stop the test on a mismatch: the loop below runs over the captured lines and would
    // read past the four expected ones if there were more.
    ASSERT_EQ(lines.size(), 4u);
    const LogCapture::Line expected[] = {
        {log::Level::Debug, "config", "saved 3 accounts"},
        {log::Level::Info, "workspaces", "view aaaaaaaaaaaa rests"},
        // A path as it is, not quoted as the stream operator would.
        {log::Level::Warning, "platform", "cannot open /tmp/a b: denied"},
        {log::Level::Error, "backup", "x true false -7 2 3"},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected[i].level) << i;
        EXPECT_EQ(lines[i].domain, expected[i].domain) << i;
        EXPECT_EQ(lines[i].message, expected[i].message) << i;
    }
}

TEST(Log, LevelNames) {
    EXPECT_EQ(log::level_name(log::Level::Debug), "debug");
    EXPECT_EQ(log::level_name(log::Level::Info), "info");
    EXPECT_EQ(log::level_name(log::Level::Warning), "warning");
    EXPECT_EQ(log::level_name(log::Level::Error), "error");
}

TEST(Log, CaptureCountsPerDomainAndFindsTextAnywhere) {
    LogCapture capture;
    log::warning(log::kConfig, "Could not save: disk full");
    log::warning(log::kPlatform, "Could not save: disk full");
    log::info(log::kConfig, "Saved");

    EXPECT_EQ(capture.count(log::kConfig, "Could not save"), 1u);
    EXPECT_EQ(capture.count(log::kPlatform, "disk full"), 1u);
    EXPECT_EQ(capture.count(log::kConfig, "Saved"), 1u);
    EXPECT_EQ(capture.count(log::kUpdater, "Could not save"), 0u);
    EXPECT_TRUE(capture.mentions("disk full"));
    EXPECT_FALSE(capture.mentions("s3cret"));

    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Log, ReplacedSinkIsHandedBackAndCapturesNest) {
    std::vector<std::string> outer;
    // The sink holds a reference to the local vector, so it must be out of place again before this
    // test returns.
    log::Sink before = log::replace_sink(
        [&outer](const log::Record& r) { outer.push_back(std::string(r.message)); });
    {
        // Takes the place of the lambda until the end of the block, where its destructor puts the
        // lambda back. That is why the vector gets only the second message.
        LogCapture inner;
        log::info(log::kApp, "inner");
        EXPECT_EQ(inner.count(log::kApp, "inner"), 1u);
    }
    log::info(log::kApp, "outer");
    EXPECT_EQ(outer, std::vector<std::string>{"outer"});

    // Restores the first sink and gets the lambda back in exchange; it must still be callable,
    // though log calls no longer reach it.
    log::Sink mine = log::replace_sink(std::move(before));
    ASSERT_TRUE(mine);
    mine(log::Record{log::Level::Info, log::kApp, "direct"});
    EXPECT_EQ(outer, (std::vector<std::string>{"outer", "direct"}));
}

TEST(Log, DefaultSinkWritesOneLinePerRecordToStandardError) {
    // An empty sink selects the default one, which writes to standard error. The earlier sink goes
    // back only after the output has been read.
    log::Sink previous = log::replace_sink({});
    ::testing::internal::CaptureStderr();
    // The line feed and the carriage return each become one space, so a record cannot spread over
    // two lines. The trailing one leaves a space before the final line end.
    log::warning(log::kConfig, "first\nsecond\r");
    log::debug(log::kSidebar, "");
    log::write_to_stderr(log::Record{log::Level::Error, log::kUpdater, "direct"});
    const std::string text = ::testing::internal::GetCapturedStderr();
    (void)log::replace_sink(std::move(previous));

    EXPECT_EQ(text,
              "lumaret-web[config] WARNING: first second \n"
              "lumaret-web[sidebar] DEBUG: \n"
              "lumaret-web[updater] ERROR: direct\n");
}

TEST(Log, LinesFromSeveralThreadsAllArriveWhole) {
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing its variable
        // while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                log::info(log::kWorkspaces, "thread ", t, " line ", i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<LogCapture::Line> lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const LogCapture::Line& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.message.c_str(), "thread %d line %d", &t, &i), 2)
            << line.message;
        // Guards the index into the vector below.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.message;
        // Each thread's lines come in the order it wrote them.
        EXPECT_EQ(i, next[t]) << line.message;
        next[t] = i + 1;
    }
}

}  // namespace
}  // namespace lumaret
