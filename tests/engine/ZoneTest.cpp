#include <gtest/gtest.h>

#include <QByteArray>
#include <optional>
#include <string>
#include <utility>

#include "EngineFixture.h"
#include "engine/ZoneText.h"

namespace tarvello {
namespace {

using zone_text::parseKey;
using zone_text::parseRange;

TEST(ZoneText, KeysReadAsNumbersOrNoteNamesAndNameEveryKeyBack) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"C4", 60}, {"C-1", 0},   {"G9", 127}, {"C#4", 61}, {"Db4", 61}, {"b3", 59},   {"60", 60},
      {" 0 ", 0}, {"127", 127}, {"H4", {}},  {"C10", {}}, {"G#9", {}}, {"Cb-1", {}}, {"128", {}},
      {"-1", {}}, {"C 4", {}},  {"", {}},    {"C", {}},   {"4C", {}},  {"C#", {}},
  };
  for (const auto& [text, key] : cases)
    EXPECT_EQ(parseKey(QString::fromLatin1(text)), key) << text;
  for (int key = 0; key < 128; ++key)
    EXPECT_EQ(parseKey(zone_text::keyName(key)), key) << zone_text::keyName(key).toStdString();
}

TEST(ZoneText, RangesAndCurvesReadOnlyWhenWhole) {
  using Range = std::optional<std::pair<int, int>>;
  EXPECT_EQ(parseRange("C-1..B3", 0, 127, true), Range({0, 59}));
  EXPECT_EQ(parseRange("60..G9", 0, 127, true), Range({60, 127}));
  EXPECT_EQ(parseRange("C4", 0, 127, true), Range({60, 60})) << "one key";
  EXPECT_EQ(parseRange("100..127", 1, 127, false), Range({100, 127}));
  for (const char* damaged : {"C4..B3", "0..127", "1..128", "C4..", "..C4", "1...5", "soft"})
    EXPECT_EQ(parseRange(QString::fromLatin1(damaged), 1, 127, false), std::nullopt) << damaged;
  EXPECT_EQ(parseRange("C4..B3", 0, 127, true), std::nullopt);

  Zone zone;
  for (const char* curve : {"linear", "soft", "HARD", "fixed:1", "fixed:127"}) {
    ASSERT_TRUE(zone_text::parseCurve(QString::fromLatin1(curve), zone)) << curve;
    EXPECT_EQ(zone_text::curveText(zone), QString::fromLatin1(curve).toLower());
  }
  for (const char* damaged : {"", "fixed:0", "fixed:128", "fixed:", "louder"})
    EXPECT_FALSE(zone_text::parseCurve(QString::fromLatin1(damaged), zone)) << damaged;
  EXPECT_EQ(zone_text::curveText(zone), "fixed:127") << "a damaged curve changes nothing";
}

// Every curve keeps a Note On a Note On (1 to 127) and a harder touch never softer; soft sends
// less than linear, hard more.
TEST(ZoneText, VelocityCurvesStayInRangeAndInOrder) {
  Zone soft, hard;
  soft.curve = VelocityCurve::Soft;
  hard.curve = VelocityCurve::Hard;
  for (int velocity = 1; velocity < 128; ++velocity) {
    for (const Zone* zone : {&soft, &hard}) {
      EXPECT_GE(zone->sentVelocity(velocity), 1);
      EXPECT_LE(zone->sentVelocity(velocity), 127);
      if (velocity > 1) {
        EXPECT_GE(zone->sentVelocity(velocity), zone->sentVelocity(velocity - 1));
      }
    }
  }
  EXPECT_LT(soft.sentVelocity(64), 64);
  EXPECT_GT(hard.sentVelocity(64), 64);
  EXPECT_EQ(soft.sentVelocity(127), 127);
  EXPECT_EQ(hard.sentVelocity(127), 127);
}

// Zones written into the settings file by hand, played through the engine.
class ZoneSettingsTest : public test::EngineFixture {
 protected:
  static constexpr char kRig[] =
      "[TarvelloEngine]\nMidiInDeviceName=In 0 (1.0)\n"
      "[Preset_default]\nDevice0=Out 2 (1.0)\nDevice1=Out 2 (1.0)\n"
      "ZoneCount=3\n"
      "Zone0Device=Out 0 (1.0)\nZone0Channel=1\nZone0Keys=C-1..B3\n"
      "Zone1Device=Out 1 (1.0)\nZone1Channel=1\nZone1Keys=C4..G9\nZone1Transpose=12\n"
      "Zone1OutChannel=3\nZone1Curve=fixed:100\n"
      "Zone2Device=Out 1 (1.0)\nZone2Channel=1\nZone2Keys=%1\nZone2Transpose=12\n"
      "Zone2OutChannel=3\n";

  void start(const QByteArray& file) {
    settings.write(file);
    makeDevices(1, 3);
    makeEngine(clock);
    engine->start();
  }

  test::ManualClock clock;
};

TEST_F(ZoneSettingsTest, ASplitFromTheFileRoutesAndTheFileKeepsItsZones) {
  const QByteArray file = QString::fromLatin1(kRig).arg("C4").toUtf8();
  start(file);
  midi.playShort(0, 0x403B90);  // B3 on channel 1: the left hand
  midi.playShort(0, 0x403C90);  // C4: the right hand, an octave up on channel 3
  midi.playShort(0, 0x403C91);  // channel 2 has no zones: its channel row
  EXPECT_EQ(shortsSent(0), (std::vector<std::uint32_t>{0x403B90}));
  EXPECT_EQ(shortsSent(1), (std::vector<std::uint32_t>{0x644892}))
      << "once, though two zones hold C4";
  EXPECT_EQ(shortsSent(2), (std::vector<std::uint32_t>{0x403C91}));
  for (int output = 0; output < 3; ++output)
    EXPECT_EQ(engine->outputState(output), MidiPortState::Opened) << output;

  destroyEngine();
  const QByteArray stored = settings.read();
  EXPECT_TRUE(
      stored.contains(QString::fromLatin1(kRig).arg("C4").toUtf8().mid(file.indexOf("ZoneCount"))))
      << stored.toStdString();
  makeEngine(clock);
  engine->start();
  destroyEngine();
  EXPECT_EQ(settings.read(), stored) << "a restart changes nothing";
}

TEST_F(ZoneSettingsTest, ADamagedZoneIsToldOnceAndLeftOutAndTheRestRoutes) {
  const QByteArray file = QString::fromLatin1(kRig).arg("C4..B3").toUtf8();
  testing::internal::CaptureStderr();
  start(file);
  engine->presets().setItemIndex(0);  // read again: told no second time
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told,
            "tarvello: preset \"default\": zone 2 is damaged (Zone2Keys=C4..B3) and is left out\n");
  midi.playShort(0, 0x403B90);
  midi.playShort(0, 0x403C90);
  EXPECT_EQ(shortsSent(0), (std::vector<std::uint32_t>{0x403B90}));
  EXPECT_EQ(shortsSent(1), (std::vector<std::uint32_t>{0x644892}));
  destroyEngine();
  EXPECT_TRUE(settings.read().contains("Zone2Keys=C4..B3\n")) << "kept as the user wrote it";
}

// Storing the zones as the editor shows them drops the damaged one, and says so.
TEST_F(ZoneSettingsTest, StoringZonesTellsThatTheDamagedOnesGo) {
  start(QString::fromLatin1(kRig).arg("C4..B3").toUtf8());
  testing::internal::CaptureStderr();
  engine->setPresetZones("default", engine->activeStoredZones());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarvello: preset \"default\": its damaged zones (1) are dropped as its zones are "
            "stored\n");
  EXPECT_TRUE(settings.read().contains("ZoneCount=2\n"));
}

// Renaming a preset keeps its zones, as its channels, over a restart; a section another preset
// of the new name once left behind brings none of its own.
TEST_F(ZoneSettingsTest, ARenamedPresetKeepsItsZones) {
  start(
      "[TarvelloEngine]\nMidiInDeviceName=In 0 (1.0)\nPresetIndex=1\n"
      "[Presets]\nPresetsCount=1\nPresetName1=Live\n"
      "[Preset_Live]\nZoneCount=1\nZone0Device=Out 1 (1.0)\nZone0Transpose=12\n"
      "[Preset_Stage]\nZoneCount=2\nZone0Device=Out 0 (1.0)\nZone0Keys=C4..B3\n"
      "Zone1Device=Out 2 (1.0)\nZone1Curve=hard\n");
  engine->presets().renamePreset("Stage");
  midi.playShort(0, 0x403C90);
  EXPECT_EQ(shortsSent(1), (std::vector<std::uint32_t>{0x404890}));
  destroyEngine();
  for (const char* gone : {"Zone1Device=Out 2", "Zone1Curve=hard", "Zone0Keys=C4..B3"})
    EXPECT_FALSE(settings.read().contains(gone)) << gone;

  makeEngine(clock);
  engine->start();
  EXPECT_EQ(engine->presets().currentName(), "Stage");
  midi.playShort(0, 0x403C90);
  EXPECT_EQ(shortsSent(1), (std::vector<std::uint32_t>{0x404890})) << "after a restart";
  EXPECT_TRUE(shortsSent(0).empty());
  EXPECT_TRUE(shortsSent(2).empty());
}

// Zones set through the engine (as the preset editor sets them) route at once and are stored
// in the file's own style, those beyond the new count cleared; a restart routes the same.
TEST_F(ZoneSettingsTest, ZonesSetThroughTheEngineRouteAtOnceAndAreStoredInTheFilesStyle) {
  start(QString::fromLatin1(kRig).arg("C4").toUtf8());
  SettingsStore::StoredZone zone{"Out 1 (1.0)", "In 0 (1.0)", {}};
  zone.zone.lowKey = 60;
  zone.zone.lowVelocity = 10;
  zone.zone.transpose = -12;
  zone.zone.outChannel = 2;
  zone.zone.curve = VelocityCurve::Fixed;
  zone.zone.fixedVelocity = 90;
  engine->setPresetZones("default", {zone});
  midi.playShort(0, 0x403C90);
  midi.playShort(0, 0x403B90);  // below the zone: nowhere
  EXPECT_EQ(shortsSent(1), (std::vector<std::uint32_t>{0x5A3091}));
  EXPECT_TRUE(shortsSent(0).empty());
  destroyEngine();
  const QByteArray stored = settings.read();
  for (const char* line :
       {"ZoneCount=1\n", "Zone0Device=Out 1 (1.0)\n", "Zone0Input=In 0 (1.0)\n", "Zone0Channel=0\n",
        "Zone0Keys=C4..G9\n", "Zone0Velocity=10..127\n", "Zone0Transpose=-12\n",
        "Zone0OutChannel=2\n", "Zone0Curve=fixed:90\n", "Zone1Device=\n", "Zone2Keys=\n"})
    EXPECT_TRUE(stored.contains(line)) << line << stored.toStdString();

  makeEngine(clock);
  engine->start();
  midi.playShort(0, 0x403C90);
  EXPECT_EQ(shortsSent(1), (std::vector<std::uint32_t>{0x5A3091})) << "after a restart";
}

// Two keyboards on channel 1 reach their own synths through zones that name them; what the
// second plays on other channels goes through the channel rows. The inputs are kept in the
// file, one absent among them, until the player closes one; choosing it as the first input
// leaves it open only once.
TEST_F(ZoneSettingsTest, TwoKeyboardsOnOneChannelReachTheirOwnSynths) {
  const QByteArray file =
      "[TarvelloEngine]\nMidiInDeviceName=In 0 (1.0)\n"
      "[MidiInDevices]\nMidiInNumDevs=2\nDevice0=In 1 (1.0)\nDevice1=Gone (1.0)\n"
      "[Preset_default]\nDevice0=Out 2 (1.0)\nDevice1=Out 2 (1.0)\nZoneCount=2\n"
      "Zone0Device=Out 0 (1.0)\nZone0Input=In 0 (1.0)\nZone0Channel=1\n"
      "Zone1Device=Out 1 (1.0)\nZone1Input=In 1 (1.0)\nZone1Channel=1\n";
  settings.write(file);
  makeDevices(2, 3);
  makeEngine(clock);
  engine->start();
  midi.playShort(0, 0x403C90);
  midi.playShort(1, 0x403E90);
  midi.playShort(1, 0x404091);  // channel 2: its row
  EXPECT_EQ(shortsSent(0), (std::vector<std::uint32_t>{0x403C90}));
  EXPECT_EQ(shortsSent(1), (std::vector<std::uint32_t>{0x403E90}));
  EXPECT_EQ(shortsSent(2), (std::vector<std::uint32_t>{0x404091}));
  EXPECT_EQ(engine->moreInputs(), (std::vector<int>{1, 2})) << "the absent one has a place";
  destroyEngine();
  EXPECT_TRUE(
      settings.read().contains("[MidiInDevices]\nMidiInNumDevs=2\nDevice0=In 1 (1.0)\n"
                               "Device1=Gone (1.0)\n"))
      << settings.read().toStdString();

  makeEngine(clock);
  engine->start();
  engine->setMoreInputs({2});
  midi.playShort(1, 0x403E90);
  EXPECT_TRUE(shortsSent(1).empty()) << "closed";
  EXPECT_TRUE(settings.read().contains("MidiInNumDevs=1\nDevice0=Gone (1.0)\nDevice1=\n"));
  engine->setMoreInputs({1});
  engine->setMidiInDevice(1);
  EXPECT_TRUE(engine->moreInputs().empty());
}

// Forgetting a synth a zone names moves the zone to the synth the channels go to, in the file
// too, so that the forgotten name never comes back; the zone count reads as the file's other
// integers do.
TEST_F(ZoneSettingsTest, AForgottenSynthLeavesTheZonesThatNamedIt) {
  settings.write(
      "[TarvelloEngine]\nMidiInDeviceName=In 0 (1.0)\n"
      "[Preset_default]\nDevice0=Out 0 (1.0)\nZoneCount=0x1\nZone0Device=Gone (1.0)\n"
      "Zone0Transpose=+12\n");
  makeDevices(1, 1);
  makeEngine(clock);
  engine->start();
  const int gone = catalogue->outputNames.indexOf("Gone (1.0)");
  ASSERT_GE(gone, 0);
  ASSERT_TRUE(engine->forgetOutput(gone));
  midi.playShort(0, 0x403C90);
  EXPECT_EQ(shortsSent(0), (std::vector<std::uint32_t>{0x404890}));
  EXPECT_TRUE(settings.read().contains("Zone0Device=Out 0 (1.0)\n"));
  destroyEngine();
  makeEngine(clock);
  EXPECT_EQ(catalogue->outputNames.indexOf("Gone (1.0)"), -1);
}

// Moving the active preset up the list keeps its zones' synth open throughout: the zones are
// found by the preset's new place before anything is opened or closed.
TEST_F(ZoneSettingsTest, MovingAPresetKeepsItsZonesSynthOpen) {
  settings.write(
      "[TarvelloEngine]\nMidiInDeviceName=In 0 (1.0)\nPresetIndex=2\n"
      "[Presets]\nPresetsCount=2\nPresetName1=A\nPresetName2=B\n"
      "[Preset_A]\nZoneCount=1\nZone0Device=Out 1 (1.0)\n"
      "[Preset_B]\nZoneCount=1\nZone0Device=Out 2 (1.0)\n");
  makeDevices(1, 3);
  makeEngine(clock);
  engine->start();
  record();
  engine->presets().moveUp();
  EXPECT_EQ(engine->presets().currentName(), "B");
  for (const std::string& line : recorder.take())
    EXPECT_EQ(line.rfind("out ", 0), std::string::npos) << line;
  midi.playShort(0, 0x403C90);
  EXPECT_EQ(shortsSent(2), (std::vector<std::uint32_t>{0x403C90}));
  EXPECT_TRUE(shortsSent(1).empty());
}

// A second keyboard that is unplugged and plugged in again plays on; the first is never
// closed meanwhile.
TEST_F(ZoneSettingsTest, AKeyboardThatComesBackPlaysOnAndTheOthersAreLeftAlone) {
  settings.write(
      "[TarvelloEngine]\nMidiInDeviceName=In 0 (1.0)\n"
      "[MidiInDevices]\nMidiInNumDevs=2\nDevice0=In 1 (1.0)\nDevice1=In 2 (1.0)\n"
      "[Preset_default]\nDevice0=Out 0 (1.0)\n");
  makeDevices(3, 1);
  makeEngine(clock);
  engine->start();
  midi.takeLog();
  midi.setInputPresent(1, false);
  test::pumpEvents();
  midi.setInputPresent(1, true);
  test::pumpEvents();
  EXPECT_EQ(midi.takeLog(), (std::vector<std::string>{"in close 1", "in open 1"}));
  midi.playShort(1, 0x403C90);
  midi.playShort(2, 0x403E90);
  EXPECT_EQ(shortsSent(0), (std::vector<std::uint32_t>{0x403C90, 0x403E90}));
}

}  // namespace
}  // namespace tarvello
