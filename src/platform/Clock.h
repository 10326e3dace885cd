#pragma once

#include <QDateTime>
#include <chrono>

namespace tarvello {

// Days since 1899-12-30 00:00; the time base of queued messages.
using TDateTime = double;

inline constexpr double kMillisecondsPerDay = 86'400'000.0;

TDateTime ToDateTime(const QDateTime& local);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TDateTime Now() const = 0;
};

// The local wall-clock time at construction, advanced by the monotonic clock: changing the
// system clock while the program runs neither holds queued messages back nor releases them
// early.
class MonotonicClock : public Clock {
 public:
  MonotonicClock();
  TDateTime Now() const override;

 private:
  TDateTime anchor_;
  std::chrono::steady_clock::time_point anchorTick_;
};

}  // namespace tarvello
