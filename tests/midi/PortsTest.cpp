/*
 * Opens, closes, switches and destroys MIDI ports on a virtual service and checks the state
 * changes they announce. A port's callback writes each state with the device id into the recorder,
 * and taking the lines empties it, so each check sees just the steps since the last. The later
 * tests use OutputDevice, which is tied to one device and opens and closes by counting its users.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "TestSupport.h"
#include "engine/OutputDevice.h"
#include "midi/MidiInput.h"
#include "midi/MidiOutput.h"
#include "platform/Errors.h"
#include "platform/virtual/VirtualMidiService.h"

namespace tarvello {
namespace {

using test::pumpEvents;
using test::Recorder;
using Lines = std::vector<std::string>;

// Two inputs and two outputs; every state notification recorded with the port's deviceId.
class PortsTest : public testing::Test {
 protected:
  // Ids follow the order of adding, from 0 for each direction: Out A is output 0 and Out B output
  // 1.
  PortsTest() {
    midi.addInput("In A");
    midi.addInput("In B");
    midi.addOutput("Out A");
    midi.addOutput("Out B");
  }

  void watch(MidiPort& port) {
    port.onStateChange = [this](MidiPort* sender, MidiPortState state) {
      // The id is read from the port during the callback, which shows that it still names the old
      // device at msClosed and is cleared or replaced only afterwards.
      recorder.add(test::stateName(state) + " " + std::to_string(sender->deviceId()));
    };
  }

  // The ports are locals of the tests, so they are destroyed, and announce their closing, while
  // these members still exist.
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
  // A refused open passes through the closing states too, so a listener that saw msOpening also
  // sees the port end closed.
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
  // The -5 does not reach the service: it is replaced by kDefaultDevice, and the notifications
  // carry -1.
  EXPECT_EQ(midi.lastOpenedInputId(), kDefaultDevice);
  EXPECT_EQ(recorder.take(), (Lines{"msOpening -1", "msOpened -1"}));
}

TEST_F(PortsTest, ReferenceCountedOutputOpensForTheFirstUserAndClosesAfterTheLast) {
  OutputDevice output(midi, 1);
  watch(output);
  output.addRef();
  output.addRef();
  // Two users give one opening; the second only raises the count.
  EXPECT_EQ(recorder.take(), (Lines{"msOpening 1", "msOpened 1"}));
  output.release();
  EXPECT_EQ(output.state(), MidiPortState::Opened);
  output.release();
  EXPECT_EQ(recorder.take(), (Lines{"msClosing 1", "msClosed 1"}));
  try {
    // One release too many takes the count from 0 to -1 before the error is thrown, and it stays
    // there.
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
  // The count goes from 1 to 2, and only the step from 0 opens the device, so the port stays
  // closed although the fault is gone.
  output.addRef();
  EXPECT_EQ(output.state(), MidiPortState::Closed) << "later users do not retry";
  EXPECT_TRUE(output.openFixed());
  EXPECT_EQ(output.state(), MidiPortState::Opened);
}

TEST_F(PortsTest, AFixedOutputRefusesOpenWithAnId) {
  OutputDevice output(midi, 0);
  output.addRef();
  try {
    // The error comes before the port is touched, so device 0 is still open afterwards.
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
