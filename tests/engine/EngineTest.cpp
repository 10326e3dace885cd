#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "ProfileFile.h"

namespace tarvello {
namespace {

using Lines = std::vector<std::string>;
using Shorts = std::vector<std::uint32_t>;

// Ticks run on this thread when the test says so, and time moves only when it is told to.
class EngineTest : public test::EngineFixture {
 protected:
  void start(int inputs, int outputs) {
    makeDevices(inputs, outputs);
    makeEngine(timers, clock);
    record();
    engine->Start();
  }

  // Delivers a short message from input 0 and lets the engine queue it.
  void play(std::uint32_t msg) {
    midi.playShort(0, msg);
    test::PumpEvents();
  }

  void passMs(double ms) {
    clock.advanceMs(ms);
    timers.tick();
  }

  test::RecordingTimerService timers;
  test::ManualClock clock;
};

TEST_F(EngineTest, AFirstRunStartsFromTheDefaults) {
  makeDevices(2, 2);
  makeEngine(timers, clock);
  record();
  EXPECT_EQ(engine->MidiIn().State(), msClosed) << "nothing opens before Start";
  engine->Start();
  Lines expected = {"in: msOpening",    "in: msOpened",    "in device 0",
                    "out 0: msOpening", "out 0: msOpened", "channel 0 -> 0"};
  for (int c = 1; c < 16; ++c)
    expected.push_back("channel " + std::to_string(c) + " -> 0");
  expected.push_back("preset 0");
  EXPECT_EQ(recorder.take(), expected) << "a stored period of 4 fires nothing";
  EXPECT_EQ(engine->TimerInterval(), 4);
  EXPECT_EQ(engine->Timer().Interval(), 4u);
  EXPECT_TRUE(engine->Timer().Enabled());
  EXPECT_EQ(engine->MidiOut(0).RefCount(), 16);
  EXPECT_EQ(engine->GetOutputState(1), msClosed);
}

TEST_F(EngineTest, SettersWithTheCurrentValueDoNothing) {
  start(2, 3);
  recorder.take();
  engine->SetMidiInDevice(0);
  engine->SetChannelDevice(3, 0);
  engine->SetOutputDelay(1, 0);
  engine->SetTimerInterval(4);
  EXPECT_EQ(recorder.take(), Lines{});
  EXPECT_EQ(midi.takeLog().size(), 2u) << "only the opens of Start";

  engine->SetMidiInDevice(1);
  EXPECT_EQ(recorder.take(), (Lines{"in: msClosing", "in: msClosed", "in: msOpening",
                                    "in: msOpened", "in device 1"}));
  engine->SetOutputDelay(1, 150);
  engine->SetTimerInterval(16);
  EXPECT_EQ(recorder.take(), (Lines{"delay 1 = 150", "timer 16"}));
  EXPECT_EQ(engine->Timer().Interval(), 16u);
}

TEST_F(EngineTest, OutputsOpenForTheirFirstChannelAndCloseAfterTheLast) {
  start(1, 4);
  recorder.take();
  engine->SetChannelDevice(0, 2);
  engine->SetChannelDevice(1, 2);
  EXPECT_EQ(recorder.take(),
            (Lines{"out 2: msOpening", "out 2: msOpened", "channel 0 -> 2", "channel 1 -> 2"}));
  engine->SetChannelDevice(0, 3);
  EXPECT_EQ(recorder.take(), (Lines{"out 3: msOpening", "out 3: msOpened", "channel 0 -> 3"}));
  engine->SetChannelDevice(1, 3);
  EXPECT_EQ(recorder.take(), (Lines{"out 2: msClosing", "out 2: msClosed", "channel 1 -> 3"}));
}

TEST_F(EngineTest, APresetChangeClosesAndOpensPortsChannelByChannel) {
  makeDevices(1, 3);
  settings.write(
      "[TarvelloEngine]\nPresetIndex=1\n[Presets]\nPresetsCount=1\nPresetName1=Split\n"
      "[Preset_Split]\nDevice0=Out 1 (1.0)\nDevice1=Out 2 (1.0)\n"
      "[Preset_default]\nDevice5=Out 1 (1.0)\nDevice6=Out 2 (1.0)\nDevice7=Out 2 (1.0)\n");
  makeEngine(timers, clock);
  engine->Start();
  record();
  engine->Presets().SetItemIndex(0);
  // Out 1 loses channel 0 and gains channel 5, so it closes and opens again; so does Out 2.
  EXPECT_EQ(recorder.take(), (Lines{"out 1: msClosing", "out 1: msClosed", "channel 0 -> 0",  //
                                    "out 2: msClosing", "out 2: msClosed", "channel 1 -> 0",  //
                                    "out 1: msOpening", "out 1: msOpened", "channel 5 -> 1",  //
                                    "out 2: msOpening", "out 2: msOpened", "channel 6 -> 2",  //
                                    "channel 7 -> 2", "preset 0"}));

  // Back again: each device gains a lower channel before it loses its last, so none closes.
  engine->Presets().SetItemIndex(1);
  EXPECT_EQ(recorder.take(), (Lines{"channel 0 -> 1", "channel 1 -> 2", "channel 5 -> 0",
                                    "channel 6 -> 0", "channel 7 -> 0", "preset 1"}));
}

// The lamps let posted events run while they show a state, so a handler of a state
// notification may change the routing again while a change is under way.
TEST_F(EngineTest, AChannelMovedAgainFromAStateNotificationIsCountedOnce) {
  start(1, 4);
  bool nested = false;
  engine->OnOutputStateChanged = [&](TTarvelloEngine*, int device, TMidiIOState state) {
    if (device != 2 || state != msOpening || std::exchange(nested, true)) return;
    engine->SetChannelDevice(0, 3);
  };
  engine->SetChannelDevice(0, 2);
  ASSERT_TRUE(nested);
  expectCountsMatchChannels();
  engine->SetChannelDevice(0, 0);
  expectCountsMatchChannels();
}

TEST_F(EngineTest, APresetSelectedWhileAnotherIsAppliedWinsAndNothingMixedIsStored) {
  makeDevices(1, 3);
  const QByteArray stored =
      "[Presets]\nPresetsCount=2\nPresetName1=A\nPresetName2=B\n"
      "[Preset_A]\nDevice0=Out 1 (1.0)\nDevice1=Out 1 (1.0)\n"
      "[Preset_B]\nDevice0=Out 2 (1.0)\nDevice1=Out 2 (1.0)\nDevice2=Out 2 (1.0)\n";
  settings.write(stored);
  makeEngine(timers, clock);
  engine->Start();
  bool nested = false;
  engine->OnOutputStateChanged = [&](TTarvelloEngine*, int device, TMidiIOState state) {
    if (device != 1 || state != msOpened || std::exchange(nested, true)) return;
    engine->Presets().SetItemIndex(2);
  };
  engine->Presets().SetItemIndex(1);
  ASSERT_TRUE(nested);
  EXPECT_EQ(engine->Presets().ItemIndex(), 2);
  for (int c = 0; c < 16; ++c)
    EXPECT_EQ(engine->GetChannelDevice(c), c < 3 ? 2 : 0) << "channel " << c;
  expectCountsMatchChannels();
  const ProfileFile ini(settings.fileName());
  for (int c = 0; c < 3; ++c) {
    const QString key = QStringLiteral("Device%1").arg(c);
    EXPECT_EQ(ini.readString("Preset_A", key, "-"), c < 2 ? "Out 1 (1.0)" : "-") << c;
    EXPECT_EQ(ini.readString("Preset_B", key, "-"), "Out 2 (1.0)") << c;
  }
}

// A message due at once leaves as it arrives, without waiting for a tick; a delayed one that
// comes first in the queue has the timer woken at its due time.
TEST_F(EngineTest, MessagesLeaveAtTheirDueTimeNotAtTheNextTick) {
  start(1, 2);
  engine->SetChannelDevice(1, 1);
  engine->SetOutputDelay(1, 250);
  timers.takeWakes();
  play(0x403C90);
  EXPECT_EQ(shortsSent(0), Shorts{0x403C90}) << "no tick has run";
  engine->SetTimerInterval(1000);
  play(0x403C91);
  clock.advanceMs(2);
  play(0x403D91);  // due later than the first: no wake of its own yet
  using Milliseconds = std::chrono::duration<double, std::milli>;
  auto wakes = timers.takeWakes();
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0].id, engine->Timer().TimerID());
  EXPECT_NEAR(Milliseconds(wakes[0].after).count(), 250, 0.01);
  passMs(247);
  EXPECT_EQ(shortsSent(1), Shorts{});
  passMs(1);
  EXPECT_EQ(shortsSent(1), Shorts{0x403C91});
  wakes = timers.takeWakes();
  ASSERT_FALSE(wakes.empty());
  EXPECT_NEAR(Milliseconds(wakes.back().after).count(), 2, 0.01) << "for the next one";
  passMs(2);
  EXPECT_EQ(shortsSent(1), Shorts{0x403D91});
}

TEST_F(EngineTest, SystemMessagesAreRoutedByTheirLowFourBits) {
  start(1, 3);
  engine->SetChannelDevice(8, 1);
  engine->SetChannelDevice(14, 2);
  midi.takeSent(0);
  play(0xF8);  // timing clock: channel 8
  play(0xFE);  // active sensing: channel 14
  play(0xFA);  // start: channel 10
  passMs(0);
  EXPECT_EQ(shortsSent(1), Shorts{0xF8});
  EXPECT_EQ(shortsSent(2), Shorts{0xFE});
  EXPECT_EQ(shortsSent(0), Shorts{0xFA});
}

TEST_F(EngineTest, AFastDeviceOvertakesASlowOne) {
  start(1, 2);
  engine->SetChannelDevice(1, 1);
  engine->SetOutputDelay(0, 50);
  engine->SetOutputDelay(1, 10);
  play(0x403C90);  // channel 0, slow device
  play(0x403C91);  // channel 1, fast device
  passMs(9);
  EXPECT_EQ(shortsSent(0), Shorts{});
  EXPECT_EQ(shortsSent(1), Shorts{});
  passMs(1);
  EXPECT_EQ(shortsSent(1), Shorts{0x403C91});
  EXPECT_EQ(shortsSent(0), Shorts{});
  passMs(40);
  EXPECT_EQ(shortsSent(0), Shorts{0x403C90});
}

TEST_F(EngineTest, SysExGoesToEveryOpenOutputAheadOfLaterDueMessages) {
  start(1, 3);
  engine->SetChannelDevice(1, 1);  // Out 2 stays closed: no channel uses it
  engine->SetOutputDelay(0, 100);
  midi.takeSent(0);
  play(0x403C90);
  midi.playSysEx(0, {0xF0, 0x7E, 0x7F, 0xF7});
  test::PumpEvents();
  passMs(0);
  const auto out0 = midi.takeSent(0);
  ASSERT_EQ(out0.size(), 1u);
  EXPECT_TRUE(out0[0].isLong);
  const auto out1 = midi.takeSent(1);
  ASSERT_EQ(out1.size(), 1u);
  EXPECT_EQ(out1[0].bytes, (std::vector<std::uint8_t>{0xF0, 0x7E, 0x7F, 0xF7}));
  EXPECT_TRUE(midi.takeSent(2).empty());
  passMs(100);
  EXPECT_EQ(shortsSent(0), Shorts{0x403C90});
}

// Due at once, it is drained on arrival: it reaches no port and leaves the queue.
TEST_F(EngineTest, AnEmptySysExBufferIsSentNowhere) {
  start(1, 1);
  const std::uint8_t nothing = 0;
  engine->MidiIn().OnLongData(&engine->MidiIn(), &nothing, 0);
  EXPECT_TRUE(midi.takeSent(0).empty());
  EXPECT_EQ(engine->OutQueue().First(), engine->OutQueue().Tail());
}

TEST_F(EngineTest, AReassignedChannelKeepsTheOldDelayAndGoesToTheNewDevice) {
  start(1, 2);
  engine->SetOutputDelay(0, 100);
  play(0x403C90);
  engine->SetChannelDevice(0, 1);
  passMs(99);
  EXPECT_EQ(shortsSent(1), Shorts{});
  passMs(1);
  EXPECT_EQ(shortsSent(1), Shorts{0x403C90});
  EXPECT_EQ(shortsSent(0), Shorts{});
}

TEST_F(EngineTest, ADelayChangeDoesNotMoveQueuedMessages) {
  start(1, 1);
  engine->SetOutputDelay(0, 100);
  play(0x403C90);
  engine->SetOutputDelay(0, 0);
  play(0x003C90);
  passMs(0);
  EXPECT_EQ(shortsSent(0), Shorts{0x003C90});
  passMs(100);
  EXPECT_EQ(shortsSent(0), Shorts{0x403C90});
}

TEST_F(EngineTest, ReopenClosesEverythingBeforeOpeningAnything) {
  start(1, 3);
  engine->SetChannelDevice(2, 2);
  midi.outputFaults(1).openRefused = true;
  engine->SetChannelDevice(3, 1);  // fails to open, keeps its channel
  EXPECT_EQ(engine->GetOutputState(1), msClosed);
  EXPECT_EQ(engine->MidiOut(1).RefCount(), 1);
  midi.outputFaults(1).openRefused = false;
  recorder.take();
  timers.takeCalls();
  engine->Reopen();
  EXPECT_EQ(recorder.take(),
            (Lines{"in: msClosing", "in: msClosed", "out 0: msClosing", "out 0: msClosed",
                   "out 2: msClosing", "out 2: msClosed", "in: msOpening", "in: msOpened",
                   "out 0: msOpening", "out 0: msOpened", "out 1: msOpening", "out 1: msOpened",
                   "out 2: msOpening", "out 2: msOpened"}));
  EXPECT_EQ(timers.takeCalls(), (Lines{"kill 1", "end 1", "begin 1", "set 4 1"}));
  EXPECT_EQ(engine->GetOutputState(1), msOpened) << "a failed device is retried";
}

TEST_F(EngineTest, QueuedMessagesAreDiscardedUnsentAtDestruction) {
  start(1, 1);
  engine->SetOutputDelay(0, 1000);
  play(0x403C90);
  destroyEngine();
  EXPECT_EQ(shortsSent(0), Shorts{});
}

// The input opens before the first preset is applied; a peer that plays at once (as soon as
// it sees its ports connected) is heard once routing starts, after its device's delay counted
// from its arrival.
TEST_F(EngineTest, WhatArrivesBeforeTheFirstPresetIsAppliedLeavesAfterItsDelay) {
  makeDevices(1, 2);
  settings.write(
      "[Preset_default]\nDevice0=Out 1 (1.0)\n"
      "[MidiOutDelays]\nMidiOutNumDevs=1\nDevice0=Out 1 (1.0)\nDelay0=10\n");
  makeEngine(timers, clock);
  engine->SetMidiInDevice(0);  // input open, no preset applied yet
  play(0x403C90);
  clock.advanceMs(4);
  engine->Start();
  EXPECT_EQ(engine->GetChannelDevice(0), 1);
  passMs(5);
  EXPECT_EQ(shortsSent(1), Shorts{});
  passMs(1);
  EXPECT_EQ(shortsSent(1), Shorts{0x403C90});
}

TEST_F(EngineTest, WithoutDevicesNothingOpensAndTheSettingsAreStillStored) {
  const struct { int inputs, outputs; } cases[] = {{0, 0}, {0, 2}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inputs) + " inputs, " + std::to_string(c.outputs) + " outputs");
    test::TempSettings own;
    VirtualMidiService devices;
    for (int i = 0; i < c.inputs; ++i)
      devices.addInput("In");
    for (int i = 0; i < c.outputs; ++i)
      devices.addOutput("Out");
    const TDeviceCatalogue list(devices);
    {
      TTarvelloEngine alone({devices, timers, clock, list, own.fileName()});
      alone.Start();
      EXPECT_EQ(alone.MidiInDevice(), c.inputs > 0 ? 0 : -1);
      EXPECT_EQ(alone.GetChannelDevice(0), c.outputs > 0 ? 0 : -1);
      devices.playShort(0, 0x90);
      devices.playSysEx(0, {0xF0, 0xF7});
      test::PumpEvents();
      clock.advanceMs(1);
      alone.ProcessDueMessages();
    }
    const ProfileFile ini(own.fileName());
    EXPECT_EQ(ini.readInteger("TarvelloEngine", "TimerInterval", -1), 4);
    EXPECT_EQ(ini.readInteger("MidiOutDelays", "MidiOutNumDevs", -1), c.outputs);
    EXPECT_EQ(ini.readInteger("Presets", "PresetsCount", -1), 0);
  }
}

}  // namespace
}  // namespace tarvello
