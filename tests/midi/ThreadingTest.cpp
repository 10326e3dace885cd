#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "midi/MidiOutput.h"
#include "platform/virtual/VirtualMidiService.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// Sends from a second thread while the port is closed, opened and its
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
