#pragma once

#include <QMetaObject>
#include <QString>
#include <QWidget>
#include <array>

#include "midi/DeviceCatalogue.h"
#include "midi/MidiPort.h"
#include "ui/UIFont.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;

namespace tarvello {

class Lamp;
class OptionsDialog;
class PresetEditor;
class RenamePresetDialog;
class PresetList;
class Engine;
class VersionDialog;

// The windows created after the main window, which it reaches from its first idle moment on.
struct MainWindowDialogs {
  PresetEditor* presetEditor = nullptr;
  OptionsDialog* optionsDialog = nullptr;
  RenamePresetDialog* renamePresetDialog = nullptr;
  VersionDialog* versionDialog = nullptr;
};

// The main window: the input device, the active preset, and one row per MIDI channel with
// its output device and a lamp for that device's port. Every selection and lamp colour comes
// from an engine notification; every user choice goes to the engine unchanged. At the first
// moment the event loop has nothing to do, it applies the user's font and starts the engine.
class MainWindow : public QWidget {
 public:
  static constexpr int kClientWidth = 768;
  static constexpr int kClientHeight = 376;
  static constexpr int kChannels = 16;
  static constexpr std::array<const char*, kChannels> kRowLabels = {
      "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "Z"};
  // The channel index shown on each screen row: MIDI channel 10 is the last row, "Z".
  static constexpr std::array<int, kChannels> kChannelOrder = {0, 1,  2,  3,  4,  5,  6,  7,
                                                               8, 10, 11, 12, 13, 14, 15, 9};

  MainWindow(Engine& engine, const DeviceCatalogue& catalogue, QString iniFileName);
  ~MainWindow() override;

  void setDialogs(const MainWindowDialogs& dialogs);
  const UIFont& uiFont() const { return uiFont_; }
  // The window's own font, before the user's is read.
  static UIFont designedFont();

  QGroupBox* const midiInGroupBox;
  QComboBox* const midiInComboBox;
  QGroupBox* const optionGroupBox;
  QPushButton* const optionSetupButton;
  QGroupBox* const presetGroupBox;
  QComboBox* const presetComboBox;
  QPushButton* const editPresetButton;
  QGroupBox* const midiOutGroupBox;
  Lamp* midiInLamp = nullptr;
  std::array<QComboBox*, kChannels> channelComboBoxes{};  // by channel index, not row
  std::array<QLabel*, kChannels> channelLabels{};
  std::array<Lamp*, kChannels> channelLamps{};
  QMenu* const contextMenu;
  QAction* optionSetupAction = nullptr;
  QAction* presetEditAction = nullptr;
  QAction* reopenAction = nullptr;
  QAction* panicAction = nullptr;
  QAction* versionAction = nullptr;
  QAction* minimizeAction = nullptr;
  QAction* quitAction = nullptr;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  // Closing the main window ends the program, whatever other window is open.
  void closeEvent(QCloseEvent* event) override;

 private:
  void createChannelRows();
  void createActions();
  void firstIdle();
  void applyFont();
  void optionsFontChanged(const UIFont& font);
  void fillPresetComboBox(const PresetList& presets);

  void midiInComboBoxChange(int index);
  void channelComboBoxChange(QComboBox* sender);
  void presetComboBoxChange(int index);
  void optionSetupButtonClick();
  void editPresetButtonClick();
  void reopenTriggered();
  void panicTriggered();
  void versionTriggered();
  void minimizeTriggered();
  void quitTriggered();

  static void showLamp(Lamp* lamp, bool missing, MidiPortState state, const MidiPort& port);
  void showOutputLamp(Lamp* lamp, int device, MidiPortState state);
  void engineMidiInDeviceChanged(int index);
  void engineMidiInStateChanged(MidiPortState state);
  void engineChannelDeviceChanged(int channel, int index);
  void engineOutputStateChanged(int index, MidiPortState state);
  void engineLinksChanged();
  void enginePresetIndexChanged(int index);
  void enginePresetsChanged();
  // The lists take in the devices the catalogue gained, and the lamps show who is missing.
  void engineDevicesChanged();

  Engine& engine_;
  const DeviceCatalogue& catalogue_;
  const QString iniFileName_;
  MainWindowDialogs dialogs_;
  UIFont uiFont_;
  QMetaObject::Connection firstIdleConnection_;
};

}  // namespace tarvello
