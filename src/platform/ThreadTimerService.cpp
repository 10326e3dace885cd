#include "platform/ThreadTimerService.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/RealTimeThread.h"

namespace tarvello {

using SteadyClock = std::chrono::steady_clock;

class ThreadTimerService::Event {
 public:
  Event(std::uint32_t interval, Callback callback)
      : period_(std::chrono::milliseconds(interval)),
        callback_(std::move(callback)),
        thread_([this](std::stop_token stop) { run(stop); }) {}

  // Joining waits for a tick that is running, so nothing it touches is freed under it.
  ~Event() {
    thread_.request_stop();
    thread_.join();
  }

  void wakeAt(SteadyClock::time_point when) {
    {
      std::lock_guard lock(mutex_);
      if (when >= earlyWake_) return;
      earlyWake_ = when;
    }
    wake_.notify_one();
  }

 private:
  // Sleeps to the earlier of the next periodic deadline and an early wake; a periodic tick
  // moves the deadline on by one period, an early one leaves it where it is.
  void run(std::stop_token stop) {
    raiseToRealTimePriority();
    auto deadline = SteadyClock::now() + period_;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      const auto until = std::min(deadline, earlyWake_);
      if (SteadyClock::now() < until) {
        // Wakes at that time, when an earlier wake is asked for, or when a stop is requested.
        wake_.wait_until(lock, stop, until, [&] { return earlyWake_ < until; });
        continue;
      }
      const bool periodic = SteadyClock::now() >= deadline;
      earlyWake_ = SteadyClock::time_point::max();
      lock.unlock();
      callback_();
      lock.lock();
      if (!periodic) continue;
      deadline += period_;
      // After a stall, resume the rhythm from now rather than firing a burst of late ticks.
      const auto now = SteadyClock::now();
      if (deadline < now) deadline = now + period_;
    }
  }

  const SteadyClock::duration period_;
  const Callback callback_;
  RealTimeMutex mutex_;  // guards earlyWake_
  std::condition_variable_any wake_;
  SteadyClock::time_point earlyWake_ = SteadyClock::time_point::max();
  std::jthread thread_;  // last: started once everything it uses is set
};

ThreadTimerService::ThreadTimerService() = default;

ThreadTimerService::~ThreadTimerService() {
  std::map<std::uint32_t, std::unique_ptr<Event>> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping.swap(events_);
  }
}

int ThreadTimerService::getDevCaps(TimerCaps& caps) {
  caps = {kPeriodMin, kPeriodMax};
  return 0;
}

int ThreadTimerService::beginPeriod(std::uint32_t) {
  return 0;
}
int ThreadTimerService::endPeriod(std::uint32_t) {
  return 0;
}

std::uint32_t ThreadTimerService::setEvent(std::uint32_t interval, std::uint32_t,
                                           Callback callback) {
  if (interval < kPeriodMin || interval > kPeriodMax || !callback) return 0;
  std::lock_guard lock(mutex_);
  const std::uint32_t id = ++lastId_;
  events_[id] = std::make_unique<Event>(interval, std::move(callback));
  return id;
}

int ThreadTimerService::killEvent(std::uint32_t id) {
  std::unique_ptr<Event> killed;
  {
    std::lock_guard lock(mutex_);
    auto found = events_.find(id);
    if (found == events_.end()) return 1;
    killed = std::move(found->second);
    events_.erase(found);
  }
  return 0;  // the event is joined here, outside the lock, so a tick may still set events
}

void ThreadTimerService::wakeEvent(std::uint32_t id, std::chrono::nanoseconds after) {
  const auto when = SteadyClock::now() + after;
  std::lock_guard lock(mutex_);  // the event cannot be killed meanwhile
  const auto found = events_.find(id);
  if (found != events_.end()) found->second->wakeAt(when);
}

}  // namespace tarvello
