#pragma once
// A record of how long the main loop goes without turning, for the
// benchmarks: a 5 ms timer notes the gap since its last run, and every
// 100 ms one line goes to a file:
//
//   <window end> <tick that ended the longest gap> <that gap> <CPU in it>
//
// in microseconds: times of the monotonic clock (CLOCK_MONOTONIC), so a
// reader can match the lines with times of its own, and the CPU time the
// main thread used during that gap. A long gap with little CPU in it is
// time the thread did not run: blocked in a call, or waiting for a
// processor on a busy machine.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "util/result.h"

namespace lumaret::platform {

class UiHeartbeat {
  public:
    // Runs on the default main context until destroyed.
    static Result<std::unique_ptr<UiHeartbeat>> start(const std::filesystem::path& file);
    ~UiHeartbeat();
    UiHeartbeat(const UiHeartbeat&) = delete;
    UiHeartbeat& operator=(const UiHeartbeat&) = delete;

    static constexpr unsigned kPeriodMs = 5;
    static constexpr int64_t kWindowUs = 100'000;

  private:
    explicit UiHeartbeat(std::FILE* out);
    static int on_tick(void* self);  // a GSourceFunc

    std::FILE* out_;
    unsigned timer_ = 0;
    int64_t last_us_ = 0;
    int64_t last_cpu_us_ = 0;
    int64_t window_start_us_ = 0;
    int64_t longest_us_ = 0;
    int64_t longest_at_us_ = 0;
    int64_t longest_cpu_us_ = 0;
    bool write_failed_ = false;
};

}  // namespace lumaret::platform
