#include "Program.h"

#include <QApplication>
#include <functional>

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

namespace {

// The catalogue and the engine, then `run` with them (which runs the loop and returns its exit
// code); the engine is destroyed, storing its settings, before the catalogue.
int WithEngine(const ProgramServices& services,
               const std::function<int(TDeviceCatalogue&, TTarvelloEngine&)>& run) {
  TDeviceCatalogue catalogue(services.midi, ReadStoredDevices(services.iniFileName));
  int result = 0;
  {
    TTarvelloEngine engine(
        {services.midi, services.timers, services.clock, catalogue, services.iniFileName});
    TheEngine = &engine;
    result = run(catalogue, engine);
  }
  TheEngine = nullptr;
  return result;
}

}  // namespace

int RunProgram(const ProgramServices& services) {
  return WithEngine(services, [&services](TDeviceCatalogue& catalogue, TTarvelloEngine& engine) {
    QCoreApplication::setApplicationName(QStringLiteral("Tarvello for Orvane"));
    TTarvelloForm mainWindow(engine, catalogue, services.iniFileName);
    TEditPresetsDialog editPresetsDialog(engine.Presets(), services.iniFileName);
    TOptionDialog optionDialog(engine, catalogue, services.iniFileName);
    TRenamePresetDialog renamePresetDialog(engine.Presets(), services.iniFileName);
    TVersionDialog versionDialog;
    editPresetsDialog.SetRenameDialog(&renamePresetDialog);
    mainWindow.SetDialogs({&editPresetsDialog, &optionDialog, &renamePresetDialog, &versionDialog});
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
    const int result = QApplication::exec();
    services.midi.watchDevices({});
    if (services.instance != nullptr) services.instance->OnActivate.clear();
    return result;
  });
}

int RunHeadless(const ProgramServices& services) {
  return WithEngine(services, [&services](TDeviceCatalogue& catalogue, TTarvelloEngine& engine) {
    const SignalBridge signalBridge([] { QCoreApplication::quit(); });
    engine.Start();
    FollowDevices(services.midi, catalogue, engine);
    const int result = QCoreApplication::exec();
    services.midi.watchDevices({});
    return result;
  });
}

}  // namespace tarvello
