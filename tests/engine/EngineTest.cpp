#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "EngineFixture.h"
#include "platform/ErrorReport.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

using Lines = std::vector<std::string>;
using Shorts = std::vector<std::uint32_t>;

// Ticks run on this thread when the test says so, and time moves only when it is told to.
class EngineTest : public test::EngineFixture {
 protected:
  void start(int inputs, int outputs) {
    makeDevices(inputs, outputs);
    makeEngine(clock);
    record();
    engine->start();
  }

  // Plays a short message from input 0 through a cycle, and lets the engine follow what the
  // router hands back.
  void play(std::uint32_t msg) {
    midi.playShort(0, msg);
    engine->takeBackFromCycle();
    test::pumpEvents();
  }

  // Moves time on, runs the cycle that sends what fell due meanwhile, and lets the engine follow.
  void passMs(double ms) {
    clock.advanceMs(ms);
    midi.runCycle();
    engine->takeBackFromCycle();
  }

  test::ManualClock clock;
};

TEST_F(EngineTest, AFirstRunStartsFromTheDefaults) {
  makeDevices(2, 2);
  makeEngine(clock);
  record();
  EXPECT_EQ(engine->midiIn().state(), MidiPortState::Closed) << "nothing opens before Start";
  engine->start();
  Lines expected = {"in: msOpening",    "in: msOpened",    "in device 0",
                    "out 0: msOpening", "out 0: msOpened", "channel 0 -> 0"};
  for (int c = 1; c < 16; ++c)
    expected.push_back("channel " + std::to_string(c) + " -> 0");
  expected.push_back("preset 0");
  EXPECT_EQ(recorder.take(), expected) << "a stored period of 4 fires nothing";
  EXPECT_EQ(engine->timerInterval(), 4);
  EXPECT_EQ(engine->midiOut(0).refCount(), 16);
  EXPECT_EQ(engine->outputState(1), MidiPortState::Closed);
}

TEST_F(EngineTest, SettersWithTheCurrentValueDoNothing) {
  start(2, 3);
  recorder.take();
  engine->setMidiInDevice(0);
  engine->setChannelDevice(3, 0);
  engine->setOutputDelay(1, 0);
  engine->setTimerInterval(4);
  EXPECT_EQ(recorder.take(), Lines{});
  EXPECT_EQ(midi.takeLog().size(), 2u) << "only the opens of Start";

  engine->setMidiInDevice(1);
  EXPECT_EQ(recorder.take(), (Lines{"in: msClosing", "in: msClosed", "in: msOpening",
                                    "in: msOpened", "in device 1"}));
  engine->setOutputDelay(1, 150);
  engine->setTimerInterval(16);
  EXPECT_EQ(recorder.take(), (Lines{"delay 1 = 150", "timer 16"}));
}

TEST_F(EngineTest, OutputsOpenForTheirFirstChannelAndCloseAfterTheLast) {
  start(1, 4);
  recorder.take();
  engine->setChannelDevice(0, 2);
  engine->setChannelDevice(1, 2);
  EXPECT_EQ(recorder.take(),
            (Lines{"out 2: msOpening", "out 2: msOpened", "channel 0 -> 2", "channel 1 -> 2"}));
  engine->setChannelDevice(0, 3);
  EXPECT_EQ(recorder.take(), (Lines{"out 3: msOpening", "out 3: msOpened", "channel 0 -> 3"}));
  engine->setChannelDevice(1, 3);
  EXPECT_EQ(recorder.take(), (Lines{"out 2: msClosing", "out 2: msClosed", "channel 1 -> 3"}));
}

TEST_F(EngineTest, APresetChangeClosesAndOpensPortsChannelByChannel) {
  makeDevices(1, 3);
  settings.write(
      "[TarvelloEngine]\nPresetIndex=1\n[Presets]\nPresetsCount=1\nPresetName1=Split\n"
      "[Preset_Split]\nDevice0=Out 1 (1.0)\nDevice1=Out 2 (1.0)\n"
      "[Preset_default]\nDevice5=Out 1 (1.0)\nDevice6=Out 2 (1.0)\nDevice7=Out 2 (1.0)\n");
  makeEngine(clock);
  engine->start();
  record();
  engine->presets().setItemIndex(0);
  // Out 1 loses channel 0 and gains channel 5, so it closes and opens again; so does Out 2.
  EXPECT_EQ(recorder.take(), (Lines{"out 1: msClosing", "out 1: msClosed", "channel 0 -> 0",  //
                                    "out 2: msClosing", "out 2: msClosed", "channel 1 -> 0",  //
                                    "out 1: msOpening", "out 1: msOpened", "channel 5 -> 1",  //
                                    "out 2: msOpening", "out 2: msOpened", "channel 6 -> 2",  //
                                    "channel 7 -> 2", "preset 0"}));

  // Back again: each device gains a lower channel before it loses its last, so none closes.
  engine->presets().setItemIndex(1);
  EXPECT_EQ(recorder.take(), (Lines{"channel 0 -> 1", "channel 1 -> 2", "channel 5 -> 0",
                                    "channel 6 -> 0", "channel 7 -> 0", "preset 1"}));
}

// The lamps let posted events run while they show a state, so a receiver of a state signal
// may change the routing again while a change is under way.
TEST_F(EngineTest, AChannelMovedAgainFromAStateNotificationIsCountedOnce) {
  start(1, 4);
  bool nested = false;
  QObject::connect(
      engine.get(), &Engine::outputStateChanged, engine.get(),
      [&](int device, MidiPortState state) {
        if (device != 2 || state != MidiPortState::Opening || std::exchange(nested, true)) return;
        engine->setChannelDevice(0, 3);
      },
      Qt::DirectConnection);
  engine->setChannelDevice(0, 2);
  ASSERT_TRUE(nested);
  expectCountsMatchChannels();
  engine->setChannelDevice(0, 0);
  expectCountsMatchChannels();
}

TEST_F(EngineTest, APresetSelectedWhileAnotherIsAppliedWinsAndNothingMixedIsStored) {
  makeDevices(1, 3);
  const QByteArray stored =
      "[Presets]\nPresetsCount=2\nPresetName1=A\nPresetName2=B\n"
      "[Preset_A]\nDevice0=Out 1 (1.0)\nDevice1=Out 1 (1.0)\n"
      "[Preset_B]\nDevice0=Out 2 (1.0)\nDevice1=Out 2 (1.0)\nDevice2=Out 2 (1.0)\n";
  settings.write(stored);
  makeEngine(clock);
  engine->start();
  bool nested = false;
  QObject::connect(
      engine.get(), &Engine::outputStateChanged, engine.get(),
      [&](int device, MidiPortState state) {
        if (device != 1 || state != MidiPortState::Opened || std::exchange(nested, true)) return;
        engine->presets().setItemIndex(2);
      },
      Qt::DirectConnection);
  engine->presets().setItemIndex(1);
  ASSERT_TRUE(nested);
  EXPECT_EQ(engine->presets().itemIndex(), 2);
  for (int c = 0; c < 16; ++c)
    EXPECT_EQ(engine->channelDevice(c), c < 3 ? 2 : 0) << "channel " << c;
  expectCountsMatchChannels();
  const ProfileFile ini(settings.fileName());
  for (int c = 0; c < 3; ++c) {
    const QString key = QStringLiteral("Device%1").arg(c);
    EXPECT_EQ(ini.readString("Preset_A", key, "-"), c < 2 ? "Out 1 (1.0)" : "-") << c;
    EXPECT_EQ(ini.readString("Preset_B", key, "-"), "Out 2 (1.0)") << c;
  }
}

// A message due at once leaves as it arrives; a delayed one at its due time, whatever the
// timer period.
TEST_F(EngineTest, MessagesLeaveAtTheirDueTimeNotAtTheNextPeriod) {
  start(1, 2);
  engine->setChannelDevice(1, 1);
  engine->setOutputDelay(1, 250);
  play(0x403C90);
  EXPECT_EQ(shortsSent(0), Shorts{0x403C90}) << "no time has passed";
  engine->setTimerInterval(100);
  play(0x403C91);
  clock.advanceMs(2);
  play(0x403D91);
  passMs(247.9);
  EXPECT_EQ(shortsSent(1), Shorts{});
  passMs(0.1);
  EXPECT_EQ(shortsSent(1), Shorts{0x403C91});
  passMs(1.9);
  EXPECT_EQ(shortsSent(1), Shorts{});
  passMs(0.1);
  EXPECT_EQ(shortsSent(1), Shorts{0x403D91});
}

// A device that loses its last channel while a note or a pedal is still down on it stays open
// until what ends them has left, then closes.
TEST_F(EngineTest, ADeviceStillSoundingStaysOpenUntilTheLastReleaseHasLeft) {
  const struct {
    const char* name;
    std::uint32_t start, end;
    std::uint32_t delay;
  } cases[] = {{"note", 0x403C90, 0x003C80, 0},
               {"sustain pedal", 0x7F40B0, 0x0040B0, 0},
               {"delayed note", 0x403C90, 0x003C90, 10}};
  makeDevices(1, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QString content = QStringLiteral(
                          "[Presets]\nPresetsCount=1\nPresetName1=B\n[MidiOutDelays]\n"
                          "MidiOutNumDevs=1\nDevice0=Out 0 (1.0)\nDelay0=%1\n[Preset_B]\n")
                          .arg(c.delay);
    for (int channel = 0; channel < 16; ++channel)
      content += QStringLiteral("Device%1=Out 1 (1.0)\n").arg(channel);
    settings.write(content.toUtf8());
    makeEngine(clock);
    engine->start();
    play(c.start);
    engine->presets().setItemIndex(1);  // every channel leaves device 0
    EXPECT_EQ(engine->outputState(0), MidiPortState::Opened) << "still sounding";
    play(c.end);
    test::pumpEvents();
    EXPECT_EQ(engine->outputState(0), c.delay > 0 ? MidiPortState::Opened : MidiPortState::Closed);
    passMs(c.delay);
    test::pumpEvents();
    EXPECT_EQ(engine->outputState(0), MidiPortState::Closed) << "closed once the release has left";
    EXPECT_EQ(engine->midiOut(0).refCount(), 0);
    const Shorts sent = shortsSent(0);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), c.end);
    EXPECT_EQ(engine->outputState(1), MidiPortState::Opened);
    destroyEngine();
  }
}

// Panic: queued notes never sound, every open output hears a Note Off for each note still
// down on it (also one whose Note Off was waiting for its delay), the three pedals lifted, All
// Sound Off and All Notes Off on every channel, and nothing is left recorded (a later Note Off
// goes by its channel).
TEST_F(EngineTest, PanicSilencesEveryOpenOutputAndDropsWhatIsQueued) {
  start(1, 3);
  engine->setChannelDevice(1, 1);
  engine->setOutputDelay(2, 100);
  engine->setChannelDevice(2, 2);
  play(0x403C90);  // channel 1 on output 0
  play(0x403E91);  // channel 2 on output 1
  play(0x404092);  // channel 3 on output 2, due in 100 ms
  play(0x7F40B0);  // sustain down on output 0
  engine->setOutputDelay(1, 100);
  play(0x003E81);  // its Note Off waits 100 ms: the note still sounds on output 1
  const Shorts before0 = shortsSent(0), before1 = shortsSent(1);
  ASSERT_EQ(before0.size(), 2u);
  ASSERT_EQ(before1.size(), 1u);
  engine->panic();
  // The Note Offs first, then each channel's pedals and controllers.
  auto expected = [](std::vector<std::pair<int, int>> notes) {
    Shorts messages;
    for (const auto& [channel, note] : notes)
      messages.push_back(0x80 | static_cast<std::uint32_t>(channel | note << 8));
    for (std::uint32_t channel = 0; channel < 16; ++channel) {
      for (std::uint32_t controller : {64u, 66u, 67u, 120u, 123u})
        messages.push_back(0xB0 | channel | controller << 8);
    }
    return messages;
  };
  EXPECT_EQ(shortsSent(0), expected({{0, 0x3C}}));
  EXPECT_EQ(shortsSent(1), expected({{1, 0x3E}})) << "the note its dropped Note Off would end";
  EXPECT_EQ(shortsSent(2), expected({{2, 0x40}})) << "the queued note counts as sounding there";
  passMs(100);
  EXPECT_EQ(shortsSent(1), Shorts{});
  EXPECT_EQ(shortsSent(2), Shorts{}) << "the queued note never sounds";
  engine->setOutputDelay(1, 0);
  engine->setChannelDevice(0, 1);
  play(0x003C80);
  EXPECT_EQ(shortsSent(1), Shorts{0x003C80}) << "nothing recorded any more";
  EXPECT_EQ(shortsSent(0), Shorts{});
}

// A Program Change on the chosen channel selects the preset at its number's list position,
// when there is one, and is not routed; any other Program Change is routed as before.
TEST_F(EngineTest, AProgramChangeOnTheChosenChannelSelectsAPreset) {
  const struct {
    const char* name;
    int chosen;
    std::uint32_t msg;
    int preset;
    bool routed;
  } cases[] = {
      {"on the chosen channel", 1, 0x0002C0, 2, false},
      {"to a position that does not exist", 1, 0x0005C0, 0, false},
      {"on another channel", 1, 0x0002C1, 0, true},
      {"with the choice off", 0, 0x0002C0, 0, true},
      {"on channel 16", 16, 0x0001CF, 1, false},
  };
  makeDevices(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.write("[Presets]\nPresetsCount=2\nPresetName1=A\nPresetName2=B\n");
    makeEngine(clock);
    engine->start();
    engine->setProgramChangeChannel(c.chosen);
    play(c.msg);
    test::pumpEvents();
    EXPECT_EQ(engine->presets().itemIndex(), c.preset);
    EXPECT_EQ(shortsSent(0), c.routed ? Shorts{c.msg} : Shorts{});
    destroyEngine();
  }
}

// The preset a Program Change selects routes the very next message, before the window thread
// has opened its ports or stored anything: a message for a port still to open waits for it,
// and nothing goes to the old preset's device. A settings file that cannot be written holds
// nothing up.
TEST_F(EngineTest, TheMessageAfterAProgramChangeFollowsTheNewPreset) {
  const struct {
    const char* name;
    bool portOpen;
    bool fileWritable;
  } cases[] = {{"its port already open", true, true},
               {"its port still to open", false, true},
               {"a settings file that cannot be written", false, false}};
  makeDevices(1, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.write(
        "[TarvelloEngine]\nProgramChangeChannel=1\n[Presets]\nPresetsCount=1\nPresetName1=B\n"
        "[Preset_B]\nDevice0=Out 1 (1.0)\nDevice1=Out 2 (1.0)\n");
    makeEngine(clock);
    engine->start();
    if (c.portOpen) engine->setChannelDevice(2, 1);
    std::vector<std::string> reported;
    setErrorReporter([&](const std::exception& error) { reported.push_back(error.what()); });
    if (!c.fileWritable) {
      ASSERT_TRUE(QFile::remove(settings.fileName()));
      ASSERT_TRUE(QDir().mkpath(settings.fileName()));
    }
    midi.playShort(0, 0x0001C0);  // program 1 on MIDI channel 1: the preset "B"
    midi.playShort(0, 0x403C90);  // played at once, before the window thread runs
    const Shorts early = shortsSent(1);
    engine->takeBackFromCycle();
    EXPECT_EQ(engine->presets().itemIndex(), 1);
    EXPECT_EQ(engine->channelDevice(0), 1);
    EXPECT_EQ(shortsSent(0), Shorts{}) << "nothing for the old preset's device";
    if (c.portOpen) {
      EXPECT_EQ(early, Shorts{0x403C90}) << "sent on arrival";
    } else {
      EXPECT_EQ(early, Shorts{}) << "waits for its port";
      EXPECT_EQ(shortsSent(1), Shorts{0x403C90}) << "sent once its port is open";
    }
    EXPECT_EQ(reported.empty(), c.fileWritable);
    destroyEngine();
    setErrorReporter(nullptr);
    QDir(settings.fileName()).removeRecursively();
  }
}

// A pedal pressed on a synth is lifted there, whatever its place in a long list of devices.
TEST_F(EngineTest, APedalIsLiftedWhereItWasPressedWhateverTheDevicesPlace) {
  start(1, 130);
  engine->setChannelDevice(0, 129);
  play(0x7F40B0);
  engine->setChannelDevice(0, 1);
  EXPECT_EQ(engine->outputState(129), MidiPortState::Opened) << "held open while the pedal is down";
  EXPECT_EQ(shortsSent(129), Shorts{0x7F40B0});
  play(0x0040B0);
  test::pumpEvents();
  EXPECT_EQ(shortsSent(129), Shorts{0x0040B0});
  EXPECT_EQ(shortsSent(1), Shorts{0x0040B0});
  EXPECT_EQ(engine->outputState(129), MidiPortState::Closed);
}

TEST_F(EngineTest, SystemMessagesAreRoutedByTheirLowFourBits) {
  start(1, 3);
  engine->setChannelDevice(8, 1);
  engine->setChannelDevice(14, 2);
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
  engine->setChannelDevice(1, 1);
  engine->setOutputDelay(0, 50);
  engine->setOutputDelay(1, 10);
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

// A system-exclusive message goes at once to every open output, each in order with what was
// played before it for that synth: a delayed synth hears it after the notes it is still to play.
TEST_F(EngineTest, SysExGoesToEveryOpenOutputInOrderWithWhatWasPlayedBefore) {
  start(1, 3);
  engine->setChannelDevice(1, 1);  // Out 2 stays closed: no channel uses it
  engine->setOutputDelay(0, 100);
  midi.takeSent(0);
  play(0x403C90);
  midi.playSysEx(0, {0xF0, 0x7E, 0x7F, 0xF7});
  const auto out1 = midi.takeSent(1);
  ASSERT_EQ(out1.size(), 1u);
  EXPECT_EQ(out1[0].bytes, (std::vector<std::uint8_t>{0xF0, 0x7E, 0x7F, 0xF7}));
  EXPECT_TRUE(midi.takeSent(0).empty()) << "behind the delayed note";
  EXPECT_TRUE(midi.takeSent(2).empty());
  passMs(100);
  const auto out0 = midi.takeSent(0);
  ASSERT_EQ(out0.size(), 2u);
  EXPECT_EQ(out0[0].shortMessage, 0x403C90u);
  EXPECT_TRUE(out0[1].isLong);
}

// A message waiting for its delay was meant for the synth it was routed to, and plays there.
TEST_F(EngineTest, AMessageWaitingWhenItsChannelMovesGoesWhereItWasRouted) {
  start(1, 2);
  engine->setOutputDelay(0, 100);
  play(0x6407B0);  // volume
  engine->setChannelDevice(0, 1);
  passMs(99.9);
  EXPECT_EQ(shortsSent(0), Shorts{});
  passMs(0.1);
  EXPECT_EQ(shortsSent(0), Shorts{0x6407B0});
  EXPECT_EQ(shortsSent(1), Shorts{});
}

// A note ends, and a pedal lifts, on the device that started it, whatever the channel is
// assigned to by then; with that device's delay.
TEST_F(EngineTest, NotesAndPedalsEndWhereTheyBegan) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> before;  // played on device 0 (A)
    std::vector<std::uint32_t> after;   // played once the channel is on device 1 (B)
    Shorts toA, toB;                    // what each device gets after the move
    bool byPreset;
  };
  const Case cases[] = {
      {"note off", {0x403C90}, {0x003C80}, {0x003C80}, {}, true},
      {"note on with velocity 0", {0x403C90}, {0x003C90}, {0x003C90}, {}, true},
      {"by hand, key pressure then note off",
       {0x403C90},
       {0x203CA0, 0x003C80},
       {0x203CA0, 0x003C80},
       {},
       false},
      {"a note not started here goes by the channel", {}, {0x003C80}, {}, {0x003C80}, true},
      {"sustain pressed on A, lifted after the move",
       {0x7F40B0},
       {0x0040B0},
       {0x0040B0},
       {0x0040B0},
       true},
      {"sostenuto and soft likewise",
       {0x7F42B0, 0x7F43B0},
       {0x0042B0, 0x0043B0},
       {0x0042B0, 0x0043B0},
       {0x0042B0, 0x0043B0},
       false},
      {"a continuous pedal: every value reaches A until it is fully up",
       {0x7F40B0},
       {0x2840B0, 0x1440B0, 0x0040B0, 0x1E40B0},
       {0x2840B0, 0x1440B0, 0x0040B0},
       {0x2840B0, 0x1440B0, 0x0040B0, 0x1E40B0},
       true},
      {"other controllers go by the channel", {0x7F07B0}, {0x0007B0}, {}, {0x0007B0}, true},
  };
  makeDevices(1, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.write(
        "[Presets]\nPresetsCount=1\nPresetName1=B\n"
        "[Preset_B]\nDevice0=Out 1 (1.0)\n"
        "[MidiOutDelays]\nMidiOutNumDevs=2\nDevice0=Out 0 (1.0)\nDelay0=5\n"
        "Device1=Out 1 (1.0)\nDelay1=0\n");
    makeEngine(clock);
    engine->start();
    for (std::uint32_t msg : c.before)
      play(msg);
    passMs(5);
    shortsSent(0);
    if (c.byPreset) {
      engine->presets().setItemIndex(1);
    } else {
      engine->setChannelDevice(0, 1);
    }
    ASSERT_EQ(engine->channelDevice(0), 1);
    for (std::uint32_t msg : c.after)
      play(msg);
    passMs(4);
    EXPECT_EQ(shortsSent(0), Shorts{}) << "A's delay holds";
    passMs(1);
    EXPECT_EQ(shortsSent(0), c.toA);
    EXPECT_EQ(shortsSent(1), c.toB);
    destroyEngine();
  }
}

// A delay lowered while a message waits never lets a later one overtake it on its device: a
// Note Off would otherwise leave before its Note On, and the note would hang.
TEST_F(EngineTest, ALoweredDelayNeverSendsAMessageAheadOfOneQueuedBeforeIt) {
  const struct {
    const char* name;
    std::uint32_t first, second;
  } cases[] = {{"note on, note off", 0x403C90, 0x003C80},
               {"note on, note on with velocity 0", 0x403C90, 0x003C90},
               {"sustain pressed and lifted", 0x7F40B0, 0x0040B0},
               {"volume, then volume again", 0x6407B0, 0x3207B0}};
  makeDevices(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeEngine(clock);
    engine->start();
    engine->setOutputDelay(0, 100);
    play(c.first);
    engine->setOutputDelay(0, 0);
    play(c.second);
    passMs(0);
    EXPECT_EQ(shortsSent(0), Shorts{});
    passMs(100);
    EXPECT_EQ(shortsSent(0), (Shorts{c.first, c.second}));
    play(c.first);
    EXPECT_EQ(shortsSent(0), Shorts{c.first}) << "once nothing waits, the new delay holds";
    destroyEngine();
  }
}

TEST_F(EngineTest, ReopenClosesEverythingBeforeOpeningAnything) {
  start(1, 3);
  engine->setChannelDevice(2, 2);
  midi.outputFaults(1).openRefused = true;
  engine->setChannelDevice(3, 1);  // fails to open, keeps its channel
  EXPECT_EQ(engine->outputState(1), MidiPortState::Closed);
  EXPECT_EQ(engine->midiOut(1).refCount(), 1);
  midi.outputFaults(1).openRefused = false;
  recorder.take();
  engine->reopen();
  EXPECT_EQ(recorder.take(),
            (Lines{"in: msClosing", "in: msClosed", "out 0: msClosing", "out 0: msClosed",
                   "out 2: msClosing", "out 2: msClosed", "in: msOpening", "in: msOpened",
                   "out 0: msOpening", "out 0: msOpened", "out 1: msOpening", "out 1: msOpened",
                   "out 2: msOpening", "out 2: msOpened"}));
  EXPECT_EQ(engine->outputState(1), MidiPortState::Opened) << "a failed device is retried";
}

TEST_F(EngineTest, QueuedMessagesAreDiscardedUnsentAtDestruction) {
  start(1, 1);
  engine->setOutputDelay(0, 1000);
  play(0x403C90);
  destroyEngine();
  EXPECT_EQ(shortsSent(0), Shorts{});
}

// A channel has no device until the first preset is applied: what a peer plays as soon as it
// sees the input open goes nowhere, and never bursts out once routing starts.
TEST_F(EngineTest, WhatArrivesBeforeTheFirstPresetIsAppliedGoesNowhere) {
  makeDevices(1, 2);
  settings.write("[Preset_default]\nDevice0=Out 1 (1.0)\n");
  makeEngine(clock);
  engine->setMidiInDevice(0);  // input open, no preset applied yet
  play(0x403C90);
  clock.advanceMs(1);
  engine->start();
  EXPECT_EQ(engine->channelDevice(0), 1);
  passMs(10);
  EXPECT_EQ(shortsSent(1), Shorts{});
  play(0x003C80);
  EXPECT_EQ(shortsSent(1), Shorts{0x003C80}) << "what is played once it is applied goes";
}

// Once started, a channel without a device has nothing to wait for: what is played with no
// output at all is not kept to burst out when the first synth appears.
TEST_F(EngineTest, NothingPlayedWithoutAnOutputWaitsForTheFirstToCome) {
  start(1, 0);
  play(0x403C90);
  play(0x003C80);
  midi.addOutput("Out 0");
  test::pumpEvents();
  ASSERT_EQ(engine->channelDevice(0), 0);
  passMs(1);
  EXPECT_EQ(shortsSent(0), Shorts{});
  play(0x403E90);
  EXPECT_EQ(shortsSent(0), Shorts{0x403E90});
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
    const DeviceCatalogue list(devices);
    {
      Engine alone({devices, list, own.fileName()});
      alone.start();
      EXPECT_EQ(alone.midiInDevice(), c.inputs > 0 ? 0 : -1);
      EXPECT_EQ(alone.channelDevice(0), c.outputs > 0 ? 0 : -1);
      devices.playShort(0, 0x90);
      devices.playSysEx(0, {0xF0, 0xF7});
      test::pumpEvents();
    }
    const ProfileFile ini(own.fileName());
    EXPECT_EQ(ini.readInteger("TarvelloEngine", "TimerInterval", -1), 4);
    EXPECT_EQ(ini.readInteger("MidiOutDelays", "MidiOutNumDevs", -1), c.outputs);
    EXPECT_EQ(ini.readInteger("Presets", "PresetsCount", -1), 0);
  }
}

// Synths and keyboards switched off and on while the program runs: a port in use closes
// with its device and opens again, by itself, when the device is back; what is played
// meanwhile for it goes nowhere.
TEST_F(EngineTest, PortsInUseFollowTheirDevicesOutAndBackIn) {
  start(1, 2);
  engine->setChannelDevice(1, 1);
  midi.setOutputPresent(1, false);
  test::pumpEvents();
  EXPECT_TRUE(catalogue->outputMissing(1));
  EXPECT_EQ(engine->outputState(1), MidiPortState::Closed);
  play(0x403C91);
  passMs(1);
  EXPECT_EQ(shortsSent(1), Shorts{});

  midi.setOutputPresent(1, true);
  test::pumpEvents();
  EXPECT_EQ(engine->outputState(1), MidiPortState::Opened);
  play(0x403E91);
  passMs(1);
  EXPECT_EQ(shortsSent(1), Shorts{0x403E91});

  midi.setInputPresent(0, false);
  test::pumpEvents();
  EXPECT_EQ(engine->midiIn().state(), MidiPortState::Closed);
  EXPECT_EQ(engine->midiInDevice(), 0) << "the input stays chosen";
  midi.setInputPresent(0, true);
  test::pumpEvents();
  EXPECT_EQ(engine->midiIn().state(), MidiPortState::Opened);
  play(0x404091);
  passMs(1);
  EXPECT_EQ(shortsSent(1), Shorts{0x404091});
  expectCountsMatchChannels();
}

// A synth plugged in while the program runs gets a port, a delay and a place in the store.
TEST_F(EngineTest, ANewOutputCanBeChosenAndIsStored) {
  start(1, 1);
  midi.addOutput("Late");
  test::pumpEvents();
  ASSERT_EQ(engine->midiOutCount(), 2);
  EXPECT_EQ(engine->outputDelay(1), 0u);
  engine->setOutputDelay(1, 30);
  engine->setChannelDevice(4, 1);
  play(0x403C94);
  passMs(30);
  EXPECT_EQ(shortsSent(1), Shorts{0x403C94});
  destroyEngine();
  const ProfileFile ini(settings.fileName());
  EXPECT_EQ(ini.readString("MidiOutDelays", "Device1", ""), "Late (1.0)");
  EXPECT_EQ(ini.readInteger("MidiOutDelays", "Delay1", -1), 30);
  EXPECT_EQ(ini.readString("Preset_default", "Device4", ""), "Late (1.0)");
}

// A channel whose synth went away mid-run keeps that synth through preset switches and in
// what is stored; the synth's delay is kept as well.
TEST_F(EngineTest, AChannelOfAVanishedSynthKeepsItThroughPresetsAndTheStore) {
  start(1, 2);
  engine->setChannelDevice(6, 1);
  engine->setOutputDelay(1, 120);
  midi.setOutputPresent(1, false);
  test::pumpEvents();
  engine->presets().addPreset("Other");  // and switches to it
  engine->presets().setItemIndex(0);
  EXPECT_EQ(engine->channelDevice(6), 1);
  destroyEngine();
  const ProfileFile ini(settings.fileName());
  EXPECT_EQ(ini.readString("Preset_default", "Device6", ""), "Out 1 (1.0)");
  EXPECT_EQ(ini.readString("MidiOutDelays", "Device1", ""), "Out 1 (1.0)");
  EXPECT_EQ(ini.readInteger("MidiOutDelays", "Delay1", -1), 120);
}

}  // namespace
}  // namespace tarvello
