// Start-up and shutdown, in this order and in reverse:
//   the application object, the settings path, the MIDI and timer services, the device
//   catalogue, the engine (which reads the preset list), the title, the main window, the
//   preset editor, the options, rename and version windows; then the message loop, whose first idle
//   moment starts the engine. Closing the main window (Quit, the close box, SIGTERM or SIGINT) ends
//   the loop; each object is then destroyed after the ones created after it, so every settings
//   write at shutdown still finds what it reads.
#include <cstdio>

#include "Clock.h"
#include "EditPresetsDlg.h"
#include "Engine.h"
#include "ErrorReport.h"
#include "IniDefs.h"
#include "MidiIO.h"
#include "OptionDlg.h"
#include "RenPresetDlg.h"
#include "RtMidiService.h"
#include "SignalBridge.h"
#include "TarvelloApplication.h"
#include "TarvelloFrm.h"
#include "ThreadTimerService.h"
#include "UserFolder.h"
#include "VersionDlg.h"

int main(int argc, char* argv[]) {
  using namespace tarvello;

  TarvelloApplication app(argc, argv);
  bool storeFailed = false;
  SetErrorReporter([&storeFailed](const std::exception& error) {
    std::fprintf(stderr, "tarvello: %s\n", error.what());
    storeFailed = true;
  });

  const IniDefs iniDefs = MakeIniDefs(QCoreApplication::applicationFilePath(), UserConfigFolder());
  RtMidiService midi("Tarvello");
  ThreadTimerService timers;
  const MonotonicClock clock;
  const TDeviceCatalogue catalogue(midi);

  int result = 0;
  {
    TTarvelloEngine engine({midi, timers, clock, catalogue, iniDefs.IniFileName});
    TheEngine = &engine;
    QCoreApplication::setApplicationName(QStringLiteral("Tarvello for Orvane"));
    {
      TTarvelloForm mainWindow(engine, catalogue, iniDefs.IniFileName);
      TEditPresetsDialog editPresetsDialog(engine.Presets(), iniDefs.IniFileName);
      TOptionDialog optionDialog(engine, catalogue, iniDefs.IniFileName);
      TRenamePresetDialog renamePresetDialog(engine.Presets(), iniDefs.IniFileName);
      TVersionDialog versionDialog;
      editPresetsDialog.SetRenameDialog(&renamePresetDialog);
      mainWindow.SetDialogs(
          {&editPresetsDialog, &optionDialog, &renamePresetDialog, &versionDialog});
      const SignalBridge signalBridge([&mainWindow] { mainWindow.close(); });
      mainWindow.show();
      result = QApplication::exec();
    }
  }
  TheEngine = nullptr;
  return storeFailed ? 1 : result;
}
