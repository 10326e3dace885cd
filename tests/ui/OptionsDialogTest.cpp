/*
 * Works the options window as a user would, with key presses, clicks and pasted text, and checks
 * what arrives in the engine, the settings file and the main window. The traffic runs both ways: a
 * value set in a widget must reach the engine, and one set in the engine must show in the widget
 * without being sent back. Settings and the first MIDI devices are put in place before the windows
 * are built, by start() or by createWindows() and firstIdle(); later device changes need
 * pumpEvents() before their effect is checked. Modal dialogs block the click that opens them, so
 * their answer is queued beforehand.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>

#include "WindowFixture.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

class OptionsDialogTest : public test::WindowFixture {
 protected:
  // The grouping test expects a comma in "1,500", which a default locale taken from the machine
  // might not give. Setting it here comes before any test body builds its windows.
  void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

  // Sends separate key presses instead of setting the value, so that each step passes through the
  // box's own range check and change signal. A run of steps can therefore meet the end of the
  // range halfway.
  void step(QSpinBox* spin, Qt::Key key, int times = 1) {
    spin->setFocus();
    for (int i = 0; i < times; ++i)
      QTest::keyClick(spin, key);
  }

  // Answers the next modal font dialog: chooses font, or cancels without one.
  void answerFontDialog(std::optional<QFont> font) {
    // Call this before the click that opens the dialog: the click does not return while the dialog
    // is open, and the timer fires inside the dialog's own event loop. The font is captured by
    // value because this function has returned long before that.
    QTimer::singleShot(50, [font] {
      auto* dialog = qobject_cast<QFontDialog*>(QApplication::activeModalWidget());
      // The cast gives null when no modal window is open or when it is not a font dialog.
      // ASSERT_NE then leaves this lambda alone, not the test that queued it.
      ASSERT_NE(dialog, nullptr);
      if (font) {
        dialog->setCurrentFont(*font);
        dialog->accept();
      } else {
        dialog->reject();
      }
    });
  }

  // The delay page has to be chosen explicitly because the window opens on the Misc page, and
  // widgets on a page that is not current are not visible.
  void showOptions() {
    options->show();
    options->pages->setCurrentWidget(options->delayPage);
  }

  void showMisc() {
    options->show();
    options->pages->setCurrentWidget(options->miscPage);
  }
};

// An output whose description cannot be read keeps a row with an empty label. Were it skipped,
// "Out C" would move to index 1 and the rows would no longer match the device ids.
TEST_F(OptionsDialogTest, OneRowPerOutputDeviceInIdOrder) {
  midi.addInput("In");
  midi.addOutput("Out A");
  midi.addOutput("Broken");
  midi.addOutput("Out C");
  midi.outputFaults(1).capsUnreadable = true;
  createWindows();
  firstIdle();
  ASSERT_EQ(options->delayLabels.size(), 3u);
  EXPECT_EQ(options->delayLabels[0]->text(), "Out A (1.0)");
  EXPECT_EQ(options->delayLabels[1]->text(), "");
  EXPECT_EQ(options->delayLabels[2]->text(), "Out C (1.0)");
  EXPECT_LT(options->delaySpins[0]->y(), options->delaySpins[2]->y());
  EXPECT_EQ(options->pages->currentWidget(), options->miscPage);
  EXPECT_EQ(options->windowTitle(), "Tarvello - Option");
}

// Delays run from 0 to 9999 and the timer interval from 1 to 100. Both ends are approached with
// more steps than fit, so the last presses must have no effect.
TEST_F(OptionsDialogTest, ArrowsStepTheEnginesValuesWithinTheirRanges) {
  start(1, 2);
  showOptions();
  QSpinBox* delay = options->delaySpins[1];
  step(delay, Qt::Key_Up, 3);
  EXPECT_EQ(engine->outputDelay(1), 3u);
  // Five steps down from 3 must stop at 0; the engine's delay is unsigned, so going below would
  // wrap to a huge number.
  step(delay, Qt::Key_Down, 5);
  EXPECT_EQ(engine->outputDelay(1), 0u);
  // Set through the engine, not the box: the steps end at 9999 only if the box has followed to
  // 9998 first. A box still at 0 would send 3.
  engine->setOutputDelay(1, 9998);
  step(delay, Qt::Key_Up, 3);
  EXPECT_EQ(engine->outputDelay(1), 9999u);

  QSpinBox* timer = options->timerIntervalSpin;
  EXPECT_EQ(timer->value(), 4);
  // From 4, three steps reach the lowest interval, 1, and the other two change nothing.
  step(timer, Qt::Key_Down, 5);
  EXPECT_EQ(engine->timerInterval(), 1);
  engine->setTimerInterval(99);
  step(timer, Qt::Key_Up, 3);
  EXPECT_EQ(engine->timerInterval(), 100);
}

TEST_F(OptionsDialogTest, ThousandsAreGroupedAndReadBack) {
  start(1, 1);
  showOptions();
  engine->setOutputDelay(0, 1500);
  QSpinBox* delay = options->delaySpins[0];
  EXPECT_EQ(delay->text(), "1,500");
  // The step is right only if the grouped text counts as 1500: one more gives 1501, which must be
  // grouped again in turn.
  step(delay, Qt::Key_Up);
  EXPECT_EQ(engine->outputDelay(0), 1501u);
  EXPECT_EQ(delay->text(), "1,501");
}

// The three texts fail in different ways: "abc" is no number, "20000" is above 9999 and "-5" is
// below 0. The delay of 250 set beforehand differs from both ends of the range, so a text clamped
// to 0 or 9999 would show up as well.
TEST_F(OptionsDialogTest, TextThatIsNotANumberInRangeNeverReachesTheEngine) {
  start(1, 1);
  showOptions();
  engine->setOutputDelay(0, 250);
  QSpinBox* delay = options->delaySpins[0];
  delay->setFocus();
  for (const char* text : {"abc", "20000", "-5"}) {
    // With everything selected, the paste would replace the whole text. Otherwise it would be
    // inserted beside the 250 and a different text would be tried.
    delay->selectAll();
    QApplication::clipboard()->setText(text);
    QTest::keyClick(delay, Qt::Key_V, Qt::ControlModifier);
    // Selecting again makes the typed letter a replacement for the whole content too, so typing is
    // tried as well as pasting.
    delay->selectAll();
    QTest::keyClicks(delay, "x");
    EXPECT_EQ(engine->outputDelay(0), 250u) << text;
  }
}

TEST_F(OptionsDialogTest, ALoadedDelayShowsAndItsEchoFiresNothing) {
  // The file lists the device as number 0, but in this run "Out 1 (1.0)" has id 1. The delay must
  // land on row 1, so stored delays are matched by device name and not by position.
  settings.write("[MidiOutDelays]\nMidiOutNumDevs=1\nDevice0=Out 1 (1.0)\nDelay0=250\n");
  start(1, 2);
  EXPECT_EQ(options->delaySpins[1]->value(), 250);
  EXPECT_EQ(engine->outputDelay(1), 250u);

  // The spy is made after the stored delay has loaded, so that it counts just the change to 300.
  // Moving the box to 300 must not lead to a second report.
  const QSignalSpy reports(engine.get(), &Engine::outputDelayChanged);
  engine->setOutputDelay(1, 300);
  EXPECT_EQ(reports.count(), 1) << "the edit's echo of 300 is ignored";
  EXPECT_EQ(options->delaySpins[1]->value(), 300);
}

TEST_F(OptionsDialogTest, LongNamesAndLargerFontsWidenTheWindowWhichNeverShrinks) {
  midi.addInput("In");
  midi.addOutput("Out");
  midi.addOutput("A synthesizer with a remarkably long port name:out");
  createWindows();
  firstIdle();
  const int designedWidth = 192;
  EXPECT_GT(options->width(), designedWidth);
  const int afterNames = options->width();
  // Compares the space left and right of the button without halving, which would lose a pixel. In
  // a window 301 wide, a button 80 wide at x 110 gives 220 + 80 - 301 = -1, which passes because
  // an odd remainder cannot be split evenly.
  const auto centred = [&] {
    return std::abs(options->closeButton->x() * 2 + options->closeButton->width() -
                    options->width()) <= 1;
  };
  EXPECT_TRUE(centred());

  UIFont large = form->uiFont();
  large.name = "DejaVu Sans";
  large.size = 20;
  // Emitting the signal directly takes the path of a chosen font without opening the font dialog.
  emit options->fontChanged(large);
  EXPECT_GT(options->width(), afterNames);
  EXPECT_TRUE(centred());
  const QSize afterLarge = options->size();
  // The last row reaches furthest down, so if the page holds it in height, the rows above fit too.
  const QSpinBox* last = options->delaySpins.back();
  EXPECT_GE(options->pages->pageRect().height(), last->y() + last->height());
  EXPECT_GE(options->pages->pageRect().width(), last->x() + last->width());

  UIFont small = large;
  // Size 6 needs less room than size 20, yet the window must keep the size it grew to, and the
  // button must stay centred in it.
  small.size = 6;
  emit options->fontChanged(small);
  EXPECT_EQ(options->size(), afterLarge);
  EXPECT_TRUE(centred());
}

TEST_F(OptionsDialogTest, AFontChosenReachesEveryWindowButTheVersionWindow) {
  start(1, 1);
  showOptions();
  // Taken before the change, because the version window is checked against its own earlier family.
  const QString versionFamily = version->font().family();
  QFont chosen("DejaVu Serif");
  chosen.setPointSize(13);
  answerFontDialog(chosen);
  QTest::mouseClick(options->fontSetupButton, Qt::LeftButton);
  for (QWidget* window :
       std::initializer_list<QWidget*>{form.get(), options.get(), editor.get(), rename.get()}) {
    EXPECT_EQ(window->font().family(), "DejaVu Serif") << window->windowTitle().toStdString();
    EXPECT_EQ(window->font().pointSize(), 13);
  }
  EXPECT_EQ(version->font().family(), versionFamily);
  // The windows are destroyed first, so the file is read in the state it is left in when they go.
  destroyWindows();
  EXPECT_EQ(ProfileFile(settings.fileName()).readString("Font", "Name", ""), "DejaVu Serif");
}

TEST_F(OptionsDialogTest, CancellingTheFontDialogChangesNothing) {
  start(1, 1);
  showOptions();
  const QFont before = form->font();
  // The size is compared as well as the fonts, since applying a font again could lay the window
  // out anew even if the font itself stayed the same.
  const QSize size = options->size();
  answerFontDialog(std::nullopt);
  QTest::mouseClick(options->fontSetupButton, Qt::LeftButton);
  EXPECT_EQ(form->font(), before);
  EXPECT_EQ(options->font(), before);
  EXPECT_EQ(options->size(), size);
}

// The Misc page's row for presets by Program Change: the user's choice reaches the engine,
// the engine's (a loaded setting) shows, and the row fits inside the page.
TEST_F(OptionsDialogTest, TheProgramChangeRowChoosesTheChannel) {
  start(1, 1);
  QComboBox* list = options->programChangeComboBox;
  // "Off" plus 16 channels makes 17 entries, so an entry's index is also its channel number, with
  // 0 for off. Two presses of Down from "Off" give channel 2.
  ASSERT_EQ(list->count(), 17);
  EXPECT_EQ(list->itemText(0), "Off");
  EXPECT_EQ(list->itemText(16), "Channel 16");
  EXPECT_EQ(list->currentIndex(), 0);
  options->show();
  options->pages->setCurrentWidget(options->miscPage);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(engine->programChangeChannel(), 2);
  engine->setProgramChangeChannel(9);
  EXPECT_EQ(list->currentText(), "Channel 9");
  const QRect page = options->pages->pageRect();
  EXPECT_LE(list->x() + list->width(), page.width());
  EXPECT_LE(list->y() + list->height() + 16, page.height());
  EXPECT_GT(list->x(), options->programChangeLabel->x() + options->programChangeLabel->width());
}

// The Misc page's MIDI system row, reached with Tab from the row above: it shows the stored
// choice, stores each choice at once and touches no other line, and says while the choice
// differs from the one this run started with that it waits for the next start.
TEST_F(OptionsDialogTest, TheMidiSystemRowShowsAndStoresTheChoice) {
  // The value is in capitals here, while the dialog writes it in small letters, so reading must
  // accept both. The line after it is there to show that storing a choice leaves its neighbours as
  // they were.
  settings.write("[TarvelloEngine]\nMidiSystem=ALSA\nTimerInterval=4\n");
  start(1, 1);
  QComboBox* list = options->midiSystemComboBox;
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->itemText(0), "Automatic");
  EXPECT_EQ(list->itemText(1), "ALSA");
  EXPECT_EQ(list->itemText(2), "JACK");
  EXPECT_EQ(list->currentText(), "ALSA");
  EXPECT_EQ(options->midiSystemLabel->text(), "MIDI system:");
  showMisc();
  EXPECT_FALSE(options->midiSystemNote->isVisible());

  // Tab moves the focus within the active window, and focusWidget() is null while none is active,
  // so the test waits for activation first.
  options->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(options.get()));
  options->programChangeComboBox->setFocus();
  QTest::keyClick(options->programChangeComboBox, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), list);
  // Starting from "ALSA", the middle entry, the keys go to the last entry, back, and then to the
  // first. The note is expected for the two choices that differ from the one loaded at the start,
  // and must vanish on the return to "ALSA".
  const struct {
    Qt::Key key;
    const char* shown;
    const char* stored;
    bool note;
  } steps[] = {
      {Qt::Key_Down, "JACK", "jack", true},
      {Qt::Key_Up, "ALSA", "alsa", false},
      {Qt::Key_Up, "Automatic", "auto", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.shown);
    QTest::keyClick(list, step.key);
    EXPECT_EQ(list->currentText(), step.shown);
    // Comparing the whole file, not just the one value, also catches added, lost or reordered
    // lines.
    EXPECT_EQ(settings.read(),
              QByteArray("[TarvelloEngine]\nMidiSystem=") + step.stored + "\nTimerInterval=4\n");
    EXPECT_EQ(options->midiSystemNote->isVisible(), step.note);
  }
  EXPECT_EQ(options->midiSystemNote->text(), "Takes effect when Tarvello starts again.");
}

// Leaving the drop-down with Esc, choosing the entry already shown, or closing the window
// stores nothing: an absent choice stays absent.
TEST_F(OptionsDialogTest, TheMidiSystemIsStoredOnlyWhenTheUserChangesIt) {
  start(1, 1);
  showMisc();
  const QByteArray before = settings.read();
  QComboBox* list = options->midiSystemComboBox;
  list->setFocus();
  for (const Qt::Key leave : {Qt::Key_Escape, Qt::Key_Return}) {
    list->showPopup();
    QAbstractItemView* popup = list->view();
    // The popup may take a moment to appear and to close, so both are waited for; a key sent too
    // early would not reach it.
    ASSERT_TRUE(test::waitFor([&] { return popup->isVisible(); }));
    // Before Esc the highlight moves to another entry, so there is a change to discard. Before
    // Return it stays, so the entry confirmed is the one already shown.
    if (leave == Qt::Key_Escape) QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, leave);
    EXPECT_TRUE(test::waitFor([&] { return !popup->isVisible(); }));
    EXPECT_EQ(list->currentText(), "Automatic");
  }
  EXPECT_FALSE(options->midiSystemNote->isVisible());
  QTest::keyClick(options.get(), Qt::Key_Escape);
  EXPECT_FALSE(options->isVisible());
  EXPECT_EQ(settings.read(), before);
  destroyWindows();
  // The fallback "-" tells a missing key from one stored with an empty value.
  EXPECT_EQ(ProfileFile(settings.fileName()).readString("TarvelloEngine", "MidiSystem", "-"), "-");
}

// The row and its note sit inside the page below the other rows, overlapping none, at the
// designed font and at a large one; the note appearing moves and resizes nothing.
TEST_F(OptionsDialogTest, TheMidiSystemRowFitsThePageAtAnyFont) {
  start(1, 1);
  showMisc();
  const auto checkPlaces = [&] {
    // The widgets' geometry is relative to the page, so the page is taken as a rectangle at 0,0
    // with the size of pageRect(), leaving out where that lies in the tab widget.
    const QRect page(QPoint(), options->pages->pageRect().size());
    for (QWidget* mine : std::initializer_list<QWidget*>{
             options->midiSystemLabel, options->midiSystemComboBox, options->midiSystemNote}) {
      SCOPED_TRACE(mine->metaObject()->className());
      EXPECT_TRUE(page.contains(mine->geometry())) << "inside the page";
      EXPECT_GT(mine->y(), options->programChangeComboBox->y()) << "below the Program Change row";
      // Direct children alone share the page's coordinates; widgets nested deeper would be
      // compared in another system.
      for (QWidget* other :
           options->miscPage->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (other == mine || !other->isVisible()) continue;
        EXPECT_FALSE(mine->geometry().intersects(other->geometry()))
            << other->metaObject()->className();
      }
    }
    EXPECT_GT(options->midiSystemComboBox->x(),
              options->midiSystemLabel->x() + options->midiSystemLabel->width());
  };
  const QSize designed = options->size();
  const QRect listPlace = options->midiSystemComboBox->geometry();
  // One step from "Automatic" to "ALSA" brings up the note. Size and list position were noted
  // before it, so both comparisons span its appearance, and checkPlaces() then tests the note
  // while it is visible.
  QTest::keyClick(options->midiSystemComboBox, Qt::Key_Down);
  ASSERT_TRUE(options->midiSystemNote->isVisible());
  EXPECT_EQ(options->size(), designed);
  EXPECT_EQ(options->midiSystemComboBox->geometry(), listPlace);
  checkPlaces();

  UIFont large = form->uiFont();
  large.name = "DejaVu Sans";
  large.size = 20;
  emit options->fontChanged(large);
  checkPlaces();
}

TEST_F(OptionsDialogTest, WithoutOutputDevicesTheDelayPageSaysSo) {
  start(1, 0);
  EXPECT_TRUE(options->delaySpins.empty());
  ASSERT_NE(options->noDeviceLabel, nullptr);
  EXPECT_FALSE(options->noDeviceLabel->text().isEmpty());
  options->show();
  QTest::keyClick(options.get(), Qt::Key_Escape);
  EXPECT_FALSE(options->isVisible());
}

// A synth plugged in while the options window is open gets its row there at once, below
// the others, and the window grows to hold it.
TEST_F(OptionsDialogTest, AnOutputThatAppearsGetsARowAtOnce) {
  start(1, 0);
  showOptions();
  midi.addOutput("Late");
  // Lets the window take in the new device before its row is looked up.
  test::pumpEvents();
  ASSERT_EQ(options->delayLabels.size(), 1u);
  EXPECT_EQ(options->delayLabels[0]->text(), "Late (1.0)");
  EXPECT_TRUE(options->delaySpins[0]->isVisible());
  // The "no device" label is gone for good, with its pointer reset to null, and not merely hidden.
  EXPECT_EQ(options->noDeviceLabel, nullptr);
  step(options->delaySpins[0], Qt::Key_Up);
  EXPECT_EQ(engine->outputDelay(0), 1u);

  const int height = options->height();
  // Eight more make nine rows with the last at index 8, enough to outgrow the earlier height.
  for (int i = 0; i < 8; ++i)
    midi.addOutput("Later " + std::to_string(i));
  test::pumpEvents();
  ASSERT_EQ(options->delaySpins.size(), 9u);
  EXPECT_GT(options->delaySpins[8]->y(), options->delaySpins[7]->y());
  EXPECT_GT(options->height(), height);
}

// A missing synth's row offers to forget it; once forgotten, its row and its place in the
// main window's lists are gone, and the rows below move up.
TEST_F(OptionsDialogTest, AMissingDeviceCanBeForgottenFromItsRow) {
  // The stored device is not among the two present, so it is added after them as id 2.
  settings.write("[MidiOutDelays]\nMidiOutNumDevs=1\nDevice0=Gone (1.0)\nDelay0=5\n");
  midi.addInput("In");
  midi.addOutput("Here");
  midi.addOutput("Also here");
  createWindows();
  firstIdle();
  showOptions();
  ASSERT_EQ(options->delayLabels.size(), 3u);
  ASSERT_EQ(options->delayLabels[2]->text(), "Gone (1.0)");
  EXPECT_FALSE(options->forgetButtons[0]->isVisible()) << "present";
  ASSERT_TRUE(options->forgetButtons[2]->isVisible()) << "missing";
  EXPECT_GT(options->forgetButtons[2]->x(), options->delaySpins[2]->x());
  // The second device disappears while the program runs. Its row stays, now with a button to
  // forget it, until the user does so.
  midi.setOutputPresent(1, false);
  test::pumpEvents();
  const int secondRow = options->delaySpins[1]->y();
  ASSERT_TRUE(options->forgetButtons[1]->isVisible()) << "gone while running";

  QTest::mouseClick(options->forgetButtons[1], Qt::LeftButton);
  EXPECT_TRUE(engine->outputForgotten(1));
  // The forgotten row is hidden but keeps its index, so index 2 still means "Gone (1.0)" and ids
  // need no renumbering.
  EXPECT_FALSE(options->delaySpins[1]->isVisible());
  EXPECT_EQ(options->delaySpins[2]->y(), secondRow) << "the row below moves up";
  // In the main window's list the entry is hidden in the view and not removed, which keeps row
  // numbers equal to device ids.
  auto* list = qobject_cast<QListView*>(form->channelComboBoxes[0]->view());
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->isRowHidden(1));
  EXPECT_FALSE(list->isRowHidden(2));
}

// The Inputs page lists every input but the main window's, checked while open beside it;
// checking one opens it and stores it at once; choosing it in the main window takes it off.
TEST_F(OptionsDialogTest, MoreKeyboardsAreCheckedOnTheInputsPage) {
  start(3, 1);
  options->show();
  options->pages->setCurrentWidget(options->inputsPage);
  QListWidget& list = *options->inputsList;
  // Reads the list afresh at each call, with " +" after a checked entry, so one comparison covers
  // names, order and check marks.
  auto rows = [&] {
    QStringList shown;
    for (int row = 0; row < list.count(); ++row)
      shown << list.item(row)->text() + (list.item(row)->checkState() == Qt::Checked ? " +" : "");
    return shown;
  };
  EXPECT_EQ(rows(), (QStringList{"In 1 (1.0)", "In 2 (1.0)"}));
  // Row 1 is not input 1: with input 0 used by the main window, the rows stand for inputs 1 and 2,
  // so the engine must report 2.
  list.item(1)->setCheckState(Qt::Checked);
  EXPECT_EQ(engine->moreInputs(), (std::vector<int>{2}));
  EXPECT_TRUE(settings.read().contains("[MidiInDevices]\nMidiInNumDevs=1\nDevice0=In 2 (1.0)\n"));
  // Input 2 becomes the main one and leaves the page, while input 0 returns to it unchecked.
  engine->setMidiInDevice(2);
  EXPECT_EQ(rows(), (QStringList{"In 0 (1.0)", "In 1 (1.0)"}));
  EXPECT_TRUE(engine->moreInputs().empty());
}

}  // namespace
}  // namespace tarvello
