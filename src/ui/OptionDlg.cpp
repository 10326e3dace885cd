/*
 * Builds the option window and passes each edit on at once: delays, timer interval and Program
 * Change channel go to the engine, the MIDI system to the settings file. Values changed elsewhere
 * come back through the Set...Position methods; a box set to the value it already shows emits
 * nothing, which keeps the two directions from chasing each other. The label, box and button
 * vectors are indexed by output device number and grow together. CreateDelayRows fills them,
 * ArrangeDelayRows sets their vertical places, and ApplyFont then sets the columns and grows the
 * window, so the three have to run in that order.
 */
#include "OptionDlg.h"

#include <QComboBox>
#include <QFontDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <algorithm>
#include <iterator>
#include <utility>

#include "Engine.h"
#include "LatencyMeasurer.h"
#include "MeasureDialog.h"
#include "WindowSupport.h"

namespace tarvello {
namespace {

const QString kSection = QStringLiteral("OptionDialog");
// A row's box is made exactly this high, so the boxes of neighbouring rows touch.
constexpr int kRowPitch = 24;
constexpr int kEditWidth = 48;
constexpr int kUpDownWidth = 16;
constexpr int kProgramChangeTop = 100;
// Also the least top that ApplyFont gives this row; a larger font can only push it further down.
constexpr int kMidiSystemTop = 140;
// In the order of the drop-down's entries.
constexpr MidiSystem kMidiSystems[] = {MidiSystem::Auto, MidiSystem::Alsa, MidiSystem::Jack};

// The range binds code as well as the user: setValue(0) on a box made for 1 to 100 shows 1.
QSpinBox* makeUpDown(QWidget* parent, int minimum, int maximum) {
  auto* upDown = new QSpinBox(parent);
  upDown->setRange(minimum, maximum);
  upDown->setGroupSeparatorShown(true);
  upDown->setAlignment(Qt::AlignRight);
  return upDown;
}

// The font passed in is the dialog's first selection and is overwritten only on acceptance, so a
// caller that gets false still has the font it came with.
bool runQtFontDialog(QFont& font, QWidget* parent) {
  bool accepted = false;
  const QFont chosen = QFontDialog::getFont(&accepted, font, parent);
  if (accepted) font = chosen;
  return accepted;
}

}  // namespace

// Asks the style for the contents rectangle from the tab widget's current state instead of reading
// a page's geometry, which Qt brings up to date only once the tab widget is visible.
QRect TPageControl::PageRect() const {
  QStyleOptionTabWidgetFrame option;
  initStyleOption(&option);
  return style()->subElementRect(QStyle::SE_TabWidgetTabContents, &option, this);
}

TOptionDialog::TOptionDialog(TTarvelloEngine& engine, const TDeviceCatalogue& catalogue,
                             QString iniFileName)
    : OptionPageControl(new TPageControl(this)),
      DelayTabSheet(new QWidget),
      MiscTabSheet(new QWidget),
      TimerIntervalLabel(new QLabel(QStringLiteral("Timer Interval:"), MiscTabSheet)),
      FontLabel(new QLabel(QStringLiteral("Font:"), MiscTabSheet)),
      TimerIntervalUpDown(makeUpDown(MiscTabSheet, 1, 100)),
      FontSetupButton(new QPushButton(QStringLiteral("Setup"), MiscTabSheet)),
      ProgramChangeLabel(new QLabel(QStringLiteral("Preset by Program Change:"), MiscTabSheet)),
      ProgramChangeComboBox(new QComboBox(MiscTabSheet)),
      MidiSystemLabel(new QLabel(QStringLiteral("MIDI system:"), MiscTabSheet)),
      MidiSystemComboBox(new QComboBox(MiscTabSheet)),
      MidiSystemNote(
          new QLabel(QStringLiteral("Takes effect when Tarvello starts again."), MiscTabSheet)),
      CloseButton(new QPushButton(QStringLiteral("Close"), this)),
      MeasureButton(new QPushButton(QStringLiteral("Measure…"), DelayTabSheet)),
      RunFontDialog(&runQtFontDialog),
      engine_(engine),
      catalogue_(catalogue),
      iniFileName_(std::move(iniFileName)),
      startMidiSystem_(ReadMidiSystem(iniFileName_)),
      storedMidiSystem_(startMidiSystem_) {
  setWindowTitle(QStringLiteral("Tarvello - Option"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  // A starting size only. The MIDI system row at y 140 lies below the 127 pixel high page control,
  // so ApplyFont has to run before everything on Misc fits.
  setFixedSize(192, 168);
  OptionPageControl->setGeometry(0, 0, 192, 127);
  // The pages were made without a parent; addTab hands them to the page control, which deletes
  // them with itself.
  OptionPageControl->addTab(DelayTabSheet, QStringLiteral("Delay"));
  OptionPageControl->addTab(MiscTabSheet, QStringLiteral("Misc"));
  OptionPageControl->setCurrentWidget(MiscTabSheet);
  TimerIntervalLabel->move(16, 19);
  TimerIntervalLabel->adjustSize();
  FontLabel->move(16, 64);
  FontLabel->adjustSize();
  TimerIntervalUpDown->setGeometry(104, 16, kEditWidth + kUpDownWidth, 20);
  // Set before valueChanged is connected, so this first value does not reach the engine.
  TimerIntervalUpDown->setValue(4);
  FontSetupButton->setGeometry(104, 59, 64, 24);
  ProgramChangeLabel->move(16, kProgramChangeTop + 3);
  ProgramChangeLabel->adjustSize();
  ProgramChangeComboBox->addItem(QStringLiteral("Off"));
  for (int channel = 1; channel <= 16; ++channel)
    ProgramChangeComboBox->addItem(QStringLiteral("Channel %1").arg(channel));
  ProgramChangeComboBox->setGeometry(104, kProgramChangeTop, 96, 20);
  // Entry 0 is Off and entry n is channel n, so the channel number serves as the index unchanged.
  ProgramChangeComboBox->setCurrentIndex(engine_.ProgramChangeChannel());
  MidiSystemLabel->move(16, kMidiSystemTop + 3);
  MidiSystemLabel->adjustSize();
  MidiSystemLabel->setBuddy(MidiSystemComboBox);
  MidiSystemComboBox->addItems(
      {QStringLiteral("Automatic"), QStringLiteral("ALSA"), QStringLiteral("JACK")});
  MidiSystemComboBox->setToolTip(
      QStringLiteral("Automatic: JACK when a JACK server (or PipeWire) runs, else ALSA"));
  MidiSystemComboBox->setGeometry(104, kMidiSystemTop, 96, 20);
  MidiSystemComboBox->setCurrentIndex(static_cast<int>(
      std::find(std::begin(kMidiSystems), std::end(kMidiSystems), startMidiSystem_) -
      std::begin(kMidiSystems)));
  MidiSystemNote->move(16, kMidiSystemTop + 26);
  MidiSystemNote->adjustSize();
  MidiSystemNote->hide();
  CloseButton->setGeometry(56, 136, 80, 24);
  CloseButton->setDefault(true);  // Enter closes; Esc closes as every dialog's cancel

  connect(TimerIntervalUpDown, &QSpinBox::valueChanged, this,
          &TOptionDialog::TimerIntervalEditChange);
  connect(FontSetupButton, &QPushButton::clicked, this, &TOptionDialog::FontSetupButtonClick);
  // activated fires for the user's choices alone, not for setCurrentIndex, so showing the engine's
  // channel never sends it back.
  connect(ProgramChangeComboBox, &QComboBox::activated, this,
          [this](int channel) { engine_.SetProgramChangeChannel(channel); });
  connect(MidiSystemComboBox, &QComboBox::activated, this, &TOptionDialog::MidiSystemChange);
  connect(CloseButton, &QPushButton::clicked, this, &TOptionDialog::CloseButtonClick);
  MeasureButton->setToolTip(
      QStringLiteral("Measures each synth's latency and proposes the delays that make them "
                     "sound together"));
  MeasureButton->resize(MeasureButton->sizeHint());
  connect(MeasureButton, &QPushButton::clicked, this, &TOptionDialog::measureButtonClick);

  CreateDelayRows();
  ArrangeDelayRows();
  // valueChanged is connected by now, so an interval other than the 4 set above passes through
  // TimerIntervalEditChange to the engine once more.
  TimerIntervalUpDown->setValue(engine_.TimerInterval());
  LoadWindowPosition(*this, iniFileName_, kSection);
}

TOptionDialog::~TOptionDialog() {
  SaveWindowPosition(*this, iniFileName_, kSection);
}

void TOptionDialog::UpdateDelayRows() {
  CreateDelayRows();
  ArrangeDelayRows();
  ApplyFont(font_);
}

// Forgotten devices keep their widgets, merely hidden, so that index i stays the device number;
// only shown ones advance row. With device 1 of 0 to 2 forgotten, device 2 moves to row 1: its
// label to y 43, its box to y 40. The x positions are left to ApplyFont.
void TOptionDialog::ArrangeDelayRows() {
  int row = 0;
  for (std::size_t i = 0; i < DelayUpDowns.size(); ++i) {
    const int device = static_cast<int>(i);
    const bool listed = !engine_.OutputForgotten(device);
    DelayLabels[i]->setVisible(listed);
    DelayUpDowns[i]->setVisible(listed);
    ForgetButtons[i]->setVisible(listed && catalogue_.MidiOutMissing(device));
    if (!listed) continue;
    DelayLabels[i]->move(DelayLabels[i]->x(), row * kRowPitch + 19);
    DelayUpDowns[i]->move(DelayUpDowns[i]->x(), row * kRowPitch + 16);
    ForgetButtons[i]->move(ForgetButtons[i]->x(), row * kRowPitch + 16);
    ++row;
  }
  placeMeasureButton();
}

void TOptionDialog::placeMeasureButton() {
  int bottom = NoDeviceLabel != nullptr ? NoDeviceLabel->y() + NoDeviceLabel->height() : 0;
  for (const QSpinBox* upDown : DelayUpDowns) {
    // isVisibleTo tells whether the box would show if its page did; isVisible would be false for
    // all boxes while the window is hidden or Misc is in front.
    if (upDown->isVisibleTo(DelayTabSheet))
      bottom = std::max(bottom, upDown->y() + upDown->height());
  }
  MeasureButton->move(16, bottom + 8);
}

void TOptionDialog::setLatencyMeasurer(LatencyMeasurer* measurer) {
  // The old window refers to the old measurer, so it goes before the pointer is replaced. The new
  // one starts with default settings, so a caller has to hand over stored ones again after each
  // change of measurer.
  delete std::exchange(measureDialog_, nullptr);
  measurer_ = measurer;
  if (measurer_ != nullptr)
    measureDialog_ = new MeasureDialog(engine_, catalogue_, *measurer_, MeasureSettings(), this);
}

// The button shows without a measurer too, so that the user learns what measuring needs.
void TOptionDialog::measureButtonClick() {
  if (measurer_ == nullptr || !measurer_->available()) {
    QMessageBox::information(
        this, QStringLiteral("Measure latency"),
        measurer_ != nullptr
            ? measurer_->unavailableReason()
            : QStringLiteral("Measuring latency needs JACK: Tarvello listens to each synth "
                             "through a JACK audio input. Choose JACK on the Misc page and start "
                             "Tarvello again."));
    return;
  }
  // measureDialog_ exists whenever measurer_ is not null, so it needs no test of its own.
  measureDialog_->show();
  measureDialog_->raise();
  measureDialog_->activateWindow();
}

void TOptionDialog::CreateDelayRows() {
  // Starts after the rows already made, so a further call adds only the catalogue's new devices
  // and leaves existing boxes and their values alone.
  const int first = static_cast<int>(DelayUpDowns.size());
  for (int i = first; i < catalogue_.MidiOutDeviceCount; ++i) {
    auto* label = new QLabel(catalogue_.MidiOutDeviceNames[i], DelayTabSheet);
    label->move(16, i * kRowPitch + 19);
    label->adjustSize();
    // A child added to a page already on screen stays hidden until it is shown itself.
    label->show();
    DelayLabels.push_back(label);
    QSpinBox* upDown = makeUpDown(DelayTabSheet, 0, TTarvelloEngine::kMaxDelayMs);
    upDown->setGeometry(16, i * kRowPitch + 16, kEditWidth + kUpDownWidth, kRowPitch);
    upDown->setValue(static_cast<int>(engine_.GetOutputDelay(i)));
    // Connected after setValue, so the engine's own delay is not written back. The captured i
    // stays right because rows are never removed or reordered.
    connect(upDown, &QSpinBox::valueChanged, this, [this, i] { DelayEditChange(i); });
    upDown->show();
    DelayUpDowns.push_back(upDown);
    // Not shown here: ArrangeDelayRows has to follow and decides by whether the device is missing.
    auto* forget = new QPushButton(QStringLiteral("Forget"), DelayTabSheet);
    forget->setToolTip(
        QStringLiteral("Removes this missing device from the lists and the settings"));
    forget->setFocusPolicy(Qt::NoFocus);
    connect(forget, &QPushButton::clicked, this, [this, i] { engine_.ForgetOutput(i); });
    ForgetButtons.push_back(forget);
  }
  if (DelayUpDowns.empty() && NoDeviceLabel == nullptr) {
    NoDeviceLabel = new QLabel(QStringLiteral("No MIDI output device."), DelayTabSheet);
    NoDeviceLabel->move(16, 19);
    NoDeviceLabel->adjustSize();
  } else if (!DelayUpDowns.empty() && NoDeviceLabel != nullptr) {
    // The pointer is cleared too, since placeMeasureButton tests it.
    delete std::exchange(NoDeviceLabel, nullptr);
  }
}

void TOptionDialog::DelayEditChange(int index) {
  engine_.SetOutputDelay(index, static_cast<std::uint32_t>(DelayUpDowns[index]->value()));
}

void TOptionDialog::TimerIntervalEditChange() {
  engine_.SetTimerInterval(TimerIntervalUpDown->value());
}

// at() throws std::out_of_range for a device without a row. A changed value also runs
// DelayEditChange and so reaches the engine again.
void TOptionDialog::SetDelayPosition(int index, std::uint32_t milliseconds) {
  DelayUpDowns.at(static_cast<size_t>(index))->setValue(static_cast<int>(milliseconds));
}

void TOptionDialog::SetTimerIntervalPosition(int interval) {
  TimerIntervalUpDown->setValue(interval);
}

void TOptionDialog::SetProgramChangeChannelPosition(int channel) {
  ProgramChangeComboBox->setCurrentIndex(channel);
}

void TOptionDialog::FontSetupButtonClick() {
  QFont font = font_.toQFont();
  if (!RunFontDialog(font, this)) return;
  // Only announces the choice; font_ itself changes when ApplyFont is called.
  UIFont chosen = font_;
  chosen.assign(font, QColor());
  OnFontChanged(this, chosen);
}

void TOptionDialog::CloseButtonClick() {
  hide();
}

// Stored at once, as the other options take effect at once; choosing the entry already
// stored writes nothing, so an absent key stays absent.
void TOptionDialog::MidiSystemChange(int index) {
  const MidiSystem chosen = kMidiSystems[index];
  if (chosen != storedMidiSystem_) {
    StoreMidiSystem(iniFileName_, chosen);
    storedMidiSystem_ = chosen;
  }
  // Compared with the choice at start, not the stored one: from Automatic to JACK the note
  // appears, and back to Automatic it goes, though both choices were written.
  MidiSystemNote->setVisible(chosen != startMidiSystem_);
}

void TOptionDialog::ApplyFont(const UIFont& font) {
  font_ = font;
  // Comes before the measuring below, as label sizes and size hints depend on the font.
  ApplyWindowFont(*this, font_);
  int widest = 0;
  for (QLabel* label : DelayLabels) {
    label->adjustSize();
    widest = std::max(widest, label->width());
  }
  TimerIntervalLabel->adjustSize();
  FontLabel->adjustSize();
  MeasureButton->resize(MeasureButton->sizeHint());
  placeMeasureButton();
  int forgetWidth = 0;
  for (std::size_t i = 0; i < DelayUpDowns.size(); ++i) {
    DelayUpDowns[i]->move(widest + 24, DelayUpDowns[i]->y());
    ForgetButtons[i]->resize(ForgetButtons[i]->sizeHint().width(), DelayUpDowns[i]->height());
    ForgetButtons[i]->move(widest + 24 + kEditWidth + kUpDownWidth + 8, DelayUpDowns[i]->y());
    // Hidden buttons don't count, so the window makes room for the Forget column only while a
    // device is missing.
    if (ForgetButtons[i]->isVisibleTo(DelayTabSheet))
      forgetWidth = std::max(forgetWidth, ForgetButtons[i]->width() + 8);
  }
  TimerIntervalUpDown->move(TimerIntervalLabel->x() + TimerIntervalLabel->width() + 8,
                            TimerIntervalUpDown->y());
  FontSetupButton->move(TimerIntervalUpDown->x(), FontSetupButton->y());
  ProgramChangeLabel->adjustSize();
  MidiSystemLabel->adjustSize();
  MidiSystemNote->adjustSize();
  // Both drop-downs in one column, right of the wider label.
  const int listLeft = std::max(ProgramChangeLabel->x() + ProgramChangeLabel->width(),
                                MidiSystemLabel->x() + MidiSystemLabel->width()) +
                       8;
  for (QComboBox* list : {ProgramChangeComboBox, MidiSystemComboBox}) {
    list->resize(list->sizeHint());
    list->move(listLeft, list->y());
  }
  // The MIDI system's row follows the Program Change row down as the font grows, and the note
  // its drop-down; the note's place is kept while it is hidden, so showing it moves nothing.
  MidiSystemComboBox->move(
      MidiSystemComboBox->x(),
      std::max(kMidiSystemTop, ProgramChangeComboBox->y() + ProgramChangeComboBox->height() + 16));
  MidiSystemLabel->move(
      MidiSystemLabel->x(),
      MidiSystemComboBox->y() + (MidiSystemComboBox->height() - MidiSystemLabel->height()) / 2);
  MidiSystemNote->move(MidiSystemNote->x(),
                       MidiSystemComboBox->y() + MidiSystemComboBox->height() + 6);

  const QRect page = OptionPageControl->PageRect();
  const int upDownRight = TimerIntervalUpDown->x() + TimerIntervalUpDown->width();
  const int listRight = std::max(ProgramChangeComboBox->x() + ProgramChangeComboBox->width(),
                                 MidiSystemComboBox->x() + MidiSystemComboBox->width());
  const int noteRight = MidiSystemNote->x() + MidiSystemNote->width();
  // Example for the rows: a widest label of 100 puts the boxes at x 124 to 188 and a 60 pixel
  // Forget button at 196 to 256. With forgetWidth 68 the sum is 272, the button's right edge plus
  // a margin of 16.
  const int needed =
      std::max({widest + kEditWidth + kUpDownWidth + forgetWidth + 40, upDownRight, listRight + 16,
                noteRight + 16, MeasureButton->x() + MeasureButton->width() + 16});
  // Never negative, so a smaller font leaves the window as wide as it was.
  const int extraWidth = std::max(0, needed - page.width());
  // The lowest control of either page, with 16 pixels below it.
  int lowest = std::max(MidiSystemNote->y() + MidiSystemNote->height(),
                        MeasureButton->y() + MeasureButton->height());
  for (const QSpinBox* upDown : DelayUpDowns) {
    if (upDown->isVisibleTo(DelayTabSheet))
      lowest = std::max(lowest, upDown->y() + upDown->height());
  }
  const int extraHeight = std::max(0, lowest + 16 - page.height());
  growClientArea(width() + extraWidth, height() + extraHeight);
  // growClientArea moves the button only vertically; width() is already the new width here, so
  // this centres it again.
  CloseButton->move((width() - CloseButton->width()) / 2, CloseButton->y());
}

// The page control follows all four edges and the Close button the bottom edge.
void TOptionDialog::growClientArea(int newWidth, int newHeight) {
  // Taken before setFixedSize, as width() and height() must still be the old ones. Growing from
  // 168 to 200 gives 32: the page control goes from 127 to 159 high and Close from y 136 to 168.
  const int grownBy = newHeight - height();
  OptionPageControl->resize(OptionPageControl->width() + newWidth - width(),
                            OptionPageControl->height() + grownBy);
  CloseButton->move(CloseButton->x(), CloseButton->y() + grownBy);
  setFixedSize(newWidth, newHeight);
}

}  // namespace tarvello
