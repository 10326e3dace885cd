#pragma once

#include <QDialog>
#include <vector>

#include "MidiSystem.h"
#include "Notify.h"
#include "UIFont.h"

#include <QTabWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace tarvello {

class LatencyMeasurer;
class MeasureDialog;
class TDeviceCatalogue;
class TTarvelloEngine;

// Tabbed pages that can tell the size of their pages while the window is still hidden.
class TPageControl : public QTabWidget {
 public:
  using QTabWidget::QTabWidget;
  QRect PageRect() const;
};

// The delay of each output device, the timer period, the font and the MIDI system. Delays and
// period go to the engine as they are edited; the engine's notifications come back through the
// main window. The MIDI system is stored as it is chosen and is used from the next start. The
// window only ever grows with its font and device names.
class TOptionDialog : public QDialog {
 public:
  TOptionDialog(TTarvelloEngine& engine, const TDeviceCatalogue& catalogue, QString iniFileName);
  ~TOptionDialog() override;

  // Takes the font and lays the window out again.
  void ApplyFont(const UIFont& font);
  void SetDelayPosition(int index, std::uint32_t milliseconds);
  void SetTimerIntervalPosition(int interval);
  // Shows the channel whose Program Changes select presets (0: "Off").
  void SetProgramChangeChannelPosition(int channel);
  // Gives each output device the catalogue gained since a row of its own, and shows the rows
  // of the devices still remembered, each missing one with a button that forgets it.
  void UpdateDelayRows();
  // The measurer behind the Delay page's Measure button (null: none). With one, the window
  // that measures is made at once, so that its caller can give it the stored settings and
  // store its settingsChanged; the measurer must outlive this window.
  void setLatencyMeasurer(LatencyMeasurer* measurer);
  MeasureDialog* measureDialog() const { return measureDialog_; }

  //! The user confirmed a font in the font dialog. UI thread.
  TNotify<TOptionDialog*, const UIFont&> OnFontChanged;

  TPageControl* const OptionPageControl;
  QWidget* const DelayTabSheet;
  QWidget* const MiscTabSheet;
  QLabel* const TimerIntervalLabel;
  QLabel* const FontLabel;
  QSpinBox* const TimerIntervalUpDown;  // the edit and its up-down in one control
  QPushButton* const FontSetupButton;
  QLabel* const ProgramChangeLabel;
  QComboBox* const ProgramChangeComboBox;  // "Off", "Channel 1" ... "Channel 16"
  QLabel* const MidiSystemLabel;
  QComboBox* const MidiSystemComboBox;  // "Automatic", "ALSA", "JACK"
  QLabel* const MidiSystemNote;         // shown while the choice differs from the one at start
  QPushButton* const CloseButton;
  QPushButton* const MeasureButton;  // on the Delay page, below its rows
  QLabel* NoDeviceLabel = nullptr;
  std::vector<QLabel*> DelayLabels;
  std::vector<QSpinBox*> DelayUpDowns;      // each the edit and its up-down in one control
  std::vector<QPushButton*> ForgetButtons;  // shown for a missing device

  // Runs the font dialog modally; replaceable so that tests can answer it.
  std::function<bool(QFont& font, QWidget* parent)> RunFontDialog;

 private:
  // A row for each output device from the first without one.
  void CreateDelayRows();
  // Places the rows of the devices still remembered one under another.
  void ArrangeDelayRows();
  void DelayEditChange(int index);
  void TimerIntervalEditChange();
  void FontSetupButtonClick();
  void CloseButtonClick();
  void MidiSystemChange(int index);
  void growClientArea(int width, int height);
  void measureButtonClick();
  // Below the last row shown, or below the note that there is none.
  void placeMeasureButton();

  TTarvelloEngine& engine_;
  const TDeviceCatalogue& catalogue_;
  const QString iniFileName_;
  UIFont font_;
  // The choice stored when the window was made, at start, and the one the file holds now.
  const MidiSystem startMidiSystem_;
  MidiSystem storedMidiSystem_;
  LatencyMeasurer* measurer_ = nullptr;
  MeasureDialog* measureDialog_ = nullptr;  // a child window, there while measurer_ is
};

}  // namespace tarvello
