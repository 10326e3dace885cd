#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "EngineFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// The cycles run on their own thread while this thread plays messages, switches presets and
// changes the timer period. All of a device's messages wait its one delay, so each output
// must send them in the order they were played.
class EngineThreadsTest : public test::EngineFixture {
 protected:
  static constexpr int kOutputs = 4;
  static constexpr int kMessages = 20000;
  static constexpr int kBatch = 16;

  static std::uint32_t encode(int channel, int n) {
    return static_cast<std::uint32_t>(0x90 | channel) | static_cast<std::uint32_t>(n & 0x7F) << 8 |
           static_cast<std::uint32_t>((n >> 7) & 0x7F) << 16;
  }
};

TEST_F(EngineThreadsTest, EveryMessageIsSentOncePerOutputInDueTimeOrder) {
  makeDevices(1, kOutputs);
  makeEngine();
  engine->start();
  const std::uint32_t delays[kOutputs] = {0, 3, 7, 20};
  for (int i = 0; i < kOutputs; ++i)
    engine->setOutputDelay(i, delays[i]);
  for (int p = 1; p <= 3; ++p) {
    engine->presets().addPreset(QStringLiteral("P%1").arg(p));
    for (int c = 0; c < 16; ++c)
      engine->setChannelDevice(c, (c + p) % kOutputs);
  }

  std::map<std::uint32_t, int> sequence;  // by packed message
  std::map<int, std::vector<std::uint32_t>> sent;
  auto collect = [&] {
    for (int i = 0; i < kOutputs; ++i) {
      for (const auto& s : midi.takeSent(i))
        sent[i].push_back(s.shortMessage);
    }
  };

  int perChannel[16] = {};
  for (int k = 0; k < kMessages; k += kBatch) {
    for (int b = 0; b < kBatch; ++b) {
      const int channel = (k + b) % 16;
      const std::uint32_t msg = encode(channel, perChannel[channel]++);
      midi.playShort(0, msg);
      sequence[msg] = k + b;
    }
    test::pumpEvents();
    if (k % 512 == 0) engine->presets().setItemIndex((k / 512) % 4);
    if (k % 1024 == 0) engine->setTimerInterval(1 + (k / 1024) % 4);
    if (k % 256 == 0) {
      collect();
      std::this_thread::sleep_for(1ms);
    }
  }
  size_t total = 0;
  ASSERT_TRUE(test::waitFor(
      [&] {
        collect();
        total = 0;
        for (const auto& [output, messages] : sent)
          total += messages.size();
        return total >= kMessages;
      },
      20s));
  std::this_thread::sleep_for(20ms);
  collect();

  std::map<std::uint32_t, int> times;
  for (const auto& [output, messages] : sent) {
    for (size_t i = 0; i < messages.size(); ++i) {
      ++times[messages[i]];
      if (i > 0) {
        EXPECT_LT(sequence.at(messages[i - 1]), sequence.at(messages[i]))
            << "output " << output << " #" << i;
      }
    }
  }
  EXPECT_EQ(times.size(), static_cast<size_t>(kMessages));
  for (const auto& [msg, count] : times)
    EXPECT_EQ(count, 1) << std::hex << msg;
}

// The real program's threads, with the window thread kept busy by the test.
class WindowThreadTest : public test::EngineFixture {
 protected:
  void start(int outputs) {
    makeDevices(1, outputs);
    makeEngine();
    engine->start();
  }

  static std::vector<std::uint32_t> shorts(const std::vector<VirtualMidiService::Sent>& sent) {
    std::vector<std::uint32_t> messages;
    for (const auto& s : sent)
      messages.push_back(s.shortMessage);
    return messages;
  }
};

TEST_F(WindowThreadTest, MessagesPlayedWhileTheWindowThreadIsBlockedLeaveMeanwhile) {
  start(2);
  engine->setChannelDevice(1, 1);
  engine->setOutputDelay(1, 20);
  std::vector<std::uint32_t> played[2];
  const auto blockStart = std::chrono::steady_clock::now();
  std::thread keyboard([&] {
    for (int n = 0; n < 50; ++n) {
      const int channel = n % 2;
      const auto msg = static_cast<std::uint32_t>(0x90 | channel | n << 8 | 0x40 << 16);
      midi.playShort(0, msg);
      played[channel].push_back(msg);
      std::this_thread::sleep_for(2ms);
    }
  });
  // The window thread handles no event until every message has left (or 5 s have passed):
  // however busy the machine, they can only have left from the other threads.
  keyboard.join();
  std::vector<VirtualMidiService::Sent> sentDuringBlock[2];
  const auto giveUp = blockStart + 5s;
  for (bool all = false; !all && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(5ms);
    all = true;
    for (int output = 0; output < 2; ++output) {
      for (const auto& s : midi.takeSent(output))
        sentDuringBlock[output].push_back(s);
      all = all && sentDuringBlock[output].size() >= played[output].size();
    }
  }
  const auto blockEnd = std::chrono::steady_clock::now();

  for (int output = 0; output < 2; ++output) {
    const auto& sent = sentDuringBlock[output];
    EXPECT_EQ(shorts(sent), played[output]) << "output " << output;
    for (const auto& s : sent) {
      EXPECT_GT(s.at, blockStart);
      EXPECT_LT(s.at, blockEnd) << "output " << output << " sent after the block";
    }
  }
}

TEST_F(WindowThreadTest, AnUnmovedChannelPlaysOnWhileAMovedChannelsPortOpens) {
  start(2);
  midi.holdOpens(1, true);
  std::vector<std::uint32_t> sentWhileOpening;
  std::thread keyboard([&] {
    ASSERT_TRUE(midi.waitForHeldOpen(1));
    midi.playShort(0, 0x403C92);  // channel 3 stays on output 0
    midi.playShort(0, 0x403C90);  // channel 1 goes on to output 0 until output 1 is open
    sentWhileOpening = shorts(midi.takeSent(0));
    midi.holdOpens(1, false);
  });
  engine->setChannelDevice(0, 1);  // returns once output 1 is open
  keyboard.join();
  EXPECT_EQ(sentWhileOpening, (std::vector<std::uint32_t>{0x403C92, 0x403C90}));
  EXPECT_EQ(engine->outputState(1), MidiPortState::Opened);
  midi.playShort(0, 0x403C90);
  EXPECT_EQ(shorts(midi.takeSent(1)), std::vector<std::uint32_t>{0x403C90}) << "moved";
}

// Program Changes switch the routing on the input thread while the window thread applies
// them, opens and closes ports and moves a channel by hand: every note still leaves once.
// The notes between two changes come as fast as the input delivers them.
TEST_F(WindowThreadTest, ProgramChangesFromTheKeyboardRaceTheWindowThread) {
  settings.write(
      "[TarvelloEngine]\nProgramChangeChannel=16\n[Presets]\nPresetsCount=2\n"
      "PresetName1=B\nPresetName2=C\n[Preset_B]\nDevice0=Out 1 (1.0)\n"
      "[Preset_C]\nDevice0=Out 2 (1.0)\nDevice1=Out 2 (1.0)\n");
  start(3);
  constexpr int kNotes = 3000;
  std::atomic<bool> playing{true};
  std::thread keyboard([&] {
    for (int n = 0; n < kNotes; ++n) {
      // At most a few a second from a player: each one's ports open before the next.
      if (n % 25 == 0) {
        midi.playShort(0, static_cast<std::uint32_t>(0xCF | (n / 25 % 3) << 8));
        std::this_thread::sleep_for(30ms);
      }
      midi.playShort(
          0, static_cast<std::uint32_t>(0x90 | (n % 2) | (n & 0x7F) << 8 | ((n >> 7) + 1) << 16));
    }
    playing = false;
  });
  for (int round = 0; playing; ++round) {
    test::pumpEvents();
    if (round % 7 == 0) engine->setChannelDevice(1, round % 3);
  }
  keyboard.join();
  std::map<std::uint32_t, int> times;
  ASSERT_TRUE(test::waitFor([&] {
    for (int output = 0; output < 3; ++output) {
      for (std::uint32_t msg : shorts(midi.takeSent(output)))
        ++times[msg];
    }
    return times.size() == kNotes;
  }));
  for (const auto& [msg, count] : times)
    EXPECT_EQ(count, 1) << std::hex << msg;
}

}  // namespace
}  // namespace tarvello
