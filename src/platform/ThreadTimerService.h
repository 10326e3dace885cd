#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/RealTimeThread.h"
#include "platform/TimerService.h"

namespace tarvello {

// Periodic events on threads that sleep to absolute deadlines of the monotonic clock, so a
// slow tick does not shift the ticks after it, and that can be woken early for one more tick.
// System timers are precise here, so the resolution calls have nothing to do.
class ThreadTimerService : public TimerService {
 public:
  static constexpr std::uint32_t kPeriodMin = 1;
  static constexpr std::uint32_t kPeriodMax = 1000000;

  ThreadTimerService();
  ~ThreadTimerService() override;

  int getDevCaps(TimerCaps& caps) override;
  int beginPeriod(std::uint32_t resolution) override;
  int endPeriod(std::uint32_t resolution) override;
  std::uint32_t setEvent(std::uint32_t interval, std::uint32_t resolution,
                         Callback callback) override;
  int killEvent(std::uint32_t id) override;
  void wakeEvent(std::uint32_t id, std::chrono::nanoseconds after) override;

 private:
  class Event;

  RealTimeMutex mutex_;  // guards the two fields below
  std::map<std::uint32_t, std::unique_ptr<Event>> events_;
  std::uint32_t lastId_ = 0;
};

}  // namespace tarvello
