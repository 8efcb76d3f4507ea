#include "platform/clock.h"

#include <time.h>

#include <thread>

namespace lumaret::platform {
namespace {

class BootClock final : public Clock {
  public:
    Millis now() const override {
        timespec ts{};
        // Boot time keeps counting while suspended, so idle and keep-alive
        // deadlines follow the wall, as the chat sessions do.
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return Millis(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    }
};

class ThreadSleeper final : public Sleeper {
  public:
    void sleep_for(Millis duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& system_clock() {
    static BootClock clock;
    return clock;
}

Sleeper& system_sleeper() {
    static ThreadSleeper sleeper;
    return sleeper;
}

}  // namespace lumaret::platform
