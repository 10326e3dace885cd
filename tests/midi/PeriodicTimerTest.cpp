#include <gtest/gtest.h>

#include "PeriodicTimer.h"
#include "TestSupport.h"

namespace tarvello {
namespace {

using Lines = std::vector<std::string>;

class PeriodicTimerTest : public testing::Test {
 protected:
  test::RecordingTimerService service{1, 1000};
};

TEST_F(PeriodicTimerTest, StartsOnlyWhenEnabledWithAHandler) {
  PeriodicTimer timer(service);
  EXPECT_EQ(timer.Interval(), 1000u);
  EXPECT_EQ(timer.Resolution(), 1u);
  timer.SetEnabled(true);  // no handler yet
  int ticks = 0;
  timer.OnTimer = [&](PeriodicTimer*) { ++ticks; };  // assigning starts nothing
  EXPECT_EQ(service.takeCalls(), Lines{});
  EXPECT_EQ(timer.TimerID(), 0u);
  timer.SetInterval(4);
  EXPECT_EQ(service.takeCalls(), (Lines{"begin 1", "set 4 1"}));
  service.tick();
  EXPECT_EQ(ticks, 1);
}

TEST_F(PeriodicTimerTest, UnchangedValuesDoNothing) {
  PeriodicTimer timer(service);
  timer.OnTimer = [](PeriodicTimer*) {};
  timer.SetEnabled(true);
  service.takeCalls();
  timer.SetInterval(1000);
  timer.SetEnabled(true);
  EXPECT_EQ(service.takeCalls(), Lines{});
  timer.SetEnabled(false);
  timer.SetEnabled(false);
  EXPECT_EQ(service.takeCalls(), (Lines{"kill 1", "end 1"}));
}

TEST_F(PeriodicTimerTest, IntervalsAreClampedAndCompareBeforeClamping) {
  PeriodicTimer timer(service);
  timer.OnTimer = [](PeriodicTimer*) {};
  timer.SetInterval(0);
  EXPECT_EQ(timer.Interval(), 1u);
  timer.SetInterval(5000);
  EXPECT_EQ(timer.Interval(), 1000u);
  timer.SetInterval(1);
  timer.SetEnabled(true);
  service.takeCalls();
  timer.SetInterval(0);  // differs from 1 before clamping: restarts with the same period
  EXPECT_EQ(timer.Interval(), 1u);
  EXPECT_EQ(service.takeCalls(), (Lines{"kill 1", "end 1", "begin 1", "set 1 1"}));
}

TEST_F(PeriodicTimerTest, ARefusedEventGivesTheResolutionBack) {
  service.refuseEvents = true;
  PeriodicTimer timer(service);
  timer.OnTimer = [](PeriodicTimer*) {};
  timer.SetEnabled(true);
  EXPECT_EQ(timer.TimerID(), 0u);
  EXPECT_EQ(service.takeCalls(), (Lines{"begin 1", "set 1000 1", "end 1"}));
}

TEST_F(PeriodicTimerTest, DestroyingARunningTimerStopsItsEvent) {
  {
    PeriodicTimer timer(service);
    timer.OnTimer = [](PeriodicTimer*) {};
    timer.SetEnabled(true);
    service.takeCalls();
  }
  EXPECT_EQ(service.takeCalls(), (Lines{"kill 1", "end 1"}));
}

}  // namespace
}  // namespace tarvello
