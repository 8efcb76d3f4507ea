/*
 * Times the main loop with a repeating GLib timer. Construction takes the baselines and adds the
 * timer; each tick then keeps the longest gap of the current window and, once the window is over,
 * writes it out and starts the next. The tick and the constructor must share a thread, since the
 * CPU clock is per thread.
 */
#include "platform/gtk/ui_heartbeat.h"

#include <glib.h>

#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "util/log.h"

namespace lumaret::platform {
namespace {

int64_t thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

}  // namespace

Result<std::unique_ptr<UiHeartbeat>> UiHeartbeat::start(const std::filesystem::path& file) {
    // "w" empties an earlier record; "e" keeps child programs from inheriting the descriptor.
    std::FILE* out = std::fopen(file.c_str(), "we");
    if (out == nullptr) {
        return make_error(ErrorCode::Io,
                          "cannot write " + file.string() + ": " + std::strerror(errno));
    }
    return std::unique_ptr<UiHeartbeat>(new UiHeartbeat(out));
}

UiHeartbeat::UiHeartbeat(std::FILE* out) : out_(out) {
    last_us_ = window_start_us_ = g_get_monotonic_time();
    last_cpu_us_ = thread_cpu_us();
    timer_ = g_timeout_add(kPeriodMs, on_tick, this);
}

UiHeartbeat::~UiHeartbeat() {
    // Before the close, so no later tick writes to a closed file.
    g_source_remove(timer_);
    std::fclose(out_);
}

int UiHeartbeat::on_tick(void* data) {
    auto* self = static_cast<UiHeartbeat*>(data);
    const int64_t now = g_get_monotonic_time();
    const int64_t cpu = thread_cpu_us();
    // Includes the timer's own period: an idle loop shows about 5000, not 0.
    const int64_t gap = now - self->last_us_;
    if (gap > self->longest_us_) {
        self->longest_us_ = gap;
        self->longest_at_us_ = now;
        self->longest_cpu_us_ = cpu - self->last_cpu_us_;
    }
    self->last_us_ = now;
    self->last_cpu_us_ = cpu;
    // A 300 ms stall yields one line, not three.
    if (now - self->window_start_us_ < kWindowUs) {
        return G_SOURCE_CONTINUE;
    }
    // Flushed line by line: the reader looks while the program runs.
    if ((std::fprintf(self->out_, "%" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n", now,
                      self->longest_at_us_, self->longest_us_, self->longest_cpu_us_) < 0 ||
         std::fflush(self->out_) != 0) &&
        !self->write_failed_) {
        // Warns once; later windows still try to write.
        self->write_failed_ = true;
        log::warning(log::kPlatform,
                     "The main-loop record cannot be written: ", std::strerror(errno));
    }
    self->window_start_us_ = now;
    self->longest_us_ = 0;
    return G_SOURCE_CONTINUE;
}

}  // namespace lumaret::platform
