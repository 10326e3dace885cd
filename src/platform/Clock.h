#pragma once

#include <chrono>

namespace tarvello {

// The time base of queued messages. A monotonic clock: changing the system clock while the
// program runs neither holds queued messages back nor releases them early.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

// The system's monotonic clock.
class MonotonicClock : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace tarvello
