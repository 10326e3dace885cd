/*
 * Exercises TPresets against a temporary settings file and compares its list, its active index,
 * its notifications and the bytes it stores with expected values. The fixture's make() builds the
 * object and routes its three callbacks into one shared recorder; makeWith() fills the list and
 * then empties the recorder, so a test sees just the notifications its own calls cause. Tests then
 * change the list through the public operations and look at recorder, list or file. Where a test
 * needs the previous object gone before it goes on, it resets the presets pointer first.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "ErrorReport.h"
#include "Errors.h"
#include "Presets.h"
#include "ProfileFile.h"
#include "TestSupport.h"

namespace tarvello {
namespace {

using Names = std::vector<QString>;
using Lines = std::vector<std::string>;

// Presets over a settings file, with every notification recorded.
class PresetsTest : public testing::Test {
 protected:
  // Stored bytes must be written before the construction, because the constructor reads the file.
  // The callbacks are attached after it, so loading itself leaves nothing in the recorder.
  TPresets& make(const QByteArray& stored = {}) {
    if (!stored.isEmpty()) settings.write(stored);
    // The new object loads the file before the assignment destroys the previous one.
    presets = std::make_unique<TPresets>(settings.fileName());
    presets->OnChange = [this](TNameList*) { recorder.add("change"); };
    // The index is read while the callback runs, so a "changing" line shows the index being left
    // and a "changed" line the one arrived at.
    presets->OnIndexChanging = [this](TPresets* p) {
      recorder.add("changing " + std::to_string(p->ItemIndex()));
    };
    presets->OnIndexChanged = [this](TPresets* p) {
      recorder.add("changed " + std::to_string(p->ItemIndex()));
    };
    return *presets;
  }

  // "default" plus the given names, the last of them active.
  TPresets& makeWith(const Names& names) {
    TPresets& p = make();
    for (const QString& name : names)
      p.AddPreset(name);
    recorder.take();
    return p;
  }

  test::TempSettings settings;
  test::Recorder recorder;
  std::unique_ptr<TPresets> presets;
};

TEST_F(PresetsTest, LoadingSkipsEmptyRepeatedAndUncountedNames) {
  // Row two drops an empty name and PIANO, which equals Piano but for case. Row three drops
  // DEFAULT, which repeats the built-in entry, and Late, which lies beyond the count of 2. Row
  // four has a count far above the names present, and shows that loading keeps a bracket that
  // AddPreset would strip.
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
    const TPresets loaded(own.fileName());
    EXPECT_EQ(loaded.Items(), c.expected) << c.stored;
    // Loading selects nothing: the index stays at -1, with an empty current name, until a caller
    // chooses.
    EXPECT_EQ(loaded.ItemIndex(), -1);
    EXPECT_EQ(loaded.CurrentName(), "");
  }
}

TEST_F(PresetsTest, SelectionClampsAndNotifiesEveryTime) {
  // With three entries and index 2 active, -5 becomes 0 and 5 becomes 2. The last call selects the
  // entry that is active already and still sends both notifications.
  TPresets& p = makeWith({"A", "B"});
  p.SetItemIndex(-5);
  p.SetItemIndex(5);
  p.SetItemIndex(2);
  EXPECT_EQ(recorder.take(), (Lines{"changing 2", "changed 0", "changing 0", "changed 2",
                                    "changing 2", "changed 2"}));
}

TEST_F(PresetsTest, AddingSanitizesAndSelectsAnExistingNameInAnyCase) {
  TPresets& p = makeWith({"Piano"});
  // The bracket is stripped, so "ab" joins the list at index 2. A name already listed causes no
  // "change", just the two index notifications, and one with nothing left after cleaning causes
  // none at all.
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
  // SanitizeName removes the brackets but keeps the outer blanks; trimming them is a separate step
  // of adding.
  EXPECT_EQ(TPresets::SanitizeName(" a ] b]"), " a  b");
}

TEST_F(PresetsTest, OperationsWhoseConditionFailsDoNothing) {
  const struct {
    int active;
    std::function<void(TPresets&)> operation;
    const char* what;
  } cases[] = {
      {0, [](TPresets& p) { p.DeletePreset(); }, "delete default"},
      {0, [](TPresets& p) { p.RenamePreset("X"); }, "rename default"},
      {0, [](TPresets& p) { p.MoveDown(); }, "move default down"},
      {1, [](TPresets& p) { p.MoveUp(); }, "move entry 1 up"},
      {2, [](TPresets& p) { p.MoveDown(); }, "move the last down"},
      {1, [](TPresets& p) { p.RenamePreset("a"); }, "rename A to a"},
      {1, [](TPresets& p) { p.RenamePreset("b"); }, "rename to another preset's name"},
      {1, [](TPresets& p) { p.RenamePreset(""); }, "rename to nothing"},
  };
  for (const auto& c : cases) {
    // From the second pass on, the file already holds A and B from the pass before, so adding them
    // merely selects them and the list comes out the same.
    TPresets& p = makeWith({"A", "B"});
    p.SetItemIndex(c.active);
    recorder.take();
    c.operation(p);
    EXPECT_EQ(recorder.take(), Lines{}) << c.what;
    EXPECT_EQ(p.Items(), (Names{"default", "A", "B"})) << c.what;
    EXPECT_EQ(p.ItemIndex(), c.active) << c.what;
  }
}

TEST_F(PresetsTest, DeletingActivatesTheFollowingOrTheNewLastEntry) {
  TPresets& p = makeWith({"A", "B", "C"});
  p.SetItemIndex(2);
  recorder.take();
  // B at index 2 goes and C slides into its place, so the index reads 2 before and after although
  // the active preset differs. The second deletion removes the last entry, and the index falls
  // back to 1.
  p.DeletePreset();
  EXPECT_EQ(recorder.take(), (Lines{"changing 2", "change", "changed 2"}));
  EXPECT_EQ(p.CurrentName(), "C");
  p.DeletePreset();
  EXPECT_EQ(p.CurrentName(), "A");
  EXPECT_EQ(p.Items(), (Names{"default", "A"}));
}

TEST_F(PresetsTest, MovingKeepsTheMovedPresetActive) {
  TPresets& p = makeWith({"A", "B", "C"});
  p.MoveUp();
  EXPECT_EQ(recorder.take(), (Lines{"changing 3", "change", "changed 2"}));
  EXPECT_EQ(p.Items(), (Names{"default", "A", "C", "B"}));
  p.SetItemIndex(1);
  p.MoveDown();
  EXPECT_EQ(p.Items(), (Names{"default", "C", "A", "B"}));
  EXPECT_EQ(p.CurrentName(), "A");
}

TEST_F(PresetsTest, RenamingNotifiesUnderTheNewNameAndKeepsBrackets) {
  TPresets& p = makeWith({"Piano"});
  std::vector<QString> namesWhileChanging;
  // Replaces the fixture's callback to catch the name at the moment of "changing". It is the new
  // one already, so a listener that stores by CurrentName() writes under the new name.
  p.OnIndexChanging = [&](TPresets* sender) {
    namesWhileChanging.push_back(sender->CurrentName());
  };
  p.RenamePreset("Grand]");
  EXPECT_EQ(namesWhileChanging, (std::vector<QString>{"Grand]"}));
  EXPECT_EQ(p.Items(), (Names{"default", "Grand]"}));
}

// A crash must lose no preset: each change reaches the file at once, and only the list.
TEST_F(PresetsTest, EveryChangeOfTheListIsStoredAtOnce) {
  TPresets& list = make();
  // The steps build on one another, so their order matters. After the deletion PresetName3 is
  // still in the file; the lowered count alone takes it out of the list.
  const struct {
    const char* what;
    std::function<void(TPresets&)> change;
    const char* stored;
  } steps[] = {
      {"add", [](TPresets& p) { p.AddPreset("A"); }, "PresetsCount=1\nPresetName1=A\n"},
      {"add", [](TPresets& p) { p.AddPreset("B"); },
       "PresetsCount=2\nPresetName1=A\nPresetName2=B\n"},
      {"add", [](TPresets& p) { p.AddPreset("C"); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=B\nPresetName3=C\n"},
      {"move up", [](TPresets& p) { p.MoveUp(); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=C\nPresetName3=B\n"},
      {"move down", [](TPresets& p) { p.MoveDown(); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=B\nPresetName3=C\n"},
      {"rename", [](TPresets& p) { p.RenamePreset("Grand"); },
       "PresetsCount=3\nPresetName1=A\nPresetName2=B\nPresetName3=Grand\n"},
      {"delete", [](TPresets& p) { p.DeletePreset(); },
       "PresetsCount=2\nPresetName1=A\nPresetName2=B\nPresetName3=Grand\n"},
  };
  for (const auto& step : steps) {
    step.change(list);
    EXPECT_EQ(settings.read(), QByteArray("[Presets]\n") + step.stored) << step.what;
  }
}

// A settings file that cannot be written (a folder in its place) stops no change: the list
// changes and notifies as over a good file, and the failure is reported.
TEST_F(PresetsTest, AStoreThatFailsIsReportedAndTheChangeStands) {
  // The list goes from A, B to B, A, then C, A, then A, C, and ends as default and A. The items
  // are copied into the pair, so the result outlives the presets object.
  const auto changeAll = [this] {
    TPresets& p = make();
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

  // Removing the file also lets the second round start from an empty list; with A still stored,
  // adding it would send no "change" and the two rounds would differ.
  ASSERT_TRUE(QFile::remove(settings.fileName()));
  ASSERT_TRUE(QDir().mkpath(settings.fileName()));
  std::vector<std::string> reported;
  SetErrorReporter([&](const std::exception& error) {
    if (dynamic_cast<const ESettingsWriteError*>(&error) != nullptr)
      reported.push_back(error.what());
  });
  const auto failing = changeAll();
  // Checked before the reset below, so that a report made at destruction cannot satisfy it.
  EXPECT_FALSE(reported.empty()) << "reported as the changes are made";
  presets.reset();
  // The reporter refers to the local vector, so it is taken out before that goes out of scope, but
  // after the presets are destroyed, so that errors from there still reach it.
  SetErrorReporter(nullptr);

  EXPECT_EQ(failing, expected);
  for (const std::string& message : reported)
    EXPECT_NE(message.find(settings.fileName().toStdString()), std::string::npos) << message;
}

TEST_F(PresetsTest, TheListIsStoredAtDestructionWithoutDefault) {
  makeWith({"A", "B"});
  presets.reset();
  EXPECT_EQ(ProfileFile(settings.fileName()).readInteger("Presets", "PresetsCount", -1), 2);
  EXPECT_EQ(ProfileFile(settings.fileName()).readString("Presets", "PresetName2", ""), "B");

  TPresets& p = make();
  p.SetItemIndex(1);
  p.DeletePreset();
  p.DeletePreset();
  presets.reset();
  const ProfileFile ini(settings.fileName());
  // The fallback of -1 tells a stored count of 0 from a missing key.
  EXPECT_EQ(ini.readInteger("Presets", "PresetsCount", -1), 0);
  EXPECT_EQ(ini.readString("Presets", "PresetName2", ""), "B") << "names beyond the count stay";
  EXPECT_EQ(TPresets(settings.fileName()).Count(), 1);
}

}  // namespace
}  // namespace tarvello
