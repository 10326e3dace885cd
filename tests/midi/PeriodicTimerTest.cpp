/*
 * Runs a PeriodicTimer against a service that records each call as a line of text, so the tests
 * can check the exact order of calls. A start reads as begin then set, a stop as kill then end,
 * and begin and end must pair up. Reading the calls also empties the record, which is how a test
 * drops its setup steps.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "midi/PeriodicTimer.h"

namespace tarvello {
namespace {

using Lines = std::vector<std::string>;

class PeriodicTimerTest : public testing::Test {
 protected:
  test::RecordingTimerService service{1, 1000};
};

TEST_F(PeriodicTimerTest, StartsOnlyWhenEnabledWithAHandler) {
  PeriodicTimer timer(service);
  EXPECT_EQ(timer.interval(), 1000u);
  EXPECT_EQ(timer.resolution(), 1u);
  timer.setEnabled(true);  // no handler yet
  int ticks = 0;
  timer.onTimer = [&](PeriodicTimer*) { ++ticks; };  // assigning starts nothing
  EXPECT_EQ(service.takeCalls(), Lines{});
  EXPECT_EQ(timer.timerId(), 0u);
  // Moving from 1000 to 4 makes the enabled timer try again, and this time it finds a handler.
  timer.setInterval(4);
  EXPECT_EQ(service.takeCalls(), (Lines{"begin 1", "set 4 1"}));
  service.tick();
  EXPECT_EQ(ticks, 1);
}

TEST_F(PeriodicTimerTest, UnchangedValuesDoNothing) {
  PeriodicTimer timer(service);
  timer.onTimer = [](PeriodicTimer*) {};
  timer.setEnabled(true);
  service.takeCalls();
  // 1000 is the interval a new timer has here, so this is no change.
  timer.setInterval(1000);
  timer.setEnabled(true);
  EXPECT_EQ(service.takeCalls(), Lines{});
  timer.setEnabled(false);
  timer.setEnabled(false);
  EXPECT_EQ(service.takeCalls(), (Lines{"kill 1", "end 1"}));
}

TEST_F(PeriodicTimerTest, IntervalsAreClampedAndCompareBeforeClamping) {
  PeriodicTimer timer(service);
  timer.onTimer = [](PeriodicTimer*) {};
  timer.setInterval(0);
  EXPECT_EQ(timer.interval(), 1u);
  timer.setInterval(5000);
  EXPECT_EQ(timer.interval(), 1000u);
  // Set while disabled, so the stored value is 1 before the recording that matters begins.
  timer.setInterval(1);
  timer.setEnabled(true);
  service.takeCalls();
  timer.setInterval(0);  // differs from 1 before clamping: restarts with the same period
  EXPECT_EQ(timer.interval(), 1u);
  EXPECT_EQ(service.takeCalls(), (Lines{"kill 1", "end 1", "begin 1", "set 1 1"}));
}

TEST_F(PeriodicTimerTest, ARefusedEventGivesTheResolutionBack) {
  service.refuseEvents = true;
  PeriodicTimer timer(service);
  timer.onTimer = [](PeriodicTimer*) {};
  timer.setEnabled(true);
  EXPECT_EQ(timer.timerId(), 0u);
  // The event was asked for and refused, so there is no kill, but end must still answer begin.
  EXPECT_EQ(service.takeCalls(), (Lines{"begin 1", "set 1000 1", "end 1"}));
}

TEST_F(PeriodicTimerTest, DestroyingARunningTimerStopsItsEvent) {
  {
    PeriodicTimer timer(service);
    timer.onTimer = [](PeriodicTimer*) {};
    timer.setEnabled(true);
    service.takeCalls();
  }
  // The inner block destroys the timer while the service is still there to record it.
  EXPECT_EQ(service.takeCalls(), (Lines{"kill 1", "end 1"}));
}

}  // namespace
}  // namespace tarvello
