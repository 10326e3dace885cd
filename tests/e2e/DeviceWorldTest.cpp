#include <gtest/gtest.h>

#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <memory>

#include "JackPeer.h"
#include "TestSupport.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The program as a user starts it, offscreen, with its settings in the folder given, on the
// JACK server JACK_DEFAULT_SERVER names.
void startProgram(QProcess& program, const QString& configFolder) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_CONFIG_HOME", configFolder);
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  program.setProcessEnvironment(environment);
  program.start(TARVELLO_EXECUTABLE, {});
}

int stopProgram(QProcess& program) {
  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  if (!program.waitForFinished(10000)) return -1;
  return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
}

// Plays the note until the synth has it; false when it did not arrive in time.
bool routes(test::JackPeer& keys, test::JackPeer& synth, const Bytes& note,
            std::chrono::milliseconds within) {
  return test::waitFor(
      [&] {
        keys.send(note);
        const auto received = synth.received();
        return std::any_of(received.begin(), received.end(),
                           [&](const auto& r) { return r.bytes == note; });
      },
      within);
}

// A JACK server of this test's own, which it stops and starts again; the test's peers and the
// program use it through JACK_DEFAULT_SERVER.
class OwnJackServer {
 public:
  OwnJackServer() : name_("tarvello-restart-" + std::to_string(::getpid())) {
    previous_ = qgetenv("JACK_DEFAULT_SERVER");
    qputenv("JACK_DEFAULT_SERVER", QByteArray::fromStdString(name_));
  }
  ~OwnJackServer() {
    stop();
    qputenv("JACK_DEFAULT_SERVER", previous_);
  }

  bool start() {
    server_ = std::make_unique<QProcess>();
    server_->setStandardOutputFile(QProcess::nullDevice());
    server_->setStandardErrorFile(QProcess::nullDevice());
    server_->start("jackd", {"-n", QString::fromStdString(name_), "--no-realtime", "-t", "5000",
                             "-d", "dummy", "-r", "48000", "-p", "128"});
    if (!server_->waitForStarted()) return false;
    return test::waitFor([] { return test::JackPeer("probe").ok(); }, 10s);
  }
  // As a user stops it: SIGTERM, and the server ends by itself.
  void stop() {
    if (!server_) return;
    server_->terminate();
    server_->waitForFinished(10000);
    server_.reset();
  }

 private:
  std::string name_;
  QByteArray previous_;
  std::unique_ptr<QProcess> server_;
};

// Started while its keyboard and both synths are off, the program keeps their names and finds
// them when they appear: a note from the keyboard reaches B within 2 s, with no action, and
// the settings still name B for the channel and keep B's delay.
TEST(DeviceWorld, DevicesThatAppearAfterTheStartAreFoundAndKeptInTheSettings) {
  if (!test::JackPeer("probe").ok()) GTEST_SKIP() << "no JACK server answers";
  QTemporaryDir config;
  const QString keysName = test::JackPeer::outDeviceOf("keys");
  const QString aName = test::JackPeer::inDeviceOf("synthA");
  const QString bName = test::JackPeer::inDeviceOf("synthB");
  {
    ProfileFile ini(config.filePath("tarvello.ini"));
    ini.writeString("TarvelloEngine", "MidiInDeviceName", keysName);
    ini.writeInteger("MidiOutDelays", "MidiOutNumDevs", 2);
    ini.writeString("MidiOutDelays", "Device0", aName);
    ini.writeInteger("MidiOutDelays", "Delay0", 0);
    ini.writeString("MidiOutDelays", "Device1", bName);
    ini.writeInteger("MidiOutDelays", "Delay1", 20);
    ini.writeString("Preset_default", "Device0", bName);
    ini.writeString("Preset_default", "Device1", aName);
    ini.commit();
  }
  QProcess program;
  startProgram(program, config.path());
  ASSERT_TRUE(program.waitForStarted());
  test::waitFor([] { return false; }, 1s);  // started, with nothing to open
  ASSERT_EQ(program.state(), QProcess::Running);

  test::JackPeer keys("keys");
  test::JackPeer synthA("synthA");
  test::JackPeer synthB("synthB");
  EXPECT_TRUE(routes(keys, synthB, {0x90, 0x3C, 0x40}, 2s));
  EXPECT_TRUE(routes(keys, synthA, {0x91, 0x3E, 0x40}, 1s));

  EXPECT_EQ(stopProgram(program), 0) << program.readAllStandardError().toStdString();
  const ProfileFile ini(config.filePath("tarvello.ini"));
  EXPECT_EQ(ini.readString("TarvelloEngine", "MidiInDeviceName", ""), keysName);
  EXPECT_EQ(ini.readString("Preset_default", "Device0", ""), bName);
  EXPECT_EQ(ini.readString("Preset_default", "Device1", ""), aName);
  const int devices = ini.readInteger("MidiOutDelays", "MidiOutNumDevs", 0);
  int bDelay = -1;
  for (int i = 0; i < devices; ++i) {
    if (ini.readString("MidiOutDelays", QStringLiteral("Device%1").arg(i), "") == bName)
      bDelay = ini.readInteger("MidiOutDelays", QStringLiteral("Delay%1").arg(i), -1);
  }
  EXPECT_EQ(bDelay, 20);
}

// The JACK server stops under the running program and starts again under the same name, its
// frames counted from 0 again: the program stays up, routes again within 3 s of the peers'
// return, and ends cleanly.
TEST(DeviceWorld, TheProgramOutlivesAJackServerRestartAndRoutesAgain) {
  OwnJackServer server;
  if (!server.start()) GTEST_SKIP() << "cannot start a JACK server of the test's own";
  QTemporaryDir config;
  {
    ProfileFile ini(config.filePath("tarvello.ini"));
    ini.writeString("TarvelloEngine", "MidiInDeviceName", test::JackPeer::outDeviceOf("keys"));
    ini.writeString("Preset_default", "Device0", test::JackPeer::inDeviceOf("synth"));
    ini.commit();
  }
  auto keys = std::make_unique<test::JackPeer>("keys");
  auto synth = std::make_unique<test::JackPeer>("synth");
  QProcess program;
  startProgram(program, config.path());
  ASSERT_TRUE(program.waitForStarted());
  // Played once the frame count is far ahead of where a new server's starts.
  test::waitFor([] { return false; }, 5s);
  ASSERT_TRUE(routes(*keys, *synth, {0x90, 0x3C, 0x40}, 10s));

  server.stop();
  synth.reset();
  keys.reset();
  test::waitFor([] { return false; }, 1500ms);
  ASSERT_EQ(program.state(), QProcess::Running)
      << "exit status " << program.exitStatus() << ", code " << program.exitCode() << "\n"
      << program.readAllStandardError().toStdString();

  ASSERT_TRUE(server.start());
  keys = std::make_unique<test::JackPeer>("keys");
  synth = std::make_unique<test::JackPeer>("synth");
  ASSERT_TRUE(keys->ok() && synth->ok());
  EXPECT_TRUE(routes(*keys, *synth, {0x90, 0x3E, 0x40}, 3s));

  EXPECT_EQ(stopProgram(program), 0) << program.readAllStandardError().toStdString();
  const ProfileFile ini(config.filePath("tarvello.ini"));
  EXPECT_EQ(ini.readString("Preset_default", "Device0", ""), test::JackPeer::inDeviceOf("synth"));
}

}  // namespace
}  // namespace tarvello
