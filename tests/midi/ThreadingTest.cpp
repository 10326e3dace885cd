#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "midi/MidiOutput.h"
#include "midi/PeriodicTimer.h"
#include "platform/ThreadTimerService.h"
#include "platform/virtual/VirtualMidiService.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTimer, TicksAboutOncePerPeriod) {
  ThreadTimerService service;
  std::atomic<int> ticks{0};
  PeriodicTimer timer(service);
  timer.onTimer = [&](PeriodicTimer*) { ++ticks; };
  timer.setInterval(2);
  timer.setEnabled(true);
  std::this_thread::sleep_for(200ms);
  timer.setEnabled(false);
  // A sanity bound, not a timing assertion: about 100 ticks are due.
  EXPECT_GT(ticks.load(), 20);
  EXPECT_LT(ticks.load(), 150);
}

TEST(ThreadTimer, StoppingWaitsForARunningTick) {
  ThreadTimerService service;
  std::atomic<bool> tickStarted{false};
  std::atomic<bool> tickFinished{false};
  const std::uint32_t id = service.setEvent(1, 1, [&] {
    if (tickStarted.exchange(true)) return;
    std::this_thread::sleep_for(50ms);
    tickFinished = true;
  });
  ASSERT_NE(id, 0u);
  while (!tickStarted)
    std::this_thread::sleep_for(1ms);
  service.killEvent(id);
  EXPECT_TRUE(tickFinished);
}

// Sends from a second thread, as the timer does, while the port is closed, opened and its
// done notifications handled here.
TEST(PortThreads, SendsRaceOpenCloseAndDoneSafely) {
  VirtualMidiService midi;
  midi.addOutput("Out");
  MidiOutput output(midi);
  output.open(0);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread sender([&] {
    const std::uint8_t sysex[] = {0xF0, 0x01, 0x02, 0xF7};
    while (!stop) {
      accepted += output.sendShort(0x403C90) ? 1 : 0;
      accepted += output.sendLong(sysex) ? 1 : 0;
      std::this_thread::sleep_for(50us);  // a timer's pace, not a flood of notifications
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::this_thread::sleep_for(200us);
    test::pumpEvents();
    if (round % 10 == 0) output.close();
    if (round % 10 == 5) output.open(0);
  }
  stop = true;
  sender.join();
  test::pumpEvents();
  output.close();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_TRUE(output.pendingSends().empty());
}

}  // namespace
}  // namespace tarvello
