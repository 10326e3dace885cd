#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/Notifier.h"
#include "platform/TimerService.h"

namespace tarvello {

// A periodic timer of whole milliseconds at the finest resolution the timer service offers.
class PeriodicTimer {
 public:
  explicit PeriodicTimer(TimerService& service);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  bool enabled() const { return enabled_; }
  void setEnabled(bool value);
  std::uint32_t interval() const { return interval_; }
  // Clamped to minPeriod..maxPeriod; a value equal to Interval, before clamping, does nothing.
  void setInterval(std::uint32_t value);

  std::uint32_t resolution() const { return resolution_; }
  std::uint32_t minPeriod() const { return minPeriod_; }
  std::uint32_t maxPeriod() const { return maxPeriod_; }
  std::uint32_t timerId() const { return timerId_; }

  // One more onTimer when `after` has passed, unless a tick comes first; the ticks keep their
  // rhythm. Any thread; does nothing while the timer is stopped or when `after` is a whole
  // period or more.
  void wakeAfter(std::chrono::nanoseconds after);

  //! Called once per period on the timer's own thread, alongside the UI thread. Assigning it
  //! neither starts nor stops the timer; assign it only while the timer is stopped.
  Notifier<PeriodicTimer*> onTimer;

 private:
  void updateTimer();
  void startTimer();
  // Returns once no tick is running any more.
  void stopTimer();
  void doTimer();

  TimerService& service_;
  bool enabled_ = false;
  std::atomic<std::uint32_t> interval_{1000};  // read by wakeAfter on any thread
  std::uint32_t resolution_ = 0;
  std::uint32_t minPeriod_ = 0;
  std::uint32_t maxPeriod_ = 0;
  std::atomic<std::uint32_t> timerId_{0};  // read by wakeAfter on any thread
};

}  // namespace tarvello
