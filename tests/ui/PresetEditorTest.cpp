#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>

#include "ProfileFile.h"
#include "WindowFixture.h"

namespace tarvello {
namespace {

using Names = std::vector<QString>;

class PresetEditorTest : public test::WindowFixture {
 protected:
  void showEditor() {
    editor->show();
    activate(editor.get());
  }

  // Without a window manager, a window is made active again by hand after another was.
  static void activate(QWidget* window) {
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }

  void typeAndAdd(const QString& name) {
    editor->NewPresetEdit->setFocus();
    QTest::keyClicks(editor->NewPresetEdit, name);
    QTest::keyClick(editor->NewPresetEdit, Qt::Key_A, Qt::ControlModifier);
  }

  // Runs action, which opens the rename dialog modally, and answers the dialog with answer.
  void whileRenaming(const std::function<void()>& action,
                     const std::function<void(TRenamePresetDialog&)>& answer) {
    bool answered = false;
    QTimer::singleShot(50, [&] {
      answered = QApplication::activeModalWidget() == rename.get();
      answer(*rename);
      if (rename->isVisible()) rename->reject();
    });
    action();
    EXPECT_TRUE(answered);
  }

  QStringList states() const {
    QStringList enabled;
    for (const QToolButton* b :
         {editor->MovePresetUpSpeedButton, editor->RenamePresetSpeedButton,
          editor->DeletePresetSpeedButton, editor->MovePresetDownSpeedButton}) {
      enabled << (b->isEnabled() ? b->text() : "-");
    }
    for (const QAction* a : {editor->MovePresetUpCommand, editor->RenamePresetCommand,
                             editor->DeletePresetCommand, editor->MovePresetDownCommand}) {
      enabled << (a->isEnabled() ? "on" : "off");
    }
    return enabled;
  }
};

TEST_F(PresetEditorTest, ABracketCanBeNeitherTypedNorPasted) {
  start(1, 1);
  showEditor();
  editor->NewPresetEdit->setFocus();
  QTest::keyClicks(editor->NewPresetEdit, "Li]ve");
  EXPECT_EQ(editor->NewPresetEdit->text(), "Live");
  QApplication::clipboard()->setText("]] Set]");
  QTest::keyClick(editor->NewPresetEdit, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(editor->NewPresetEdit->text(), "Live Set");
}

TEST_F(PresetEditorTest, CtrlAWhileTypingAddsAndEnterCloses) {
  start(1, 1);
  showEditor();
  typeAndAdd("Live");
  EXPECT_EQ(engine->Presets().Items(), (Names{"default", "Live"}));
  EXPECT_EQ(engine->Presets().CurrentName(), "Live");
  EXPECT_EQ(editor->NewPresetEdit->text(), "");
  EXPECT_EQ(editor->PresetsListBox->currentItem()->text(), "Live");
  QTest::keyClick(editor->NewPresetEdit, Qt::Key_Return);
  EXPECT_FALSE(editor->isVisible());
}

TEST_F(PresetEditorTest, AddingAnExistingNameSelectsItAndEmptiesTheEdit) {
  start(1, 1);
  showEditor();
  typeAndAdd("Live");
  typeAndAdd("Studio");
  typeAndAdd("LIVE");
  EXPECT_EQ(engine->Presets().Count(), 3);
  EXPECT_EQ(engine->Presets().CurrentName(), "Live");
  EXPECT_EQ(editor->NewPresetEdit->text(), "");
  QTest::mouseClick(editor->AddPresetSpeedButton, Qt::LeftButton);  // empty: adds nothing
  EXPECT_EQ(engine->Presets().Count(), 3);
}

TEST_F(PresetEditorTest, CommandsFollowTheActivePreset) {
  start(1, 1);
  for (const char* name : {"A", "B", "C"})
    engine->Presets().AddPreset(name);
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
    engine->Presets().SetItemIndex(c.active);
    EXPECT_EQ(states(), c.states) << "active " << c.active;
  }
  showEditor();
  engine->Presets().SetItemIndex(0);
  QTest::keyClick(editor->NewPresetEdit, Qt::Key_D, Qt::ControlModifier);  // disabled
  EXPECT_EQ(engine->Presets().Count(), 4);
}

TEST_F(PresetEditorTest, ShortcutsAndButtonsMoveRenameAndDelete) {
  start(1, 1);
  for (const char* name : {"A", "B", "C"})
    engine->Presets().AddPreset(name);
  showEditor();
  editor->NewPresetEdit->setFocus();
  QTest::keyClick(editor->NewPresetEdit, Qt::Key_U, Qt::ControlModifier);
  EXPECT_EQ(engine->Presets().Items(), (Names{"default", "A", "C", "B"}));
  QTest::mouseClick(editor->MovePresetUpSpeedButton, Qt::LeftButton);
  EXPECT_EQ(engine->Presets().Items(), (Names{"default", "C", "A", "B"}));
  QTest::keyClick(editor->NewPresetEdit, Qt::Key_B, Qt::ControlModifier);
  EXPECT_EQ(engine->Presets().Items(), (Names{"default", "A", "C", "B"}));
  QTest::keyClick(editor->NewPresetEdit, Qt::Key_D, Qt::ControlModifier);
  EXPECT_EQ(engine->Presets().Items(), (Names{"default", "A", "B"}));
  EXPECT_EQ(engine->Presets().CurrentName(), "B");
  EXPECT_EQ(editor->PresetItems(), (QStringList{"default", "A", "B"}));
  EXPECT_EQ(editor->PresetsListBox->currentRow(), 2);
}

TEST_F(PresetEditorTest, TheRenameDialogAllowsOnlyANewName) {
  start(1, 1);
  for (const char* name : {"Live", "Studio"})
    engine->Presets().AddPreset(name);
  showEditor();
  whileRenaming([&] { QTest::mouseClick(editor->RenamePresetSpeedButton, Qt::LeftButton); },
                [&](TRenamePresetDialog& dialog) {
                  EXPECT_EQ(dialog.PresetEdit->text(), "Studio");
                  EXPECT_FALSE(dialog.OkButton->isEnabled());
                  for (const char* taken : {"STUDIO", "live", " live ", "Default", "", "  "}) {
                    dialog.PresetEdit->setText(taken);
                    EXPECT_FALSE(dialog.OkButton->isEnabled()) << taken;
                  }
                  dialog.PresetEdit->selectAll();
                  QTest::keyClicks(dialog.PresetEdit, " Stage] ");
                  EXPECT_TRUE(dialog.OkButton->isEnabled());
                  QTest::keyClick(dialog.PresetEdit, Qt::Key_Return);
                });
  EXPECT_EQ(engine->Presets().CurrentName(), "Stage]")
      << "taken as typed but for the blanks around it, which the settings file would drop";
  EXPECT_EQ(form->PresetComboBox->currentText(), "Stage]");

  const std::vector<std::pair<const char*, std::function<void(TRenamePresetDialog&)>>> refusals = {
      {"Cancel",
       [](TRenamePresetDialog& d) {
         d.PresetEdit->setText("Other");
         QTest::mouseClick(d.CancelButton, Qt::LeftButton);
       }},
      {"Esc",
       [](TRenamePresetDialog& d) {
         d.PresetEdit->setText("Other");
         QTest::keyClick(d.PresetEdit, Qt::Key_Escape);
       }},
      {"close box", [](TRenamePresetDialog& d) {
         d.PresetEdit->setText("Other");
         d.close();
       }}};
  for (const auto& [how, refuse] : refusals) {
    activate(editor.get());
    whileRenaming([&] { QTest::keyClick(editor->NewPresetEdit, Qt::Key_R, Qt::ControlModifier); },
                  refuse);
    EXPECT_EQ(engine->Presets().CurrentName(), "Stage]") << how;
  }
}

TEST_F(PresetEditorTest, TheMainWindowsChoiceMovesTheEditorAlsoWhileHidden) {
  start(1, 1);
  for (const char* name : {"A", "B"})
    engine->Presets().AddPreset(name);
  EXPECT_FALSE(editor->isVisible());
  activate(form.get());
  form->PresetComboBox->setFocus();
  QTest::keyClick(form->PresetComboBox, Qt::Key_Up);
  EXPECT_EQ(editor->PresetsListBox->currentRow(), 1);
  EXPECT_FALSE(editor->MovePresetUpSpeedButton->isEnabled());
  EXPECT_TRUE(editor->MovePresetDownSpeedButton->isEnabled());
}

TEST_F(PresetEditorTest, ChoosingInTheEditorsListSelectsThePreset) {
  start(1, 1);
  for (const char* name : {"A", "B"})
    engine->Presets().AddPreset(name);
  showEditor();
  editor->PresetsListBox->setFocus();
  QTest::keyClick(editor->PresetsListBox, Qt::Key_Up);
  EXPECT_EQ(engine->Presets().CurrentName(), "A");
  EXPECT_EQ(form->PresetComboBox->currentText(), "A");
}

// The whole program as a new user meets it: presets made, filled, switched, renamed and
// reordered, then a restart.
TEST_F(PresetEditorTest, EverythingIsAsItWasLeftAfterARestart) {
  start(1, 3);
  auto choose = [&](int channel, int device) {
    QComboBox* list = form->ChannelComboBoxes[channel];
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
  typeAndAdd("Studio");
  activate(form.get());
  choose(0, 2);
  engine->Presets().SetItemIndex(1);  // back to Live, as from the main window's list
  EXPECT_EQ(engine->GetChannelDevice(0), 1);
  EXPECT_EQ(engine->GetChannelDevice(9), 2);
  engine->Presets().SetItemIndex(2);
  EXPECT_EQ(engine->GetChannelDevice(0), 2);
  EXPECT_EQ(engine->GetChannelDevice(9), 0);
  whileRenaming([&] { QTest::mouseClick(editor->RenamePresetSpeedButton, Qt::LeftButton); },
                [](TRenamePresetDialog& d) {
                  d.PresetEdit->setText("Rehearsal");
                  QTest::mouseClick(d.OkButton, Qt::LeftButton);
                });
  activate(editor.get());
  QTest::mouseClick(editor->MovePresetUpSpeedButton, Qt::LeftButton);
  EXPECT_EQ(engine->Presets().Items(), (Names{"default", "Rehearsal", "Live"}));
  form->close();
  destroyWindows();
  destroyEngine();

  const ProfileFile ini(settings.fileName());
  EXPECT_EQ(ini.readString("Presets", "PresetName1", ""), "Rehearsal");
  EXPECT_EQ(ini.readString("Presets", "PresetName2", ""), "Live");
  EXPECT_EQ(ini.readString("Preset_Live", "Device0", ""), "Out 1 (1.0)");
  EXPECT_EQ(ini.readString("Preset_Rehearsal", "Device0", ""), "Out 2 (1.0)");
  EXPECT_EQ(ini.readInteger("TarvelloEngine", "PresetIndex", -1), 1);

  createWindows();
  firstIdle();
  EXPECT_EQ(engine->Presets().Items(), (Names{"default", "Rehearsal", "Live"}));
  EXPECT_EQ(form->PresetComboBox->currentText(), "Rehearsal");
  EXPECT_EQ(form->ChannelComboBoxes[0]->currentIndex(), 2);
  engine->Presets().SetItemIndex(2);
  EXPECT_EQ(form->ChannelComboBoxes[0]->currentIndex(), 1);
  EXPECT_EQ(form->ChannelComboBoxes[9]->currentIndex(), 2);
  EXPECT_EQ(editor->PresetsListBox->currentItem()->text(), "Live");
}

}  // namespace
}  // namespace tarvello
