#include "ThreadTimerService.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace tarvello {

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

 private:
  void run(std::stop_token stop) {
    raisePriority();
    std::mutex sleepMutex;
    std::condition_variable_any wake;
    auto deadline = std::chrono::steady_clock::now() + period_;
    while (!stop.stop_requested()) {
      {
        // Nothing notifies this variable: it wakes at the deadline or when a stop is requested.
        std::unique_lock lock(sleepMutex);
        wake.wait_until(lock, stop, deadline, [] { return false; });
      }
      if (stop.stop_requested()) break;
      callback_();
      deadline += period_;
      // After a stall, resume the rhythm from now rather than firing a burst of late ticks.
      const auto now = std::chrono::steady_clock::now();
      if (deadline < now) deadline = now + period_;
    }
  }

  // Ticks carry live MIDI: ask for real-time scheduling where the system grants it.
  static void raisePriority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }

  const std::chrono::steady_clock::duration period_;
  const Callback callback_;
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

}  // namespace tarvello
