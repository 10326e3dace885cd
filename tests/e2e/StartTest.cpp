#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <QTemporaryDir>
#include <chrono>

#include "JackPeer.h"
#include "TestSupport.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// A rig that is switched on many times: every start connects the keyboard to the program and
// the program to both synths, so that the first notes played after it is up sound on each.
// The connections are seen through what they carry, as the player hears it.
TEST(Start, EveryOneOfFiftyStartsConnectsTheInputAndEveryOutput) {
  test::JackPeer keys("startKeys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  test::JackPeer synthA("startSynthA");
  test::JackPeer synthB("startSynthB");
  QTemporaryDir config;
  {
    ProfileFile ini(config.filePath("tarvello.ini"));
    ini.writeString("TarvelloEngine", "MidiInDeviceName", keys.outDevice());
    ini.writeString("Preset_default", "Device0", synthA.inDevice());
    for (int channel = 1; channel < 16; ++channel)
      ini.writeString("Preset_default", "Device" + QString::number(channel), synthB.inDevice());
    ini.commit();
  }
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_CONFIG_HOME", config.path());
  environment.remove("DISPLAY");

  constexpr int kStarts = 50;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(TARVELLO_EXECUTABLE, {"--headless"});
    ASSERT_TRUE(program.waitForStarted());
    const std::size_t beforeA = synthA.receivedCount();
    const std::size_t beforeB = synthB.receivedCount();
    const bool routed = test::waitFor(
        [&] {
          keys.sendTogether(
              {{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}, {0x91, 0x40, 0x40}, {0x81, 0x40, 0x00}});
          return synthA.receivedCount() > beforeA && synthB.receivedCount() > beforeB;
        },
        10s);
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(10000));
    ASSERT_TRUE(routed) << program.readAllStandardError().toStdString();
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
  }
}

}  // namespace
}  // namespace tarvello
