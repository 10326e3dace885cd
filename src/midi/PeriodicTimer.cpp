#include "midi/PeriodicTimer.h"

namespace tarvello {

PeriodicTimer::PeriodicTimer(TimerService& service) : service_(service) {
  TimerCaps caps;
  service_.getDevCaps(caps);
  minPeriod_ = caps.periodMin;
  maxPeriod_ = caps.periodMax;
  resolution_ = minPeriod_;
}

PeriodicTimer::~PeriodicTimer() {
  setEnabled(false);
}

void PeriodicTimer::setEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  updateTimer();
}

void PeriodicTimer::setInterval(std::uint32_t value) {
  if (value == interval_) return;
  interval_ = value;
  if (interval_ < minPeriod_) interval_ = minPeriod_;
  if (interval_ > maxPeriod_) interval_ = maxPeriod_;
  updateTimer();
}

void PeriodicTimer::updateTimer() {
  stopTimer();
  if (interval_ != 0 && enabled_ && onTimer.assigned()) startTimer();
}

void PeriodicTimer::startTimer() {
  service_.beginPeriod(resolution_);
  timerId_ = service_.setEvent(interval_, resolution_, [this] { doTimer(); });
  // A refused event will never be stopped, so the resolution is given back at once.
  if (timerId_ == 0) service_.endPeriod(resolution_);
}

void PeriodicTimer::stopTimer() {
  if (timerId_ == 0) return;
  service_.killEvent(timerId_);
  service_.endPeriod(resolution_);
  timerId_ = 0;
}

void PeriodicTimer::wakeAfter(std::chrono::nanoseconds after) {
  // A tick comes within a period anyway, and asks again for what is left.
  if (after >= std::chrono::milliseconds(interval_)) return;
  if (const std::uint32_t id = timerId_; id != 0) service_.wakeEvent(id, after);
}

void PeriodicTimer::doTimer() {
  onTimer(this);
}

}  // namespace tarvello
