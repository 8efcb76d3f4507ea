#pragma once
// Time that drives rest, keep-alive and de-duplication, and the fixed pauses
// of retries. Injected so tests never sleep.

#include <chrono>

namespace lumaret::platform {

using Millis = std::chrono::milliseconds;

// Monotonic time. On Linux it includes time spent suspended.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Millis now() const = 0;
};

class Sleeper {
  public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(Millis duration) = 0;
};

Clock& system_clock();
Sleeper& system_sleeper();

}  // namespace lumaret::platform
