/*
 * Turns local date-times into day counts and carries one wall-clock reading forward by steady
 * elapsed time.
 */
#include "Clock.h"

namespace tarvello {

DateTime ToDateTime(const QDateTime& local) {
  static const QDate epoch(1899, 12, 30);
  // Whole days plus the fraction of the day: noon on 1 January 1900 gives 2.5.
  return static_cast<double>(epoch.daysTo(local.date())) +
         local.time().msecsSinceStartOfDay() / kMillisecondsPerDay;
}

MonotonicClock::MonotonicClock()
    : anchor_(ToDateTime(QDateTime::currentDateTime())),
      anchorTick_(std::chrono::steady_clock::now()) {}

DateTime MonotonicClock::Now() const {
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - anchorTick_;
  return anchor_ + elapsed.count() / kMillisecondsPerDay;
}

}  // namespace tarvello
