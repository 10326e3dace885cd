#include <gtest/gtest.h>

#include <jack/jack.h>
#include <QThread>

#include "JackPeer.h"
#include "MidiIO.h"
#include "RtMidiService.h"
#include "TestSupport.h"

namespace tarvello {
namespace {

using test::JackPeer;

// Runs against the private JACK server the test command starts; skipped where none answers.
class JackPortsTest : public testing::Test {
 protected:
  void SetUp() override {
    keys = std::make_unique<JackPeer>("keys");
    if (!keys->ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
    midi = std::make_unique<RtMidiService>("Tarvello");
    ASSERT_EQ(midi->apiName(), "JACK");
  }

  std::unique_ptr<JackPeer> keys;
  std::unique_ptr<RtMidiService> midi;
};

TEST_F(JackPortsTest, TheCatalogueListsPeerPortsInAStableOrderWithoutItsOwn) {
  JackPeer synth("synth");
  RtMidiService first("Tarvello");
  const TDeviceCatalogue catalogue(first);
  EXPECT_GE(catalogue.MidiInDeviceNames.IndexOf(keys->outDevice()), 0);
  EXPECT_GE(catalogue.MidiInDeviceNames.IndexOf(synth.outDevice()), 0);
  EXPECT_GE(catalogue.MidiOutDeviceNames.IndexOf(keys->inDevice()), 0);

  // With one of the program's own ports present, a second listing shows the same devices.
  TMidiOutput output(first);
  ASSERT_TRUE(output.Open(catalogue.MidiOutDeviceNames.IndexOf(keys->inDevice())));
  RtMidiService second("Tarvello");
  const TDeviceCatalogue again(second);
  EXPECT_EQ(again.MidiInDeviceNames.Items(), catalogue.MidiInDeviceNames.Items());
  EXPECT_EQ(again.MidiOutDeviceNames.Items(), catalogue.MidiOutDeviceNames.Items());
  for (const QString& name : again.MidiInDeviceNames.Items()) {
    EXPECT_FALSE(name.startsWith("Tarvello")) << name.toStdString();
  }
}

TEST_F(JackPortsTest, APortThatHasGoneFailsToOpen) {
  auto gone = std::make_unique<JackPeer>("gone");
  RtMidiService service("Tarvello");
  const TDeviceCatalogue catalogue(service);
  const int id = catalogue.MidiOutDeviceNames.IndexOf(gone->inDevice());
  ASSERT_GE(id, 0);
  gone.reset();
  TMidiOutput output(service);
  EXPECT_FALSE(output.Open(id));
  EXPECT_EQ(output.State(), msClosed);
  EXPECT_TRUE(output.Failure().contains("has gone")) << output.Failure().toStdString();
}

TEST_F(JackPortsTest, OutputBytesReachThePeerUnchanged) {
  const TDeviceCatalogue catalogue(*midi);
  TMidiOutput output(*midi);
  ASSERT_TRUE(output.Open(catalogue.MidiOutDeviceNames.IndexOf(keys->inDevice())));

  std::vector<std::uint8_t> sysex(10000);
  for (size_t i = 0; i < sysex.size(); ++i)
    sysex[i] = static_cast<std::uint8_t>(i % 128);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;

  EXPECT_TRUE(output.SendShort(0x403C90));
  EXPECT_TRUE(output.SendShort(0xF8));
  // As the input delivers it: in pieces of at most 4096 bytes.
  for (size_t at = 0; at < sysex.size(); at += 4096) {
    const auto piece = static_cast<std::uint32_t>(std::min<size_t>(4096, sysex.size() - at));
    EXPECT_TRUE(output.SendLong(sysex.data() + at, piece));
  }
  ASSERT_TRUE(test::WaitFor([&] { return keys->receivedCount() >= 3; }));
  const auto received = keys->received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].bytes, (std::vector<std::uint8_t>{0x90, 0x3C, 0x40}));
  EXPECT_EQ(received[1].bytes, (std::vector<std::uint8_t>{0xF8}));
  EXPECT_EQ(received[2].bytes, sysex);
  EXPECT_TRUE(test::WaitFor([&] { return output.PendingHeaders().empty(); }));
}

// The program's own output ports on the server, by name.
std::vector<std::string> ownOutputPorts() {
  std::vector<std::string> names;
  jack_client_t* client = jack_client_open("port-lister", JackNoStartServer, nullptr);
  if (client == nullptr) return names;
  if (const char** ports = jack_get_ports(client, "^Tarvello[^:]*:out-", nullptr, 0)) {
    for (const char** port = ports; *port != nullptr; ++port)
      names.emplace_back(*port);
    jack_free(ports);
  }
  jack_client_close(client);
  return names;
}

// A preset switched away and back again closes and opens a port within moments: the server
// is not made to drop and add a client for it, and the port goes on delivering.
TEST_F(JackPortsTest, AnOutputOpenedAgainSoonAfterItClosedKeepsItsClient) {
  const TDeviceCatalogue catalogue(*midi);
  TMidiOutput output(*midi);
  const int id = catalogue.MidiOutDeviceNames.IndexOf(keys->inDevice());
  ASSERT_TRUE(output.Open(id));
  const std::vector<std::string> before = ownOutputPorts();
  ASSERT_EQ(before.size(), 1u);
  output.Close();
  EXPECT_FALSE(output.SendShort(0x403C90)) << "closed: nothing is sent";
  ASSERT_TRUE(output.Open(id));
  EXPECT_EQ(ownOutputPorts(), before);
  EXPECT_TRUE(output.SendShort(0x403C91));
  ASSERT_TRUE(test::WaitFor([&] { return keys->receivedCount() >= 1; }));
  EXPECT_EQ(keys->received().at(0).bytes, (std::vector<std::uint8_t>{0x91, 0x3C, 0x40}));
}

TEST_F(JackPortsTest, ASysExLargerThanTheApiCarriesFailsInsteadOfHanging) {
  const TDeviceCatalogue catalogue(*midi);
  TMidiOutput output(*midi);
  ASSERT_TRUE(output.Open(catalogue.MidiOutDeviceNames.IndexOf(keys->inDevice())));
  std::vector<std::uint8_t> sysex(RtMidiService::kMaxLongMessageBytes + 1, 0x01);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  EXPECT_FALSE(output.SendLong(sysex.data(), static_cast<std::uint32_t>(sysex.size())));
  EXPECT_TRUE(output.SendShort(0x90));  // the port still works
}

TEST_F(JackPortsTest, PeerBytesReachTheInputUnchanged) {
  const TDeviceCatalogue catalogue(*midi);
  TMidiInput input(*midi);
  std::vector<std::uint32_t> shorts;
  std::vector<std::uint8_t> sysex;
  int pieces = 0;
  input.OnShortData = [&](TMidiInput*, std::uint32_t msg) { shorts.push_back(msg); };
  input.OnLongData = [&](TMidiInput*, const std::uint8_t* data, std::uint32_t length) {
    EXPECT_LE(length, TMidiInput::kReceiveBufferSize);
    sysex.insert(sysex.end(), data, data + length);
    ++pieces;
  };
  ASSERT_TRUE(input.Open(catalogue.MidiInDeviceNames.IndexOf(keys->outDevice())));

  std::vector<std::uint8_t> played(10000, 0x55);
  played.front() = 0xF0;
  played.back() = 0xF7;
  keys->send({0x91, 0x40, 0x7F});
  keys->send({0xFE});
  keys->send({0xC2, 0x05});
  keys->send(played);
  ASSERT_TRUE(test::WaitFor([&] { return shorts.size() >= 3 && sysex.size() >= played.size(); }));
  EXPECT_EQ(shorts, (std::vector<std::uint32_t>{0x7F4091, 0xFE, 0x05C2}));
  EXPECT_EQ(sysex, played);
  EXPECT_EQ(pieces, 3);
}

}  // namespace
}  // namespace tarvello
