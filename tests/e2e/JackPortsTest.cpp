#include <gtest/gtest.h>

#include <memory>

#include "JackPeer.h"
#include "TappedJack.h"
#include "TestSupport.h"
#include "engine/Engine.h"
#include "midi/DeviceCatalogue.h"
#include "midi/MidiInput.h"
#include "midi/MidiOutput.h"
#include "platform/jack/JackMidiService.h"

namespace tarvello {
namespace {

using test::JackPeer;
using Bytes = std::vector<std::uint8_t>;

// Runs against the private JACK server the test command starts; skipped where none answers.
class JackPortsTest : public testing::Test {
 protected:
  void SetUp() override {
    keys = std::make_unique<JackPeer>("keys");
    if (!keys->ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  }

  std::unique_ptr<JackPeer> keys;
};

TEST_F(JackPortsTest, TheCatalogueListsPeerPortsInAStableOrderWithoutItsOwn) {
  JackPeer synth("synth");
  JackMidiService first("Tarvello");
  const DeviceCatalogue catalogue(first);
  EXPECT_GE(catalogue.inputNames.indexOf(keys->outDevice()), 0);
  EXPECT_GE(catalogue.inputNames.indexOf(synth.outDevice()), 0);
  EXPECT_GE(catalogue.outputNames.indexOf(keys->inDevice()), 0);

  // With its own ports present, an input and an output, the service lists the same devices
  // once it has taken in the server's news of them.
  MidiOutput output(first);
  ASSERT_TRUE(output.open(catalogue.outputNames.indexOf(keys->inDevice())));
  MidiInput input(first);
  ASSERT_TRUE(input.open(catalogue.inputNames.indexOf(synth.outDevice())));
  test::waitFor([] { return false; }, std::chrono::milliseconds(200));
  const DeviceCatalogue later(first);
  EXPECT_EQ(later.inputNames.items(), catalogue.inputNames.items());
  EXPECT_EQ(later.outputNames.items(), catalogue.outputNames.items());

  // Another instance lists the peers in the same order, and never the first one's ports,
  // whether it runs under the same name or another.
  for (const char* name : {"Tarvello", "stage"}) {
    JackMidiService second(name);
    const DeviceCatalogue again(second);
    EXPECT_EQ(again.inputNames.items(), catalogue.inputNames.items()) << name;
    EXPECT_EQ(again.outputNames.items(), catalogue.outputNames.items()) << name;
  }
}

// A port that leaves the server is noticed through its callbacks, as the program's event loop
// runs; an open of it then fails and says why.
TEST_F(JackPortsTest, APortThatHasGoneFailsToOpen) {
  auto gone = std::make_unique<JackPeer>("gone");
  JackMidiService service("Tarvello");
  const DeviceCatalogue catalogue(service);
  const int output = catalogue.outputNames.indexOf(gone->inDevice());
  const int input = catalogue.inputNames.indexOf(gone->outDevice());
  ASSERT_GE(output, 0);
  ASSERT_GE(input, 0);
  gone.reset();
  ASSERT_TRUE(test::waitFor([&] {
    return service.deviceArrival(false, output) == 0 && service.deviceArrival(true, input) == 0;
  }));

  MidiOutput out(service);
  EXPECT_FALSE(out.open(output));
  EXPECT_EQ(out.state(), MidiPortState::Closed);
  EXPECT_TRUE(out.failure().contains("has gone")) << out.failure().toStdString();
  MidiInput in(service);
  EXPECT_FALSE(in.open(input));
  EXPECT_EQ(in.state(), MidiPortState::Closed);
  EXPECT_TRUE(in.failure().contains("has gone")) << in.failure().toStdString();
}

// Every kind of message a keyboard plays, of each length and up to a SysEx of 10,000 bytes,
// reaches the program's input and leaves its output byte for byte, as the synth receives it.
TEST_F(JackPortsTest, BytesPassUnchangedFromThePeerThroughTheProgramToThePeer) {
  JackPeer synth("synth");
  test::TempSettings settings;
  QString content = QStringLiteral("[TarvelloEngine]\nMidiInDeviceName=%1\n[Preset_default]\n")
                        .arg(keys->outDevice());
  for (int channel = 0; channel < 16; ++channel)
    content += QStringLiteral("Device%1=%2\n").arg(channel).arg(synth.inDevice());
  settings.write(content.toUtf8());
  test::TappedJack tapped;
  const DeviceCatalogue catalogue(tapped.midi);
  Engine engine({tapped.midi, catalogue, settings.fileName()});
  engine.start();
  ASSERT_EQ(engine.midiIn().state(), MidiPortState::Opened);
  // PipeWire makes links some time after they are asked for.
  ASSERT_TRUE(test::waitFor([&] {
    if (synth.receivedCount() > 0) return true;
    keys->send({0x80, 0x00, 0x00});
    test::waitFor([] { return false; }, std::chrono::milliseconds(20));
    return false;
  }));
  test::waitFor([] { return false; }, std::chrono::milliseconds(100));  // the rest arrives
  const std::size_t before = synth.receivedCount();

  Bytes sysex(10000);
  for (std::size_t i = 0; i < sysex.size(); ++i)
    sysex[i] = static_cast<std::uint8_t>(i % 128);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  const std::vector<Bytes> played = {{0x91, 0x40, 0x7F}, {0xC2, 0x05}, {0xD3, 0x11},
                                     {0xE4, 0x00, 0x40}, {0xFE},       sysex,
                                     {0xB5, 0x40, 0x00}};
  for (const Bytes& message : played)
    keys->send(message);
  ASSERT_TRUE(test::waitFor([&] { return synth.receivedCount() >= before + played.size(); }));

  std::vector<Bytes> arrived;
  const auto received = synth.received();
  for (auto r = received.begin() + static_cast<std::ptrdiff_t>(before); r != received.end(); ++r)
    arrived.push_back(r->bytes);
  EXPECT_EQ(arrived, played);
  EXPECT_EQ(tapped.midi.receivedLong(), std::vector<Bytes>{sysex});
  const int synthId = catalogue.outputNames.indexOf(synth.inDevice());
  EXPECT_EQ(tapped.midi.sentLong()[synthId], std::vector<Bytes>{sysex});
}

}  // namespace
}  // namespace tarvello
