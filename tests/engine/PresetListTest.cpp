/*
 * Checks a list of preset names that always starts with "default", keeps one entry active and
 * stores itself in a settings file. The fixture builds the list over a temporary file and records
 * its notifications as text, so a test can compare their order and the index seen in each. Tests
 * change the list through its operations, then look at the recorded lines, the items or the file.
 * Because each change is stored at once, a list made later over the same file starts with the
 * names the earlier one left.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "TestSupport.h"
#include "engine/PresetList.h"
#include "platform/ErrorReport.h"
#include "platform/Errors.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

using Names = std::vector<QString>;
using Lines = std::vector<std::string>;

// Presets over a settings file, with every notification recorded.
class PresetListTest : public testing::Test {
 protected:
  PresetList& make(const QByteArray& stored = {}) {
    // Without contents the file is left as it is, so a second call in the same test loads what the
    // previous list stored.
    if (!stored.isEmpty()) settings.write(stored);
    presets = std::make_unique<PresetList>(settings.fileName());
    // The handlers are attached after construction, so nothing that happens during loading is
    // recorded.
    presets->onChange = [this](NameList*) { recorder.add("change"); };
    // Records the index as it is at the moment of the call, normally the old one; the handler
    // below gets the new one. A line pair such as "changing 2", "changed 0" shows the move.
    presets->onIndexChanging = [this](PresetList* p) {
      recorder.add("changing " + std::to_string(p->itemIndex()));
    };
    presets->onIndexChanged = [this](PresetList* p) {
      recorder.add("changed " + std::to_string(p->itemIndex()));
    };
    return *presets;
  }

  // "default" plus the given names, the last of them active.
  PresetList& makeWith(const Names& names) {
    PresetList& p = make();
    for (const QString& name : names)
      p.addPreset(name);
    // Throws away the notifications of the setup, so a test sees only those of its own steps.
    recorder.take();
    return p;
  }

  // The members are destroyed in reverse order, the list first, so the file and the recorder still
  // exist when it stores itself for the last time.
  test::TempSettings settings;
  test::Recorder recorder;
  std::unique_ptr<PresetList> presets;
};

TEST_F(PresetListTest, LoadingSkipsEmptyRepeatedAndUncountedNames) {
  // Repeats are found without regard to case, against "default" too. Names past the count are
  // ignored, as Late is with a count of 2, and a count far above the names present adds nothing.
  // Loading keeps a "]" that adding would remove.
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
    EXPECT_EQ(loaded.items(), c.expected) << c.stored;
    // After loading no entry is active, not even "default", until one is selected.
    EXPECT_EQ(loaded.itemIndex(), -1);
    EXPECT_EQ(loaded.currentName(), "");
  }
}

TEST_F(PresetListTest, SelectionClampsAndNotifiesEveryTime) {
  PresetList& p = makeWith({"A", "B"});
  p.setItemIndex(-5);
  p.setItemIndex(5);
  p.setItemIndex(2);
  // With three entries, -5 becomes 0 and 5 becomes 2. Selecting the entry that is already active
  // still sends both notifications.
  EXPECT_EQ(recorder.take(), (Lines{"changing 2", "changed 0", "changing 0", "changed 2",
                                    "changing 2", "changed 2"}));
}

TEST_F(PresetListTest, AddingSanitizesAndSelectsAnExistingNameInAnyCase) {
  PresetList& p = makeWith({"Piano"});
  p.addPreset("a]b");
  // When adding, the list changes before the index does: "change" comes first, and "changing"
  // still reports the old index. Deleting and moving send "changing" first.
  EXPECT_EQ(recorder.take(), (Lines{"change", "changing 1", "changed 2"}));
  // Nothing is left once the brackets are gone, so no preset is added and no notification sent.
  p.addPreset("]]");
  EXPECT_EQ(recorder.take(), Lines{});
  p.addPreset("piano");
  EXPECT_EQ(recorder.take(), (Lines{"changing 2", "changed 1"}));
  p.addPreset(" \t ] ");
  EXPECT_EQ(recorder.take(), Lines{}) << "nothing but blanks";
  p.addPreset("  PIANO\t");
  EXPECT_EQ(recorder.take(), (Lines{"changing 1", "changed 1"}));
  EXPECT_EQ(p.items(), (Names{"default", "Piano", "ab"}));
  // Only the brackets are removed here and the blanks stay; dropping the blanks around a name is a
  // separate step of adding.
  EXPECT_EQ(PresetList::sanitizeName(" a ] b]"), " a  b");
}

TEST_F(PresetListTest, OperationsWhoseConditionFailsDoNothing) {
  const struct {
    int active;
    std::function<void(PresetList&)> operation;
    const char* what;
  } cases[] = {
      {0, [](PresetList& p) { p.deletePreset(); }, "delete default"},
      {0, [](PresetList& p) { p.renamePreset("X"); }, "rename default"},
      {0, [](PresetList& p) { p.moveDown(); }, "move default down"},
      {1, [](PresetList& p) { p.moveUp(); }, "move entry 1 up"},
      {2, [](PresetList& p) { p.moveDown(); }, "move the last down"},
      {1, [](PresetList& p) { p.renamePreset("a"); }, "rename A to a"},
      {1, [](PresetList& p) { p.renamePreset("b"); }, "rename to another preset's name"},
      {1, [](PresetList& p) { p.renamePreset(""); }, "rename to nothing"},
  };
  for (const auto& c : cases) {
    // From the second pass on, the file already holds A and B, so adding them only selects them
    // and the list does not grow.
    PresetList& p = makeWith({"A", "B"});
    p.setItemIndex(c.active);
    recorder.take();
    c.operation(p);
    EXPECT_EQ(recorder.take(), Lines{}) << c.what;
    EXPECT_EQ(p.items(), (Names{"default", "A", "B"})) << c.what;
    EXPECT_EQ(p.itemIndex(), c.active) << c.what;
  }
}

TEST_F(PresetListTest, DeletingActivatesTheFollowingOrTheNewLastEntry) {
  PresetList& p = makeWith({"A", "B", "C"});
  p.setItemIndex(2);
  recorder.take();
  p.deletePreset();
  // C moves up into B's place, so the active index stays 2 while the preset behind it changes.
  // That is why both index notifications are still sent.
  EXPECT_EQ(recorder.take(), (Lines{"changing 2", "change", "changed 2"}));
  EXPECT_EQ(p.currentName(), "C");
  p.deletePreset();
  // C was the last entry, so there is none after it and the index drops from 2 to 1.
  EXPECT_EQ(p.currentName(), "A");
  EXPECT_EQ(p.items(), (Names{"default", "A"}));
}

TEST_F(PresetListTest, MovingKeepsTheMovedPresetActive) {
  PresetList& p = makeWith({"A", "B", "C"});
  p.moveUp();
  // The index follows the moved preset from 3 to 2, so C stays the active one.
  EXPECT_EQ(recorder.take(), (Lines{"changing 3", "change", "changed 2"}));
  EXPECT_EQ(p.items(), (Names{"default", "A", "C", "B"}));
  p.setItemIndex(1);
  p.moveDown();
  EXPECT_EQ(p.items(), (Names{"default", "C", "A", "B"}));
  EXPECT_EQ(p.currentName(), "A");
}

TEST_F(PresetListTest, RenamingNotifiesUnderTheNewNameAndKeepsBrackets) {
  PresetList& p = makeWith({"Piano"});
  std::vector<QString> namesWhileChanging;
  // Replaces the recording handler, because this test needs the name seen during the call, not the
  // index.
  p.onIndexChanging = [&](PresetList* sender) {
    namesWhileChanging.push_back(sender->currentName());
  };
  p.renamePreset("Grand]");
  // The new name is already in place when "changing" arrives, although the index stays the same.
  EXPECT_EQ(namesWhileChanging, (std::vector<QString>{"Grand]"}));
  EXPECT_EQ(p.items(), (Names{"default", "Grand]"}));
}

// A crash must lose no preset: each change reaches the file at once, and only the list.
TEST_F(PresetListTest, EveryChangeOfTheListIsStoredAtOnce) {
  PresetList& list = make();
  // The steps build on each other: each works on the preset the previous one left active, so their
  // order matters. Deleting writes a count of 2 but leaves PresetName3 in the file, where loading
  // ignores it.
  const struct {
    const char* what;
    std::function<void(PresetList&)> change;
    const char* stored;
  } steps[] = {
      {"add", [](PresetList& p) { p.addPreset("A"); }, "PresetsCount=1\nPresetName1=A\n"},
      {"add", [](PresetList& p) { p.addPreset("B"); },
       "PresetsCount=2\nPresetName1=A\nPresetName2=B\n"},
      {"add", [](PresetList& p) { p.addPreset("C"); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=B\nPresetName3=C\n"},
      {"move up", [](PresetList& p) { p.moveUp(); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=C\nPresetName3=B\n"},
      {"move down", [](PresetList& p) { p.moveDown(); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=B\nPresetName3=C\n"},
      {"rename", [](PresetList& p) { p.renamePreset("Grand"); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=B\nPresetName3=Grand\n"},
      {"delete", [](PresetList& p) { p.deletePreset(); },
       "PresetsCount=2\nPresetName1=A\nPresetName2=B\nPresetName3=Grand\n"},
  };
  for (const auto& step : steps) {
    step.change(list);
    // Read while the list is still alive, so the store at destruction cannot stand in for one that
    // should have come with the change.
    EXPECT_EQ(settings.read(), QByteArray("[Presets]\n") + step.stored) << step.what;
  }
}

// A settings file that cannot be written (a folder in its place) stops no change: the list
// changes and notifies as over a good file, and the failure is reported.
TEST_F(PresetListTest, AStoreThatFailsIsReportedAndTheChangeStands) {
  // Run once over a good file and once over the folder. B is added after A, moved up, renamed to
  // C, moved down and deleted, which leaves "default" and A.
  const auto changeAll = [this] {
    PresetList& p = make();
    p.addPreset("A");
    p.addPreset("B");
    p.moveUp();
    p.renamePreset("C");
    p.moveDown();
    p.deletePreset();
    return std::make_pair(p.items(), recorder.take());
  };
  const auto expected = changeAll();
  // The first list must be gone before the file is replaced, because it stores itself once more
  // when destroyed.
  presets.reset();

  // Removing the file also lets the second run start without stored presets, as the first did.
  ASSERT_TRUE(QFile::remove(settings.fileName()));
  ASSERT_TRUE(QDir().mkpath(settings.fileName()));
  std::vector<std::string> reported;
  setErrorReporter([&](const std::exception& error) {
    if (dynamic_cast<const SettingsWriteError*>(&error) != nullptr)
      reported.push_back(error.what());
  });
  const auto failing = changeAll();
  EXPECT_FALSE(reported.empty()) << "reported as the changes are made";
  // Destroyed while the reporter is still set, so a failure of this last store is collected too.
  // The reporter refers to a local vector and must be taken away before the test ends.
  presets.reset();
  setErrorReporter(nullptr);

  EXPECT_EQ(failing, expected);
  for (const std::string& message : reported)
    EXPECT_NE(message.find(settings.fileName().toStdString()), std::string::npos) << message;
}

TEST_F(PresetListTest, TheListIsStoredAtDestructionWithoutDefault) {
  makeWith({"A", "B"});
  presets.reset();
  // "default" is not counted. The fallback of -1 tells a missing entry from a stored 0.
  EXPECT_EQ(ProfileFile(settings.fileName()).readInteger("Presets", "PresetsCount", -1), 2);
  EXPECT_EQ(ProfileFile(settings.fileName()).readString("Presets", "PresetName2", ""), "B");

  PresetList& p = make();
  p.setItemIndex(1);
  // A goes first and B takes index 1, so the second call deletes B and only "default" is left.
  p.deletePreset();
  p.deletePreset();
  presets.reset();
  const ProfileFile ini(settings.fileName());
  EXPECT_EQ(ini.readInteger("Presets", "PresetsCount", -1), 0);
  EXPECT_EQ(ini.readString("Presets", "PresetName2", ""), "B") << "names beyond the count stay";
  // The B still in the file lies beyond the count of 0, so a new list holds just "default".
  EXPECT_EQ(PresetList(settings.fileName()).count(), 1);
}

}  // namespace
}  // namespace tarvello
