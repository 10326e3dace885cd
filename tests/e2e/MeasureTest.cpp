#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <string>

#include "JackPeer.h"
#include "TestSupport.h"
#include "TestSynth.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// The program as a user runs it on a rig without a screen, with its settings in the folder.
void startProgram(QProcess& program, const QString& configFolder, const QStringList& arguments) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_CONFIG_HOME", configFolder);
  environment.remove("QT_QPA_PLATFORM");
  environment.remove("DISPLAY");
  program.setProcessEnvironment(environment);
  program.start(TARVELLO_EXECUTABLE, QStringList{"--midi-system=jack"} + arguments);
}

std::string unique(const std::string& name) {
  return name + "-" + std::to_string(::getpid());
}

QString deviceName(const test::TestSynth& synth) {
  return QString::fromStdString(synth.midiInName()) + " (1.0)";
}

std::uint32_t frames(double milliseconds, std::uint32_t rate) {
  return static_cast<std::uint32_t>(std::lround(milliseconds * rate / 1000.0));
}

// The delay stored for a device, by its name in the settings file's delay list.
int storedDelay(const QString& iniFileName, const QString& device) {
  const ProfileFile ini(iniFileName);
  const int count = ini.readInteger("MidiOutDelays", "MidiOutNumDevs", 0);
  for (int index = 0; index < count; ++index) {
    if (ini.readString("MidiOutDelays", QStringLiteral("Device%1").arg(index), {}) == device)
      return ini.readInteger("MidiOutDelays", QStringLiteral("Delay%1").arg(index), -1);
  }
  return -1;
}

// Two synths 12.3 and 31.0 ms late, measured from the command line: each within 0.1 ms, the
// slower one keeps no delay and the other gets the difference; stored with --apply, the program
// then has a chord on both channels sound on both synths together. One note to the first synth
// is lost on its way: that repeat is taken again rather than the synth told unheard. The end of
// one of the second synth's notes is lost in a cycle run late, leaving it ringing: it is ended
// again before the next repeat.
TEST(Measure, TwoSynthsAreMeasuredAndSoundTogetherOnceApplied) {
  test::JackPeer keys("measure-keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  const std::uint32_t rate = test::TestSynth(unique("rate"), 0).sampleRate();
  test::TestSynth synthA(unique("synthA"), frames(12.3, rate));
  test::TestSynth synthB(unique("synthB"), frames(31.0, rate));
  ASSERT_TRUE(synthA.ok() && synthB.ok());
  synthA.loseNoteOn(2);             // its third note, after it has answered
  synthB.loseNoteOffs(1, 1, true);  // the second Note Off it gets
  QTemporaryDir config;
  const QString iniFileName = config.filePath("tarvello.ini");
  {
    ProfileFile ini(iniFileName);
    ini.writeString("TarvelloEngine", "MidiInDeviceName", keys.outDevice());
    ini.writeString("Preset_default", "Device0", deviceName(synthA));
    ini.writeString("Preset_default", "Device1", deviceName(synthB));
    ini.commit();
  }

  QProcess measure;
  startProgram(
      measure, config.path(),
      {"--measure", deviceName(synthA) + "," + deviceName(synthB), "--from",
       QString::fromStdString(synthA.audioOutName() + "," + synthB.audioOutName()), "--apply"});
  ASSERT_TRUE(measure.waitForFinished(60000));
  const QString err = QString::fromLocal8Bit(measure.readAllStandardError());
  ASSERT_EQ(measure.exitCode(), 0) << err.toStdString();
  const QStringList lines =
      QString::fromLocal8Bit(measure.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString() << err.toStdString();
  const struct {
    const test::TestSynth& synth;
    double latencyMs;
    int delayMs;
  } expected[] = {{synthA, 12.3, 19}, {synthB, 31.0, 0}};
  for (std::size_t index = 0; index < 2; ++index) {
    const QStringList fields = lines[static_cast<qsizetype>(index)].split('\t');
    ASSERT_EQ(fields.size(), 3) << lines[static_cast<qsizetype>(index)].toStdString();
    EXPECT_EQ(fields[0], deviceName(expected[index].synth));
    EXPECT_NEAR(fields[1].toDouble(), expected[index].latencyMs, 0.1);
    EXPECT_LT(fields[2].toDouble(), 0.1) << "a synth of fixed latency";
    EXPECT_EQ(storedDelay(iniFileName, deviceName(expected[index].synth)), expected[index].delayMs);
  }

  QProcess program;
  startProgram(program, config.path(), {"--headless"});
  ASSERT_TRUE(program.waitForStarted());
  ASSERT_TRUE(test::waitFor([&] { return keys.outConnections().size() == 1; }, 5s));
  // The program connects its outputs after its input: a chord that reaches both synths is
  // played once they are.
  bool both = false;
  std::size_t heardA = 0, heardB = 0;
  for (int attempt = 0; attempt < 20 && !both; ++attempt) {
    heardA = synthA.bursts().size();
    heardB = synthB.bursts().size();
    keys.sendTogether({{0x90, 60, 100}, {0x91, 64, 100}});
    test::waitFor(
        [&] { return synthA.bursts().size() > heardA && synthB.bursts().size() > heardB; }, 500ms);
    keys.sendTogether({{0x80, 60, 0}, {0x81, 64, 0}});
    both = synthA.bursts().size() > heardA && synthB.bursts().size() > heardB;
  }
  ASSERT_TRUE(both) << "the program did not route the chord to both synths";
  const auto onsetA = static_cast<double>(synthA.bursts()[heardA].startFrame);
  const auto onsetB = static_cast<double>(synthB.bursts()[heardB].startFrame);
  EXPECT_LE(std::abs(onsetA - onsetB) * 1000.0 / rate, 1.0);
  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  EXPECT_TRUE(program.waitForFinished(10000));
}

// What goes wrong gets its own answer on standard error, and --apply then stores nothing.
TEST(Measure, EachFailureIsToldAndNothingIsStored) {
  test::JackPeer keys("failing-keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  const std::uint32_t rate = test::TestSynth(unique("rate"), 0).sampleRate();
  const struct {
    const char* name;
    std::uint32_t jitterFrames;
    float noise;
    float level;
    bool heard;           // its sound connected with --from
    bool ringsAfterXrun;  // every Note Off after its first is lost in a cycle run late
    const char* midiSystem;
    int exitCode;
    QString told;
  } cases[] = {
      {"unheard", 0, 0.0f, 0.5f, false, false, "jack", 1,
       ": is its audio connected to Tarvello's input?"},
      {"noisy", 0, 0.05f, 0.5f, true, false, "jack", 1, "before the note"},
      {"ringing", 0, 0.0f, 0.5f, true, true, "jack", 1, "JACK ran late (xruns)"},
      {"loud", 0, 0.0f, 1.0f, true, false, "jack", 1, "clips"},
      {"unsteady", frames(10.0, rate), 0.0f, 0.5f, true, false, "jack", 1, "too much to trust"},
      {"alsa", 0, 0.0f, 0.5f, true, false, "alsa", 2, "needs JACK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestSynth synth(unique(c.name), frames(5.0, rate), c.jitterFrames, c.noise, c.level);
    ASSERT_TRUE(synth.ok());
    if (c.ringsAfterXrun) synth.loseNoteOffs(1, ~std::uint64_t{0}, true);
    QTemporaryDir config;
    const QString iniFileName = config.filePath("tarvello.ini");
    {
      ProfileFile ini(iniFileName);
      ini.writeString("TarvelloEngine", "MidiInDeviceName", keys.outDevice());
      ini.writeString("Preset_default", "Device0", deviceName(synth));
      ini.writeInteger("MidiOutDelays", "MidiOutNumDevs", 1);
      ini.writeString("MidiOutDelays", "Device0", deviceName(synth));
      ini.writeInteger("MidiOutDelays", "Delay0", 7);
      ini.writeInteger("Measure", "Velocity", 127);
      ini.commit();
    }
    QStringList arguments{"--measure", deviceName(synth), "--apply",
                          QStringLiteral("--midi-system=%1").arg(c.midiSystem)};
    if (c.heard) arguments << "--from" << QString::fromStdString(synth.audioOutName());
    QProcess measure;
    const std::size_t xrunsBefore = keys.xruns().size();
    startProgram(measure, config.path(), arguments);
    ASSERT_TRUE(measure.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(measure.readAllStandardError());
    EXPECT_EQ(measure.exitCode(), c.exitCode) << err.toStdString();
    // A server that reports no xrun for a late client (PipeWire) leaves the ringing unexplained.
    const bool xrunsReported = keys.xruns().size() > xrunsBefore;
    const QString told = c.ringsAfterXrun && !xrunsReported ? "before the note" : c.told;
    EXPECT_TRUE(err.contains(told)) << err.toStdString();
    EXPECT_TRUE(measure.readAllStandardOutput().isEmpty());
    EXPECT_EQ(storedDelay(iniFileName, deviceName(synth)), 7);
  }
}

// A measurement only looks: the settings file is written with --apply alone, and then as the
// user asked, a file that cannot be written told and left as it was.
TEST(Measure, StoresOnlyWhenApplied) {
  test::JackPeer peer("stores-peer");
  if (!peer.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  const std::uint32_t rate = test::TestSynth(unique("rate"), 0).sampleRate();
  test::TestSynth synth(unique("stored"), frames(5.0, rate));
  ASSERT_TRUE(synth.ok());
  // The user's whole file: nothing else is added to it.
  const QByteArray stored = "[Measure]\nRepeats=1\n";
  const struct {
    const char* name;
    bool apply;
    bool readOnly;
    int exitCode;
    QString told;
  } cases[] = {
      {"measured", false, false, 0, {}},
      {"measured, the file read-only", false, true, 0, {}},
      {"applied to a read-only file", true, true, 1, "Cannot write the settings file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir config;
    const test::ReadOnlyFolder folder(config.path());
    if (c.readOnly && !folder.mounted()) GTEST_SKIP() << "cannot mount a file system of its own";
    const QString iniFileName = config.filePath("tarvello.ini");
    {
      QFile file(iniFileName);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(stored);
    }
    if (c.readOnly) {
      ASSERT_TRUE(folder.makeReadOnly());
    }
    QStringList arguments{"--measure", deviceName(synth), "--from",
                          QString::fromStdString(synth.audioOutName())};
    if (c.apply) arguments << "--apply";
    QProcess measure;
    startProgram(measure, config.path(), arguments);
    ASSERT_TRUE(measure.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(measure.readAllStandardError());
    EXPECT_EQ(measure.exitCode(), c.exitCode) << err.toStdString();
    if (c.told.isEmpty()) {
      EXPECT_FALSE(err.contains("tarvello:")) << err.toStdString();
    } else {
      EXPECT_TRUE(err.contains(c.told)) << err.toStdString();
    }
    EXPECT_TRUE(measure.readAllStandardOutput().startsWith(deviceName(synth).toLocal8Bit() + '\t'));
    QFile file(iniFileName);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), stored);
    EXPECT_EQ(QDir(config.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"tarvello.ini"});
  }
}

// Many audio interfaces' inputs carry a small DC offset (here -38 dBFS): it is neither taken for
// a sound already there nor for the synth's answer.
TEST(Measure, ASynthHeardOverADcOffsetIsMeasured) {
  test::JackPeer peer("offset-peer");
  if (!peer.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  const std::uint32_t rate = test::TestSynth(unique("rate"), 0).sampleRate();
  test::TestSynth synth(unique("offset"), frames(12.3, rate));
  ASSERT_TRUE(synth.ok());
  synth.setOffset(0.012f);
  QTemporaryDir config;
  {
    ProfileFile ini(config.filePath("tarvello.ini"));
    ini.writeInteger("Measure", "Repeats", 2);
    ini.commit();
  }
  QProcess measure;
  startProgram(
      measure, config.path(),
      {"--measure", deviceName(synth), "--from", QString::fromStdString(synth.audioOutName())});
  ASSERT_TRUE(measure.waitForFinished(60000));
  const QString err = QString::fromLocal8Bit(measure.readAllStandardError());
  ASSERT_EQ(measure.exitCode(), 0) << err.toStdString();
  const QStringList fields =
      QString::fromLocal8Bit(measure.readAllStandardOutput()).trimmed().split('\t');
  ASSERT_EQ(fields.size(), 3) << fields.join('|').toStdString();
  EXPECT_NEAR(fields[1].toDouble(), 12.3, 0.1);
}

// A measurement stopped by SIGTERM while its note sounds still ends the note.
TEST(Measure, ACancelledMeasurementEndsItsNote) {
  test::JackPeer synth("cancelled-synth");
  if (!synth.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  QTemporaryDir config;
  {
    ProfileFile ini(config.filePath("tarvello.ini"));
    ini.writeInteger("Measure", "LengthMs", 2000);
    ini.writeInteger("Measure", "Note", 50);
    ini.commit();
  }
  QProcess measure;
  startProgram(measure, config.path(), {"--measure", synth.inDevice()});
  auto got = [&synth](const std::vector<std::uint8_t>& bytes) {
    const auto received = synth.received();
    return std::any_of(received.begin(), received.end(),
                       [&](const auto& message) { return message.bytes == bytes; });
  };
  ASSERT_TRUE(test::waitFor([&] { return got({0x90, 50, 100}); }, 10s));
  ::kill(static_cast<pid_t>(measure.processId()), SIGTERM);
  ASSERT_TRUE(measure.waitForFinished(10000));
  EXPECT_TRUE(got({0x80, 50, 0}));
  EXPECT_TRUE(QString::fromLocal8Bit(measure.readAllStandardError()).contains("Cancelled"));
}

// A real software synth: FluidSynth playing a General MIDI piano, through its JACK drivers,
// heard on its left output. Its repeats agree within a millisecond.
TEST(Measure, FluidSynthsRepeatsAgreeWithinAMillisecond) {
  const QString soundFont = QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2");
  const QString fluidsynth = QStandardPaths::findExecutable(QStringLiteral("fluidsynth"));
  if (fluidsynth.isEmpty() || !QFile::exists(soundFont))
    GTEST_SKIP() << "needs fluidsynth and timgm6mb-soundfont";
  test::JackPeer keys("fluid-keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  const QString client = QString::fromStdString(unique("fluid"));
  QProcess synth;
  // It reads commands from its standard input, which stays open and empty.
  synth.start(fluidsynth, {"-a", "jack", "-m", "jack", "-o", "audio.jack.autoconnect=0", "-o",
                           "midi.jack.id=" + client, "-o", "synth.lock-memory=0", "-R", "0", "-C",
                           "0", soundFont});
  ASSERT_TRUE(synth.waitForStarted());
  const QString device = client + ":midi_00 (1.0)";
  QTemporaryDir config;
  QProcess list;
  ASSERT_TRUE(test::waitFor(
      [&] {
        startProgram(list, config.path(), {"--list-devices"});
        list.waitForFinished(10000);
        return QString::fromLocal8Bit(list.readAllStandardOutput()).contains(device);
      },
      10s));

  QProcess measure;
  startProgram(measure, config.path(), {"--measure", device, "--from", client + ":left"});
  ASSERT_TRUE(measure.waitForFinished(60000));
  const QString err = QString::fromLocal8Bit(measure.readAllStandardError());
  ASSERT_EQ(measure.exitCode(), 0) << err.toStdString();
  const QStringList fields =
      QString::fromLocal8Bit(measure.readAllStandardOutput()).trimmed().split('\t');
  ASSERT_EQ(fields.size(), 3) << fields.join('|').toStdString();
  EXPECT_LT(fields[2].toDouble(), 1.0) << "spread";
  EXPECT_GE(fields[1].toDouble(), 0.0);
  EXPECT_LT(fields[1].toDouble(), 20.0) << "latency";
  synth.terminate();
  EXPECT_TRUE(synth.waitForFinished(10000));
}

}  // namespace
}  // namespace tarvello
