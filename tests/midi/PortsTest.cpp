#include <gtest/gtest.h>

#include <QCoreApplication>

#include "TestSupport.h"
#include "engine/OutputDevice.h"
#include "midi/MidiInput.h"
#include "midi/MidiOutput.h"
#include "platform/Errors.h"
#include "platform/MidiEvents.h"
#include "platform/virtual/VirtualMidiService.h"

namespace tarvello {
namespace {

using test::pumpEvents;
using test::Recorder;
using Lines = std::vector<std::string>;

// Two inputs and two outputs; every state notification recorded with the port's deviceId.
class PortsTest : public testing::Test {
 protected:
  PortsTest() {
    midi.addInput("In A");
    midi.addInput("In B");
    midi.addOutput("Out A");
    midi.addOutput("Out B");
  }

  void watch(MidiPort& port) {
    port.onStateChange = [this](MidiPort* sender, MidiPortState state) {
      recorder.add(test::stateName(state) + " " + std::to_string(sender->deviceId()));
    };
  }

  VirtualMidiService midi;
  Recorder recorder;
};

TEST_F(PortsTest, StateTableOfOpenAndClose) {
  MidiOutput output(midi);
  watch(output);

  EXPECT_TRUE(output.open(1));
  EXPECT_EQ(recorder.take(), (Lines{"msOpening 1", "msOpened 1"}));
  EXPECT_EQ(output.state(), MidiPortState::Opened);
  EXPECT_NE(output.handle(), 0u);

  EXPECT_TRUE(output.open(0));  // on an open port: close the old device first
  EXPECT_EQ(recorder.take(), (Lines{"msClosing 1", "msClosed 1", "msOpening 0", "msOpened 0"}));

  output.close();
  EXPECT_EQ(recorder.take(), (Lines{"msClosing 0", "msClosed 0"}));
  EXPECT_EQ(output.deviceId(), kNoDevice);
  EXPECT_EQ(output.handle(), 0u);

  output.close();  // closed already: nothing
  EXPECT_EQ(recorder.take(), Lines{});

  midi.outputFaults(1).openRefused = true;
  EXPECT_FALSE(output.open(1));
  EXPECT_EQ(recorder.take(), (Lines{"msOpening 1", "msClosing 1", "msClosed 1"}));
  EXPECT_EQ(output.state(), MidiPortState::Closed);
  EXPECT_EQ(output.deviceId(), kNoDevice);
  EXPECT_EQ(output.handle(), 0u);
}

TEST_F(PortsTest, DestroyingAnOpenPortClosesIt) {
  {
    MidiInput input(midi);
    watch(input);
    input.open(0);
    recorder.take();
  }
  EXPECT_EQ(recorder.take(), (Lines{"msClosing 0", "msClosed 0"}));
  EXPECT_EQ(midi.takeLog(), (Lines{"in open 0", "in close 0"}));
}

TEST_F(PortsTest, SwitchingAnOpenInputNamesEachDeviceInItsOwnSteps) {
  MidiInput input(midi);
  watch(input);
  input.open(0);
  recorder.take();
  EXPECT_TRUE(input.open(1));
  EXPECT_EQ(recorder.take(), (Lines{"msClosing 0", "msClosed 0", "msOpening 1", "msOpened 1"}));
}

TEST_F(PortsTest, ANegativeIdAsksForTheDefaultDevice) {
  MidiInput input(midi);
  watch(input);
  EXPECT_TRUE(input.open(-5));
  EXPECT_EQ(midi.lastOpenedInputId(), kDefaultDevice);
  EXPECT_EQ(recorder.take(), (Lines{"msOpening -1", "msOpened -1"}));
}

TEST_F(PortsTest, AnInputThatFailsToOpenAgainHoldsNoBuffer) {
  MidiInput input(midi);
  input.open(0);
  EXPECT_NE(input.receiveBuffer().data, nullptr);
  input.close();
  midi.inputFaults(0).openRefused = true;
  EXPECT_FALSE(input.open(0));
  EXPECT_EQ(input.receiveBuffer().data, nullptr);
  EXPECT_EQ(input.state(), MidiPortState::Closed);
}

TEST_F(PortsTest, InputDeliversShortMessagesAndSysExInBufferSizedPieces) {
  MidiInput input(midi);
  Recorder data;
  input.onShortData = [&](MidiInput*, std::uint32_t msg) {
    data.add("short " + std::to_string(msg));
  };
  input.onLongData = [&](MidiInput*, std::span<const std::uint8_t> bytes) {
    data.add("long " + std::to_string(bytes.size()) + " " + std::to_string(bytes.front()) + "-" +
             std::to_string(bytes.back()));
  };
  input.open(0);
  midi.playShort(0, 0x403C90);
  midi.playShort(0, 0xF8);
  std::vector<std::uint8_t> sysex(10000, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  midi.playSysEx(0, sysex);
  midi.playShort(1, 0x90);  // another device: not ours
  pumpEvents();
  EXPECT_EQ(data.take(), (Lines{"short 4209808", "short 248", "long 4096 240-17", "long 4096 17-17",
                                "long 1808 17-247"}));
}

TEST_F(PortsTest, AReturnedBufferWithoutHeaderOrHandlerIsQueuedAgain) {
  MidiInput input(midi);
  input.open(0);
  const MidiHandle handle = input.handle();
  // The service holds the buffer now; take it back as the device would, with nothing in it.
  midi.playSysEx(0, {0xF0, 0xF7});
  pumpEvents();  // no handler assigned: the buffer goes back all the same
  QCoreApplication::postEvent(input.eventTarget(),
                              new BufferEvent(MidiEvent::longDataType(), handle, nullptr));
  pumpEvents();
  int pieces = 0;
  input.onLongData = [&](MidiInput*, std::span<const std::uint8_t>) { ++pieces; };
  midi.playSysEx(0, {0xF0, 0x01, 0xF7});
  pumpEvents();
  EXPECT_EQ(pieces, 1);
}

TEST_F(PortsTest, ABufferReturnedAfterCloseNeverReachesOnLongDataNorTheNextOpen) {
  MidiInput input(midi);
  int pieces = 0;
  input.onLongData = [&](MidiInput*, std::span<const std::uint8_t>) { ++pieces; };
  input.open(0);
  input.close();  // the reset returns the buffer; its notification is still waiting
  input.open(0);
  pumpEvents();
  EXPECT_EQ(pieces, 0);
  midi.playSysEx(0, {0xF0, 0x7E, 0xF7});
  pumpEvents();
  EXPECT_EQ(pieces, 1) << "the reopened port's buffer is still queued once";
}

TEST_F(PortsTest, SendsNeedAnOpenPortAndData) {
  MidiOutput output(midi);
  const std::uint8_t sysex[] = {0xF0, 0x01, 0xF7};
  EXPECT_FALSE(output.sendShort(0x90));
  EXPECT_FALSE(output.sendLong(sysex));
  output.open(0);
  EXPECT_FALSE(output.sendLong({sysex, 0}));
  EXPECT_TRUE(output.sendShort(0x403C90));
  EXPECT_TRUE(output.sendLong(sysex));
  midi.outputFaults(0).sendRefused = true;
  EXPECT_FALSE(output.sendShort(0x90));
  EXPECT_FALSE(output.sendLong(sysex));
  const auto sent = midi.takeSent(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].shortMessage, 0x403C90u);
  EXPECT_EQ(sent[1].bytes, (std::vector<std::uint8_t>{0xF0, 0x01, 0xF7}));
}

TEST_F(PortsTest, ALongSendKeepsItsCopyUntilDoneThenReportsIt) {
  MidiOutput output(midi);
  std::vector<std::uint8_t> done;
  output.onDone = [&](MidiOutput*, const SysExBuffer* buffer) {
    done.assign(buffer->bytes().begin(), buffer->bytes().end());
  };
  output.open(0);
  midi.holdLongSends(0, true);
  std::vector<std::uint8_t> sysex = {0xF0, 0x42, 0xF7};
  output.sendLong(sysex);
  sysex[1] = 0;  // the caller's data is its own again
  EXPECT_EQ(output.pendingSends().size(), 1u);
  midi.completeLongSends(0);
  pumpEvents();
  EXPECT_EQ(done, (std::vector<std::uint8_t>{0xF0, 0x42, 0xF7}));
  EXPECT_TRUE(output.pendingSends().empty());
}

TEST_F(PortsTest, CloseReleasesPendingSendsWithoutDoneAndStaleDonesChangeNothing) {
  MidiOutput output(midi);
  int dones = 0;
  output.onDone = [&](MidiOutput*, const SysExBuffer*) { ++dones; };
  output.open(0);
  midi.holdLongSends(0, true);
  const std::uint8_t sysex[] = {0xF0, 0x01, 0xF7};
  for (int i = 0; i < 3; ++i)
    output.sendLong(sysex);
  EXPECT_EQ(output.pendingSends().size(), 3u);
  output.close();  // the reset posts three dones for buffers released here
  EXPECT_TRUE(output.pendingSends().empty());
  output.open(0);
  output.sendLong(sysex);  // may reuse a released buffer's address
  pumpEvents();
  EXPECT_EQ(dones, 0);
  EXPECT_EQ(output.pendingSends().size(), 1u);

  // A done for a buffer the port does not hold.
  static SysExBuffer stranger{};
  QCoreApplication::postEvent(output.eventTarget(),
                              new BufferEvent(MidiEvent::doneType(), output.handle(), &stranger));
  pumpEvents();
  EXPECT_EQ(dones, 0);
  EXPECT_EQ(output.pendingSends().size(), 1u);
}

TEST_F(PortsTest, ReferenceCountedOutputOpensForTheFirstUserAndClosesAfterTheLast) {
  OutputDevice output(midi, 1);
  watch(output);
  output.addRef();
  output.addRef();
  EXPECT_EQ(recorder.take(), (Lines{"msOpening 1", "msOpened 1"}));
  output.release();
  EXPECT_EQ(output.state(), MidiPortState::Opened);
  output.release();
  EXPECT_EQ(recorder.take(), (Lines{"msClosing 1", "msClosed 1"}));
  try {
    output.release();
    ADD_FAILURE() << "no error";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Negative reference count.");
  }
  EXPECT_EQ(output.refCount(), -1);
}

TEST_F(PortsTest, AFailedFirstOpenStaysClosedUntilOpenedDirectly) {
  midi.outputFaults(0).openRefused = true;
  OutputDevice output(midi, 0);
  output.addRef();
  EXPECT_EQ(output.state(), MidiPortState::Closed);
  EXPECT_EQ(output.refCount(), 1);
  midi.outputFaults(0).openRefused = false;
  output.addRef();
  EXPECT_EQ(output.state(), MidiPortState::Closed) << "later users do not retry";
  EXPECT_TRUE(output.openFixed());
  EXPECT_EQ(output.state(), MidiPortState::Opened);
}

TEST_F(PortsTest, AFixedOutputRefusesOpenWithAnId) {
  OutputDevice output(midi, 0);
  output.addRef();
  try {
    output.open(3);
    ADD_FAILURE() << "no error";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Mustnot call this function.");
  }
  EXPECT_EQ(output.state(), MidiPortState::Opened);
  EXPECT_EQ(output.deviceId(), 0);
}

}  // namespace
}  // namespace tarvello
