#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/MidiSystem.h"
#include "ui/OptionsPages.h"
#include "ui/UIFont.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace tarvello {

class LatencyMeasurer;
class MeasureDialog;
class DeviceCatalogue;
class Engine;

// The delay of each output device, the timer period, the font, the MIDI system, and the
// inputs open beside the main window's (more keyboards). Delays and
// period go to the engine as they are edited, and the window shows them as the engine's signals
// report them. The MIDI system is stored as it is chosen and is used from the next start. The
// window only ever grows with its font and device names.
class OptionsDialog : public QDialog {
  Q_OBJECT

 public:
  OptionsDialog(Engine& engine, const DeviceCatalogue& catalogue, QString iniFileName);
  ~OptionsDialog() override;

  // Takes the font and lays the window out again.
  void applyFont(const UIFont& font);
  // The measurer behind the Delay page's Measure button (null: none). With one, the window
  // that measures is made at once, so that its caller can give it the stored settings and
  // store its settingsChanged; the measurer must outlive this window.
  void setLatencyMeasurer(LatencyMeasurer* measurer);
  MeasureDialog* measureDialog() const { return measureDialog_; }

  OptionsPages* const pages;
  QWidget* const delayPage;
  QWidget* const miscPage;
  QLabel* const timerIntervalLabel;
  QLabel* const fontLabel;
  QSpinBox* const timerIntervalSpin;
  QPushButton* const fontSetupButton;
  QLabel* const programChangeLabel;
  QComboBox* const programChangeComboBox;  // "Off", "Channel 1" ... "Channel 16"
  QLabel* const midiSystemLabel;
  QComboBox* const midiSystemComboBox;  // "Automatic", "ALSA", "JACK"
  QLabel* const midiSystemNote;         // shown while the choice differs from the one at start
  QPushButton* const closeButton;
  QPushButton* const measureButton;  // on the Delay page, below its rows
  QLabel* noDeviceLabel = nullptr;
  std::vector<QLabel*> delayLabels;
  std::vector<QSpinBox*> delaySpins;
  std::vector<QPushButton*> forgetButtons;  // shown for a missing device
  QWidget* inputsPage = nullptr;
  QListWidget* inputsList = nullptr;  // every input but the main window's, checked while open

  // Runs the font dialog modally; replaceable so that tests can answer it.
  std::function<bool(QFont& font, QWidget* parent)> runFontDialog;

 signals:
  // The user confirmed a font in the font dialog.
  void fontChanged(const tarvello::UIFont& font);

 private:
  void setDelay(int index, std::uint32_t milliseconds);
  void setTimerInterval(int interval);
  // Shows the channel whose Program Changes select presets (0: "Off").
  void setProgramChangeChannel(int channel);
  // Gives each output device the catalogue gained since a row of its own, and shows the rows
  // of the devices still remembered, each missing one with a button that forgets it.
  void updateDelayRows();
  // A row for each output device from the first without one.
  void createDelayRows();
  // Places the rows of the devices still remembered one under another.
  void arrangeDelayRows();
  // Lists the inputs again as the engine and the catalogue have them.
  void updateInputs();
  void inputsListChange();
  void delaySpinChange(int index);
  void timerIntervalSpinChange();
  void fontSetupButtonClick();
  void closeButtonClick();
  void midiSystemChange(int index);
  void growClientArea(int width, int height);
  void measureButtonClick();
  // Below the last row shown, or below the note that there is none.
  void placeMeasureButton();

  Engine& engine_;
  const DeviceCatalogue& catalogue_;
  const QString iniFileName_;
  UIFont font_;
  // The choice stored when the window was made, at start, and the one the file holds now.
  const MidiSystem startMidiSystem_;
  MidiSystem storedMidiSystem_;
  LatencyMeasurer* measurer_ = nullptr;
  MeasureDialog* measureDialog_ = nullptr;  // a child window, there while measurer_ is
};

}  // namespace tarvello
