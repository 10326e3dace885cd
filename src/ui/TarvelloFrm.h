#pragma once

#include <QMetaObject>
#include <QString>
#include <QWidget>
#include <array>

#include "MidiIO.h"
#include "UIFont.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;

namespace tarvello {

class TEditPresetsDialog;
class TLED;
class TOptionDialog;
class TPresets;
class TRenamePresetDialog;
class TTarvelloEngine;
class TVersionDialog;

// The windows created after the main window, which it reaches from its first idle moment on.
struct TarvelloDialogs {
  TEditPresetsDialog* EditPresetsDialog = nullptr;
  TOptionDialog* OptionDialog = nullptr;
  TRenamePresetDialog* RenamePresetDialog = nullptr;
  TVersionDialog* VersionDialog = nullptr;
};

// The main window: the input device, the active preset, and one row per MIDI channel with
// its output device and a lamp for that device's port. Every selection and lamp colour comes
// from an engine notification; every user choice goes to the engine unchanged. At the first
// moment the event loop has nothing to do, it applies the user's font and starts the engine.
class TTarvelloForm : public QWidget {
 public:
  static constexpr int kClientWidth = 768;
  static constexpr int kClientHeight = 376;
  static constexpr int kChannels = 16;
  static constexpr std::array<const char*, kChannels> ChannelLabelTexts = {
      "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "Z"};
  // The channel index shown on each screen row: MIDI channel 10 is the last row, "Z".
  static constexpr std::array<int, kChannels> ChannelOrder = {0, 1,  2,  3,  4,  5,  6,  7,
                                                              8, 10, 11, 12, 13, 14, 15, 9};

  TTarvelloForm(TTarvelloEngine& engine, const TDeviceCatalogue& catalogue, QString iniFileName);
  ~TTarvelloForm() override;

  void SetDialogs(const TarvelloDialogs& dialogs);
  const UIFont& Font() const { return uiFont_; }
  // The window's own font, before the user's is read.
  static UIFont DesignedFont();

  QGroupBox* const MidiInGroupBox;
  QComboBox* const MidiInComboBox;
  QGroupBox* const OptionGroupBox;
  QPushButton* const OptionSetupButton;
  QGroupBox* const PresetGroupBox;
  QComboBox* const PresetComboBox;
  QPushButton* const EditPresetButton;
  QGroupBox* const MidiOutGroupBox;
  TLED* MidiInLED = nullptr;
  std::array<QComboBox*, kChannels> ChannelComboBoxes{};  // by channel index, not row
  std::array<QLabel*, kChannels> ChannelLabels{};
  std::array<TLED*, kChannels> ChannelLEDs{};
  QMenu* const TarvelloPopupMenu;
  QAction* OptionSetupCommand = nullptr;
  QAction* PresetEditCommand = nullptr;
  QAction* ReopenCommand = nullptr;
  QAction* PanicCommand = nullptr;
  QAction* VersionCommand = nullptr;
  QAction* MinimizeCommand = nullptr;
  QAction* QuitCommand = nullptr;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  // Closing the main window ends the program, whatever other window is open.
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void FormDestroy();
  void CreateChannelRows();
  void CreateCommands();
  void FirstIdle();
  void ApplyFont();
  void OptionFontChanged(const UIFont& font);
  void FillPresetComboBox(const TPresets& presets);

  void MidiInComboBoxChange(int index);
  void ChannelComboBoxChange(QComboBox* sender);
  void PresetComboBoxChange(int index);
  void OptionSetupButtonClick();
  void EditPresetButtonClick();
  void ReopenCommandClick();
  void PanicCommandClick();
  void VersionCommandClick();
  void MinimizeCommandClick();
  void QuitCommandClick();

  static void ShowLamp(TLED* lamp, bool missing, TMidiIOState state, const QString& failure);
  void EngineMidiInDeviceChanged(int index);
  void EngineMidiInStateChanged(TMidiIOState state);
  void EngineOutputDelayChanged(int index, std::uint32_t milliseconds);
  void EngineChannelDeviceChanged(int channel, int index);
  void EngineOutputStateChanged(int index, TMidiIOState state);
  void EnginePresetIndexChanged(int index);
  void EnginePresetsChanged(TPresets* presets);
  void EngineTimerIntervalChanged(int interval);
  // The lists take in the devices the catalogue gained, and the lamps show who is missing.
  void EngineDevicesChanged();

  TTarvelloEngine& engine_;
  const TDeviceCatalogue& catalogue_;
  const QString iniFileName_;
  TarvelloDialogs dialogs_;
  UIFont uiFont_;
  QMetaObject::Connection firstIdle_;
};

}  // namespace tarvello
