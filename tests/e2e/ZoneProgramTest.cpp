#include <gtest/gtest.h>

#include <QProcess>
#include <csignal>

#include "JackPeer.h"
#include "TestSupport.h"

namespace tarvello {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The program as a user starts it, offscreen, with its settings in the folder given; stopped
// with SIGTERM, what it said on standard error.
class Program {
 public:
  explicit Program(const QString& configFolder) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", configFolder);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process_.setProcessEnvironment(environment);
    process_.start(TARVELLO_EXECUTABLE, {});
  }
  bool started() { return process_.waitForStarted(); }
  // Stops it as a desktop session does; its exit code, or -1 when it did not end cleanly.
  int stop() {
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(10000) || process_.exitStatus() != QProcess::NormalExit)
      return -1;
    told_ = process_.readAllStandardError();
    return process_.exitCode();
  }
  const QByteArray& told() const { return told_; }

 private:
  QProcess process_;
  QByteArray told_;
};

// A split at middle C written into the settings file by hand: the left hand on synth A, the
// right hand on synth B an octave up, layered with synth A as played; a Program Change on
// channel 16 chooses a preset "B" that sends the whole keyboard to synth B untransposed; a
// fourth zone with a damaged key range. Channel 2 has no zones and goes by its row.
TEST(ZoneProgram, ASplitALayerAndAnOctaveUpReachTheirSynthsAndTheFileKeepsItsZones) {
  test::JackPeer keys("keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  test::JackPeer synthA("synthA");
  test::JackPeer synthB("synthB");
  test::TempSettings settings;
  const QString a = synthA.inDevice(), b = synthB.inDevice();
  const QByteArray zones = QStringLiteral(
                               "ZoneCount=4\n"
                               "Zone0Device=%1\nZone0Channel=1\nZone0Keys=C-1..B3\n"
                               "Zone1Device=%2\nZone1Channel=1\nZone1Keys=C4..G9\n"
                               "Zone1Transpose=12\n"
                               "Zone2Device=%1\nZone2Channel=1\nZone2Keys=60..127\n"
                               "Zone3Device=%2\nZone3Keys=C4..B3\n")
                               .arg(a, b)
                               .toUtf8();
  settings.write(
      QStringLiteral("[TarvelloEngine]\nMidiInDeviceName=%1\nProgramChangeChannel=16\n"
                     "[Presets]\nPresetsCount=1\nPresetName1=B\n"
                     "[Preset_default]\nDevice0=%2\nDevice1=%2\n")
          .arg(keys.outDevice(), a)
          .toUtf8() +
      zones +
      QStringLiteral("[Preset_B]\nDevice0=%1\nZoneCount=1\nZone0Device=%1\n").arg(b).toUtf8());

  {
    Program program(settings.dir());
    ASSERT_TRUE(program.started());
    const Bytes left = {0x90, 0x3B, 0x40}, right = {0x90, 0x3C, 0x40};
    ASSERT_TRUE(test::waitFor(
        [&] {
          keys.send(left);
          return synthA.got(left);
        },
        10s));
    keys.send(right);
    keys.send({0x91, 0x3C, 0x40});  // channel 2: its row
    ASSERT_TRUE(test::waitFor(
        [&] {
          return synthB.got({0x90, 0x48, 0x40});
        },
        5s))
        << "the right hand an octave up on B";
    EXPECT_TRUE(test::waitFor(
        [&] {
          return synthA.got(right) && synthA.got({0x91, 0x3C, 0x40});
        },
        5s))
        << "and as played on A";

    // Preset "B" while the right hand's key is down: its end follows where the key began.
    keys.send({0xCF, 0x01});
    keys.send({0x80, 0x3C, 0x00});
    keys.send({0x90, 0x3E, 0x40});
    ASSERT_TRUE(test::waitFor([&] { return synthB.got({0x90, 0x3E, 0x40}); }, 5s));
    EXPECT_TRUE(synthB.got({0x80, 0x48, 0x00})) << "the Note Off at the key the note sounded";
    EXPECT_FALSE(synthB.got({0x80, 0x3C, 0x00}));
    EXPECT_TRUE(synthA.got({0x80, 0x3C, 0x00}));
    EXPECT_FALSE(synthA.got({0xCF, 0x01})) << "the Program Change chose the preset";
    EXPECT_FALSE(synthB.got({0x90, 0x47, 0x40})) << "the left hand goes to A alone";

    // The window takes the preset chosen in within a tenth of a second, and stores it at the
    // end.
    test::waitFor([] { return false; }, 500ms);
    EXPECT_EQ(program.stop(), 0) << program.told().toStdString();
    EXPECT_EQ(program.told().count("is damaged"), 1) << program.told().toStdString();
    EXPECT_TRUE(program.told().contains("zone 3 is damaged (Zone3Keys=C4..B3)"))
        << program.told().toStdString();
  }
  const QByteArray stored = settings.read();
  EXPECT_TRUE(stored.contains(zones)) << "the zones as written:\n" << stored.toStdString();

  Program again(settings.dir());
  ASSERT_TRUE(again.started());
  ASSERT_TRUE(test::waitFor(
      [&] {
        keys.send({0x90, 0x30, 0x40});
        return synthB.got({0x90, 0x30, 0x40});
      },
      10s))
      << "preset \"B\" was stored as the one chosen";
  EXPECT_EQ(again.stop(), 0);
  EXPECT_EQ(settings.read(), stored) << "a restart changes nothing";
}

// Two keyboards both sending on channel 1, each to a synth of its own through zones that name
// them; the second keyboard is opened beside the first from the settings file.
TEST(ZoneProgram, TwoKeyboardsOnChannelOneReachTheirOwnSynths) {
  test::JackPeer left("keysLeft");
  if (!left.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  test::JackPeer right("keysRight");
  test::JackPeer synthA("synthA");
  test::JackPeer synthB("synthB");
  test::TempSettings settings;
  settings.write(QStringLiteral("[TarvelloEngine]\nMidiInDeviceName=%1\n"
                                "[MidiInDevices]\nMidiInNumDevs=1\nDevice0=%2\n"
                                "[Preset_default]\nDevice0=%3\nZoneCount=2\n"
                                "Zone0Device=%3\nZone0Input=%1\nZone0Channel=1\n"
                                "Zone1Device=%4\nZone1Input=%2\nZone1Channel=1\n")
                     .arg(left.outDevice(), right.outDevice(), synthA.inDevice(), synthB.inDevice())
                     .toUtf8());
  Program program(settings.dir());
  ASSERT_TRUE(program.started());
  const Bytes fromLeft = {0x90, 0x30, 0x40}, fromRight = {0x90, 0x48, 0x40};
  ASSERT_TRUE(test::waitFor(
      [&] {
        left.send(fromLeft);
        right.send(fromRight);
        return synthA.got(fromLeft) && synthB.got(fromRight);
      },
      10s));
  EXPECT_FALSE(synthA.got(fromRight));
  EXPECT_FALSE(synthB.got(fromLeft));
  EXPECT_EQ(program.stop(), 0) << program.told().toStdString();
}

}  // namespace
}  // namespace tarvello
