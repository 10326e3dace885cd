/*
 * Runs the engine over virtual MIDI devices and a temporary settings file, and checks what it
 * takes from the file and what it leaves there. A typical test writes a file, adds devices, and
 * calls run(), which creates and starts the engine, lets a lambda act on it and destroys it.
 * Engine state is checked inside the lambda, the file mostly after run() returns. Several tests
 * call run() twice on the same file to stand for a restart. Devices are matched by stored name,
 * not by position, which is why many tests use absent or reordered ones.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <tuple>

#include "EngineFixture.h"
#include "engine/LatencyMeasurer.h"
#include "platform/MidiSystem.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

// The engine's and the presets' share of the settings file, over whole runs.
class SettingsTest : public test::EngineFixture {
 protected:
  // The engine is gone when this returns, so anything asked of it belongs in the lambda; checks
  // made afterwards see the file as its destruction left it.
  void run(const std::function<void()>& whileRunning = [] {}) {
    makeEngine(clock);
    engine->start();
    whileRunning();
    destroyEngine();
  }

  // Opens the file anew on each call, so it also shows what a running engine has stored so far.
  // The fallback text tells a missing key from an empty value.
  QString read(const QString& section, const QString& key) const {
    return ProfileFile(settings.fileName()).readString(section, key, "<absent>");
  }

  // The section headers in the order the file holds them.
  QStringList sections() const {
    QStringList found;
    for (const QByteArray& line : settings.read().split('\n')) {
      // Takes the name between the brackets: "[Presets]" is nine bytes, of which seven are kept
      // from offset 1. The last byte is taken to be the closing bracket, so lines must end in a
      // plain \n. Repeated headers are listed repeatedly, which lets a test count them.
      if (line.startsWith('[')) found << QString::fromUtf8(line.mid(1, line.size() - 2));
    }
    return found;
  }

  test::ManualClock clock;
};

TEST_F(SettingsTest, TheWorkedExample) {
  // The version's high byte and low byte become the two numbers in the stored name: 0x0501 gives
  // "(5.1)" and 0x0102 gives "(1.2)".
  midi.addInput("Keys In", 0x0100);
  midi.addOutput("Synth A", 0x0501);
  midi.addOutput("Sampler B", 0x0102);
  run([this] {
    engine->presets().addPreset("Live");
    // Live is active by now, so this assignment belongs to it alone; the section of default keeps
    // Synth A on all sixteen channels.
    engine->setChannelDevice(1, 1);
    engine->setOutputDelay(1, 150);
  });

  // The list is stored as the preset is added, before anything else.
  EXPECT_EQ(sections(), (QStringList{"Presets", "Preset_default", "Preset_Live", "TarvelloEngine",
                                     "MidiOutDelays"}));
  for (int c = 0; c < 16; ++c) {
    const QString key = QStringLiteral("Device%1").arg(c);
    EXPECT_EQ(read("Preset_default", key), "Synth A (5.1)");
    EXPECT_EQ(read("Preset_Live", key), c == 1 ? "Sampler B (1.2)" : "Synth A (5.1)");
  }
  EXPECT_EQ(read("TarvelloEngine", "MidiInDeviceName"), "Keys In (1.0)");
  EXPECT_EQ(read("TarvelloEngine", "TimerInterval"), "4");
  EXPECT_EQ(read("TarvelloEngine", "PresetIndex"), "1");
  EXPECT_EQ(read("MidiOutDelays", "MidiOutNumDevs"), "2");
  EXPECT_EQ(read("MidiOutDelays", "Device0"), "Synth A (5.1)");
  EXPECT_EQ(read("MidiOutDelays", "Delay0"), "0");
  EXPECT_EQ(read("MidiOutDelays", "Device1"), "Sampler B (1.2)");
  EXPECT_EQ(read("MidiOutDelays", "Delay1"), "150");
  EXPECT_EQ(read("Presets", "PresetsCount"), "1");
  EXPECT_EQ(read("Presets", "PresetName1"), "Live");
}

TEST_F(SettingsTest, DevicesFollowTheirNamesWhenTheCatalogueOrderChanges) {
  settings.write(
      "[TarvelloEngine]\nMidiInDeviceName=In 1 (1.0)\n"
      "[MidiOutDelays]\nMidiOutNumDevs=3\n"
      "Device0=Out 0 (1.0)\nDelay0=10\nDevice1=Gone (1.0)\nDelay1=20\n"
      "Device2=Out 1 (1.0)\nDelay2=30\n"
      "[Preset_default]\nDevice0=Out 1 (1.0)\nDevice1=Gone (1.0)\n");
  midi.addInput("In 1");
  midi.addInput("In 0");
  midi.addOutput("Out 1");  // the two outputs swapped places since the last run
  midi.addOutput("Out 0");
  // Present outputs are numbered first, so Out 1 is 0 and Out 0 is 1, and the missing Gone follows
  // as 2. The delay of 30 stored as Delay2 belongs to Out 1 and so turns up at index 0.
  run([this] {
    EXPECT_EQ(engine->midiInDevice(), 0);
    EXPECT_EQ(engine->outputDelay(0), 30u);
    EXPECT_EQ(engine->outputDelay(1), 10u);
    EXPECT_EQ(engine->channelDevice(0), 0);
    EXPECT_EQ(engine->channelDevice(1), 2) << "a device that is gone keeps its place, missing";
    EXPECT_EQ(engine->channelDevice(2), 0) << "a channel without a stored name goes to 0";
  });
  // The file is rewritten in the new numbering, with each delay still beside its own device.
  EXPECT_EQ(read("MidiOutDelays", "Device0"), "Out 1 (1.0)");
  EXPECT_EQ(read("MidiOutDelays", "Delay0"), "30");
  EXPECT_EQ(read("MidiOutDelays", "Device2"), "Gone (1.0)");
  EXPECT_EQ(read("MidiOutDelays", "Delay2"), "20") << "the absent device's delay is kept";
  EXPECT_EQ(read("Preset_default", "Device1"), "Gone (1.0)");
}

TEST_F(SettingsTest, StoredValuesAreClampedOrDefaultedWhenLoaded) {
  // Delays are limited to 0 to 9999. "0x10" is read as hexadecimal 16, while "010" is decimal 10,
  // not octal. Text that is no number gives the default, 0 for the delay and 4 for the timer. With
  // default and P as the only presets, index 7 becomes 1 and -3 becomes 0.
  const struct {
    const char* delay;
    const char* timer;
    const char* presetIndex;
    std::uint32_t expectedDelay;
    int expectedTimer;
    int expectedPreset;
  } cases[] = {
      {"20000", "0x10", "7", 9999, 16, 1},
      {"-5", "010", "-3", 0, 10, 0},
      {"abc", "abc", "x", 0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    test::TempSettings own;
    own.write(QByteArray("[MidiOutDelays]\nMidiOutNumDevs=1\nDevice0=Out (1.0)\nDelay0=") +
              c.delay + "\n[TarvelloEngine]\nTimerInterval=" + c.timer +
              "\nPresetIndex=" + c.presetIndex + "\n[Presets]\nPresetsCount=1\nPresetName1=P\n");
    VirtualMidiService devices;
    devices.addOutput("Out");
    const DeviceCatalogue list(devices);
    // Each case has an engine of its own rather than the fixture's. Locals are destroyed in
    // reverse order, so it goes before the catalogue, the devices and the file it was given.
    Engine alone({devices, list, own.fileName()});
    alone.start();
    EXPECT_EQ(alone.outputDelay(0), c.expectedDelay);
    EXPECT_EQ(alone.timerInterval(), c.expectedTimer);
    EXPECT_EQ(alone.presets().itemIndex(), c.expectedPreset);
  }
}

TEST_F(SettingsTest, ADeletedPresetsSectionStaysForAPresetAddedLaterUnderItsName) {
  midi.addInput("In");
  midi.addOutput("Out 0");
  midi.addOutput("Out 1");
  run([this] {
    engine->presets().addPreset("Live");
    engine->setChannelDevice(4, 1);
    engine->presets().deletePreset();  // stores Live's assignment first
    EXPECT_EQ(engine->channelDevice(4), 0) << "back on default";
  });
  EXPECT_EQ(read("Preset_Live", "Device4"), "Out 1 (1.0)");
  run([this] {
    // The first run left no preset in the list, so this adds a new one. Its section is found
    // although the file spells the name "Live".
    engine->presets().addPreset("LIVE");
    EXPECT_EQ(engine->channelDevice(4), 1);
    engine->presets().addPreset("Fresh");  // never stored: every channel on device 0
    EXPECT_EQ(engine->channelDevice(4), 0);
  });
}

TEST_F(SettingsTest, RenamingStoresUnderTheNewNameAndKeepsTheOldSection) {
  midi.addInput("In");
  midi.addOutput("Out 0");
  midi.addOutput("Out 1");
  run([this] {
    engine->presets().addPreset("Live");
    engine->presets().setItemIndex(0);  // leaving Live stores its section
    engine->presets().setItemIndex(1);
    // This assignment is never stored under Live: the rename changes the name first and then
    // stores, so it lands in Preset_Stage while Preset_Live keeps what was written on leaving it
    // above.
    engine->setChannelDevice(2, 1);
    engine->presets().renamePreset("Stage");
    EXPECT_EQ(engine->channelDevice(2), 1);
  });
  EXPECT_EQ(read("Preset_Stage", "Device2"), "Out 1 (1.0)");
  EXPECT_EQ(read("Preset_Live", "Device2"), "Out 0 (1.0)") << "the old section stays";
  EXPECT_EQ(read("Presets", "PresetName1"), "Stage");
}

// Blanks around a name would be lost by the settings file; the name is kept without them, so
// its assignments are found again after switching away and back and after a restart.
TEST_F(SettingsTest, APresetNameWithBlanksAroundItKeepsItsAssignmentsOverARestart) {
  midi.addInput("In");
  midi.addOutput("Out 0");
  midi.addOutput("Out 1");
  const struct {
    const char* typed;
    const char* stored;
  } cases[] = {{"Live ", "Live"}, {"  Live", "Live"}, {"\tDrum Kit \t", "Drum Kit"}};
  for (const auto& c : cases) {
    // Empties the file between cases; otherwise a "Live" from the case before would already be
    // listed, with its assignments.
    settings.write("");
    run([&] {
      engine->presets().addPreset(c.typed);
      engine->setChannelDevice(3, 1);
      // Leaving the preset stores its section and coming back loads it, so the check below reads
      // what went through the file.
      engine->presets().setItemIndex(0);
      engine->presets().setItemIndex(1);
      EXPECT_EQ(engine->channelDevice(3), 1) << c.typed;
      engine->presets().renamePreset(QStringLiteral(" Stage "));
      EXPECT_EQ(engine->presets().currentName(), "Stage") << c.typed;
      // Renamed back to the text as typed, blanks included, so that renaming has to trim it just
      // as adding did.
      engine->presets().renamePreset(c.typed);
    });
    run([&] {
      ASSERT_EQ(engine->presets().currentName(), c.stored) << c.typed;
      EXPECT_EQ(engine->channelDevice(3), 1) << c.typed;
      EXPECT_EQ(engine->channelDevice(4), 0) << c.typed;
    });
    // A second header of the same name would mean that a write failed to find the section an
    // earlier one had made.
    EXPECT_EQ(sections().count(QStringLiteral("Preset_%1").arg(c.stored)), 1) << c.typed;
  }
}

// Earlier builds wrote a header for every key of a preset named "Live ".
TEST_F(SettingsTest, AFileWithRepeatedBlankEndedHeadersKeepsItsFirstAssignment) {
  midi.addInput("In");
  midi.addOutput("Out 0");
  midi.addOutput("Out 1");
  settings.write(
      "[Presets]\nPresetsCount=1\nPresetName1=Live \n[TarvelloEngine]\nPresetIndex=1\n"
      "[Preset_Live ]\nDevice0=Out 1 (1.0)\n[Preset_Live ]\nDevice1=Out 1 (1.0)\n");
  run([this] {
    EXPECT_EQ(engine->presets().currentName(), "Live");
    EXPECT_EQ(engine->channelDevice(0), 1);
  });
  // The second run reads the file as the first one rewrote it, which shows that the assignment
  // survives the trimming of the name.
  run([this] { EXPECT_EQ(engine->channelDevice(0), 1); });
  EXPECT_EQ(read("Preset_Live", "Device0"), "Out 1 (1.0)");
}

TEST_F(SettingsTest, TheProgramChangeChannelIsStoredAndAnythingElseReadsAsOff) {
  midi.addInput("In");
  midi.addOutput("Out");
  // 1 to 16 are channels and 0 means off. Anything else is not clamped to the nearest channel but
  // turned off, and the run writes the result back, so a stored 17 becomes 0 in the file.
  const struct {
    const char* stored;
    int read;
  } cases[] = {{"5", 5}, {"16", 16}, {"0", 0}, {"17", 0}, {"-1", 0}, {"abc", 0}};
  for (const auto& c : cases) {
    settings.write(QByteArray("[TarvelloEngine]\nProgramChangeChannel=") + c.stored + "\n");
    run([&] { EXPECT_EQ(engine->programChangeChannel(), c.read) << c.stored; });
    EXPECT_EQ(read("TarvelloEngine", "ProgramChangeChannel"), QString::number(c.read));
  }
}

// The measurement's test note: each value within its range reads as stored, anything else as
// its default; stored values read back, and the engine's run leaves the section alone.
TEST_F(SettingsTest, TheMeasureSectionReadsWithinItsRangesAndKeepsWhatIsStored) {
  // An unusable value gives that field's default instead of the nearest limit: 128 as the note
  // reads as 60, not 127. The fields are judged one by one, so in the last row the repeats keep
  // their 3, given in hexadecimal, while the other three fall back.
  const struct {
    const char* stored;
    MeasureSettings read;
  } cases[] = {
      {"", {}},
      {"Note=0\nVelocity=127\nLengthMs=10\nRepeats=20\n", {0, 127, 10, 20}},
      {"Note=128\nVelocity=0\nLengthMs=2001\nRepeats=0\n", {}},
      {"Note=x\nVelocity=-5\nLengthMs=\nRepeats=0x3\n", {60, 100, 200, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    settings.write(QByteArray("[Measure]\n") + c.stored);
    // The engine runs between writing and reading, so the check also fails if a run alters the
    // section.
    run();
    const MeasureSettings read = readMeasureSettings(settings.fileName());
    EXPECT_EQ(std::tie(read.note, read.velocity, read.lengthMs, read.repeats),
              std::tie(c.read.note, c.read.velocity, c.read.lengthMs, c.read.repeats));
  }
  storeMeasureSettings(settings.fileName(), {72, 90, 500, 7});
  // Storing must replace the values in the section that is there; a second header would leave two
  // sets of them.
  EXPECT_EQ(settings.read().count("[Measure]"), 1);
  const MeasureSettings back = readMeasureSettings(settings.fileName());
  EXPECT_EQ(std::tie(back.note, back.velocity, back.lengthMs, back.repeats),
            std::make_tuple(72, 90, 500, 7));
}

// A run with the keyboard and a synth switched off loses nothing of theirs: the absent synth
// keeps its channels in every preset visited, its delay, and the input its choice; nothing is
// sent to the synth that is present in their place.
TEST_F(SettingsTest, AnAbsentDeviceKeepsItsChannelsInputAndDelay) {
  midi.addInput("In");
  midi.addOutput("Synth A");
  settings.write(
      "[TarvelloEngine]\nMidiInDeviceName=Keys (1.0)\n"
      "[MidiOutDelays]\nMidiOutNumDevs=2\nDevice0=Synth A (1.0)\nDelay0=0\n"
      "Device1=Synth B (1.0)\nDelay1=150\n"
      "[Presets]\nPresetsCount=1\nPresetName1=Live\n"
      "[Preset_default]\nDevice0=Synth B (1.0)\nDevice1=Synth A (1.0)\n"
      "[Preset_Live]\nDevice2=Synth B (1.0)\n");
  run([this] {
    // Absent devices are listed after the present ones, so Synth B follows Synth A. The same holds
    // for the inputs, where In is 0 and the stored Keys is 1.
    const int synthB = catalogue->outputNames.indexOf("Synth B (1.0)");
    ASSERT_EQ(synthB, 1);
    EXPECT_TRUE(catalogue->outputMissing(synthB));
    EXPECT_EQ(engine->channelDevice(0), synthB);
    EXPECT_EQ(engine->outputState(synthB), MidiPortState::Closed);
    EXPECT_EQ(engine->outputDelay(synthB), 150u);
    EXPECT_EQ(engine->midiInDevice(), 1) << "the stored keyboard, absent";
    // The message arrives at input 0, which is present but not the one chosen.
    midi.playShort(0, 0x403C90);  // nobody plays it: the absent keyboard is not open
    // Visiting Live and returning makes the engine load and store both presets while the synth is
    // missing, which is when a name could be replaced by that of a present device.
    engine->presets().setItemIndex(1);
    EXPECT_EQ(engine->channelDevice(2), synthB);
    engine->presets().setItemIndex(0);
  });
  EXPECT_TRUE(midi.takeSent(0).empty()) << "nothing meant for the absent synth went to A";
  EXPECT_EQ(read("TarvelloEngine", "MidiInDeviceName"), "Keys (1.0)");
  EXPECT_EQ(read("Preset_default", "Device0"), "Synth B (1.0)");
  EXPECT_EQ(read("Preset_default", "Device1"), "Synth A (1.0)");
  EXPECT_EQ(read("Preset_Live", "Device2"), "Synth B (1.0)");
  EXPECT_EQ(read("MidiOutDelays", "Device1"), "Synth B (1.0)");
  EXPECT_EQ(read("MidiOutDelays", "Delay1"), "150");
}

// A synth sold long ago stays listed, missing, until the user forgets it: its channels then
// move to the first output still remembered, in every preset, and the file names it no more,
// so that the next start does not list it again. It is remembered again when it comes back.
TEST_F(SettingsTest, AForgottenDeviceLeavesTheListsAndTheFile) {
  midi.addInput("In");
  midi.addOutput("Synth A");
  settings.write(
      "[MidiOutDelays]\nMidiOutNumDevs=2\nDevice0=Old (1.0)\nDelay0=150\n"
      "Device1=Synth A (1.0)\nDelay1=10\n"
      "[Presets]\nPresetsCount=1\nPresetName1=Live\n"
      "[Preset_default]\nDevice3=Old (1.0)\n[Preset_Live]\nDevice5=Old (1.0)\n");
  run([this] {
    const int old = catalogue->outputNames.indexOf("Old (1.0)");
    // Old comes first in the file but second here, because the present Synth A takes index 0.
    ASSERT_EQ(old, 1);
    EXPECT_FALSE(engine->forgetOutput(0)) << "a device that is present";
    EXPECT_TRUE(engine->forgetOutput(old));
    EXPECT_FALSE(engine->forgetOutput(old)) << "once";
    EXPECT_EQ(engine->channelDevice(3), 0);
    // Live was not active when the device was forgotten, and its section still named it then. The
    // replacement has to take effect on loading it too.
    engine->presets().setItemIndex(1);
    EXPECT_EQ(engine->channelDevice(5), 0);
  });
  EXPECT_EQ(read("MidiOutDelays", "MidiOutNumDevs"), "1");
  EXPECT_EQ(read("MidiOutDelays", "Device0"), "Synth A (1.0)");
  EXPECT_EQ(read("MidiOutDelays", "Delay0"), "10");
  EXPECT_EQ(read("Preset_default", "Device3"), "Synth A (1.0)");
  EXPECT_EQ(read("Preset_Live", "Device5"), "Synth A (1.0)");
  EXPECT_FALSE(settings.read().contains("Old")) << settings.read().toStdString();

  settings.write(
      "[MidiOutDelays]\nMidiOutNumDevs=2\nDevice0=Synth A (1.0)\nDelay0=0\n"
      "Device1=Old (1.0)\nDelay1=150\n");
  run([this] {
    ASSERT_TRUE(engine->forgetOutput(1));
    // The device returns within the same run. Once the pending events are handled, it is known
    // again at index 1, and its delay of 150 is written as if it had never been forgotten.
    midi.addOutput("Old");  // switched on again
    test::pumpEvents();
    EXPECT_FALSE(engine->outputForgotten(1));
  });
  EXPECT_EQ(read("MidiOutDelays", "Device1"), "Old (1.0)");
  EXPECT_EQ(read("MidiOutDelays", "Delay1"), "150");
}

TEST_F(SettingsTest, SelectingTheActivePresetAgainStoresAndReloadsIt) {
  midi.addInput("In");
  midi.addOutput("Out 0");
  midi.addOutput("Out 1");
  makeEngine(clock);
  engine->start();
  record();
  engine->setChannelDevice(9, 1);
  recorder.take();
  // Index 0 is active already. Selecting it again must store the changed channel at once, as the
  // file is read below with the engine still running, and must report a single preset event.
  engine->presets().setItemIndex(0);
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"preset 0"}));
  EXPECT_EQ(read("Preset_default", "Device9"), "Out 1 (1.0)");
}

TEST_F(SettingsTest, AProgramThatNeverStartedOverwritesNothing) {
  settings.write("[TarvelloEngine]\nMidiInDeviceName=Keys (1.0)\nTimerInterval=2\n");
  midi.addInput("In");
  midi.addOutput("Out");
  makeEngine(clock);
  // The engine is created and destroyed without start(), which is why run() is not used here. Both
  // stored values must survive, even though Keys is not among the devices.
  destroyEngine();
  EXPECT_EQ(read("TarvelloEngine", "MidiInDeviceName"), "Keys (1.0)");
  EXPECT_EQ(read("TarvelloEngine", "TimerInterval"), "2");
}

TEST_F(SettingsTest, WithoutAnInputDeviceTheStoredInputIsKept) {
  settings.write("[TarvelloEngine]\nMidiInDeviceName=Keys (1.0)\n");
  midi.addOutput("Out");
  run();
  EXPECT_EQ(read("TarvelloEngine", "MidiInDeviceName"), "Keys (1.0)");
}

// A whole scripted session over two runs, which touches every section and key the program
// writes, leaves exactly the file kept in tests/engine/session.ini: whatever the code is
// changed into, users' files stay byte for byte what they were. A difference leaves the
// file written beside the settings for a diff.
TEST_F(SettingsTest, AScriptedSessionWritesTheFileItAlwaysHas) {
  midi.addInput("Keys");
  midi.addInput("Pads");
  midi.addOutput("Synth A");
  midi.addOutput("Synth B");
  midi.addOutput("Sampler");
  // The file starts with a comment, a section the engine does not know, blanks around a value and
  // \r\n line ends, so the comparison also covers text the engine did not write.
  settings.write(
      "; kept as it is\r\n[Unknown]\r\nKey = value \r\n"
      "[MidiOutDelays]\r\nMidiOutNumDevs=1\r\nDevice0=Old (1.0)\r\nDelay0=40\r\n");
  run([this] {
    engine->setMidiInDevice(1);
    engine->setChannelDevice(0, 1);
    engine->setChannelDevice(9, 2);
    engine->setOutputDelay(1, 150);
    engine->setOutputDelay(2, Engine::kMaxDelayMs);
    engine->setTimerInterval(7);
    engine->setProgramChangeChannel(3);
    engine->presets().addPreset("Live");
    engine->setChannelDevice(0, 2);
    // Stage Left becomes index 2, is renamed and moves up to 1, which puts Live at 2. Spare is
    // added at 3 and deleted again, so the second run's setItemIndex(2) selects Live.
    engine->presets().addPreset("Stage Left");
    engine->presets().renamePreset("Stage Right");
    engine->presets().moveUp();
    engine->presets().addPreset("Spare");
    engine->presets().deletePreset();
    engine->presets().setItemIndex(0);
    // Looked up by name, since the three present outputs are numbered before it.
    engine->forgetOutput(catalogue->outputNames.indexOf("Old (1.0)"));
  });
  // Both are stored between the runs, with no engine alive, so the second run has to carry these
  // values through unchanged.
  storeMidiSystem(settings.fileName(), MidiSystem::Jack);
  storeMeasureSettings(settings.fileName(), {64, 90, 300, 7});
  run([this] {
    engine->presets().setItemIndex(2);
    engine->setChannelDevice(15, 0);
    engine->setOutputDelay(0, 12);
  });

  QFile expected(QStringLiteral(TARVELLO_TESTS_SOURCE_DIR "/engine/session.ini"));
  // Opened without text mode, so line ends are not converted and count in the comparison.
  ASSERT_TRUE(expected.open(QIODevice::ReadOnly));
  const QByteArray written = settings.read();
  if (written != expected.readAll()) {
    QFile actual(settings.dir() + "/../session-written.ini");
    actual.open(QIODevice::WriteOnly);
    actual.write(written);
    FAIL() << "the file differs from tests/engine/session.ini; it is kept in "
           << actual.fileName().toStdString();
  }
}

}  // namespace
}  // namespace tarvello
