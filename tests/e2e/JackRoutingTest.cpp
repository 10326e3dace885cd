#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "JackPeer.h"
#include "TappedJack.h"
#include "TestSupport.h"
#include "engine/Engine.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using test::JackPeer;
using Bytes = std::vector<std::uint8_t>;

// The engine on the private server, with a tap on its ports.
struct TappedEngine {
  explicit TappedEngine(const QString& settings)
      : catalogue(tapped.midi), engine({tapped.midi, catalogue, settings}) {}

  test::TappedJack tapped;
  const DeviceCatalogue catalogue;
  Engine engine;
};

// The server's sample rate, read by a client of its own.
std::uint32_t sampleRate() {
  jack_client_t* client = jack_client_open("rate-reader", JackNoStartServer, nullptr);
  if (client == nullptr) return 0;
  const std::uint32_t rate = jack_get_sample_rate(client);
  jack_client_close(client);
  return rate;
}

// PipeWire makes links some time after they are asked for: the keyboard plays the message
// again until the synth has one, so that what follows finds the way made.
bool routed(JackPeer& keys, JackPeer& synth, const Bytes& message) {
  return test::waitFor([&] {
    if (synth.receivedCount() > 0) return true;
    keys.send(message);
    test::waitFor([] { return false; }, std::chrono::milliseconds(20));
    return false;
  });
}

// A keyboard plays on MIDI channels 1 and 2 into the engine; channel 1 goes to synth A at
// once, channel 2 to synth B after 100 ms, and a SysEx to both. The program is held to what
// crosses its own ports, to the frame; the peers to what it sent them, since the private server
// (no real-time scheduling) may drop an event between clients when one of them misses a cycle.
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

  TappedEngine router(settings.fileName());
  auto& [tapped, catalogue, engine] = router;
  test::PortTap& midi = tapped.midi;
  engine.start();
  const int synthAId = catalogue.outputNames.indexOf(synthA.inDevice());
  const int synthBId = catalogue.outputNames.indexOf(synthB.inDevice());
  ASSERT_EQ(engine.outputDelay(synthBId), 100u);
  ASSERT_EQ(engine.midiIn().state(), MidiPortState::Opened);
  ASSERT_TRUE(routed(keys, synthA, {0x90, 0x20, 0x01}));
  ASSERT_TRUE(routed(keys, synthB, {0x91, 0x20, 0x01}));
  const std::size_t before = midi.received().size();

  for (int n = 0; n < 40; ++n) {
    const auto note = static_cast<std::uint8_t>(40 + n);
    keys.send({0x90, note, 0x64});
    keys.send({0x91, note, 0x64});
    test::waitFor([] { return false; }, 3ms);
  }
  const Bytes sysex = {0xF0, 0x7D, 0x01, 0x02, 0xF7};
  keys.send(sysex);
  test::waitFor([] { return false; }, 400ms);  // the last delayed ones are due by then

  // What the input took in, by channel, goes to that channel's synth, in order, once.
  std::vector<std::uint32_t> channel1, channel2;
  for (std::uint32_t message : midi.received())
    ((message & 0x0F) == 0 ? channel1 : channel2).push_back(message);
  EXPECT_GT(channel1.size() + channel2.size(), before + 70) << "the input took in most of them";
  auto sent = midi.sent();
  EXPECT_EQ(sent[synthAId], channel1);
  EXPECT_EQ(sent[synthBId], channel2);
  const auto receivedLong = midi.receivedLong();
  EXPECT_LE(receivedLong.size(), 1u);
  auto sentLong = midi.sentLong();
  EXPECT_EQ(sentLong[synthAId], receivedLong) << "the SysEx goes to both";
  EXPECT_EQ(sentLong[synthBId], receivedLong);

  // Each note of the stream leaves at the frame it arrived at, channel 2's 100 ms later; one due
  // in a cycle the server skipped (an xrun) at the first frame of the next.
  const std::uint32_t rate = sampleRate();
  ASSERT_GT(rate, 0u);
  std::map<std::uint32_t, std::uint64_t> arrivedAt;
  for (const auto& [message, frame] : midi.receivedAt())
    if ((message >> 8 & 0x7F) >= 40) arrivedAt.emplace(message, frame);
  const auto skipped = midi.skipped();
  auto leavesAt = [&skipped](std::uint64_t due) {
    for (const auto& [from, to] : skipped)
      if (due >= from && due < to) return to;
    return due;
  };
  auto sentAt = midi.sentAt();
  for (const auto& [id, delay] : {std::pair{synthAId, 0u}, std::pair{synthBId, rate / 10}}) {
    for (const auto& [message, frame] : sentAt[id]) {
      if (!arrivedAt.contains(message)) continue;
      EXPECT_EQ(frame, leavesAt(arrivedAt.at(message) + delay))
          << "device " << id << ": " << message << ", arrived at " << arrivedAt.at(message);
    }
  }

  // The synths get what was sent to them, in order; channel 2 no earlier than 100 ms after
  // it left the keyboard, on the peers' clock, which is read as each cycle's callback starts
  // and so is exact only to a period or two.
  auto packed = [](const Bytes& bytes) {
    return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16);
  };
  for (const auto& [synth, id] : {std::pair{&synthA, synthAId}, std::pair{&synthB, synthBId}}) {
    auto from = sent[id].begin();
    for (const auto& r : synth->received()) {
      if (r.bytes[0] == 0xF0) {
        EXPECT_EQ(r.bytes, sysex);
        continue;
      }
      from = std::find(from, sent[id].end(), packed(r.bytes));
      ASSERT_NE(from, sent[id].end()) << "not sent there, or out of order";
      ++from;
    }
  }
  std::map<std::uint32_t, std::uint64_t> playedAt;
  for (const auto& p : keys.played())
    playedAt.emplace(packed(p.bytes), p.microseconds);
  const auto twoPeriods = static_cast<std::uint64_t>(2000 * keys.periodMs());
  for (const auto& r : synthB.received()) {
    if (r.bytes[0] == 0x91) {
      EXPECT_GE(r.microseconds - playedAt.at(packed(r.bytes)) + twoPeriods, 100'000u);
    }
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

  TappedEngine router(settings.fileName());
  auto& [tapped, catalogue, engine] = router;
  test::PortTap& midi = tapped.midi;
  engine.start();
  ASSERT_EQ(engine.midiIn().state(), MidiPortState::Opened);
  ASSERT_TRUE(routed(keys, synthA, {0x90, 0x7F, 0x7F}));  // a number the stream does not use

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
    test::waitFor([] { return false; }, 250ms);
    engine.presets().setItemIndex(change % 2);
  }
  keyboard.join();
  test::waitFor([] { return false; }, 300ms);  // the last messages leave and arrive

  const std::vector<std::uint32_t> received = midi.received();
  // Under load the server drops some between the keyboard and the program.
  EXPECT_GT(received.size(), kMessages / 2) << "the input took in most of the stream";
  std::map<std::uint32_t, int> timesSent;
  const int synthIds[] = {catalogue.outputNames.indexOf(synthA.inDevice()),
                          catalogue.outputNames.indexOf(synthB.inDevice())};
  for (const auto& [device, messages] : midi.sent()) {
    EXPECT_TRUE(device == synthIds[0] || device == synthIds[1]) << "device " << device;
    // In the order the input took them in: the device's messages are a subsequence of those.
    auto from = received.begin();
    bool inOrder = true;
    for (std::uint32_t message : messages) {
      ++timesSent[message];
      if (!inOrder) continue;
      from = std::find(from, received.end(), message);
      inOrder = from != received.end();
      if (inOrder)
        ++from;
      else
        ADD_FAILURE() << "device " << device << ": " << number(message) << " out of order";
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
