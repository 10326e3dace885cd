/*
 * Checks that the preset editor, the main window's preset list and the engine's presets stay in
 * step, whichever of them makes the change. Tests act through keys, clicks or the engine's preset
 * list and then read the other sides; those about zones also play notes and read the settings
 * file. Shortcuts need an active window, so activate() comes before them whenever another window
 * has been in front. The rename and zone dialogs block their caller and are answered by a timer
 * started beforehand.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

#include "WindowFixture.h"
#include "platform/ProfileFile.h"
#include "ui/ZoneDialog.h"
#include "ui/ZoneKeyboard.h"

namespace tarvello {
namespace {

using Names = std::vector<QString>;

class PresetEditorTest : public test::WindowFixture {
 protected:
  // Showing is not enough: the Ctrl shortcuts sent to the name field take effect in an active
  // window.
  void showEditor() {
    editor->show();
    activate(editor.get());
  }

  // Without a window manager, a window is made active again by hand after another was.
  static void activate(QWidget* window) {
    // ASSERT_TRUE ends this helper and not the calling test, which goes on after a failed
    // activation.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }

  // Ctrl+A adds the preset here, although in a plain line edit it would select the text. The name
  // is typed behind whatever the field already holds, so a previous add must have emptied it.
  void typeAndAdd(const QString& name) {
    editor->newPresetEdit->setFocus();
    QTest::keyClicks(editor->newPresetEdit, name);
    QTest::keyClick(editor->newPresetEdit, Qt::Key_A, Qt::ControlModifier);
  }

  // Runs action, which opens the rename dialog modally, and answers the dialog with answer.
  void whileRenaming(const std::function<void()>& action,
                     const std::function<void(RenamePresetDialog&)>& answer) {
    bool answered = false;
    // Capturing by reference works because action() does not return until the dialog it opened has
    // closed, so these locals are still alive when the timer fires.
    QTimer::singleShot(50, [&] {
      // True only if the dialog in front is the rename dialog, so an action that opens nothing or
      // something else fails the check at the end.
      answered = QApplication::activeModalWidget() == rename.get();
      answer(*rename);
      // An answer that leaves the dialog open would keep action() from returning and hang the
      // test, so the dialog is cancelled then.
      if (rename->isVisible()) rename->reject();
    });
    action();
    EXPECT_TRUE(answered);
  }

  // Gives eight entries in the order up, rename, delete, down: first the buttons, by their text or
  // "-" when disabled, then the actions as "on" or "off". Both are listed because a button and its
  // shortcut must agree.
  QStringList states() const {
    QStringList enabled;
    for (const QToolButton* b : {editor->movePresetUpButton, editor->renamePresetButton,
                                 editor->deletePresetButton, editor->movePresetDownButton}) {
      enabled << (b->isEnabled() ? b->text() : "-");
    }
    for (const QAction* a : {editor->movePresetUpAction, editor->renamePresetAction,
                             editor->deletePresetAction, editor->movePresetDownAction}) {
      enabled << (a->isEnabled() ? "on" : "off");
    }
    return enabled;
  }
};

// The bracket is dropped and the rest kept: "Li]ve" becomes "Live", and the pasted "]] Set]" adds
// " Set" with its blank.
TEST_F(PresetEditorTest, ABracketCanBeNeitherTypedNorPasted) {
  start(1, 1);
  showEditor();
  editor->newPresetEdit->setFocus();
  QTest::keyClicks(editor->newPresetEdit, "Li]ve");
  EXPECT_EQ(editor->newPresetEdit->text(), "Live");
  QApplication::clipboard()->setText("]] Set]");
  QTest::keyClick(editor->newPresetEdit, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(editor->newPresetEdit->text(), "Live Set");
}

TEST_F(PresetEditorTest, CtrlAWhileTypingAddsAndEnterCloses) {
  start(1, 1);
  showEditor();
  typeAndAdd("Live");
  EXPECT_EQ(engine->presets().items(), (Names{"default", "Live"}));
  EXPECT_EQ(engine->presets().currentName(), "Live");
  EXPECT_EQ(editor->newPresetEdit->text(), "");
  EXPECT_EQ(editor->presetsList->currentItem()->text(), "Live");
  QTest::keyClick(editor->newPresetEdit, Qt::Key_Return);
  EXPECT_FALSE(editor->isVisible());
}

TEST_F(PresetEditorTest, AddingAnExistingNameSelectsItAndEmptiesTheEdit) {
  start(1, 1);
  showEditor();
  typeAndAdd("Live");
  typeAndAdd("Studio");
  // Names are compared without regard to case, so "LIVE" selects the existing preset, which keeps
  // its own spelling. The count stays at 3: "default", "Live" and "Studio".
  typeAndAdd("LIVE");
  EXPECT_EQ(engine->presets().count(), 3);
  EXPECT_EQ(engine->presets().currentName(), "Live");
  EXPECT_EQ(editor->newPresetEdit->text(), "");
  QTest::mouseClick(editor->addPresetButton, Qt::LeftButton);  // empty: adds nothing
  EXPECT_EQ(engine->presets().count(), 3);
}

TEST_F(PresetEditorTest, CommandsFollowTheActivePreset) {
  start(1, 1);
  for (const char* name : {"A", "B", "C"})
    engine->presets().addPreset(name);
  // Index 0 is "default", which can be neither moved, renamed nor deleted. Index 1 cannot move up,
  // since "default" keeps the first place, and index 3 is the last, so it cannot move down.
  const struct {
    int active;
    QStringList states;
  } cases[] = {
      {0, {"-", "-", "-", "-", "off", "off", "off", "off"}},
      {1, {"-", "Rename", "Delete", "Down", "off", "on", "on", "on"}},
      {2, {"Up", "Rename", "Delete", "Down", "on", "on", "on", "on"}},
      {3, {"Up", "Rename", "Delete", "-", "on", "on", "on", "off"}},
  };
  for (const auto& c : cases) {
    engine->presets().setItemIndex(c.active);
    EXPECT_EQ(states(), c.states) << "active " << c.active;
  }
  showEditor();
  // With "default" active the delete shortcut must do nothing, leaving the four presets in place.
  engine->presets().setItemIndex(0);
  QTest::keyClick(editor->newPresetEdit, Qt::Key_D, Qt::ControlModifier);  // disabled
  EXPECT_EQ(engine->presets().count(), 4);
}

TEST_F(PresetEditorTest, ShortcutsAndButtonsMoveRenameAndDelete) {
  start(1, 1);
  for (const char* name : {"A", "B", "C"})
    engine->presets().addPreset(name);
  showEditor();
  editor->newPresetEdit->setFocus();
  // "C", added last, is the active preset and the one each command acts on. It goes up twice, to
  // index 1, then down once to index 2, alternating between shortcuts and a button.
  QTest::keyClick(editor->newPresetEdit, Qt::Key_U, Qt::ControlModifier);
  EXPECT_EQ(engine->presets().items(), (Names{"default", "A", "C", "B"}));
  QTest::mouseClick(editor->movePresetUpButton, Qt::LeftButton);
  EXPECT_EQ(engine->presets().items(), (Names{"default", "C", "A", "B"}));
  QTest::keyClick(editor->newPresetEdit, Qt::Key_B, Qt::ControlModifier);
  EXPECT_EQ(engine->presets().items(), (Names{"default", "A", "C", "B"}));
  // Deleting "C" at index 2 makes the preset that moves into its place active, here "B", and the
  // editor's row stays at 2.
  QTest::keyClick(editor->newPresetEdit, Qt::Key_D, Qt::ControlModifier);
  EXPECT_EQ(engine->presets().items(), (Names{"default", "A", "B"}));
  EXPECT_EQ(engine->presets().currentName(), "B");
  EXPECT_EQ(editor->presetItems(), (QStringList{"default", "A", "B"}));
  EXPECT_EQ(editor->presetsList->currentRow(), 2);
}

TEST_F(PresetEditorTest, TheRenameDialogAllowsOnlyANewName) {
  start(1, 1);
  for (const char* name : {"Live", "Studio"})
    engine->presets().addPreset(name);
  showEditor();
  whileRenaming([&] { QTest::mouseClick(editor->renamePresetButton, Qt::LeftButton); },
                [&](RenamePresetDialog& dialog) {
                  EXPECT_EQ(dialog.presetEdit->text(), "Studio");
                  EXPECT_FALSE(dialog.okButton->isEnabled());
                  // Refused are the preset's own name and another's in different case, a taken
                  // name with blanks around it, the name of the fixed first preset, and names with
                  // nothing but blanks. The unchanged name was refused just before.
                  for (const char* taken : {"STUDIO", "live", " live ", "Default", "", "  "}) {
                    dialog.presetEdit->setText(taken);
                    EXPECT_FALSE(dialog.okButton->isEnabled()) << taken;
                  }
                  dialog.presetEdit->selectAll();
                  // A closing bracket is accepted here, unlike in the field for new presets. The
                  // blanks at both ends are cut off, so "Stage]" is what gets stored.
                  QTest::keyClicks(dialog.presetEdit, " Stage] ");
                  EXPECT_TRUE(dialog.okButton->isEnabled());
                  QTest::keyClick(dialog.presetEdit, Qt::Key_Return);
                });
  EXPECT_EQ(engine->presets().currentName(), "Stage]")
      << "taken as typed but for the blanks around it, which the settings file would drop";
  EXPECT_EQ(form->presetComboBox->currentText(), "Stage]");

  // Three ways to leave without accepting. Each first enters "Other", a name that would be
  // allowed, so the old name can survive only because the dialog was refused.
  const std::vector<std::pair<const char*, std::function<void(RenamePresetDialog&)>>> refusals = {
      {"Cancel",
       [](RenamePresetDialog& d) {
         d.presetEdit->setText("Other");
         QTest::mouseClick(d.cancelButton, Qt::LeftButton);
       }},
      {"Esc",
       [](RenamePresetDialog& d) {
         d.presetEdit->setText("Other");
         QTest::keyClick(d.presetEdit, Qt::Key_Escape);
       }},
      {"close box", [](RenamePresetDialog& d) {
         d.presetEdit->setText("Other");
         d.close();
       }}};
  for (const auto& [how, refuse] : refusals) {
    // The rename dialog has taken the activation in the round before, and Ctrl+R needs the editor
    // active again.
    activate(editor.get());
    whileRenaming([&] { QTest::keyClick(editor->newPresetEdit, Qt::Key_R, Qt::ControlModifier); },
                  refuse);
    EXPECT_EQ(engine->presets().currentName(), "Stage]") << how;
  }
}

TEST_F(PresetEditorTest, TheMainWindowsChoiceMovesTheEditorAlsoWhileHidden) {
  start(1, 1);
  for (const char* name : {"A", "B"})
    engine->presets().addPreset(name);
  EXPECT_FALSE(editor->isVisible());
  activate(form.get());
  form->presetComboBox->setFocus();
  // "B" was added last and is active at index 2, so one step up selects "A". The hidden editor
  // must already have moved its row and its buttons: no way up past "default", but down past "B".
  QTest::keyClick(form->presetComboBox, Qt::Key_Up);
  EXPECT_EQ(editor->presetsList->currentRow(), 1);
  EXPECT_FALSE(editor->movePresetUpButton->isEnabled());
  EXPECT_TRUE(editor->movePresetDownButton->isEnabled());
}

// The opposite direction: a choice in the editor's list goes to the engine and from there to the
// main window.
TEST_F(PresetEditorTest, ChoosingInTheEditorsListSelectsThePreset) {
  start(1, 1);
  for (const char* name : {"A", "B"})
    engine->presets().addPreset(name);
  showEditor();
  editor->presetsList->setFocus();
  QTest::keyClick(editor->presetsList, Qt::Key_Up);
  EXPECT_EQ(engine->presets().currentName(), "A");
  EXPECT_EQ(form->presetComboBox->currentText(), "A");
}

// The whole program as a new user meets it: presets made, filled, switched, renamed and
// reordered, then a restart.
TEST_F(PresetEditorTest, EverythingIsAsItWasLeftAfterARestart) {
  start(1, 3);
  // Steps with the arrow keys until the list shows the wanted device, so each change arrives as a
  // user's would. A list's index equals the device id, which lets the tests compare it with
  // channelDevice().
  auto choose = [&](int channel, int device) {
    QComboBox* list = form->channelComboBoxes[channel];
    list->setFocus();
    while (list->currentIndex() < device)
      QTest::keyClick(list, Qt::Key_Down);
    while (list->currentIndex() > device)
      QTest::keyClick(list, Qt::Key_Up);
  };
  showEditor();
  typeAndAdd("Live");
  activate(form.get());
  choose(0, 1);
  choose(9, 2);
  activate(editor.get());
  // "Studio" is made while "Live" is active with channel 9 on device 2. The later check finds
  // channel 9 on device 0, so a new preset starts from the defaults and does not copy the active
  // one.
  typeAndAdd("Studio");
  activate(form.get());
  choose(0, 2);
  engine->presets().setItemIndex(1);  // back to Live, as from the main window's list
  EXPECT_EQ(engine->channelDevice(0), 1);
  EXPECT_EQ(engine->channelDevice(9), 2);
  engine->presets().setItemIndex(2);
  EXPECT_EQ(engine->channelDevice(0), 2);
  EXPECT_EQ(engine->channelDevice(9), 0);
  // "Studio" is active at index 2, so it is the one renamed and then moved up to index 1, ahead of
  // "Live".
  whileRenaming([&] { QTest::mouseClick(editor->renamePresetButton, Qt::LeftButton); },
                [](RenamePresetDialog& d) {
                  d.presetEdit->setText("Rehearsal");
                  QTest::mouseClick(d.okButton, Qt::LeftButton);
                });
  activate(editor.get());
  QTest::mouseClick(editor->movePresetUpButton, Qt::LeftButton);
  EXPECT_EQ(engine->presets().items(), (Names{"default", "Rehearsal", "Live"}));
  form->close();
  destroyWindows();
  // With the engine gone as well as the windows, what the second half finds can come from the
  // settings file alone.
  destroyEngine();

  const ProfileFile ini(settings.fileName());
  EXPECT_EQ(ini.readString("Presets", "PresetName1", ""), "Rehearsal");
  EXPECT_EQ(ini.readString("Presets", "PresetName2", ""), "Live");
  // A preset's section is named after the preset, so renaming must carry the section along: the
  // devices chosen for "Studio" are found under "Preset_Rehearsal". Moving changes just the
  // numbered names and the stored index.
  EXPECT_EQ(ini.readString("Preset_Live", "Device0", ""), "Out 1 (1.0)");
  EXPECT_EQ(ini.readString("Preset_Rehearsal", "Device0", ""), "Out 2 (1.0)");
  EXPECT_EQ(ini.readInteger("TarvelloEngine", "PresetIndex", -1), 1);

  createWindows();
  firstIdle();
  EXPECT_EQ(engine->presets().items(), (Names{"default", "Rehearsal", "Live"}));
  EXPECT_EQ(form->presetComboBox->currentText(), "Rehearsal");
  EXPECT_EQ(form->channelComboBoxes[0]->currentIndex(), 2);
  // "Live" is now at index 2 and must bring back its two choices, device 1 for channel 0 and
  // device 2 for channel 9.
  engine->presets().setItemIndex(2);
  EXPECT_EQ(form->channelComboBoxes[0]->currentIndex(), 1);
  EXPECT_EQ(form->channelComboBoxes[9]->currentIndex(), 2);
  EXPECT_EQ(editor->presetsList->currentItem()->text(), "Live");
}

// The editor draws the active preset's zones over the keyboard: a split side by side, a layer
// stacked over them, each named by its synth and lit while a key in it is held; another
// preset shows its own, and one without zones none.
TEST_F(PresetEditorTest, TheActivePresetsZonesAreDrawnOverTheKeyboard) {
  // Zones 0 and 1 meet between B3 and C4 without overlapping. Zone 2, from C3 to C5, overlaps
  // both, so it is the one that needs a second row.
  settings.write(
      "[TarvelloEngine]\nMidiInDeviceName=In 0 (1.0)\nPresetIndex=1\n"
      "[Presets]\nPresetsCount=1\nPresetName1=Split\n"
      "[Preset_Split]\nZoneCount=3\nZone0Device=Out 0 (1.0)\nZone0Keys=C-1..B3\n"
      "Zone1Device=Out 1 (1.0)\nZone1Keys=C4..G9\nZone2Device=Out 2 (1.0)\nZone2Keys=C3..C5\n");
  start(1, 3);
  showEditor();
  const ZoneKeyboard& keyboard = *editor->zoneKeyboard;
  ASSERT_EQ(engine->presets().currentName(), "Split");
  // The bands are reduced to device, row and lit state, so that one comparison covers them all in
  // order.
  std::vector<std::tuple<QString, int, bool>> bands;
  for (const ZoneKeyboard::Band& band : keyboard.bands())
    bands.emplace_back(band.device, band.row, band.lit);
  EXPECT_EQ(bands,
            (std::vector<std::tuple<QString, int, bool>>{
                {"Out 0 (1.0)", 0, false}, {"Out 1 (1.0)", 0, false}, {"Out 2 (1.0)", 1, false}}));
  // Keys 59 and 60 are B3 and C4, the two sides of the split; 127 is G9, the highest key, and must
  // still fit in the widget.
  EXPECT_LT(keyboard.keyRect(59).right(), keyboard.keyRect(60).right());
  EXPECT_LE(keyboard.keyRect(127).right(), keyboard.width());

  // A message is packed with its first byte lowest: 0x90 is note on, 0x3C is key 60 and 0x40 is
  // the velocity, 64.
  midi.playShort(0, 0x403C90);  // C4 sounds on Out 1 and, through the layer, on Out 2
  engine->takeBackFromCycle();
  QTest::qWait(150);
  EXPECT_FALSE(keyboard.bands()[0].lit);
  EXPECT_TRUE(keyboard.bands()[1].lit);
  EXPECT_TRUE(keyboard.bands()[2].lit);
  // Status 0x80 is note off for the same key 60, after which both bands must go dark.
  midi.playShort(0, 0x003C80);
  QTest::qWait(150);
  EXPECT_FALSE(keyboard.bands()[1].lit) << "dark once the key is let go";
  EXPECT_FALSE(keyboard.bands()[2].lit);

  engine->presets().setItemIndex(0);
  EXPECT_TRUE(keyboard.bands().empty()) << "\"default\" has no zones";
}

// A zone is added in the editor with its keys played (the higher first), changed and removed;
// each time the file and the routing follow at once. OK waits for keys that make a range.
TEST_F(PresetEditorTest, ZonesAreAddedWithPlayedKeysChangedAndRemoved) {
  start(2, 3);
  engine->setMoreInputs({1});
  showEditor();
  ZoneDialog& dialog = *editor->zoneDialog;
  // With no zone there is nothing selected to change or remove.
  EXPECT_FALSE(editor->changeZoneButton->isEnabled());
  EXPECT_FALSE(editor->removeZoneButton->isEnabled());
  // Runs the button's dialog, answering it with answer, which ends it.
  auto answering = [&](QPushButton* button, const std::function<void()>& answer) {
    bool answered = false;
    // As in whileRenaming(), the timer is started before the click, because the click returns only
    // when the dialog closes. A dialog still open after the answer is cancelled, so that the test
    // cannot hang.
    QTimer::singleShot(50, [&] {
      answered = QApplication::activeModalWidget() == &dialog;
      answer();
      if (dialog.isVisible()) dialog.reject();
    });
    button->click();
    EXPECT_TRUE(answered);
  };
  QPushButton* ok = dialog.buttons->button(QDialogButtonBox::Ok);

  answering(editor->addZoneButton, [&] {
    QStringList inputs;
    for (int row = 0; row < dialog.inputBox->count(); ++row)
      inputs << dialog.inputBox->itemText(row);
    EXPECT_EQ(inputs, (QStringList{"Any input", "In 0 (1.0)", "In 1 (1.0)"}));
    dialog.deviceBox->setCurrentText("Out 1 (1.0)");
    dialog.learnButton->click();
    // Key 0x48 is 72, C5, and 0x30 is 48, C3. The two played keys are sorted into low and high,
    // and learning switches itself off after the second.
    midi.playShort(0, 0x404890);  // C5 first
    QTest::qWait(120);
    midi.playShort(0, 0x403090);  // then C3
    QTest::qWait(120);
    EXPECT_EQ(dialog.lowKeyEdit->text(), "C3");
    EXPECT_EQ(dialog.highKeyEdit->text(), "C5");
    EXPECT_FALSE(dialog.learnButton->isChecked());
    dialog.transposeBox->setValue(12);
    // B2 is key 47, one below the low key C3 at 48, so the range would be empty.
    dialog.highKeyEdit->setText("B2");
    EXPECT_FALSE(ok->isEnabled()) << "B2 is below C3";
    // A key may also be entered as a number: 72 is C5, and the file then holds it by name, as
    // "C3..C5".
    dialog.highKeyEdit->setText("72");
    ASSERT_TRUE(ok->isEnabled());
    ok->click();
  });
  EXPECT_TRUE(settings.read().contains("Zone0Keys=C3..C5\n")) << settings.read().toStdString();
  ASSERT_EQ(editor->zoneKeyboard->bands().size(), 1u);
  EXPECT_EQ(editor->zoneKeyboard->selected(), 0);
  // The result is dropped; the call is made so that the next one returns just the message for the
  // note played in between.
  shortsSent(1);
  midi.playShort(0, 0x403C90);
  // Key 0x3C, 60, plus the transpose of 12 gives 72, which is 0x48. Status and velocity pass
  // unchanged.
  EXPECT_EQ(shortsSent(1), (std::vector<std::uint32_t>{0x404890})) << "C4 an octave up";

  // The dialog must open with the stored values of the selected zone, hence the check for 12
  // before the curve is changed. The curve and its velocity are stored together as "fixed:80".
  answering(editor->changeZoneButton, [&] {
    EXPECT_EQ(dialog.transposeBox->value(), 12);
    dialog.curveBox->setCurrentText("fixed");
    dialog.fixedVelocityBox->setValue(80);
    ok->click();
  });
  EXPECT_TRUE(settings.read().contains("Zone0Curve=fixed:80\n"));

  // Removing the last zone writes a count of 0 at once and leaves nothing selected, so the button
  // is disabled again.
  editor->removeZoneButton->click();
  EXPECT_TRUE(editor->zoneKeyboard->bands().empty());
  EXPECT_TRUE(settings.read().contains("ZoneCount=0\n"));
  EXPECT_FALSE(editor->removeZoneButton->isEnabled());
}

}  // namespace
}  // namespace tarvello
