/*
 * Drives the main window by keyboard, wheel and menu shortcut and checks that its lists and lamps
 * agree with the engine behind them and with the settings file. A test sets up numbered inputs and
 * outputs, lets the windows reach their first idle, acts on a widget or on the engine, and reads
 * the effect on the other side. The fixture's `midi` plays the devices: it feeds messages in,
 * records what goes out, and can refuse an open or take a device away. What is stored at exit is
 * read after the windows are destroyed.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QWheelEvent>

#include <QDir>
#include <map>

#include "WindowFixture.h"
#include "platform/ErrorReport.h"
#include "platform/ProfileFile.h"
#include "ui/Lamp.h"

namespace tarvello {
namespace {

using Colors = std::vector<QColor>;
// Compared exactly with what a lamp reports: maroon for a closed port and lime for an open one,
// while red and green turn up in these tests only as steps of a reopen.
const QColor kMaroon(128, 0, 0), kGreen(0, 128, 0), kLime(0, 255, 0), kRed(255, 0, 0);

// Lets a test find a list by the label beside it and step it with a key. Going by position and not
// by member name exposes a list wired to the wrong channel.
class MainWindowTest : public test::WindowFixture {
 protected:
  // The list standing to the right of the row label with this text, as the user sees it.
  QComboBox* listOfRow(const QString& label) {
    for (QLabel* candidate : form->midiOutGroupBox->findChildren<QLabel*>()) {
      if (candidate->text() != label) continue;
      for (QComboBox* list : form->midiOutGroupBox->findChildren<QComboBox*>()) {
        const QRect g = list->geometry();
        // Both positions are relative to the parent widget, so label and list must share one. With
        // the label at x = 10 and y = 50, a list matches from x = 11 to 49 and y = 43 to 57; one
        // farther right or in another row is passed over.
        if (g.x() > candidate->x() && g.x() - candidate->x() < 40 &&
            std::abs(g.y() - candidate->y()) < 8) {
          return list;
        }
      }
    }
    return nullptr;
  }

  // Chooses the next device in a list with the keyboard, as a user would.
  void chooseNext(QComboBox* list) {
    // A key press on a closed list changes the choice and reports it as the user's own, so the
    // window's handlers run as they do in real use.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
  }
};

TEST_F(MainWindowTest, NothingIsSelectedAndEveryLampIsMaroonBeforeTheFirstIdle) {
  makeDevices(2, 2);
  createWindows();
  EXPECT_EQ(form->midiInComboBox->currentIndex(), -1);
  EXPECT_EQ(form->presetComboBox->currentIndex(), -1);
  EXPECT_EQ(form->presetComboBox->count(), 1);
  for (QComboBox* list : form->channelComboBoxes)
    EXPECT_EQ(list->currentIndex(), -1);
  EXPECT_EQ(form->midiInLamp->color(), kMaroon);
  for (Lamp* lamp : form->channelLamps)
    EXPECT_EQ(lamp->color(), kMaroon);
  EXPECT_EQ(engine->midiIn().state(), MidiPortState::Closed);

  // Choosing and opening wait for this step: it moves the device lists from -1 to 0 and the lamps
  // from maroon to lime.
  firstIdle();
  EXPECT_EQ(form->midiInComboBox->currentIndex(), 0);
  EXPECT_EQ(form->presetComboBox->currentText(), "default");
  EXPECT_EQ(form->midiInLamp->color(), kLime);
  for (QComboBox* list : form->channelComboBoxes)
    EXPECT_EQ(list->currentIndex(), 0);
  for (Lamp* lamp : form->channelLamps)
    EXPECT_EQ(lamp->color(), kLime);
  // A short MIDI message is packed with its first byte lowest: 0x90 is a note-on for channel 1,
  // 0x3C is note 60 and 0x40 velocity 64. One message in must give one message out.
  midi.playShort(0, 0x403C90);
  EXPECT_EQ(midi.takeSent(0).size(), 1u) << "routing runs";
}

TEST_F(MainWindowTest, EachRowAssignsTheChannelItShows) {
  start(1, 2);
  const struct {
    const char* row;
    int channel;
  } rows[] = {{"A", 0}, {"H", 7}, {"I", 8}, {"J", 10}, {"O", 15}, {"Z", 9}};
  for (const auto& r : rows) {
    QComboBox* list = listOfRow(r.row);
    ASSERT_NE(list, nullptr) << r.row;
    chooseNext(list);
    EXPECT_EQ(engine->channelDevice(r.channel), 1) << "row " << r.row;
  }
  int onDevice1 = 0;
  for (int c = 0; c < 16; ++c)
    onDevice1 += engine->channelDevice(c) == 1 ? 1 : 0;
  EXPECT_EQ(onDevice1, 6);
}

TEST_F(MainWindowTest, ChoosingTheInputOrAPresetGoesToTheEngine) {
  start(2, 1);
  engine->presets().addPreset("Live");
  chooseNext(form->midiInComboBox);
  EXPECT_EQ(engine->midiInDevice(), 1);
  form->presetComboBox->setFocus();
  QTest::keyClick(form->presetComboBox, Qt::Key_Up);
  EXPECT_EQ(engine->presets().itemIndex(), 0);
}

TEST_F(MainWindowTest, AnOutputsStateRecoloursExactlyTheLampsOfItsChannels) {
  start(1, 3);
  engine->setChannelDevice(3, 1);
  engine->setChannelDevice(5, 1);
  engine->setChannelDevice(6, 2);
  EXPECT_EQ(form->channelLamps[3]->color(), kLime);
  // Closed at the port itself and not through a channel list, so the lamps must follow the
  // output's state. Channels 3 and 5 use output 1 and go maroon; channel 6 on output 2 and the
  // rest on output 0 stay lime.
  engine->midiOut(1).close();
  for (int c = 0; c < 16; ++c) {
    EXPECT_EQ(form->channelLamps[c]->color(), c == 3 || c == 5 ? kMaroon : kLime) << c;
  }
  engine->setChannelDevice(7, 2);  // already open: lime at once
  EXPECT_EQ(form->channelLamps[7]->color(), kLime);
}

// Wheel notches that arrive while a change is under way: the lamps let posted events run
// while they repaint, so these may run inside the engine's call.
void postWheelNotchesDown(QComboBox* list, int notches) {
  for (int i = 0; i < notches; ++i) {
    const QPointF at(5, 5);
    // Posting queues the notch and hands the event to Qt, which deletes it. An angle of -120 is
    // one wheel step, 15 degrees in eighths of a degree, and its sign moves the list one entry
    // down.
    QCoreApplication::postEvent(
        list, new QWheelEvent(at, list->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false));
  }
}

// Covers user input that lands while the engine is in the middle of a change, where a nested
// change could leave the counts, the lists or the lamps a step behind.
class ReentryTest : public MainWindowTest {
 protected:
  // The engine's counts, the lists and the lamps all agree once the events have run.
  void expectConsistent() {
    test::pumpEvents();
    expectCountsMatchChannels();
    for (int c = 0; c < 16; ++c) {
      const int device = engine->channelDevice(c);
      EXPECT_EQ(form->channelComboBoxes[c]->currentIndex(), device) << "channel " << c;
      EXPECT_EQ(form->channelLamps[c]->state(), engine->outputState(device)) << "channel " << c;
    }
    EXPECT_EQ(form->presetComboBox->currentIndex(), engine->presets().itemIndex());
  }
};

TEST_F(ReentryTest, WheelNotchesOnAChannelListDuringAChangeCountEachDeviceOnce) {
  start(1, 3);
  // Queued before the change so that they can arrive inside it. Whether the list stands at 0 or
  // already at 1 when the first notch comes, the two steps end at output 2, the last of three.
  postWheelNotchesDown(form->channelComboBoxes[0], 2);
  engine->setChannelDevice(0, 1);
  expectConsistent();
  EXPECT_EQ(engine->channelDevice(0), 2) << "the notches still count, one after another";
}

TEST_F(ReentryTest, WheelNotchesOnThePresetListDuringAChangeStoreNoMixedPreset) {
  // Two stored presets that differ in channels 0 and 1 and each set a channel the other leaves
  // out, 2 in A and 5 in B, so a mixture of them would show.
  settings.write(
      "[Presets]\nPresetsCount=2\nPresetName1=A\nPresetName2=B\n"
      "[Preset_A]\nDevice0=Out 1 (1.0)\nDevice1=Out 1 (1.0)\nDevice2=Out 1 (1.0)\n"
      "[Preset_B]\nDevice0=Out 2 (1.0)\nDevice1=Out 2 (1.0)\nDevice5=Out 1 (1.0)\n");
  start(1, 3);
  const std::map<int, std::map<int, int>> assignments = {
      {0, {}}, {1, {{0, 1}, {1, 1}, {2, 1}}}, {2, {{0, 2}, {1, 2}, {5, 1}}}};
  postWheelNotchesDown(form->presetComboBox, 2);
  engine->presets().setItemIndex(1);
  expectConsistent();
  // The test does not fix which preset the notches end on; it takes the one now active and demands
  // that the channels match it as a whole.
  const auto& live = assignments.at(engine->presets().itemIndex());
  for (int c = 0; c < 16; ++c) {
    EXPECT_EQ(engine->channelDevice(c), live.contains(c) ? live.at(c) : 0) << "channel " << c;
  }
  const ProfileFile ini(settings.fileName());
  // Switching must not write one preset's channels into another. The default ends up with a device
  // stored for each channel, while A and B keep just their own keys: Device5 reads "Out 1 (1.0)"
  // in B and the fallback "-" in A.
  for (const auto& [index, preset] : assignments) {
    const QString section = "Preset_" + engine->presets()[index];
    for (int c = 0; c < 16; ++c) {
      const QString stored = ini.readString(section, QStringLiteral("Device%1").arg(c), "-");
      if (index == 0) {
        EXPECT_EQ(stored, "Out 0 (1.0)") << "default, channel " << c;
      } else {
        EXPECT_EQ(stored, preset.contains(c) ? QStringLiteral("Out %1 (1.0)").arg(preset.at(c))
                                             : QStringLiteral("-"))
            << section.toStdString() << ", channel " << c;
      }
    }
  }
}

// Records the colour of every paint of one lamp.
class PaintRecorder : public QObject {
 public:
  explicit PaintRecorder(Lamp* lamp) : lamp_(lamp) { lamp->installEventFilter(this); }
  Colors colors;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // The filter sees a paint before the lamp does, so this is the colour about to be drawn.
    // Returning false lets the paint go on.
    if (event->type() == QEvent::Paint) colors.push_back(lamp_->color());
    return false;
  }

 private:
  Lamp* lamp_;
};

TEST_F(MainWindowTest, DuringReopenEachLampShowsEveryStepAsItHappens) {
  start(1, 2);
  PaintRecorder input(form->midiInLamp);
  PaintRecorder channel(form->channelLamps[0]);
  form->setFocus();
  QTest::keyClick(form.get(), Qt::Key_R, Qt::ControlModifier);
  // Both records must match entry for entry. A lamp that merely asked for a later repaint could
  // merge steps and record fewer than four colours.
  EXPECT_EQ(input.colors, (Colors{kRed, kMaroon, kGreen, kLime}));
  EXPECT_EQ(channel.colors, (Colors{kRed, kMaroon, kGreen, kLime}));
}

TEST_F(MainWindowTest, ThePresetListShowsTheActivePresetAfterEveryChange) {
  start(1, 1);
  PresetList& presets = engine->presets();
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"add", [&] { presets.addPreset("Live"); }},
      {"add", [&] { presets.addPreset("Studio"); }},
      {"move", [&] { presets.moveUp(); }},
      {"rename", [&] { presets.renamePreset("Stage"); }},
      {"delete", [&] { presets.deletePreset(); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    EXPECT_EQ(form->presetComboBox->currentText(), presets.currentName()) << what;
    EXPECT_EQ(form->presetComboBox->count(), presets.count()) << what;
    EXPECT_EQ(editor->presetItems().size(), presets.count()) << what;
  }
}

TEST_F(MainWindowTest, MenuShortcutsActWhereverTheFocusIs) {
  start(1, 1);
  midi.takeLog();
  QComboBox* focused = form->channelComboBoxes[4];
  focused->setFocus();
  QTest::keyClick(focused, Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(midi.takeLog(),
            (std::vector<std::string>{"in close 0", "out close 0", "in open 0", "out open 0"}));

  bool versionShownModally = false;
  // Set up before the key press because the version window is modal: the key press does not return
  // until it is closed, and this timer runs meanwhile to look at it and dismiss it.
  QTimer::singleShot(50, [&] {
    versionShownModally = version->isVisible() && version->isModal();
    version->reject();
  });
  QTest::keyClick(focused, Qt::Key_F1);
  EXPECT_TRUE(versionShownModally);
  EXPECT_FALSE(version->isVisible());

  // Without a window manager, the main window is made active again by hand.
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  QTest::keyClick(focused, Qt::Key_O, Qt::ControlModifier);
  EXPECT_TRUE(options->isVisible());
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  QTest::keyClick(form->midiInComboBox, Qt::Key_P, Qt::ControlModifier);
  EXPECT_TRUE(editor->isVisible());
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  QTest::keyClick(form->midiInComboBox, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_FALSE(form->isVisible());
}

TEST_F(MainWindowTest, TheMenuHoldsItsCommandsInOrder) {
  start(1, 1);
  QStringList entries;
  for (QAction* action : form->contextMenu->actions()) {
    entries << (action->isSeparator() ? "-" : action->text() + " " + action->shortcut().toString());
  }
  EXPECT_EQ(entries, (QStringList{"Option ... Ctrl+O", "Preset ... Ctrl+P", "-", "Reopen Ctrl+R",
                                  "Panic Ctrl+K", "-", "Version ... F1", "-", "Minimize Ctrl+Z",
                                  "Quit Ctrl+Q"}));
}

TEST_F(MainWindowTest, TheFontWrittenAtExitIsInForceAtTheNextStartAndKeepsTheSize) {
  start(1, 1);
  const QSize designed = form->size();
  UIFont chosen = form->uiFont();
  chosen.name = "DejaVu Serif";
  chosen.size = 14;
  chosen.style = UIFont::kBold;
  emit options->fontChanged(chosen);  // as the options window reports a choice
  EXPECT_EQ(form->font().family(), "DejaVu Serif");
  EXPECT_EQ(form->size(), designed);
  EXPECT_EQ(form->channelLamps[0]->height(), form->channelComboBoxes[0]->height() - 2);
  destroyWindows();
  destroyEngine();

  const ProfileFile ini(settings.fileName());
  EXPECT_EQ(ini.readString("Font", "Name", ""), "DejaVu Serif");
  EXPECT_EQ(ini.readInteger("Font", "Size", 0), 14);
  EXPECT_EQ(ini.readInteger("Font", "Style", 0), 1);
  EXPECT_EQ(ini.readInteger("Font", "Charset", 0), 128);

  createWindows();
  firstIdle();
  EXPECT_EQ(form->font().family(), "DejaVu Serif");
  EXPECT_EQ(form->font().pointSize(), 14);
  EXPECT_TRUE(form->font().bold());
  EXPECT_EQ(editor->font().family(), "DejaVu Serif");
  EXPECT_EQ(rename->font().family(), "DejaVu Serif");
  EXPECT_NE(version->font().family(), "DejaVu Serif");
  EXPECT_EQ(form->size(), designed);
}

// A position on the screen is used as stored; a window that was never placed (nothing stored,
// never shown) stores nothing, so that it is placed anew next time.
TEST_F(MainWindowTest, PositionsOnTheScreenAreStoredAndUsedUnchanged) {
  settings.write("[Tarvello]\nLeft=30\nTop=20\n[EditPresetsDialog]\nLeft=140\nTop=120\n");
  start(1, 1);
  EXPECT_EQ(form->pos(), QPoint(30, 20));
  EXPECT_EQ(editor->pos(), QPoint(140, 120));
  // Showing this window is enough to give it a position to store. The rename window is left
  // unshown, which is why its Left stays absent below.
  options->show();
  destroyWindows();
  const ProfileFile ini(settings.fileName());
  for (const char* section : {"Tarvello", "EditPresetsDialog", "OptionDialog"})
    EXPECT_NE(ini.readString(section, "Left", "<absent>"), "<absent>") << section;
  EXPECT_EQ(ini.readString("RenamePresetDialog", "Left", "<absent>"), "<absent>");
  EXPECT_EQ(ini.readInteger("EditPresetsDialog", "Left", 0), 140);
  EXPECT_EQ(ini.readInteger("Tarvello", "Top", 0), 20);
}

TEST_F(MainWindowTest, AnUnwritableSettingsFileIsReportedAtExitAndEveryStoreStillRuns) {
  start(1, 1);
  for (QWidget* dialog : std::initializer_list<QWidget*>{editor.get(), options.get(), rename.get()})
    dialog->show();                                 // a window that was shown stores its position
  ASSERT_TRUE(QDir().mkpath(settings.fileName()));  // a folder where the file should be
  std::vector<std::string> reported;
  // The reporter writes into a local vector, so it is removed before the test ends. It stays
  // through both teardowns, since windows and engine each store something.
  setErrorReporter([&](const std::exception& error) { reported.push_back(error.what()); });
  destroyWindows();
  destroyEngine();
  setErrorReporter(nullptr);
  // Rename, options, editor and main window positions, the font, and the engine's stores.
  EXPECT_GE(reported.size(), 8u);
  for (const std::string& message : reported) {
    EXPECT_NE(message.find(settings.fileName().toStdString()), std::string::npos) << message;
  }
}

// Panic reaches the engine from the menu's shortcut whichever of the program's windows has
// the focus.
TEST_F(MainWindowTest, CtrlKPanicsFromAnyWindow) {
  start(1, 1);
  midi.playShort(0, 0x403C90);
  // Discards the note-on, so that what is read later was sent by the panic alone.
  midi.takeSent(0);
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  QTest::keyClick(form.get(), Qt::Key_O, Qt::ControlModifier);
  ASSERT_TRUE(QTest::qWaitForWindowActive(options.get()));
  QTest::keyClick(options.get(), Qt::Key_K, Qt::ControlModifier);
  const auto sent = shortsSent(0);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), 0x003C80u) << "the note still down ends first";
  // 81 messages: one note-off for the held note 60, then five for each of the sixteen channels.
  EXPECT_EQ(sent.size(), 1u + 16 * 5);
}

// A device the settings name and that is absent is listed, chosen, and shown grey.
TEST_F(MainWindowTest, AnAbsentDeviceIsListedAndItsLampIsGrey) {
  settings.write(
      "[TarvelloEngine]\nMidiInDeviceName=Keys (1.0)\n"
      "[Preset_default]\nDevice3=Synth B (1.0)\n");
  start(1, 1);
  const QColor grey(128, 128, 128);
  EXPECT_EQ(form->midiInComboBox->currentText(), "Keys (1.0)");
  EXPECT_EQ(form->midiInLamp->color(), grey);
  EXPECT_EQ(form->channelComboBoxes[3]->currentText(), "Synth B (1.0)");
  EXPECT_EQ(form->channelLamps[3]->color(), grey);
  EXPECT_EQ(form->channelLamps[0]->color(), kLime) << "a present device as before";
  EXPECT_EQ(options->delayLabels.size(), 2u) << "a delay row for the absent synth too";
  EXPECT_EQ(form->channelLamps[3]->toolTip(), "missing");
  EXPECT_EQ(form->channelLamps[0]->toolTip(), "open");
}

// A lamp's tooltip names its state and, when the port could not open, the reason the MIDI
// service gave.
TEST_F(MainWindowTest, ALampSaysWhyItsDeviceFailedToOpen) {
  makeDevices(1, 2);
  // The refusal is in place before a channel asks for output 1. Until the assignment below nothing
  // uses that output, as the channels begin on output 0.
  midi.outputFaults(1).openRefused = true;
  createWindows();
  firstIdle();
  engine->setChannelDevice(5, 1);
  EXPECT_EQ(form->channelLamps[5]->color(), kMaroon);
  EXPECT_EQ(form->channelLamps[5]->toolTip(), "closed: open refused");
  midi.outputFaults(1).openRefused = false;
  engine->reopen();
  EXPECT_EQ(form->channelLamps[5]->toolTip(), "open");
}

TEST_F(MainWindowTest, WithoutDevicesTheListsAreEmptyAndDisabled) {
  start(0, 0);
  EXPECT_FALSE(form->midiInComboBox->isEnabled());
  EXPECT_EQ(form->midiInComboBox->count(), 0);
  for (QComboBox* list : form->channelComboBoxes)
    EXPECT_FALSE(list->isEnabled());
  EXPECT_TRUE(form->presetComboBox->isEnabled());
}

// The lists take in a device plugged in while the program runs, and the lamps of one
// switched off turn grey until it is back.
TEST_F(MainWindowTest, ListsAndLampsFollowDevicesThatComeAndGo) {
  start(1, 1);
  const QColor grey(128, 128, 128);
  midi.addOutput("Late");
  midi.addInput("Late Keys");
  // Word of a device coming or going reaches the windows through the event loop, so events have to
  // run before the lists and lamps are read.
  test::pumpEvents();
  for (QComboBox* list : form->channelComboBoxes) {
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->itemText(1), "Late (1.0)");
  }
  EXPECT_EQ(form->midiInComboBox->count(), 2);

  midi.setOutputPresent(0, false);
  midi.setInputPresent(0, false);
  test::pumpEvents();
  EXPECT_EQ(form->channelLamps[0]->color(), grey);
  EXPECT_EQ(form->channelLamps[0]->toolTip(), "missing");
  EXPECT_EQ(form->midiInLamp->color(), grey);
  EXPECT_EQ(form->channelComboBoxes[0]->currentText(), "Out 0 (1.0)") << "still chosen";

  midi.setOutputPresent(0, true);
  midi.setInputPresent(0, true);
  test::pumpEvents();
  EXPECT_EQ(form->channelLamps[0]->color(), kLime);
  EXPECT_EQ(form->channelLamps[0]->toolTip(), "open");
  EXPECT_EQ(form->midiInLamp->color(), kLime);
}

// A lamp flickers brighter for a moment when its device passes MIDI: the input's for what
// arrives, every channel's on an output for what that output sends; then it shows its state
// colour again. A lamp whose device passed nothing stays as it is.
TEST_F(MainWindowTest, ALampFlickersWithTrafficAndReturns) {
  start(1, 2);
  engine->setChannelDevice(5, 1);
  // Leaves time for a flicker from the start itself to end, so that what is seen next comes from
  // the note played below.
  QTest::qWait(3 * Lamp::kFlashMs);
  midi.playShort(0, 0x403C90);  // channel 1, on output 0
  ASSERT_TRUE(
      test::waitFor([&] { return form->midiInLamp->isFlashing(); }, std::chrono::seconds(1)));
  EXPECT_NE(form->midiInLamp->color(), kLime);
  // Lime is already at full brightness, so lighter(160) takes the excess from its saturation
  // instead and gives a paler green, about (153, 255, 153).
  EXPECT_EQ(form->midiInLamp->color(), kLime.lighter(160));
  EXPECT_TRUE(form->channelLamps[0]->isFlashing());
  EXPECT_TRUE(form->channelLamps[1]->isFlashing()) << "channel 2 is on output 0 as well";
  EXPECT_FALSE(form->channelLamps[5]->isFlashing()) << "output 1 sent nothing";
  EXPECT_TRUE(
      test::waitFor([&] { return !form->midiInLamp->isFlashing(); }, std::chrono::seconds(1)));
  EXPECT_EQ(form->midiInLamp->color(), kLime);
  EXPECT_EQ(form->channelLamps[0]->color(), kLime);
}

}  // namespace
}  // namespace tarvello
