#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tarvello {

struct TimerCaps {
  std::uint32_t periodMin = 0;  // ms
  std::uint32_t periodMax = 0;  // ms
};

// Periodic events, each on a thread of its own. Results: 0 is success.
class TimerService {
 public:
  using Callback = std::function<void()>;

  virtual ~TimerService() = default;

  virtual int getDevCaps(TimerCaps& caps) = 0;
  virtual int beginPeriod(std::uint32_t resolution) = 0;
  virtual int endPeriod(std::uint32_t resolution) = 0;
  // Calls callback every interval ms on the event's own thread; returns the event's id, 0 if
  // refused.
  virtual std::uint32_t setEvent(std::uint32_t interval, std::uint32_t resolution,
                                 Callback callback) = 0;
  // No callback runs after this returns: a tick that is running is waited for.
  virtual int killEvent(std::uint32_t id) = 0;
  // Runs the event's callback once more when `after` has passed, unless a tick comes first;
  // the periodic ticks keep their rhythm. May be called from any thread; an id that is not
  // running is ignored.
  virtual void wakeEvent(std::uint32_t id, std::chrono::nanoseconds after) = 0;
};

}  // namespace tarvello
