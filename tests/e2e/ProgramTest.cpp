#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>

#include "JackPeer.h"
#include "TestSupport.h"
#include "midi/DeviceCatalogue.h"
#include "midi/MidiOutput.h"
#include "platform/ProfileFile.h"
#include "platform/jack/JackMidiService.h"

namespace tarvello {
namespace {

// Starts the program as a user does, offscreen, with its settings in the folder given; with
// --headless as on a rig without a screen: no display at all.
void startProgram(QProcess& program, const QString& configFolder, bool headless = false) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_CONFIG_HOME", configFolder);
  if (headless) {
    environment.remove("QT_QPA_PLATFORM");
    environment.remove("DISPLAY");
  } else {
    environment.insert("QT_QPA_PLATFORM", "offscreen");
  }
  program.setProcessEnvironment(environment);
  program.start(TARVELLO_EXECUTABLE, headless ? QStringList{"--headless"} : QStringList{});
}

using Bytes = std::vector<std::uint8_t>;

// Settings for a keyboard whose Program Changes on MIDI channel 1 choose between two presets:
// "default" sends channel 1 to synth A, "B" to synth B.
void writeKeyboardPresets(const QString& fileName, const test::JackPeer& keys,
                          const test::JackPeer& synthA, const test::JackPeer& synthB) {
  ProfileFile ini(fileName);
  ini.writeString("TarvelloEngine", "MidiInDeviceName", keys.outDevice());
  ini.writeInteger("TarvelloEngine", "ProgramChangeChannel", 1);
  ini.writeInteger("Presets", "PresetsCount", 1);
  ini.writeString("Presets", "PresetName1", "B");
  ini.writeString("Preset_default", "Device0", synthA.inDevice());
  ini.writeString("Preset_B", "Device0", synthB.inDevice());
  ini.commit();
}

// The program as a user starts it, offscreen, against the private JACK server; and the same
// without windows.
TEST(Program, RoutesUntilSigtermThenStoresItsSettingsAndExitsCleanly) {
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "--headless" : "windows");
    test::JackPeer synth(headless ? "headless-synth" : "synth");
    if (!synth.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
    QTemporaryDir config;
    {
      // Other clients may be on the server: name the synth's ports as the user would pick them.
      ProfileFile ini(config.filePath("tarvello.ini"));
      ini.writeString("TarvelloEngine", "MidiInDeviceName", synth.outDevice());
      ini.writeString("Preset_default", "Device0", synth.inDevice());
      ini.commit();
    }
    QProcess program;
    startProgram(program, config.path(), headless);
    ASSERT_TRUE(program.waitForStarted());

    // Started: its input listens to synth:out and channel 0 reaches synth:in.
    ASSERT_TRUE(test::waitFor(
        [&] {
          synth.send({0x90, 0x3C, 0x40});
          return synth.receivedCount() > 0;
        },
        std::chrono::seconds(10)));

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();

    const ProfileFile ini(config.filePath("tarvello.ini"));
    EXPECT_EQ(ini.readString("TarvelloEngine", "MidiInDeviceName", ""), synth.outDevice());
    EXPECT_EQ(ini.readString("Preset_default", "Device0", ""), synth.inDevice());
    EXPECT_EQ(ini.readInteger("Presets", "PresetsCount", -1), 0);
    if (headless) continue;
    EXPECT_NE(ini.readString("Tarvello", "Left", "-"), "-");
    EXPECT_EQ(ini.readString("Font", "Name", ""), "MS UI Gothic");
    for (const char* window : {"EditPresetsDialog", "OptionDialog", "RenamePresetDialog"}) {
      EXPECT_EQ(ini.readString(window, "Top", "-"), "-") << window << " was never shown";
    }
  }
}

// A player holds a note on synth A, switches to the preset that sends the channel to synth B
// with a Program Change from the keyboard, plays on, and lets go of the held note: it ends on
// A, the new note sounds on B, and the Program Change itself reaches no synth.
TEST(Program, AHeldNoteEndsWhereItBeganAcrossAPresetChosenFromTheKeyboard) {
  test::JackPeer keys("keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  test::JackPeer synthA("synthA");
  test::JackPeer synthB("synthB");
  QTemporaryDir config;
  writeKeyboardPresets(config.filePath("tarvello.ini"), keys, synthA, synthB);
  QProcess program;
  startProgram(program, config.path());
  ASSERT_TRUE(program.waitForStarted());

  const Bytes held = {0x90, 0x3C, 0x40}, next = {0x90, 0x3E, 0x40};
  ASSERT_TRUE(test::waitFor(
      [&] {
        keys.send(held);
        return synthA.got(held);
      },
      std::chrono::seconds(10)));
  keys.send({0xC0, 0x01});  // program 1 on MIDI channel 1: the preset "B"
  ASSERT_TRUE(test::waitFor(
      [&] {
        keys.send(next);
        return synthB.got(next);
      },
      std::chrono::seconds(10)));
  keys.send({0x80, 0x3C, 0x00});
  EXPECT_TRUE(test::waitFor(
      [&] {
        return synthA.got({0x80, 0x3C, 0x00});
      },
      std::chrono::seconds(5)));
  test::waitFor([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(synthB.got({0x80, 0x3C, 0x00})) << "the held note's end went to A alone";
  for (test::JackPeer* synth : {&synthA, &synthB}) {
    for (const auto& r : synth->received())
      EXPECT_NE(r.bytes.at(0), 0xC0) << "the Program Change is not passed on";
  }

  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  ASSERT_TRUE(program.waitForFinished(10000));
  EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
  const ProfileFile ini(config.filePath("tarvello.ini"));
  EXPECT_EQ(ini.readInteger("TarvelloEngine", "PresetIndex", -1), 1);
  EXPECT_EQ(ini.readInteger("TarvelloEngine", "ProgramChangeChannel", -1), 1);
}

// --list-devices names the JACK ports under the names the lists show, and never the ports
// of an instance that runs, neither the program itself nor a copy under another name
// ("stage"): choosing one would feed one router into another.
TEST(Program, ListsTheDevicesItWouldShow) {
  test::JackPeer synth("listed");
  if (!synth.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  test::TempSettings settings;
  ProfileFile ini(settings.fileName());
  ini.writeString("TarvelloEngine", "MidiInDeviceName", synth.outDevice());
  ini.writeString("Preset_default", "Device0", synth.inDevice());
  ini.commit();
  QProcess running;
  startProgram(running, settings.dir(), true);
  JackMidiService stage("stage");
  const DeviceCatalogue catalogue(stage);
  MidiOutput stageOutput(stage, &catalogue);
  ASSERT_TRUE(stageOutput.open(catalogue.outputNames.indexOf(synth.inDevice())));
  ASSERT_TRUE(test::waitFor([&] { return synth.outConnections().size() == 1; }))
      << "the running program's input";

  QProcess program;
  program.start(TARVELLO_EXECUTABLE, {"--list-devices"});
  ASSERT_TRUE(program.waitForFinished(10000));
  EXPECT_EQ(program.exitCode(), 0);
  const QStringList lines = QString::fromLocal8Bit(program.readAllStandardOutput()).split('\n');
  const qsizetype outputs = lines.indexOf("Outputs:");
  ASSERT_EQ(lines.value(0), "Inputs:");
  ASSERT_GT(outputs, 0);
  EXPECT_GT(lines.indexOf(synth.outDevice()), 0);
  EXPECT_LT(lines.indexOf(synth.outDevice()), outputs) << "an input";
  EXPECT_GT(lines.indexOf(synth.inDevice()), outputs) << "an output";
  for (const QString& line : lines) {
    EXPECT_FALSE(line.startsWith("tarvello") || line.startsWith("stage:"))
        << "an instance's own port: " << line.toStdString();
  }
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(10000));
}

// Started as from a desktop's menu, without pw-jack: where no JACK server answers through the
// JACK library on the library path (JACK 2's) but PipeWire runs, the program starts again on
// PipeWire's, says so, and lists its graph's JACK ports. Where a JACK 2 server answers, it
// stays with the library it has.
TEST(Program, ComesUpOnPipeWiresJackWhenStartedWithoutPwJack) {
  test::JackPeer synth("pipewired");
  if (!synth.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  QStringList libraryPath = environment.value("LD_LIBRARY_PATH").split(':', Qt::SkipEmptyParts);
  const bool onPipeWire =
      libraryPath.removeIf([](const QString& folder) { return folder.endsWith("/jack"); }) > 0;
  environment.insert("LD_LIBRARY_PATH", libraryPath.join(':'));
  QProcess program;
  program.setProcessEnvironment(environment);
  program.start(TARVELLO_EXECUTABLE, {"--list-devices"});
  ASSERT_TRUE(program.waitForFinished(10000));
  EXPECT_EQ(program.exitCode(), 0);
  const QString listed = QString::fromLocal8Bit(program.readAllStandardOutput());
  const QString told = QString::fromLocal8Bit(program.readAllStandardError());
  EXPECT_TRUE(listed.split('\n').contains(synth.inDevice())) << listed.toStdString();
  EXPECT_EQ(told.contains("PipeWire's JACK library"), onPipeWire) << told.toStdString();
}

// Runs the program as an ordinary user, who meets file permissions that root would pass by:
// as root, under the user "nobody", with the settings folder given to that user.
class AsOrdinaryUser {
 public:
  AsOrdinaryUser() {
    if (::geteuid() != 0) return;
    const passwd* user = ::getpwnam("nobody");
    setpriv_ = QStandardPaths::findExecutable("setpriv");
    if (user == nullptr || setpriv_.isEmpty()) {
      why_ = "running as root, with no user \"nobody\" or no setpriv to run as";
      return;
    }
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
  }

  // Empty when the program can run as an ordinary user.
  const std::string& whyNot() const { return why_; }

  void own(const QString& path) const {
    if (uid_ != 0) {
      ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid_, gid_), 0);
    }
  }

  void start(QProcess& process, const QString& program) const {
    if (uid_ == 0) return process.start(program, {});
    process.start(setpriv_,
                  {QStringLiteral("--reuid=%1").arg(uid_), QStringLiteral("--regid=%1").arg(gid_),
                   "--clear-groups", "--", program});
  }

 private:
  std::string why_;
  QString setpriv_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A settings file the user may not read, or may not write, holds presets and delays that a
// run must not lose: the run goes on with the defaults, every write fails and names the file,
// the exit code is 1, and the file is left exactly as it was.
TEST(Program, LeavesASettingsFileItCannotReadOrMayNotWriteAsItIs) {
  const AsOrdinaryUser user;
  if (!user.whyNot().empty()) GTEST_SKIP() << user.whyNot();
  const struct {
    const char* name;
    mode_t mode;
  } cases[] = {{"unreadable", 0000}, {"read-only", 0444}};
  const QByteArray stored =
      "[Presets]\nPresetsCount=1\nPresetName1=Live\n[MidiOutDelays]\nMidiOutNumDevs=1\n"
      "Device0=Synth (1.0)\nDelay0=150\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir config;
    const QString fileName = config.filePath("tarvello.ini");
    {
      QFile file(fileName);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(stored);
    }
    user.own(config.path());
    user.own(fileName);
    ASSERT_EQ(::chmod(QFile::encodeName(fileName).constData(), c.mode), 0);

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", config.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    user.start(program, TARVELLO_EXECUTABLE);
    ASSERT_TRUE(program.waitForStarted());
    test::waitFor([] { return false; }, std::chrono::milliseconds(1500));
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(10000));
    const std::string errors = program.readAllStandardError().toStdString();

    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1) << errors;
    EXPECT_NE(errors.find("Cannot write the settings file \"" + fileName.toStdString()),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("Permission denied"), std::string::npos) << errors;
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(fileName).constData(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    QFile file(fileName);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), stored);
    EXPECT_EQ(QDir(config.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"tarvello.ini"});
  }
}

// Playing never waits for the settings file: with a file that cannot be written, Program
// Changes from the keyboard still switch presets (each store fails), the very next note follows
// each switch, and the program keeps running; the failure is told once, and the exit code is 1.
TEST(Program, PresetsSwitchFromTheKeyboardWhileTheSettingsCannotBeWritten) {
  test::JackPeer keys("ro-keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  test::JackPeer synthA("ro-synthA");
  test::JackPeer synthB("ro-synthB");
  QTemporaryDir config;
  const test::ReadOnlyFolder folder(config.path());
  if (!folder.mounted()) GTEST_SKIP() << "cannot mount a file system of the test's own";
  writeKeyboardPresets(config.filePath("tarvello.ini"), keys, synthA, synthB);
  ASSERT_TRUE(folder.makeReadOnly());
  QProcess program;
  startProgram(program, config.path(), true);
  ASSERT_TRUE(program.waitForStarted());

  const Bytes first = {0x90, 0x30, 0x40};
  ASSERT_TRUE(test::waitFor(
      [&] {
        keys.send(first);
        return synthA.got(first);
      },
      std::chrono::seconds(10)));
  for (std::uint8_t round = 1; round <= 6; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    const bool toB = round % 2 == 1;
    const Bytes note = {0x90, static_cast<std::uint8_t>(0x30 + round), 0x40};
    keys.sendTogether({{0xC0, static_cast<std::uint8_t>(toB ? 1 : 0)}, note});
    test::JackPeer& now = toB ? synthB : synthA;
    test::JackPeer& before = toB ? synthA : synthB;
    EXPECT_TRUE(test::waitFor([&] { return now.got(note); }, std::chrono::seconds(5)));
    EXPECT_FALSE(before.got(note)) << "the note right after the Program Change";
    ASSERT_EQ(program.state(), QProcess::Running);
  }

  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  ASSERT_TRUE(program.waitForFinished(10000));
  const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 1) << errors.toStdString();
  EXPECT_EQ(errors.count("Cannot write the settings file"), 1) << errors.toStdString();
  EXPECT_TRUE(errors.contains("Read-only file system")) << errors.toStdString();
}

// The program with one keyboard and one synth, channel 1 routed there with a delay, started as
// a user starts it, once a note has come through.
struct OneSynthRig {
  explicit OneSynthRig(int delayMs) {
    if (!keys.ok()) return;
    ProfileFile ini(config.filePath("tarvello.ini"));
    ini.writeString("TarvelloEngine", "MidiInDeviceName", keys.outDevice());
    ini.writeString("Preset_default", "Device0", synth.inDevice());
    ini.writeInteger("MidiOutDelays", "MidiOutNumDevs", 1);
    ini.writeString("MidiOutDelays", "Device0", synth.inDevice());
    ini.writeInteger("MidiOutDelays", "Delay0", delayMs);
    ini.commit();
    startProgram(program, config.path());
    const Bytes probe = {0xD0, 0x01};
    started = program.waitForStarted() && test::waitFor(
                                              [&] {
                                                keys.send(probe);
                                                return synth.got(probe);
                                              },
                                              std::chrono::seconds(10));
  }
  ~OneSynthRig() {
    if (program.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    program.waitForFinished(10000);
  }

  test::JackPeer keys{"keys"};
  test::JackPeer synth{"synth"};
  QTemporaryDir config;
  QProcess program;
  bool started = false;
};

// A long dump through a bridge from the ALSA sequencer comes as several events, only the first
// beginning with F0: the synth gets it whole, as one message.
TEST(Program, ASysExInPiecesReachesTheSynthWhole) {
  OneSynthRig rig(0);
  if (!rig.keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  ASSERT_TRUE(rig.started) << rig.program.readAllStandardError().toStdString();
  Bytes dump(600);
  for (std::size_t index = 0; index < dump.size(); ++index)
    dump[index] = static_cast<std::uint8_t>(index % 0x70);
  dump.front() = 0xF0;
  dump.back() = 0xF7;
  rig.keys.sendTogether({Bytes(dump.begin(), dump.begin() + 256),
                         Bytes(dump.begin() + 256, dump.begin() + 512),
                         Bytes(dump.begin() + 512, dump.end())});
  EXPECT_TRUE(test::waitFor([&] { return rig.synth.got(dump); }, std::chrono::seconds(5)));
  for (const auto& received : rig.synth.received()) {
    if (received.bytes.front() == 0xF0) {
      EXPECT_EQ(received.bytes, dump) << "a piece alone";
    }
  }
}

// A dense stream at a long delay fills the synth's queue: the note's end still reaches it, and
// the overflow is told once.
TEST(Program, ANoteEndsThroughAFullQueue) {
  OneSynthRig rig(2000);
  if (!rig.keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  ASSERT_TRUE(rig.started) << rig.program.readAllStandardError().toStdString();
  // A server without real-time scheduling may drop an event between clients when one misses a
  // cycle: the note is played again until it sounds, and its end is played a few more times
  // while the stream still waits for its delay, so that one of them comes through the full queue.
  const Bytes noteOn = {0x90, 0x3C, 0x40}, noteOff = {0x80, 0x3C, 0x00};
  ASSERT_TRUE(test::waitFor(
      [&] {
        rig.keys.send(noteOn);
        return test::waitFor([&] { return rig.synth.got(noteOn); }, std::chrono::seconds(3));
      },
      std::chrono::seconds(15)));
  // 20,000 messages a second, a hundred at a time: PipeWire passes on only so many a period.
  for (int hundreds = 0; hundreds < 480; ++hundreds) {
    std::vector<Bytes> stream;
    for (int count = 0; count < 100; ++count)
      stream.push_back({0xD0, static_cast<std::uint8_t>(count)});
    rig.keys.sendTogether(stream);
    test::waitFor([] { return false; }, std::chrono::milliseconds(5));
  }
  rig.keys.send(noteOff);
  for (int again = 0; again < 4; ++again) {
    test::waitFor([] { return false; }, std::chrono::milliseconds(200));
    rig.keys.send(noteOff);
  }
  EXPECT_TRUE(test::waitFor([&] { return rig.synth.got(noteOff); }, std::chrono::seconds(10)));

  ::kill(static_cast<pid_t>(rig.program.processId()), SIGTERM);
  ASSERT_TRUE(rig.program.waitForFinished(10000));
  const QString errors = QString::fromLocal8Bit(rig.program.readAllStandardError());
  EXPECT_EQ(errors.count("too many messages waited for"), 1)
      << errors.toStdString() << rig.synth.receivedCount() << " messages reached the synth";
}

}  // namespace
}  // namespace tarvello
