#include "Program.h"

#include <QApplication>

#include "EditPresetsDlg.h"
#include "Engine.h"
#include "MidiIO.h"
#include "OptionDlg.h"
#include "RenPresetDlg.h"
#include "SignalBridge.h"
#include "SingleInstance.h"
#include "TarvelloFrm.h"
#include "VersionDlg.h"

namespace tarvello {

int RunProgram(const ProgramServices& services) {
  TDeviceCatalogue catalogue(services.midi, ReadStoredDevices(services.iniFileName));
  int result = 0;
  {
    TTarvelloEngine engine(
        {services.midi, services.timers, services.clock, catalogue, services.iniFileName});
    TheEngine = &engine;
    QCoreApplication::setApplicationName(QStringLiteral("Tarvello for Orvane"));
    {
      TTarvelloForm mainWindow(engine, catalogue, services.iniFileName);
      TEditPresetsDialog editPresetsDialog(engine.Presets(), services.iniFileName);
      TOptionDialog optionDialog(engine, catalogue, services.iniFileName);
      TRenamePresetDialog renamePresetDialog(engine.Presets(), services.iniFileName);
      TVersionDialog versionDialog;
      editPresetsDialog.SetRenameDialog(&renamePresetDialog);
      mainWindow.SetDialogs(
          {&editPresetsDialog, &optionDialog, &renamePresetDialog, &versionDialog});
      const SignalBridge signalBridge([&mainWindow] { mainWindow.close(); });
      if (services.instance != nullptr) {
        services.instance->OnActivate = [&mainWindow](SingleInstance*) {
          mainWindow.setWindowState(mainWindow.windowState() & ~Qt::WindowMinimized);
          mainWindow.show();
          mainWindow.raise();
          mainWindow.activateWindow();
        };
      }
      mainWindow.show();
      FollowDevices(services.midi, catalogue, engine);
      result = QApplication::exec();
      services.midi.watchDevices({});
      if (services.instance != nullptr) services.instance->OnActivate.clear();
    }
  }
  TheEngine = nullptr;
  return result;
}

int RunHeadless(const ProgramServices& services) {
  TDeviceCatalogue catalogue(services.midi, ReadStoredDevices(services.iniFileName));
  int result = 0;
  {
    TTarvelloEngine engine(
        {services.midi, services.timers, services.clock, catalogue, services.iniFileName});
    TheEngine = &engine;
    const SignalBridge signalBridge([] { QCoreApplication::quit(); });
    engine.Start();
    FollowDevices(services.midi, catalogue, engine);
    result = QCoreApplication::exec();
    services.midi.watchDevices({});
  }
  TheEngine = nullptr;
  return result;
}

}  // namespace tarvello
