#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "Engine.h"
#include "JackPeer.h"
#include "PortTap.h"
#include "RtMidiService.h"
#include "TestSupport.h"
#include "ThreadTimerService.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using test::JackPeer;
using Bytes = std::vector<std::uint8_t>;

// A keyboard plays on MIDI channels 1 and 2 into the engine; channel 1 goes to synth A at
// once, channel 2 to synth B after 100 ms.
TEST(JackRouting, ChannelsReachTheirSynthsAfterTheirDelays) {
  JackPeer keys("keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  JackPeer synthA("synthA");
  JackPeer synthB("synthB");
  test::TempSettings settings;
  settings.write(QStringLiteral("[TarvelloEngine]\nMidiInDeviceName=%1\n"
                                "[MidiOutDelays]\nMidiOutNumDevs=1\nDevice0=%3\nDelay0=100\n"
                                "[Preset_default]\nDevice0=%2\nDevice1=%3\n")
                     .arg(keys.outDevice(), synthA.inDevice(), synthB.inDevice())
                     .toUtf8());

  RtMidiService midi("Tarvello");
  ThreadTimerService timers;
  const MonotonicClock clock;
  const TDeviceCatalogue catalogue(midi);
  TTarvelloEngine engine({midi, timers, clock, catalogue, settings.fileName()});
  engine.Start();
  const int synthBId = catalogue.MidiOutDeviceNames.IndexOf(synthB.inDevice());
  ASSERT_EQ(engine.GetOutputDelay(synthBId), 100u);
  ASSERT_EQ(engine.MidiIn().State(), msOpened);

  std::vector<Bytes> channel1, channel2;
  for (int n = 0; n < 40; ++n) {
    const auto note = static_cast<std::uint8_t>(40 + n);
    const Bytes on1 = {0x90, note, 0x64}, on2 = {0x91, note, 0x64};
    keys.send(on1);
    keys.send(on2);
    channel1.push_back(on1);
    channel2.push_back(on2);
    test::WaitFor([] { return false; }, 3ms);
  }
  Bytes sysex = {0xF0, 0x7D, 0x01, 0x02, 0xF7};
  keys.send(sysex);

  ASSERT_TRUE(test::WaitFor(
      [&] { return synthA.receivedCount() >= 41 && synthB.receivedCount() >= 41; }, 10s));
  test::WaitFor([] { return false; }, 200ms);  // nothing more may come

  auto split = [&](JackPeer& synth, std::vector<Bytes>& shorts, std::vector<Bytes>& longs) {
    for (const auto& r : synth.received())
      (r.bytes[0] == 0xF0 ? longs : shorts).push_back(r.bytes);
  };
  std::vector<Bytes> shortsA, longsA, shortsB, longsB;
  split(synthA, shortsA, longsA);
  split(synthB, shortsB, longsB);
  EXPECT_EQ(shortsA, channel1);
  EXPECT_EQ(shortsB, channel2);
  EXPECT_EQ(longsA, std::vector<Bytes>{sysex});
  EXPECT_EQ(longsB, std::vector<Bytes>{sysex});

  // Each channel-2 note reaches synth B no earlier than 100 ms after it left the keyboard.
  std::vector<std::uint64_t> playedAt;
  for (const auto& p : keys.played()) {
    if (p.bytes[0] == 0x91) playedAt.push_back(p.microseconds);
  }
  std::vector<std::uint64_t> arrivedAt;
  for (const auto& r : synthB.received()) {
    if (r.bytes[0] == 0x91) arrivedAt.push_back(r.microseconds);
  }
  ASSERT_EQ(playedAt.size(), arrivedAt.size());
  for (size_t i = 0; i < playedAt.size(); ++i) {
    EXPECT_GE(arrivedAt[i] - playedAt[i], 100'000u) << "note " << i;
  }
}

// A keyboard plays a steady stream on all 16 channels while the preset moves every channel
// from synth A to synth B and back, again and again. Every message the program's input takes
// in leaves it exactly once, and each synth's messages leave in the order they were played.
// The private server runs without real-time scheduling: when one of its clients misses a
// cycle, JACK itself drops or repeats that cycle's events between the clients, so the peers'
// side is held to the program's count rather than to the keyboard's.
TEST(JackRouting, AStreamAcrossRepeatedPresetChangesLeavesWholeAndInOrder) {
  JackPeer keys("keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  JackPeer synthA("synthA");
  JackPeer synthB("synthB");
  test::TempSettings settings;
  QString content = QStringLiteral(
                        "[TarvelloEngine]\nMidiInDeviceName=%1\n"
                        "[Presets]\nPresetsCount=1\nPresetName1=B\n")
                        .arg(keys.outDevice());
  for (const auto& [preset, synth] : {std::pair{"default", &synthA}, std::pair{"B", &synthB}}) {
    content += QStringLiteral("[Preset_%1]\n").arg(preset);
    for (int c = 0; c < 16; ++c)
      content += QStringLiteral("Device%1=%2\n").arg(c).arg(synth->inDevice());
  }
  settings.write(content.toUtf8());

  RtMidiService jack("Tarvello");
  test::PortTap midi(jack);
  ThreadTimerService timers;
  const MonotonicClock clock;
  const TDeviceCatalogue catalogue(midi);
  TTarvelloEngine engine({midi, timers, clock, catalogue, settings.fileName()});
  engine.Start();
  ASSERT_EQ(engine.MidiIn().State(), msOpened);

  constexpr int kMessages = 2000;  // one a millisecond
  auto number = [](std::uint32_t packed) {
    return (packed >> 8 & 0x7F) | (packed >> 16 & 0x7F) << 7;
  };
  std::thread keyboard([&] {
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; n < kMessages; ++n) {
      keys.send({static_cast<std::uint8_t>(0x90 | (n % 16)), static_cast<std::uint8_t>(n & 0x7F),
                 static_cast<std::uint8_t>(n >> 7)});
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  for (int change = 1; change <= 7; ++change) {
    test::WaitFor([] { return false; }, 250ms);
    engine.Presets().SetItemIndex(change % 2);
  }
  keyboard.join();
  test::WaitFor([] { return false; }, 300ms);  // the last messages leave and arrive

  const std::vector<std::uint32_t> received = midi.received();
  EXPECT_GT(received.size(), kMessages * 9 / 10) << "the input took in most of the stream";
  std::map<std::uint32_t, int> timesSent;
  const int synthIds[] = {catalogue.MidiOutDeviceNames.IndexOf(synthA.inDevice()),
                          catalogue.MidiOutDeviceNames.IndexOf(synthB.inDevice())};
  for (const auto& [device, messages] : midi.sent()) {
    EXPECT_TRUE(device == synthIds[0] || device == synthIds[1]) << "device " << device;
    // In the order the input took them in: the device's messages are a subsequence of those.
    auto from = received.begin();
    for (std::uint32_t message : messages) {
      ++timesSent[message];
      from = std::find(from, received.end(), message);
      EXPECT_NE(from, received.end()) << "device " << device << ": " << number(message);
      if (from != received.end()) ++from;
    }
  }
  std::map<std::uint32_t, int> timesReceived;
  for (std::uint32_t message : received)
    ++timesReceived[message];
  EXPECT_EQ(timesSent, timesReceived) << "each message in leaves once";

  // What reaches a synth is what the program sent it.
  for (int s = 0; s < 2; ++s) {
    JackPeer& synth = s == 0 ? synthA : synthB;
    const auto sent = midi.sent()[synthIds[s]];
    const std::set<std::uint32_t> sentThere(sent.begin(), sent.end());
    for (const auto& r : synth.received()) {
      const std::uint32_t packed = r.bytes[0] | r.bytes[1] << 8 | r.bytes[2] << 16;
      EXPECT_TRUE(sentThere.contains(packed)) << "synth " << s << " got " << number(packed);
    }
  }
}

}  // namespace
}  // namespace tarvello
