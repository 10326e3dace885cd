#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <functional>

#include "TestSupport.h"
#include "Windows.h"
#include "app/Program.h"
#include "app/SingleInstance.h"
#include "app/TarvelloApplication.h"
#include "platform/Clock.h"
#include "platform/ProfileFile.h"
#include "platform/virtual/VirtualMidiService.h"
#include "ui/MainWindow.h"
#include "ui/OptionsDialog.h"
#include "ui/PresetEditor.h"
#include "ui/RenamePresetDialog.h"
#include "ui/VersionDialog.h"

namespace tarvello {
namespace {

using test::findWindow;

MainWindow& mainWindow() {
  return *findWindow<MainWindow>();
}

void pressOnMainWindow(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
  mainWindow().activateWindow();
  [[maybe_unused]] const bool active = QTest::qWaitForWindowActive(&mainWindow());
  QTest::keyClick(&mainWindow(), key, modifiers);
}

struct OpenWindow {
  const char* name;
  bool modal;
  std::function<void()> open;  // a modal window's loop runs inside
};

struct QuitWay {
  const char* name;
  std::function<void()> quit;
};

// The whole program, in this process, over virtual devices: another window is opened, then
// the main window is closed one way or another. The program must end by itself, with every
// settings write of a normal exit done.
TEST(Quit, ClosingTheMainWindowEndsTheProgramWhateverOtherWindowIsOpen) {
  const OpenWindow windows[] = {
      {"options", false, [] { pressOnMainWindow(Qt::Key_O); }},
      {"preset editor", false, [] { pressOnMainWindow(Qt::Key_P); }},
      {"error message", false, [] { showError("Cannot write the settings file"); }},
      {"version (modal)", true, [] { pressOnMainWindow(Qt::Key_F1, Qt::NoModifier); }},
      {"rename (modal)", true,
       [] {
         pressOnMainWindow(Qt::Key_P);
         auto* editor = findWindow<PresetEditor>();
         [[maybe_unused]] const bool active = QTest::qWaitForWindowActive(editor);
         QTest::keyClicks(editor->newPresetEdit, "Live");
         QTest::keyClick(editor->newPresetEdit, Qt::Key_A, Qt::ControlModifier);
         QTest::keyClick(editor->newPresetEdit, Qt::Key_R, Qt::ControlModifier);
       }},
  };
  const QuitWay ways[] = {
      {"Ctrl+Q", [] { pressOnMainWindow(Qt::Key_Q); }},
      {"close box", [] { mainWindow().close(); }},
      {"SIGTERM", [] { std::raise(SIGTERM); }},
      {"SIGINT", [] { std::raise(SIGINT); }},
  };
  for (const OpenWindow& window : windows) {
    for (const QuitWay& way : ways) {
      // Nobody can reach the main window's keys or close box past a modal window.
      if (window.modal && way.name[0] != 'S') continue;
      SCOPED_TRACE(std::string(window.name) + ", " + way.name);
      test::TempSettings settings;
      VirtualMidiService midi;
      midi.addInput("Keys");
      midi.addOutput("Synth");
      const MonotonicClock clock;

      bool opened = false;
      bool timedOut = false;
      // Start-up lets events run while it applies the stored preset, and a preset added then
      // rightly stores nothing for the preset being applied: the window opens only once the
      // main window shows the preset in use. The wait re-arms a timer instead of nesting a
      // loop, which would stop start-up where it is.
      std::function<void()> openOnceStarted = [&] {
        auto* form = findWindow<MainWindow>();
        if (form == nullptr || form->presetComboBox->currentIndex() < 0) {
          QTimer::singleShot(20, openOnceStarted);
          return;
        }
        QTimer::singleShot(200, [&] {
          opened = findWindow<MainWindow>() != nullptr &&
                   QApplication::topLevelWidgets().size() > 0 &&
                   (QApplication::activeModalWidget() != nullptr) == window.modal;
          way.quit();
        });
        window.open();
      };
      QTimer::singleShot(100, openOnceStarted);
      QTimer watchdog;
      watchdog.setSingleShot(true);
      QObject::connect(&watchdog, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(99);
      });
      watchdog.start(5000);
      const int result = runProgram({midi, settings.fileName()});
      watchdog.stop();

      EXPECT_TRUE(opened);
      EXPECT_FALSE(timedOut) << "the program went on running";
      EXPECT_EQ(result, 0);
      const ProfileFile ini(settings.fileName());
      EXPECT_NE(ini.readString("Tarvello", "Left", "-"), "-");
      EXPECT_EQ(ini.readString("Font", "Name", "-"), "MS UI Gothic");
      EXPECT_EQ(ini.readString("TarvelloEngine", "MidiInDeviceName", "-"), "Keys (1.0)");
      EXPECT_EQ(ini.readString("Preset_default", "Device0", "-"), "Synth (1.0)");
      EXPECT_NE(ini.readString("Presets", "PresetsCount", "-"), "-");
      for (QWidget* left : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(left->isVisible()) << left->metaObject()->className();
      }
    }
  }
}

// A later start with the same settings file brings the main window of the running program
// forward, out of the task bar if it was minimized.
TEST(Quit, ALaterStartBringsTheMainWindowForward) {
  test::TempSettings settings;
  VirtualMidiService midi;
  const MonotonicClock clock;
  SingleInstance instance(settings.fileName());
  ASSERT_TRUE(instance.listen());
  bool minimized = false, forward = false;
  QTimer::singleShot(200, [&] {
    mainWindow().showMinimized();
    minimized = mainWindow().isMinimized();
    SingleInstance(settings.fileName()).askRunningInstance();
    QTimer::singleShot(300, [&] {
      forward = !mainWindow().isMinimized() && mainWindow().isVisible();
      mainWindow().close();
    });
  });
  EXPECT_EQ(runProgram({midi, settings.fileName(), &instance}), 0);
  EXPECT_TRUE(minimized);
  EXPECT_TRUE(forward);
}

}  // namespace
}  // namespace tarvello
