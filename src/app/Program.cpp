/*
 * Runs the program in one of three ways on the same base: with windows, headless, or as a single
 * measurement. Each hands a function to withEngine, which lends it the catalogue and the engine
 * for as long as its message loop runs. What the function builds on its stack is gone before the
 * engine is, and the engine before the catalogue. The MIDI service and the instance outlive them
 * all, so callbacks left with those two are emptied once the loop ends.
 */
#include "app/Program.h"

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <functional>

#include "app/SignalBridge.h"
#include "app/SingleInstance.h"
#include "engine/CycleLatencyMeasurer.h"
#include "engine/Engine.h"
#include "midi/DeviceCatalogue.h"
#include "platform/SoundInput.h"
#include "ui/MainWindow.h"
#include "ui/MeasureDialog.h"
#include "ui/OptionsDialog.h"
#include "ui/PresetEditor.h"
#include "ui/RenamePresetDialog.h"
#include "ui/VersionDialog.h"

namespace tarvello {

namespace {

// The catalogue and the engine, then `run` with them (which runs the loop and returns its exit
// code); the engine is destroyed, storing its settings, before the catalogue.
int withEngine(const ProgramServices& services,
               const std::function<int(DeviceCatalogue&, Engine&)>& run) {
  DeviceCatalogue catalogue(services.midi, readStoredDevices(services.iniFileName));
  int result = 0;
  {
    // The inner scope ends the engine's life while the catalogue it refers to still stands.
    // TheEngine is cleared only after that, so it stays set while the engine is being destroyed.
    Engine engine({services.midi, catalogue, services.iniFileName});
    TheEngine = &engine;
    result = run(catalogue, engine);
  }
  TheEngine = nullptr;
  return result;
}

}  // namespace

int runProgram(const ProgramServices& services) {
  return withEngine(services, [&services](DeviceCatalogue& catalogue, Engine& engine) {
    QCoreApplication::setApplicationName(QStringLiteral("Tarvello for Orvane"));
    // The main window first: each window connects to the engine's signals as it is made, and
    // the main window shows a change before the dialogs do.
    MainWindow mainWindow(engine, catalogue, services.iniFileName);
    PresetEditor editPresetsDialog(engine, services.iniFileName);
    // Made before the options window, which keeps a pointer to it, and so destroyed after that
    // window.
    CycleLatencyMeasurer measurer(engine, services.midi, catalogue);
    OptionsDialog optionDialog(engine, catalogue, services.iniFileName);
    optionDialog.setLatencyMeasurer(&measurer);
    if (MeasureDialog* measureDialog = optionDialog.measureDialog()) {
      // Filled in before the connection is made, so that loading the settings cannot write them
      // back.
      measureDialog->setSettings(readMeasureSettings(services.iniFileName));
      QObject::connect(measureDialog, &MeasureDialog::settingsChanged,
                       [&services](const MeasureSettings& settings) {
                         storeMeasureSettings(services.iniFileName, settings);
                       });
    }
    RenamePresetDialog renamePresetDialog(engine.presets(), services.iniFileName);
    VersionDialog versionDialog;
    editPresetsDialog.setRenameDialog(&renamePresetDialog);
    mainWindow.setDialogs({&editPresetsDialog, &optionDialog, &renamePresetDialog, &versionDialog});
    // Declared after the main window, so the handlers are gone before the window they would close.
    const SignalBridge signalBridge([&mainWindow] { mainWindow.close(); });
    if (services.instance != nullptr) {
      services.instance->onActivate = [&mainWindow](SingleInstance*) {
        // Clears the minimized bit alone: a window that was maximized comes back maximized.
        mainWindow.setWindowState(mainWindow.windowState() & ~Qt::WindowMinimized);
        mainWindow.show();
        mainWindow.raise();
        mainWindow.activateWindow();
      };
    }
    mainWindow.show();
    followDevices(services.midi, catalogue, engine);
    const int result = QApplication::exec();
    services.midi.watchDevices({});
    // The callback refers to the main window, which is destroyed on return, while the instance
    // lives on.
    if (services.instance != nullptr) services.instance->onActivate.clear();
    return result;
  });
}

int runHeadless(const ProgramServices& services) {
  return withEngine(services, [&services](DeviceCatalogue& catalogue, Engine& engine) {
    // The bridge calls this from the message loop, so a signal that comes before exec() waits in
    // its socket instead of making a quit() that has no effect.
    const SignalBridge signalBridge([] { QCoreApplication::quit(); });
    // Called directly here; with windows, the message loop's first idle moment starts the engine.
    engine.start();
    followDevices(services.midi, catalogue, engine);
    const int result = QCoreApplication::exec();
    services.midi.watchDevices({});
    return result;
  });
}

int runMeasure(const ProgramServices& services, const QStringList& devices, const QString& from,
               bool apply) {
  return withEngine(services, [&](DeviceCatalogue& catalogue, Engine& engine) {
    auto tell = [](const QString& text) {
      std::fprintf(stderr, "tarvello: %s\n", text.toLocal8Bit().constData());
    };
    // Only the delays applied are stored, and then as Quit stores: until then the file is left
    // as the user has it, also when it cannot be written.
    engine.setStoring(false);
    engine.start();
    CycleLatencyMeasurer measurer(engine, services.midi, catalogue);
    // This check also covers a service without a sound input, whose null pointer must not be
    // dereferenced further down.
    if (!measurer.available()) {
      tell(measurer.unavailableReason());
      return 2;
    }
    std::vector<int> ids;
    for (const QString& name : devices) {
      // The place in the catalogue's output names is also the number the engine and the measurer
      // know the output by; -1 means the name is not there.
      const int id = catalogue.outputNames.indexOf(name);
      if (id < 0) {
        tell(QStringLiteral("no output device \"%1\" (--list-devices lists them).").arg(name));
        return 2;
      }
      ids.push_back(id);
    }
    // Each synth heard through its own output, or all through one (a mixer's, an interface's):
    // what is connected to our input adds up there.
    SoundInput& input = *services.midi.soundInput();
    std::vector<std::string> connected;
    // Empty parts are dropped: "a,,b" gives a and b, and an empty list makes no connection.
    for (const QString& source : from.split(',', Qt::SkipEmptyParts)) {
      if (!measurer.audioSources().contains(source)) {
        tell(QStringLiteral("no JACK audio output \"%1\".").arg(source));
        return 2;
      }
      if (input.connectSoundSource(source.toStdString())) connected.push_back(source.toStdString());
    }
    std::vector<DeviceLatency> results;
    // Connected before start(), which can already report a device that does not open.
    QObject::connect(&measurer, &LatencyMeasurer::deviceMeasured,
                     [&](int, const DeviceLatency& result) {
                       // Failures are kept as well, since the check for all devices below reads
                       // their outcomes.
                       results.push_back(result);
                       if (result.outcome != DeviceLatency::Outcome::Measured) {
                         tell(result.message);
                         return;
                       }
                       std::printf("%s\t%.1f\t%.1f\n", result.device.toLocal8Bit().constData(),
                                   result.latencyMs, result.spreadMs);
                       // Into a pipe or a file, stdout is buffered in blocks; the flush hands on
                       // each line as its device is done.
                       std::fflush(stdout);
                     });
    QObject::connect(&measurer, &LatencyMeasurer::finished, [] { QCoreApplication::quit(); });
    // During a measurement a signal does not quit at once: the measurer first gives the probe up
    // to a second to end its note. It also reports the current device as cancelled, so the exit
    // code becomes 1.
    const SignalBridge signalBridge([&measurer] { measurer.cancel(); });
    const bool started = measurer.start(ids, QString(), readMeasureSettings(services.iniFileName));
    if (started) QCoreApplication::exec();
    for (const std::string& source : connected)
      input.disconnectSoundSource(source);
    if (!started) {
      tell(QStringLiteral("the measurement could not start."));
      return 2;
    }
    const bool all = std::all_of(results.begin(), results.end(), [](const DeviceLatency& result) {
      return result.outcome == DeviceLatency::Outcome::Measured;
    });
    if (apply && all) {
      // Holds the delay of every output, measured or not, because it is indexed by output number,
      // as is the proposal made from it. The results follow the order of the ids, the order in
      // which the measurer takes the devices.
      std::vector<std::uint32_t> current;
      for (int id = 0; id < engine.midiOutCount(); ++id)
        current.push_back(engine.outputDelay(id));
      const std::vector<std::uint32_t> proposed =
          LatencyMeasurer::proposeDelays(results, ids, current);
      for (const int id : ids)
        engine.setOutputDelay(id, proposed[static_cast<std::size_t>(id)]);
      // Switched on again before this function returns, because the engine stores as withEngine
      // destroys it.
      engine.setStoring(true);
    } else if (apply) {
      tell(QStringLiteral("nothing stored: not every device was measured."));
    }
    // The counts are compared too, since all_of is also true of an empty list. Three devices with
    // three measured results give 0; one failure among them gives 1.
    return all && results.size() == ids.size() ? 0 : 1;
  });
}

}  // namespace tarvello
