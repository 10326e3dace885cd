#include <gtest/gtest.h>

#include <thread>

#include "Engine.h"
#include "JackPeer.h"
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

}  // namespace
}  // namespace tarvello
