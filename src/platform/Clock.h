#pragma once

#include <QDateTime>
#include <chrono>

namespace tarvello {

// Days since 1899-12-30 00:00; the time base of queued messages.
using DateTime = double;

inline constexpr double kMillisecondsPerDay = 86'400'000.0;

DateTime ToDateTime(const QDateTime& local);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime Now() const = 0;
};

// The local wall-clock time at construction, advanced by the monotonic clock: changing the
// system clock while the program runs neither holds queued messages back nor releases them
// early.
class MonotonicClock : public Clock {
 public:
  MonotonicClock();
  DateTime Now() const override;

 private:
  DateTime anchor_;
  std::chrono::steady_clock::time_point anchorTick_;
};

}  // namespace tarvello
