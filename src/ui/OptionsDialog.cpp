/*
 * Builds the options window with its Delay, Misc and Inputs pages and keeps it in step with the
 * engine in both directions. An edit calls the engine at once; the engine's signals call the
 * setters, updateDelayRows and updateInputs directly, and a box set to the value it already shows
 * emits nothing, which ends the round trip. The MIDI system bypasses the engine and is written to
 * the settings file. Delay rows are indexed by output device number; they are created, then
 * arranged, then given their columns by applyFont, which also grows the window to fit.
 */
#include "ui/OptionsDialog.h"

#include <QComboBox>
#include <QFontDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>
#include <utility>

#include "engine/Engine.h"
#include "engine/LatencyMeasurer.h"
#include "ui/MeasureDialog.h"
#include "ui/WindowSupport.h"

namespace tarvello {
namespace {

// Position is loaded and saved under this one name; changing it would leave positions stored so
// far unread.
const QString kSection = QStringLiteral("OptionDialog");
constexpr int kRowPitch = 24;
constexpr int kEditWidth = 48;
constexpr int kArrowsWidth = 16;
// The two tops are for the first layout. applyFont keeps the Program Change row's top but may push
// the MIDI system row below 140.
constexpr int kProgramChangeTop = 100;
constexpr int kMidiSystemTop = 140;
// In the order of the drop-down's entries.
constexpr MidiSystem kMidiSystems[] = {MidiSystem::Auto, MidiSystem::Alsa, MidiSystem::Jack};

QSpinBox* makeSpinBox(QWidget* parent, int minimum, int maximum) {
  auto* spin = new QSpinBox(parent);
  spin->setRange(minimum, maximum);
  spin->setGroupSeparatorShown(true);
  spin->setAlignment(Qt::AlignRight);
  return spin;
}

// On cancel the caller's font is left untouched, so the result has to be checked only to learn
// whether anything was chosen.
bool runQtFontDialog(QFont& font, QWidget* parent) {
  bool accepted = false;
  const QFont chosen = QFontDialog::getFont(&accepted, font, parent);
  if (accepted) font = chosen;
  return accepted;
}

}  // namespace

// pages, delayPage and miscPage have to be initialised before the controls that take them as
// parent, and iniFileName_ before startMidiSystem_, which is read from that file. The parameter
// has been moved from by then, hence the member is used.
OptionsDialog::OptionsDialog(Engine& engine, const DeviceCatalogue& catalogue, QString iniFileName)
    : pages(new OptionsPages(this)),
      delayPage(new QWidget),
      miscPage(new QWidget),
      timerIntervalLabel(new QLabel(QStringLiteral("Timer Interval:"), miscPage)),
      fontLabel(new QLabel(QStringLiteral("Font:"), miscPage)),
      timerIntervalSpin(makeSpinBox(miscPage, 1, 100)),
      fontSetupButton(new QPushButton(QStringLiteral("Setup"), miscPage)),
      programChangeLabel(new QLabel(QStringLiteral("Preset by Program Change:"), miscPage)),
      programChangeComboBox(new QComboBox(miscPage)),
      midiSystemLabel(new QLabel(QStringLiteral("MIDI system:"), miscPage)),
      midiSystemComboBox(new QComboBox(miscPage)),
      midiSystemNote(
          new QLabel(QStringLiteral("Takes effect when Tarvello starts again."), miscPage)),
      closeButton(new QPushButton(QStringLiteral("Close"), this)),
      measureButton(new QPushButton(QStringLiteral("Measure…"), delayPage)),
      runFontDialog(&runQtFontDialog),
      engine_(engine),
      catalogue_(catalogue),
      iniFileName_(std::move(iniFileName)),
      startMidiSystem_(readMidiSystem(iniFileName_)),
      storedMidiSystem_(startMidiSystem_) {
  setWindowTitle(QStringLiteral("Tarvello - Option"));
  setWindowFlags(kFixedDialogFlags | Qt::WindowMinimizeButtonHint);
  // Too small for the MIDI system row, which starts at y 140 while the page control is 127 high;
  // applyFont has to run to make room for it.
  setFixedSize(192, 168);
  pages->setGeometry(0, 0, 192, 127);
  pages->addTab(delayPage, QStringLiteral("Delay"));
  pages->addTab(miscPage, QStringLiteral("Misc"));
  inputsPage = new QWidget;
  inputsList = new QListWidget(inputsPage);
  // A layout runs this page, so applyFont neither places its controls nor counts them when it
  // works out the window's size.
  auto* inputsLayout = new QVBoxLayout(inputsPage);
  inputsLayout->setContentsMargins(8, 8, 8, 8);
  auto* inputsNote = new QLabel(QStringLiteral("More keyboards:"), inputsPage);
  inputsLayout->addWidget(inputsNote);
  inputsLayout->addWidget(inputsList);
  inputsList->setToolTip(
      QStringLiteral("Inputs open beside the main window's, merged through the channel rows; "
                     "a zone may name one"));
  pages->addTab(inputsPage, QStringLiteral("Inputs"));
  pages->setCurrentWidget(miscPage);
  timerIntervalLabel->move(16, 19);
  timerIntervalLabel->adjustSize();
  fontLabel->move(16, 64);
  fontLabel->adjustSize();
  timerIntervalSpin->setGeometry(104, 16, kEditWidth + kArrowsWidth, 20);
  // Not yet connected, so the engine doesn't see this value.
  timerIntervalSpin->setValue(4);
  fontSetupButton->setGeometry(104, 59, 64, 24);
  programChangeLabel->move(16, kProgramChangeTop + 3);
  programChangeLabel->adjustSize();
  programChangeComboBox->addItem(QStringLiteral("Off"));
  for (int channel = 1; channel <= 16; ++channel)
    programChangeComboBox->addItem(QStringLiteral("Channel %1").arg(channel));
  programChangeComboBox->setGeometry(104, kProgramChangeTop, 96, 20);
  programChangeComboBox->setCurrentIndex(engine_.programChangeChannel());
  midiSystemLabel->move(16, kMidiSystemTop + 3);
  midiSystemLabel->adjustSize();
  midiSystemLabel->setBuddy(midiSystemComboBox);
  midiSystemComboBox->addItems(
      {QStringLiteral("Automatic"), QStringLiteral("ALSA"), QStringLiteral("JACK")});
  midiSystemComboBox->setToolTip(
      QStringLiteral("Automatic: JACK when a JACK server (or PipeWire) runs, else ALSA"));
  midiSystemComboBox->setGeometry(104, kMidiSystemTop, 96, 20);
  // The position in kMidiSystems is the entry's index: Alsa is one element from the start, which
  // selects entry 1, ALSA. The array and the entries added above must keep the same order, as
  // midiSystemChange relies on it too.
  midiSystemComboBox->setCurrentIndex(static_cast<int>(
      std::find(std::begin(kMidiSystems), std::end(kMidiSystems), startMidiSystem_) -
      std::begin(kMidiSystems)));
  midiSystemNote->move(16, kMidiSystemTop + 26);
  midiSystemNote->adjustSize();
  // Hidden explicitly, so that it stays hidden when the window is shown; the choice still equals
  // the one at start.
  midiSystemNote->hide();
  closeButton->setGeometry(56, 136, 80, 24);
  closeButton->setDefault(true);  // Enter closes; Esc closes as every dialog's cancel

  connect(timerIntervalSpin, &QSpinBox::valueChanged, this,
          &OptionsDialog::timerIntervalSpinChange);
  connect(fontSetupButton, &QPushButton::clicked, this, &OptionsDialog::fontSetupButtonClick);
  // Listens to activated, which only the user triggers. setProgramChangeChannel uses
  // setCurrentIndex and so does not call the engine back.
  connect(programChangeComboBox, &QComboBox::activated, this,
          [this](int channel) { engine_.setProgramChangeChannel(channel); });
  connect(midiSystemComboBox, &QComboBox::activated, this, &OptionsDialog::midiSystemChange);
  connect(closeButton, &QPushButton::clicked, this, &OptionsDialog::closeButtonClick);
  measureButton->setToolTip(
      QStringLiteral("Measures each synth's latency and proposes the delays that make them "
                     "sound together"));
  measureButton->resize(measureButton->sizeHint());
  connect(measureButton, &QPushButton::clicked, this, &OptionsDialog::measureButtonClick);

  createDelayRows();
  arrangeDelayRows();
  // Already connected: if the engine's interval isn't 4, the box reports it back to the engine
  // through timerIntervalSpinChange.
  timerIntervalSpin->setValue(engine_.timerInterval());
  loadWindowPosition(*this, iniFileName_, kSection);

  // A direct connection runs the slot inside the emit, on the emitting thread, so the window is up
  // to date when the emit returns. The slots touch widgets, so these signals have to be emitted on
  // the UI thread.
  connect(&engine_, &Engine::outputDelayChanged, this, &OptionsDialog::setDelay,
          Qt::DirectConnection);
  connect(&engine_, &Engine::timerIntervalChanged, this, &OptionsDialog::setTimerInterval,
          Qt::DirectConnection);
  connect(&engine_, &Engine::programChangeChannelChanged, this,
          &OptionsDialog::setProgramChangeChannel, Qt::DirectConnection);
  connect(&engine_, &Engine::devicesChanged, this, &OptionsDialog::updateDelayRows,
          Qt::DirectConnection);
  // Besides devices coming or going and the set of open inputs, the main input matters to the
  // list, since it is left out there. On devicesChanged the delay rows are updated first, as that
  // connection was made first.
  for (const auto changed : {&Engine::devicesChanged, &Engine::moreInputsChanged})
    connect(&engine_, changed, this, &OptionsDialog::updateInputs, Qt::DirectConnection);
  connect(&engine_, &Engine::midiInDeviceChanged, this, &OptionsDialog::updateInputs,
          Qt::DirectConnection);
  connect(inputsList, &QListWidget::itemChanged, this, &OptionsDialog::inputsListChange);
  updateInputs();
}

OptionsDialog::~OptionsDialog() {
  saveWindowPosition(*this, iniFileName_, kSection);
}

// Runs on devicesChanged. Arranging settles which rows and Forget buttons show, and applyFont
// needs that for its widths and heights; font_ is the font applied last.
void OptionsDialog::updateDelayRows() {
  createDelayRows();
  arrangeDelayRows();
  applyFont(font_);
}

void OptionsDialog::updateInputs() {
  // Setting a check state emits itemChanged, and inputsListChange would then send the half-filled
  // list to the engine: with inputs 1 and 3 open, adding the row of 1 would already ask for 1
  // alone and drop 3.
  const QSignalBlocker fromCode(inputsList);
  inputsList->clear();
  const std::vector<int> open = engine_.moreInputs();
  for (int device = 0; device < catalogue_.inputCount; ++device) {
    // Leaves out the main input, so row and device numbers can differ: with main input 1 of three,
    // rows 0 and 1 hold devices 0 and 2. That is why each item carries its device number in
    // UserRole.
    if (device == engine_.midiInDevice()) continue;
    auto* item = new QListWidgetItem(catalogue_.inputNames[device], inputsList);
    // Without ItemIsSelectable a row can be ticked but not selected.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(std::ranges::find(open, device) != open.end() ? Qt::Checked
                                                                      : Qt::Unchecked);
    item->setData(Qt::UserRole, device);
    // A missing input stays listed with its tick, so an edit to another row does not drop it from
    // the set.
    if (catalogue_.inputMissing(device)) item->setToolTip(QStringLiteral("Not there now"));
  }
}

// Sends the whole set each time, not the one change: device numbers in ascending order, or an
// empty vector when nothing is ticked.
void OptionsDialog::inputsListChange() {
  std::vector<int> devices;
  for (int row = 0; row < inputsList->count(); ++row) {
    const QListWidgetItem* item = inputsList->item(row);
    if (item->checkState() == Qt::Checked) devices.push_back(item->data(Qt::UserRole).toInt());
  }
  engine_.setMoreInputs(devices);
}

// Only listed devices take up a row, while i remains the device number throughout. With device 0
// forgotten, device 1 takes row 0: its label goes to y 19, its box and Forget button to y 16.
void OptionsDialog::arrangeDelayRows() {
  int row = 0;
  for (std::size_t i = 0; i < delaySpins.size(); ++i) {
    const int device = static_cast<int>(i);
    const bool listed = !engine_.outputForgotten(device);
    delayLabels[i]->setVisible(listed);
    delaySpins[i]->setVisible(listed);
    forgetButtons[i]->setVisible(listed && catalogue_.outputMissing(device));
    if (!listed) continue;
    delayLabels[i]->move(delayLabels[i]->x(), row * kRowPitch + 19);
    delaySpins[i]->move(delaySpins[i]->x(), row * kRowPitch + 16);
    forgetButtons[i]->move(forgetButtons[i]->x(), row * kRowPitch + 16);
    ++row;
  }
  placeMeasureButton();
}

// Measures the rows with isVisibleTo, which holds even while the page itself is not on screen. One
// 24 pixel box at y 16 ends at 40, so the button goes to y 48.
void OptionsDialog::placeMeasureButton() {
  int bottom = noDeviceLabel != nullptr ? noDeviceLabel->y() + noDeviceLabel->height() : 0;
  for (const QSpinBox* spin : delaySpins) {
    if (spin->isVisibleTo(delayPage)) bottom = std::max(bottom, spin->y() + spin->height());
  }
  measureButton->move(16, bottom + 8);
}

void OptionsDialog::setLatencyMeasurer(LatencyMeasurer* measurer) {
  // Deleted first because the window holds a reference to the measurer being replaced; a null
  // measurer leaves no window.
  delete std::exchange(measureDialog_, nullptr);
  measurer_ = measurer;
  if (measurer_ != nullptr)
    measureDialog_ = new MeasureDialog(engine_, catalogue_, *measurer_, MeasureSettings(), this);
}

// The button shows without a measurer too, so that the user learns what measuring needs.
void OptionsDialog::measureButtonClick() {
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
  // A non-null measurer_ implies a window. If it is open already, show changes nothing and the
  // next two calls bring it forward.
  measureDialog_->show();
  measureDialog_->raise();
  measureDialog_->activateWindow();
}

// Adds rows only for devices beyond the last one that has a row, so values and connections of
// earlier rows stay. The three vectors each gain one element per device and must stay equally
// long, as arrangeDelayRows uses one index for all.
void OptionsDialog::createDelayRows() {
  const int first = static_cast<int>(delaySpins.size());
  for (int i = first; i < catalogue_.outputCount; ++i) {
    auto* label = new QLabel(catalogue_.outputNames[i], delayPage);
    label->move(16, i * kRowPitch + 19);
    label->adjustSize();
    label->show();
    delayLabels.push_back(label);
    QSpinBox* spin = makeSpinBox(delayPage, 0, Engine::kMaxDelayMs);
    spin->setGeometry(16, i * kRowPitch + 16, kEditWidth + kArrowsWidth, kRowPitch);
    // Set before the connect, so filling the box is no edit. A delay above kMaxDelayMs would be
    // shown as that maximum.
    spin->setValue(static_cast<int>(engine_.outputDelay(i)));
    connect(spin, &QSpinBox::valueChanged, this, [this, i] { delaySpinChange(i); });
    spin->show();
    delaySpins.push_back(spin);
    auto* forget = new QPushButton(QStringLiteral("Forget"), delayPage);
    forget->setToolTip(
        QStringLiteral("Removes this missing device from the lists and the settings"));
    // Taking the focus would make this auto-default button the one Enter presses, in place of
    // Close.
    forget->setFocusPolicy(Qt::NoFocus);
    connect(forget, &QPushButton::clicked, this, [this, i] { engine_.forgetOutput(i); });
    forgetButtons.push_back(forget);
  }
  if (delaySpins.empty() && noDeviceLabel == nullptr) {
    noDeviceLabel = new QLabel(QStringLiteral("No MIDI output device."), delayPage);
    noDeviceLabel->move(16, 19);
    noDeviceLabel->adjustSize();
  } else if (!delaySpins.empty() && noDeviceLabel != nullptr) {
    delete std::exchange(noDeviceLabel, nullptr);
  }
}

void OptionsDialog::delaySpinChange(int index) {
  engine_.setOutputDelay(index, static_cast<std::uint32_t>(delaySpins[index]->value()));
}

void OptionsDialog::timerIntervalSpinChange() {
  engine_.setTimerInterval(timerIntervalSpin->value());
}

// at() throws for an index without a row, so a new device's row has to be made by updateDelayRows
// before its delay is announced.
void OptionsDialog::setDelay(int index, std::uint32_t milliseconds) {
  delaySpins.at(static_cast<size_t>(index))->setValue(static_cast<int>(milliseconds));
}

void OptionsDialog::setTimerInterval(int interval) {
  timerIntervalSpin->setValue(interval);
}

void OptionsDialog::setProgramChangeChannel(int channel) {
  programChangeComboBox->setCurrentIndex(channel);
}

void OptionsDialog::fontSetupButtonClick() {
  QFont font = font_.toQFont();
  if (!runFontDialog(font, this)) return;
  // font_ stays as it is until applyFont is called; the copy carries over whatever assign leaves
  // unchanged.
  UIFont chosen = font_;
  chosen.assign(font, QColor());
  emit fontChanged(chosen);
}

void OptionsDialog::closeButtonClick() {
  // The window lives on with its state, and its position is stored only by the destructor.
  hide();
}

// Stored at once, as the other options take effect at once; choosing the entry already
// stored writes nothing, so an absent key stays absent.
void OptionsDialog::midiSystemChange(int index) {
  const MidiSystem chosen = kMidiSystems[index];
  if (chosen != storedMidiSystem_) {
    storeMidiSystem(iniFileName_, chosen);
    storedMidiSystem_ = chosen;
  }
  // The note follows the choice at start: starting with JACK, picking ALSA shows it and picking
  // JACK again hides it, with both picks stored.
  midiSystemNote->setVisible(chosen != startMidiSystem_);
}

// Works in three passes: apply the font and measure, place the columns and rows from those
// measures, then grow the window by what the page lacks.
void OptionsDialog::applyFont(const UIFont& font) {
  font_ = font;
  applyWindowFont(*this, font_);
  int widest = 0;
  for (QLabel* label : delayLabels) {
    label->adjustSize();
    // Counts hidden labels of forgotten devices too, so forgetting a device doesn't narrow the
    // column.
    widest = std::max(widest, label->width());
  }
  timerIntervalLabel->adjustSize();
  fontLabel->adjustSize();
  measureButton->resize(measureButton->sizeHint());
  placeMeasureButton();
  int forgetWidth = 0;
  for (std::size_t i = 0; i < delaySpins.size(); ++i) {
    // Labels start at x 16, so this leaves 8 pixels between the widest label and the boxes.
    delaySpins[i]->move(widest + 24, delaySpins[i]->y());
    forgetButtons[i]->resize(forgetButtons[i]->sizeHint().width(), delaySpins[i]->height());
    forgetButtons[i]->move(widest + 24 + kEditWidth + kArrowsWidth + 8, delaySpins[i]->y());
    if (forgetButtons[i]->isVisibleTo(delayPage))
      forgetWidth = std::max(forgetWidth, forgetButtons[i]->width() + 8);
  }
  timerIntervalSpin->move(timerIntervalLabel->x() + timerIntervalLabel->width() + 8,
                          timerIntervalSpin->y());
  fontSetupButton->move(timerIntervalSpin->x(), fontSetupButton->y());
  programChangeLabel->adjustSize();
  midiSystemLabel->adjustSize();
  midiSystemNote->adjustSize();
  // Both drop-downs in one column, right of the wider label.
  const int listLeft = std::max(programChangeLabel->x() + programChangeLabel->width(),
                                midiSystemLabel->x() + midiSystemLabel->width()) +
                       8;
  for (QComboBox* list : {programChangeComboBox, midiSystemComboBox}) {
    list->resize(list->sizeHint());
    list->move(listLeft, list->y());
  }
  // The MIDI system's row follows the Program Change row down as the font grows, and the note
  // its drop-down; the note's place is kept while it is hidden, so showing it moves nothing.
  midiSystemComboBox->move(
      midiSystemComboBox->x(),
      std::max(kMidiSystemTop, programChangeComboBox->y() + programChangeComboBox->height() + 16));
  // Centres the label on its drop-down: a 16 pixel label beside a 26 pixel list at y 140 goes to y
  // 145.
  midiSystemLabel->move(
      midiSystemLabel->x(),
      midiSystemComboBox->y() + (midiSystemComboBox->height() - midiSystemLabel->height()) / 2);
  midiSystemNote->move(midiSystemNote->x(),
                       midiSystemComboBox->y() + midiSystemComboBox->height() + 6);

  const QRect page = pages->pageRect();
  const int upDownRight = timerIntervalSpin->x() + timerIntervalSpin->width();
  const int listRight = std::max(programChangeComboBox->x() + programChangeComboBox->width(),
                                 midiSystemComboBox->x() + midiSystemComboBox->width());
  const int noteRight = midiSystemNote->x() + midiSystemNote->width();
  const int needed =
      std::max({widest + kEditWidth + kArrowsWidth + forgetWidth + 40, upDownRight, listRight + 16,
                noteRight + 16, measureButton->x() + measureButton->width() + 16});
  // The difference is added to the window's width, not the page's, so the frame around the page is
  // kept: a page of 188 that needs 240 widens the window by 52.
  const int extraWidth = std::max(0, needed - page.width());
  // The lowest control of either page, with 16 pixels below it.
  int lowest = std::max(midiSystemNote->y() + midiSystemNote->height(),
                        measureButton->y() + measureButton->height());
  for (const QSpinBox* spin : delaySpins) {
    if (spin->isVisibleTo(delayPage)) lowest = std::max(lowest, spin->y() + spin->height());
  }
  const int extraHeight = std::max(0, lowest + 16 - page.height());
  growClientArea(width() + extraWidth, height() + extraHeight);
  // Uses the width just set by growClientArea, which itself moved the button only down.
  closeButton->move((width() - closeButton->width()) / 2, closeButton->y());
}

// The page control follows all four edges and the Close button the bottom edge.
void OptionsDialog::growClientArea(int newWidth, int newHeight) {
  // The old size is needed here and for the page control below, so setFixedSize has to come last.
  const int grownBy = newHeight - height();
  pages->resize(pages->width() + newWidth - width(), pages->height() + grownBy);
  closeButton->move(closeButton->x(), closeButton->y() + grownBy);
  setFixedSize(newWidth, newHeight);
}

}  // namespace tarvello
