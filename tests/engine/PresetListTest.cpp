#include <gtest/gtest.h>

#include <QDir>

#include "ErrorReport.h"
#include "Errors.h"
#include "PresetList.h"
#include "ProfileFile.h"
#include "TestSupport.h"

namespace tarvello {
namespace {

using Names = std::vector<QString>;
using Lines = std::vector<std::string>;

// Presets over a settings file, with every notification recorded.
class PresetListTest : public testing::Test {
 protected:
  PresetList& make(const QByteArray& stored = {}) {
    if (!stored.isEmpty()) settings.write(stored);
    presets = std::make_unique<PresetList>(settings.fileName());
    presets->OnChange = [this](NameList*) { recorder.add("change"); };
    presets->OnIndexChanging = [this](PresetList* p) {
      recorder.add("changing " + std::to_string(p->ItemIndex()));
    };
    presets->OnIndexChanged = [this](PresetList* p) {
      recorder.add("changed " + std::to_string(p->ItemIndex()));
    };
    return *presets;
  }

  // "default" plus the given names, the last of them active.
  PresetList& makeWith(const Names& names) {
    PresetList& p = make();
    for (const QString& name : names)
      p.AddPreset(name);
    recorder.take();
    return p;
  }

  test::TempSettings settings;
  test::Recorder recorder;
  std::unique_ptr<PresetList> presets;
};

TEST_F(PresetListTest, LoadingSkipsEmptyRepeatedAndUncountedNames) {
  const struct {
    const char* stored;
    Names expected;
  } cases[] = {
      {"", {"default"}},
      {"[Presets]\nPresetsCount=3\nPresetName1=Piano\nPresetName2=\nPresetName3=PIANO\n",
       {"default", "Piano"}},
      {"[Presets]\nPresetsCount=2\nPresetName1=DEFAULT\nPresetName2=Organ\nPresetName3=Late\n",
       {"default", "Organ"}},
      {"[Presets]\nPresetsCount=99999999\nPresetName1=a]b\n", {"default", "a]b"}},
  };
  for (const auto& c : cases) {
    test::TempSettings own;
    if (*c.stored) own.write(c.stored);
    const PresetList loaded(own.fileName());
    EXPECT_EQ(loaded.Items(), c.expected) << c.stored;
    EXPECT_EQ(loaded.ItemIndex(), -1);
    EXPECT_EQ(loaded.CurrentName(), "");
  }
}

TEST_F(PresetListTest, SelectionClampsAndNotifiesEveryTime) {
  PresetList& p = makeWith({"A", "B"});
  p.SetItemIndex(-5);
  p.SetItemIndex(5);
  p.SetItemIndex(2);
  EXPECT_EQ(recorder.take(), (Lines{"changing 2", "changed 0", "changing 0", "changed 2",
                                    "changing 2", "changed 2"}));
}

TEST_F(PresetListTest, AddingSanitizesAndSelectsAnExistingNameInAnyCase) {
  PresetList& p = makeWith({"Piano"});
  p.AddPreset("a]b");
  EXPECT_EQ(recorder.take(), (Lines{"change", "changing 1", "changed 2"}));
  p.AddPreset("]]");
  EXPECT_EQ(recorder.take(), Lines{});
  p.AddPreset("piano");
  EXPECT_EQ(recorder.take(), (Lines{"changing 2", "changed 1"}));
  p.AddPreset(" \t ] ");
  EXPECT_EQ(recorder.take(), Lines{}) << "nothing but blanks";
  p.AddPreset("  PIANO\t");
  EXPECT_EQ(recorder.take(), (Lines{"changing 1", "changed 1"}));
  EXPECT_EQ(p.Items(), (Names{"default", "Piano", "ab"}));
  EXPECT_EQ(PresetList::SanitizeName(" a ] b]"), " a  b");
}

TEST_F(PresetListTest, OperationsWhoseConditionFailsDoNothing) {
  const struct {
    int active;
    std::function<void(PresetList&)> operation;
    const char* what;
  } cases[] = {
      {0, [](PresetList& p) { p.DeletePreset(); }, "delete default"},
      {0, [](PresetList& p) { p.RenamePreset("X"); }, "rename default"},
      {0, [](PresetList& p) { p.MoveDown(); }, "move default down"},
      {1, [](PresetList& p) { p.MoveUp(); }, "move entry 1 up"},
      {2, [](PresetList& p) { p.MoveDown(); }, "move the last down"},
      {1, [](PresetList& p) { p.RenamePreset("a"); }, "rename A to a"},
      {1, [](PresetList& p) { p.RenamePreset("b"); }, "rename to another preset's name"},
      {1, [](PresetList& p) { p.RenamePreset(""); }, "rename to nothing"},
  };
  for (const auto& c : cases) {
    PresetList& p = makeWith({"A", "B"});
    p.SetItemIndex(c.active);
    recorder.take();
    c.operation(p);
    EXPECT_EQ(recorder.take(), Lines{}) << c.what;
    EXPECT_EQ(p.Items(), (Names{"default", "A", "B"})) << c.what;
    EXPECT_EQ(p.ItemIndex(), c.active) << c.what;
  }
}

TEST_F(PresetListTest, DeletingActivatesTheFollowingOrTheNewLastEntry) {
  PresetList& p = makeWith({"A", "B", "C"});
  p.SetItemIndex(2);
  recorder.take();
  p.DeletePreset();
  EXPECT_EQ(recorder.take(), (Lines{"changing 2", "change", "changed 2"}));
  EXPECT_EQ(p.CurrentName(), "C");
  p.DeletePreset();
  EXPECT_EQ(p.CurrentName(), "A");
  EXPECT_EQ(p.Items(), (Names{"default", "A"}));
}

TEST_F(PresetListTest, MovingKeepsTheMovedPresetActive) {
  PresetList& p = makeWith({"A", "B", "C"});
  p.MoveUp();
  EXPECT_EQ(recorder.take(), (Lines{"changing 3", "change", "changed 2"}));
  EXPECT_EQ(p.Items(), (Names{"default", "A", "C", "B"}));
  p.SetItemIndex(1);
  p.MoveDown();
  EXPECT_EQ(p.Items(), (Names{"default", "C", "A", "B"}));
  EXPECT_EQ(p.CurrentName(), "A");
}

TEST_F(PresetListTest, RenamingNotifiesUnderTheNewNameAndKeepsBrackets) {
  PresetList& p = makeWith({"Piano"});
  std::vector<QString> namesWhileChanging;
  p.OnIndexChanging = [&](PresetList* sender) {
    namesWhileChanging.push_back(sender->CurrentName());
  };
  p.RenamePreset("Grand]");
  EXPECT_EQ(namesWhileChanging, (std::vector<QString>{"Grand]"}));
  EXPECT_EQ(p.Items(), (Names{"default", "Grand]"}));
}

// A crash must lose no preset: each change reaches the file at once, and only the list.
TEST_F(PresetListTest, EveryChangeOfTheListIsStoredAtOnce) {
  PresetList& list = make();
  const struct {
    const char* what;
    std::function<void(PresetList&)> change;
    const char* stored;
  } steps[] = {
      {"add", [](PresetList& p) { p.AddPreset("A"); }, "PresetsCount=1\nPresetName1=A\n"},
      {"add", [](PresetList& p) { p.AddPreset("B"); },
       "PresetsCount=2\nPresetName1=A\nPresetName2=B\n"},
      {"add", [](PresetList& p) { p.AddPreset("C"); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=B\nPresetName3=C\n"},
      {"move up", [](PresetList& p) { p.MoveUp(); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=C\nPresetName3=B\n"},
      {"move down", [](PresetList& p) { p.MoveDown(); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=B\nPresetName3=C\n"},
      {"rename", [](PresetList& p) { p.RenamePreset("Grand"); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=B\nPresetName3=Grand\n"},
      {"delete", [](PresetList& p) { p.DeletePreset(); },
       "PresetsCount=2\nPresetName1=A\nPresetName2=B\nPresetName3=Grand\n"},
  };
  for (const auto& step : steps) {
    step.change(list);
    EXPECT_EQ(settings.read(), QByteArray("[Presets]\n") + step.stored) << step.what;
  }
}

// A settings file that cannot be written (a folder in its place) stops no change: the list
// changes and notifies as over a good file, and the failure is reported.
TEST_F(PresetListTest, AStoreThatFailsIsReportedAndTheChangeStands) {
  const auto changeAll = [this] {
    PresetList& p = make();
    p.AddPreset("A");
    p.AddPreset("B");
    p.MoveUp();
    p.RenamePreset("C");
    p.MoveDown();
    p.DeletePreset();
    return std::make_pair(p.Items(), recorder.take());
  };
  const auto expected = changeAll();
  presets.reset();

  ASSERT_TRUE(QFile::remove(settings.fileName()));
  ASSERT_TRUE(QDir().mkpath(settings.fileName()));
  std::vector<std::string> reported;
  SetErrorReporter([&](const std::exception& error) {
    if (dynamic_cast<const ESettingsWriteError*>(&error) != nullptr)
      reported.push_back(error.what());
  });
  const auto failing = changeAll();
  EXPECT_FALSE(reported.empty()) << "reported as the changes are made";
  presets.reset();
  SetErrorReporter(nullptr);

  EXPECT_EQ(failing, expected);
  for (const std::string& message : reported)
    EXPECT_NE(message.find(settings.fileName().toStdString()), std::string::npos) << message;
}

TEST_F(PresetListTest, TheListIsStoredAtDestructionWithoutDefault) {
  makeWith({"A", "B"});
  presets.reset();
  EXPECT_EQ(ProfileFile(settings.fileName()).readInteger("Presets", "PresetsCount", -1), 2);
  EXPECT_EQ(ProfileFile(settings.fileName()).readString("Presets", "PresetName2", ""), "B");

  PresetList& p = make();
  p.SetItemIndex(1);
  p.DeletePreset();
  p.DeletePreset();
  presets.reset();
  const ProfileFile ini(settings.fileName());
  EXPECT_EQ(ini.readInteger("Presets", "PresetsCount", -1), 0);
  EXPECT_EQ(ini.readString("Presets", "PresetName2", ""), "B") << "names beyond the count stay";
  EXPECT_EQ(PresetList(settings.fileName()).Count(), 1);
}

}  // namespace
}  // namespace tarvello
