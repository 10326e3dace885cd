#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

#include "JackPeer.h"
#include "ProfileFile.h"
#include "TestSupport.h"

namespace tarvello {
namespace {

// The program as a user starts it, offscreen, against the private JACK server.
TEST(Program, RoutesUntilSigtermThenStoresItsSettingsAndExitsCleanly) {
  test::JackPeer synth("synth");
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
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_CONFIG_HOME", config.path());
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  program.setProcessEnvironment(environment);
  program.start(TARVELLO_EXECUTABLE, {});
  ASSERT_TRUE(program.waitForStarted());

  // Started: its input listens to synth:out and channel 0 reaches synth:in.
  ASSERT_TRUE(test::WaitFor(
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
  EXPECT_EQ(ini.readInteger("Tarvello", "Left", -1), 0);
  EXPECT_EQ(ini.readString("Font", "Name", ""), "MS UI Gothic");
  for (const char* window : {"EditPresetsDialog", "OptionDialog", "RenamePresetDialog"}) {
    EXPECT_EQ(ini.readInteger(window, "Top", -1), 0) << window;
  }
}

}  // namespace
}  // namespace tarvello
