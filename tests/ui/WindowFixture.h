#pragma once

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <memory>

#include "EngineFixture.h"
#include "ui/MainWindow.h"
#include "ui/OptionsDialog.h"
#include "ui/PresetEditor.h"
#include "ui/RenamePresetDialog.h"
#include "ui/VersionDialog.h"

namespace tarvello::test {

// The five windows over an engine with virtual devices, created and destroyed in the
// program's order. Timer ticks and time are the test's own.
class WindowFixture : public EngineFixture {
 protected:
  void createWindows() {
    if (!engine) makeEngine(clock);
    form = std::make_unique<MainWindow>(*engine, *catalogue, settings.fileName());
    editor = std::make_unique<PresetEditor>(*engine, settings.fileName());
    options = std::make_unique<OptionsDialog>(*engine, *catalogue, settings.fileName());
    rename = std::make_unique<RenamePresetDialog>(engine->presets(), settings.fileName());
    version = std::make_unique<VersionDialog>();
    editor->setRenameDialog(rename.get());
    form->setDialogs({editor.get(), options.get(), rename.get(), version.get()});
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

  ManualClock clock;
  std::unique_ptr<MainWindow> form;
  std::unique_ptr<PresetEditor> editor;
  std::unique_ptr<OptionsDialog> options;
  std::unique_ptr<RenamePresetDialog> rename;
  std::unique_ptr<VersionDialog> version;
};

}  // namespace tarvello::test
