#pragma once

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <memory>

#include "EditPresetsDlg.h"
#include "EngineFixture.h"
#include "OptionDlg.h"
#include "RenPresetDlg.h"
#include "TarvelloFrm.h"
#include "VersionDlg.h"

namespace tarvello::test {

// The five windows over an engine with virtual devices, created and destroyed in the
// program's order. Timer ticks and time are the test's own.
class WindowFixture : public EngineFixture {
 protected:
  void createWindows() {
    if (!engine) makeEngine(timers, clock);
    form = std::make_unique<TTarvelloForm>(*engine, *catalogue, settings.fileName());
    editor = std::make_unique<TEditPresetsDialog>(engine->Presets(), settings.fileName());
    options = std::make_unique<TOptionDialog>(*engine, *catalogue, settings.fileName());
    rename = std::make_unique<TRenamePresetDialog>(engine->Presets(), settings.fileName());
    version = std::make_unique<TVersionDialog>();
    editor->SetRenameDialog(rename.get());
    form->SetDialogs({editor.get(), options.get(), rename.get(), version.get()});
    form->show();
  }

  // Runs an event loop until it has nothing to do, which starts the engine.
  void firstIdle() {
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }

  void start(int inputs, int outputs) {
    makeDevices(inputs, outputs);
    createWindows();
    firstIdle();
  }

  void destroyWindows() {
    version.reset();
    rename.reset();
    options.reset();
    editor.reset();
    form.reset();
  }

  void TearDown() override {
    destroyWindows();
    EngineFixture::TearDown();
  }

  RecordingTimerService timers;
  ManualClock clock;
  std::unique_ptr<TTarvelloForm> form;
  std::unique_ptr<TEditPresetsDialog> editor;
  std::unique_ptr<TOptionDialog> options;
  std::unique_ptr<TRenamePresetDialog> rename;
  std::unique_ptr<TVersionDialog> version;
};

}  // namespace tarvello::test
