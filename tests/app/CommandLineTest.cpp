#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <csignal>
#include <latch>
#include <memory>
#include <optional>

#include "TestSupport.h"
#include "app/CommandLine.h"
#include "app/SingleInstance.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// The program as started from a shell on a machine with no display and no MIDI system: no X
// or Wayland display, no platform chosen, a JACK server name that nothing serves.
class Shell {
 public:
  Shell() {
    environment_.remove("DISPLAY");
    environment_.remove("WAYLAND_DISPLAY");
    environment_.remove("QT_QPA_PLATFORM");
    environment_.insert("JACK_DEFAULT_SERVER", QStringLiteral("tarvello-none-%1").arg(::getpid()));
    environment_.insert("JACK_NO_START_SERVER", "1");
    environment_.insert("XDG_CONFIG_HOME", config_.path());
  }

  void start(QProcess& program, const QStringList& arguments) {
    program.setProcessEnvironment(environment_);
    program.start(TARVELLO_EXECUTABLE, arguments);
  }

  QString settingsFile() const { return config_.filePath("tarvello.ini"); }

 private:
  QTemporaryDir config_;
  QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
};

int stop(QProcess& program) {
  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  if (!program.waitForFinished(10000)) return -1;
  return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
}

TEST(CommandLine, EachOptionAnswersWithoutADisplayOrAMidiSystem) {
  const struct {
    QStringList arguments;
    int exitCode;
    const char* out;  // a pattern over the whole of standard output
    const char* err;  // a pattern standard error must contain
  } cases[] = {
      {{"--version"}, 0, R"(^Tarvello \d+\.\d+\.\d+\n$)", ""},
      {{"-v"}, 0, R"(^Tarvello \d+\.\d+\.\d+\n$)", ""},
      {{"--help"},
       0,
       R"(^Usage: tarvello \[options\]\n(.|\n)*--list-devices(.|\n)*--headless)"
       R"((.|\n)*--midi-system <auto\|alsa\|jack>)",
       ""},
      {{"--list-devices"}, 0, R"(^Inputs:\nOutputs:\n$)", ""},
      {{"--list-devices", "--verbose"}, 0, R"(^Inputs:\nOutputs:\n$)", "jack: "},
      {{"--list-devices", "--midi-system=alsa"}, 0, R"(^Inputs:\nOutputs:\n$)", ""},
      {{"--list-devices", "--midi-system", "JACK"}, 0, R"(^Inputs:\nOutputs:\n$)", ""},
      {{"--list-devices", "--midi-system=oss"},
       2,
       R"(^$)",
       "Invalid MIDI system 'oss': use auto, alsa or jack.\n\nUsage: tarvello [options]"},
      {{"--list-devices", "--midi-system"}, 2, R"(^$)", "Missing value after '--midi-system'."},
      {{"--bogus"}, 2, R"(^$)", "Unknown option 'bogus'.\n\nUsage: tarvello [options]"},
      {{"stray"}, 2, R"(^$)", "Unexpected argument 'stray'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    Shell shell;
    QProcess program;
    shell.start(program, c.arguments);
    ASSERT_TRUE(program.waitForFinished(10000));
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), c.exitCode) << err.toStdString();
    EXPECT_TRUE(QRegularExpression(c.out).match(out).hasMatch()) << out.toStdString();
    EXPECT_TRUE(err.contains(QString::fromUtf8(c.err))) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(shell.settingsFile())) << "an option that only answers "
                                                             "writes no settings";
  }
}

TEST(CommandLine, ParsingNeedsNoApplicationAndKeepsTheFlags) {
  const CommandLine command = parseCommandLine({"tarvello", "--headless", "--verbose"});
  EXPECT_EQ(command.action, CommandLine::Action::Run);
  EXPECT_TRUE(command.headless);
  EXPECT_TRUE(command.verbose);
  EXPECT_FALSE(parseCommandLine({"tarvello"}).headless);
}

// --midi-system takes its value after "=" or as the next argument, in any letter case; a value
// that names no system is an error whatever else the line asks for.
TEST(CommandLine, TheMidiSystemOptionTakesOneOfThreeNames) {
  using Action = CommandLine::Action;
  const struct {
    QStringList arguments;
    Action action;
    std::optional<MidiSystem> midiSystem;
  } cases[] = {
      {{}, Action::Run, std::nullopt},
      {{"--midi-system=jack"}, Action::Run, MidiSystem::Jack},
      {{"--midi-system", "alsa", "--headless"}, Action::Run, MidiSystem::Alsa},
      {{"--midi-system=Auto"}, Action::Run, MidiSystem::Auto},
      {{"--list-devices", "--midi-system=ALSA"}, Action::ListDevices, MidiSystem::Alsa},
      {{"--midi-system=alsa", "--midi-system=jack"}, Action::Run, MidiSystem::Jack},
      {{"--midi-system="}, Action::Error, std::nullopt},
      {{"--midi-system", "pipewire"}, Action::Error, std::nullopt},
      {{"--help", "--midi-system=jack2"}, Action::Error, std::nullopt},
      {{"--midi-system"}, Action::Error, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const CommandLine command = parseCommandLine(QStringList{"tarvello"} + c.arguments);
    EXPECT_EQ(command.action, c.action) << command.error.toStdString();
    EXPECT_EQ(command.midiSystem, c.midiSystem);
    EXPECT_EQ(command.error.isEmpty(), c.action != Action::Error);
  }
}

// --measure names devices separated by commas, or in several options; --from and --apply only
// go with it.
TEST(CommandLine, MeasureTakesDevicesAndItsOwnOptions) {
  using Action = CommandLine::Action;
  const struct {
    QStringList arguments;
    Action action;
    QStringList devices;
    QString from;
    bool apply;
  } cases[] = {
      {{"--measure", "a:in,b:in"}, Action::Measure, {"a:in", "b:in"}, {}, false},
      {{"--measure=a:in", "--measure", "b:in", "--apply"},
       Action::Measure,
       {"a:in", "b:in"},
       {},
       true},
      {{"--measure", "synth:midi_in (1.0)", "--from", "synth:out_l"},
       Action::Measure,
       {"synth:midi_in (1.0)"},
       "synth:out_l",
       false},
      {{"--measure", ","}, Action::Error, {}, {}, false},
      {{"--apply"}, Action::Error, {}, {}, true},
      {{"--from", "synth:out_l", "--headless"}, Action::Error, {}, "synth:out_l", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const CommandLine command = parseCommandLine(QStringList{"tarvello"} + c.arguments);
    EXPECT_EQ(command.action, c.action) << command.error.toStdString();
    if (c.action != Action::Measure) continue;
    EXPECT_EQ(command.measureDevices, c.devices);
    EXPECT_EQ(command.measureFrom, c.from);
    EXPECT_EQ(command.apply, c.apply);
  }
}

// Headless, on a rig with no screen: it runs until SIGTERM, then stores its settings as Quit
// does and exits 0. That no MIDI system answers is said once.
TEST(CommandLine, HeadlessRunsWithoutADisplayAndStoresAtSigterm) {
  Shell shell;
  QProcess program;
  shell.start(program, {"--headless"});
  ASSERT_TRUE(program.waitForStarted());
  test::waitFor([] { return false; }, 2500ms);
  ASSERT_EQ(program.state(), QProcess::Running) << program.readAllStandardError().toStdString();
  EXPECT_EQ(stop(program), 0);
  const QString err = QString::fromLocal8Bit(program.readAllStandardError());
  EXPECT_EQ(err.count("no MIDI system answers"), 1) << err.toStdString();
  EXPECT_FALSE(err.contains("Cannot connect")) << "the JACK library's messages stay quiet";
  const ProfileFile ini(shell.settingsFile());
  EXPECT_EQ(ini.readInteger("TarvelloEngine", "TimerInterval", -1), 4);
  EXPECT_EQ(ini.readString("Tarvello", "Left", "-"), "-") << "no window, no position";
}

// The system in use shows in what is said when it does not answer (this shell has neither
// the ALSA sequencer nor a JACK server): the command line's choice wins over the stored one,
// nothing stored means "auto", and a run stores no choice of its own.
TEST(CommandLine, TheMidiSystemComesFromTheCommandLineElseTheSettingsAndIsNeverStored) {
  const struct {
    const char* stored;  // nullptr: nothing stored
    QStringList arguments;
    bool alsa;  // the ALSA sequencer is the one looked for
  } cases[] = {
      {nullptr, {}, false},  // auto, with neither: JACK, whose server may still come
      {"jack", {}, false},
      {"alsa", {}, true},
      {"jack", {"--midi-system=alsa"}, true},
      {"alsa", {"--midi-system", "jack"}, false},
      {nullptr, {"--midi-system=jack"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((QString(c.stored ? c.stored : "-") + ' ' + c.arguments.join(' ')).toStdString());
    Shell shell;
    if (c.stored) {
      ProfileFile ini(shell.settingsFile());
      ini.writeString("TarvelloEngine", "MidiSystem", c.stored);
      ini.commit();
    }
    QProcess program;
    shell.start(program, QStringList{"--headless"} + c.arguments);
    ASSERT_TRUE(program.waitForStarted());
    QString err;
    const bool saidAlsa = test::waitFor(
        [&] {
          err += QString::fromLocal8Bit(program.readAllStandardError());
          return err.contains("ALSA sequencer");
        },
        1500ms);
    EXPECT_EQ(stop(program), 0);
    err += QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(saidAlsa, c.alsa) << err.toStdString();
    const ProfileFile ini(shell.settingsFile());
    EXPECT_EQ(ini.readInteger("TarvelloEngine", "TimerInterval", -1), 4) << "stored at SIGTERM";
    EXPECT_EQ(ini.readString("TarvelloEngine", "MidiSystem", "-"), c.stored ? c.stored : "-");
  }
}

// A second start with the same settings file hands over to the first and leaves at once,
// touching nothing; one with another settings file runs beside it.
TEST(SingleInstance, ASecondStartWithTheSameSettingsLeavesAndOneWithOthersRuns) {
  Shell first, other;
  QProcess running, beside;
  first.start(running, {"--headless"});
  ASSERT_TRUE(test::waitFor(
      [&] {
        return QFileInfo::exists(first.settingsFile()) ||
               QFileInfo::exists(instanceSocketPath(first.settingsFile()));
      },
      10s));
  test::waitFor([] { return false; }, 500ms);
  const QFileInfo before(first.settingsFile());

  QProcess second;
  first.start(second, {"--headless"});
  ASSERT_TRUE(second.waitForFinished(5000)) << "the second start went on running";
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(QFileInfo(first.settingsFile()).lastModified(), before.lastModified());
  EXPECT_EQ(QFileInfo(first.settingsFile()).size(), before.size());

  other.start(beside, {"--headless"});
  test::waitFor([] { return false; }, 1500ms);
  EXPECT_EQ(beside.state(), QProcess::Running);
  EXPECT_EQ(stop(beside), 0);
  EXPECT_EQ(stop(running), 0);
}

// A socket file with nobody behind it, as an instance that was killed leaves it.
void leaveStaleSocket(const QString& socketPath) {
  const QByteArray path = QFile::encodeName(socketPath);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(QFileInfo::exists(socketPath));
}

// In this process: the running instance hears a later start; a socket file that nobody
// listens on (left by a crash) neither answers nor stops the next start.
TEST(SingleInstance, TheRunningInstanceHearsALaterStartAndAStaleSocketIsTakenOver) {
  QTemporaryDir config;
  const QString settings = config.filePath("tarvello.ini");
  {
    SingleInstance running(settings);
    ASSERT_TRUE(running.listen());
    int activations = 0;
    running.onActivate = [&](SingleInstance*) { ++activations; };
    EXPECT_TRUE(SingleInstance(settings).askRunningInstance());
    EXPECT_TRUE(test::waitFor([&] { return activations == 1; }, 2s));
    EXPECT_FALSE(SingleInstance(config.filePath("other.ini")).askRunningInstance());
  }

  ASSERT_NO_FATAL_FAILURE(leaveStaleSocket(instanceSocketPath(settings)));
  SingleInstance next(settings);
  EXPECT_FALSE(next.askRunningInstance());
  EXPECT_TRUE(next.listen());
  EXPECT_TRUE(SingleInstance(settings).askRunningInstance());
}

// Starts at the same moment (a launcher clicked twice, a session restoring it), over the
// socket a killed instance left: each does what main does, and exactly one runs, listening.
// The others find it, though it listens only a moment later, and leave.
TEST(SingleInstance, OfStartsRacingExactlyOneRuns) {
  QTemporaryDir config;
  const QString settings = config.filePath("tarvello.ini");
  ASSERT_NO_FATAL_FAILURE(leaveStaleSocket(instanceSocketPath(settings)));
  constexpr int kStarts = 16;
  std::latch ready(kStarts), decided(kStarts);
  std::atomic<int> running = 0, listening = 0;
  std::vector<std::unique_ptr<QThread>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back(QThread::create([&] {
      SingleInstance instance(settings);
      ready.arrive_and_wait();
      if (!instance.askRunningInstance()) {
        ++running;
        QThread::msleep(50);  // a process can be descheduled between asking and listening
        if (instance.listen()) ++listening;
      }
      decided.arrive_and_wait();  // the one that runs lives on until all have decided
    }));
    starts.back()->start();
  }
  for (const auto& start : starts)
    start->wait();
  EXPECT_EQ(running, 1);
  EXPECT_EQ(listening, 1);
}

}  // namespace
}  // namespace tarvello
