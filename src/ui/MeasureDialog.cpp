/*
 * Runs latency measurements on the ticked synths and turns the results into delays the user can
 * apply. Row numbers in the table are device indexes, so the engine, the catalogue, the measurer's
 * signals and the cells all share one numbering. measureClick clears the last run and starts the
 * measurer, whose signals then drive showProgress, showResult and measuringFinished. Results
 * gather in two parallel lists, from which proposal() works out delays afresh on each call, and
 * showProposal writes them to the table and decides whether Apply is enabled. The running_ flag
 * guards the flow: while it is set, rows, sources and settings stay as they were at the start.
 */
#include "ui/MeasureDialog.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "engine/Engine.h"

namespace tarvello {
namespace {

// The view's minimum size, the row height and the Onset column's width all derive from these: 200
// + 2 * 4 = 208 pixels wide and 60 + 2 * 4 = 68 high.
constexpr int kOnsetWidth = 200;
constexpr int kOnsetHeight = 60;
constexpr int kCellMargin = 4;

// A synth's sound around its onset with the onset found marked, so that the user can see
// whether the start of the sound, and not noise before it, was taken.
class OnsetView : public QWidget {
 public:
  OnsetView() {
    setMinimumSize(kOnsetWidth + 2 * kCellMargin, kOnsetHeight + 2 * kCellMargin);
    setToolTip(QStringLiteral("The sound around its onset; the red line marks the onset found"));
  }

  void setSound(std::vector<float> waveform, int onsetIndex) {
    // Both values replace the old ones together, so the index always refers to the waveform held.
    // An empty waveform with index -1 blanks the view.
    waveform_ = std::move(waveform);
    onsetIndex_ = onsetIndex;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The height is fixed and centred in the widget: in a row of 68 pixels the area starts at (68
    // - 60) / 2 = 4.
    const QRect area(kCellMargin, (height() - kOnsetHeight) / 2, kOnsetWidth, kOnsetHeight);
    painter.fillRect(area, palette().color(QPalette::Base));
    painter.setPen(palette().color(QPalette::Mid));
    // An outline one pixel wide is drawn one pixel beyond the rectangle's size, so the rectangle
    // is shrunk to keep it inside the area.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    // Without samples only the empty box is drawn; going on would divide by zero in xOf.
    if (waveform_.empty()) return;
    const auto samples = static_cast<int>(waveform_.size());
    const double middle = area.top() + area.height() / 2.0;
    // One pixel is kept free for the outline. With a height of 60 this is 29, so a sample of 1.0
    // lands 1 pixel below the top and -1.0 lands 59 below it; louder samples are clamped to those
    // limits.
    const double halfHeight = area.height() / 2.0 - 1.0;
    const auto yOf = [&](float value) {
      return middle - static_cast<double>(std::clamp(value, -1.0f, 1.0f)) * halfHeight;
    };
    // Sample i in pixel column i * width / samples: a long sound keeps its peaks as each
    // column spans the range of its samples, a short one is joined up as a line.
    const auto xOf = [&](int sample) { return area.left() + sample * area.width() / samples; };
    painter.setPen(palette().color(QPalette::Text));
    if (samples >= area.width()) {
      // Each column draws one vertical line from its highest to its lowest sample. With 500
      // samples in 200 columns, column 0 takes samples 0 and 1, and column 1 takes samples 2 to 4.
      // As there are at least as many samples as columns, no column is empty, which matters
      // because the iterators found are dereferenced.
      for (int column = 0; column < area.width(); ++column) {
        const auto first = waveform_.begin() + column * samples / area.width();
        const auto last = waveform_.begin() + (column + 1) * samples / area.width();
        const auto [low, high] = std::minmax_element(first, std::max(last, first + 1));
        const double x = area.left() + column + 0.5;
        painter.drawLine(QPointF(x, yOf(*high)), QPointF(x, yOf(*low)));
      }
    } else {
      painter.setRenderHint(QPainter::Antialiasing);
      QPolygonF line;
      for (int sample = 0; sample < samples; ++sample)
        line << QPointF(xOf(sample) + 0.5, yOf(waveform_[static_cast<std::size_t>(sample)]));
      painter.drawPolyline(line);
      painter.setRenderHint(QPainter::Antialiasing, false);
    }
    // An index outside the waveform, such as -1 for no onset, draws no mark. Otherwise the mark
    // uses the same xOf as the sound, so the two line up: sample 250 of 500 is at column 100.
    if (onsetIndex_ >= 0 && onsetIndex_ < samples) {
      painter.setPen(QColor(Qt::red));
      const int x = xOf(onsetIndex_);
      painter.drawLine(x, area.top() + 1, x, area.bottom() - 1);
    }
  }

 private:
  std::vector<float> waveform_;
  // -1 stands for no onset.
  int onsetIndex_ = -1;
};

// The spin box is made without a parent; it gets one, and with it an owner, when the constructor
// adds it to the note group's layout.
QSpinBox* makeSpinBox(int minimum, int maximum, const QString& toolTip) {
  auto* spinBox = new QSpinBox;
  spinBox->setRange(minimum, maximum);
  spinBox->setAlignment(Qt::AlignRight);
  spinBox->setToolTip(toolTip);
  return spinBox;
}

// One decimal is shown, so 12.34 becomes "12.3 ms". The overload below prints whole numbers for
// the delays. A plain int fits neither better and would not compile, so such a value needs a cast.
QString milliseconds(double value) {
  return QStringLiteral("%1 ms").arg(value, 0, 'f', 1);
}

QString milliseconds(std::uint32_t value) {
  return QStringLiteral("%1 ms").arg(value);
}

}  // namespace

// The dialog keeps a reference to the measurer, which must outlive it, as even the destructor may
// call it. The spin boxes are created with their ranges here, before any value is set.
MeasureDialog::MeasureDialog(Engine& engine, const DeviceCatalogue& catalogue,
                             LatencyMeasurer& measurer, const MeasureSettings& settings,
                             QWidget* parent)
    : QDialog(parent),
      engine_(engine),
      catalogue_(catalogue),
      measurer_(measurer),
      sourceComboBox_(new QComboBox),
      noteGroup_(new QGroupBox(QStringLiteral("Test note"))),
      noteSpinBox_(makeSpinBox(0, MeasureSettings::kMaxNote,
                               QStringLiteral("MIDI note number; 60 is middle C"))),
      velocitySpinBox_(makeSpinBox(MeasureSettings::kMinVelocity, MeasureSettings::kMaxVelocity,
                                   QStringLiteral("How hard the note is struck"))),
      lengthSpinBox_(makeSpinBox(MeasureSettings::kMinLengthMs, MeasureSettings::kMaxLengthMs,
                                 QStringLiteral("How long the note is held"))),
      repeatsSpinBox_(makeSpinBox(MeasureSettings::kMinRepeats, MeasureSettings::kMaxRepeats,
                                  QStringLiteral("How often each synth plays the note"))),
      table_(new QTableWidget(0, ColumnCount)),
      statusLabel_(new QLabel),
      measureButton_(new QPushButton(QStringLiteral("&Measure"))),
      cancelButton_(new QPushButton(QStringLiteral("Cancel"))),
      applyButton_(new QPushButton(QStringLiteral("&Apply"))),
      closeButton_(new QPushButton(QStringLiteral("Close"))) {
  setWindowTitle(QStringLiteral("Measure latency"));
  sourceComboBox_->setObjectName(QStringLiteral("sourceComboBox"));
  noteSpinBox_->setObjectName(QStringLiteral("noteSpinBox"));
  velocitySpinBox_->setObjectName(QStringLiteral("velocitySpinBox"));
  lengthSpinBox_->setObjectName(QStringLiteral("lengthSpinBox"));
  repeatsSpinBox_->setObjectName(QStringLiteral("repeatsSpinBox"));
  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  measureButton_->setObjectName(QStringLiteral("measureButton"));
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  applyButton_->setObjectName(QStringLiteral("applyButton"));
  closeButton_->setObjectName(QStringLiteral("closeButton"));

  auto* intro = new QLabel(
      QStringLiteral("Tarvello plays the test note on each ticked synth in turn and listens for "
                     "its sound. The proposed delays make the synths sound together: the "
                     "slowest gets none, each other the difference."));
  intro->setWordWrap(true);

  auto* sourceLabel = new QLabel(QStringLiteral("&Sound from:"));
  sourceLabel->setBuddy(sourceComboBox_);
  sourceComboBox_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  auto* sourceRow = new QHBoxLayout;
  sourceRow->addWidget(sourceLabel);
  sourceRow->addWidget(sourceComboBox_, 1);

  lengthSpinBox_->setSuffix(QStringLiteral(" ms"));
  auto* noteRow = new QHBoxLayout(noteGroup_);
  // The ampersand gives each label a shortcut key, which works only because setBuddy names the
  // spin box that is to take the focus.
  const std::pair<const char*, QSpinBox*> noteFields[] = {{"&Note:", noteSpinBox_},
                                                          {"&Velocity:", velocitySpinBox_},
                                                          {"&Length:", lengthSpinBox_},
                                                          {"&Repeats:", repeatsSpinBox_}};
  for (const auto& [text, spinBox] : noteFields) {
    auto* label = new QLabel(QString::fromLatin1(text));
    label->setBuddy(spinBox);
    noteRow->addWidget(label);
    noteRow->addWidget(spinBox);
    noteRow->addSpacing(12);
    connect(spinBox, &QSpinBox::valueChanged, this, [this] {
      // Only the user's edits are announced, and always as the complete settings. The this-> is
      // needed because the constructor's parameter of the same name hides the method.
      if (!showingSettings_) emit settingsChanged(this->settings());
    });
  }
  noteRow->addStretch();

  table_->setHorizontalHeaderLabels({QStringLiteral("Synth"), QStringLiteral("Progress"),
                                     QStringLiteral("Delay"), QStringLiteral("Latency"),
                                     QStringLiteral("Spread"), QStringLiteral("Proposed"),
                                     QStringLiteral("Onset")});
  table_->horizontalHeaderItem(CurrentColumn)->setToolTip(QStringLiteral("The delay set now"));
  table_->horizontalHeaderItem(SpreadColumn)
      ->setToolTip(QStringLiteral("How far the repeats' latencies lie apart"));
  table_->horizontalHeaderItem(ProposedColumn)
      ->setToolTip(QStringLiteral("The delay that makes the synth sound with the slowest"));
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Fixed to the height of an OnsetView with its margins, so that the picture fits without the row
  // being resized.
  table_->verticalHeader()->setDefaultSectionSize(kOnsetHeight + 2 * kCellMargin);
  // This stops the texts from being edited; the check boxes in the first column can still be
  // clicked.
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setFocusPolicy(Qt::NoFocus);
  QHeaderView* header = table_->horizontalHeader();
  // The call for all columns has to come first, as it would overwrite the Stretch mode given to
  // the device column after it.
  header->setSectionResizeMode(QHeaderView::Fixed);
  header->setSectionResizeMode(DeviceColumn, QHeaderView::Stretch);
  // Wide enough for the largest figure, not for a message, which wraps in its span instead.
  const int figureWidth = fontMetrics().horizontalAdvance(QStringLiteral("9999.9 ms")) + 16;
  for (const int column : {CurrentColumn, LatencyColumn, SpreadColumn, ProposedColumn})
    header->resizeSection(column, std::max(figureWidth, header->sectionSizeHint(column)));
  header->resizeSection(ProgressColumn, 120);
  header->resizeSection(OnsetColumn, kOnsetWidth + 2 * kCellMargin);

  statusLabel_->setWordWrap(true);
  measureButton_->setDefault(true);
  measureButton_->setToolTip(QStringLiteral("Measures the ticked synths one after another"));
  applyButton_->setToolTip(QStringLiteral("Sets each synth's delay to the proposed one"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(measureButton_);
  buttons->addWidget(cancelButton_);
  buttons->addStretch();
  buttons->addWidget(applyButton_);
  buttons->addWidget(closeButton_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addLayout(sourceRow);
  layout->addWidget(noteGroup_);
  layout->addWidget(table_, 1);
  layout->addWidget(statusLabel_);
  layout->addLayout(buttons);

  connect(measureButton_, &QPushButton::clicked, this, &MeasureDialog::measureClick);
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    // Set before the call, so that measuringFinished reports a cancelled run even if the measurer
    // finishes within cancel().
    cancelled_ = true;
    measurer_.cancel();
  });
  connect(applyButton_, &QPushButton::clicked, this, &MeasureDialog::applyClick);
  // Close goes through reject, as the Escape key does, so that either way of leaving stops a
  // running measurement.
  connect(closeButton_, &QPushButton::clicked, this, &MeasureDialog::reject);
  connect(&measurer_, &LatencyMeasurer::progress, this, &MeasureDialog::showProgress);
  connect(&measurer_, &LatencyMeasurer::deviceMeasured, this, &MeasureDialog::showResult);
  connect(&measurer_, &LatencyMeasurer::finished, this, &MeasureDialog::measuringFinished);

  // The order matters: showProposal reads the table's items, which updateRows creates, and
  // running_, which setRunning sets.
  setSettings(settings);
  updateRows();
  updateSources();
  setRunning(false);
  showProposal();
  resize(880, 560);
}

// A measurement left running would go on playing notes for a window that is gone.
MeasureDialog::~MeasureDialog() {
  if (!running_) return;
  // Disconnected first, so that a signal sent while cancelling cannot call a slot of a dialog
  // being destroyed.
  disconnect(&measurer_, nullptr, this, nullptr);
  measurer_.cancel();
}

MeasureSettings MeasureDialog::settings() const {
  // The values are passed by position, so their order must match the fields of MeasureSettings; as
  // all are plain numbers, a swap would go unnoticed by the compiler.
  return {noteSpinBox_->value(), velocitySpinBox_->value(), lengthSpinBox_->value(),
          repeatsSpinBox_->value()};
}

void MeasureDialog::setSettings(const MeasureSettings& settings) {
  // Without this flag each setValue could emit settingsChanged with a mixture: the first would
  // send the new note with the old velocity, length and repeats. A value outside a spin box's
  // range is clamped to it, also without a signal.
  showingSettings_ = true;
  noteSpinBox_->setValue(settings.note);
  velocitySpinBox_->setValue(settings.velocity);
  lengthSpinBox_->setValue(settings.lengthMs);
  repeatsSpinBox_->setValue(settings.repeats);
  showingSettings_ = false;
}

void MeasureDialog::reject() {
  // running_ is not cleared here but in measuringFinished, which can still arrive while the window
  // is hidden, as closing it this way does not destroy it.
  if (running_) {
    cancelled_ = true;
    measurer_.cancel();
  }
  QDialog::reject();
}

void MeasureDialog::showEvent(QShowEvent* event) {
  // During a run the refresh is skipped, because updateRows would set the ticks anew and
  // updateSources would rebuild the list under the run.
  if (!running_) {
    updateRows();
    updateSources();
    showProposal();
  }
  QDialog::showEvent(event);
}

// Rows are added for devices the catalogue gained and never removed, as ids keep their
// meaning; each time the window opens, the synths the channels use now are ticked.
void MeasureDialog::updateRows() {
  // Only the rows from the old count on are filled: with 2 rows and 5 outputs, these are rows 2, 3
  // and 4. Rows already there keep their figures and pictures.
  const int first = table_->rowCount();
  table_->setRowCount(catalogue_.outputCount);
  for (int device = first; device < catalogue_.outputCount; ++device) {
    // The table takes ownership of the items and cell widgets given to it. Every row gets all of
    // them here, which is why the other methods use them without a null check.
    auto* name = new QTableWidgetItem(catalogue_.outputNames[device]);
    table_->setItem(device, DeviceColumn, name);
    for (const int column : {CurrentColumn, LatencyColumn, SpreadColumn, ProposedColumn}) {
      auto* item = new QTableWidgetItem;
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      table_->setItem(device, column, item);
    }
    // The bar in a box of its own, so that it keeps its height in the tall row.
    auto* progressCell = new QWidget;
    auto* progressLayout = new QVBoxLayout(progressCell);
    progressLayout->setContentsMargins(kCellMargin, 0, kCellMargin, 0);
    auto* bar = new QProgressBar;
    bar->setFormat(QStringLiteral("%v of %m"));
    // After a reset the bar shows no text, which tells a synth that is not being measured from one
    // at "0 of 3".
    bar->reset();
    progressLayout->addWidget(bar);
    table_->setCellWidget(device, ProgressColumn, progressCell);
    table_->setCellWidget(device, OnsetColumn, new OnsetView);
  }
  for (int device = 0; device < table_->rowCount(); ++device) {
    // A forgotten device's row is hidden, not removed, since removing it would shift the rows
    // below and break the match between row and device index.
    table_->setRowHidden(device, engine_.outputForgotten(device));
    QTableWidgetItem* name = table_->item(device, DeviceColumn);
    const bool missing = catalogue_.outputMissing(device);
    // Leaving out ItemIsEnabled greys the name and locks its box; measureClick tests the same flag
    // to pass over missing devices.
    name->setFlags(missing ? Qt::ItemIsUserCheckable : Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    name->setToolTip(missing ? QStringLiteral("Missing: cannot be measured") : QString());
    bool inUse = false;
    for (int channel = 0; channel < Engine::kChannelCount; ++channel)
      inUse = inUse || engine_.channelDevice(channel) == device;
    // This replaces any ticks the user made earlier. One channel playing on the device is enough
    // to tick it, unless the device is missing.
    name->setCheckState(inUse && !missing ? Qt::Checked : Qt::Unchecked);
  }
}

// The first entry leaves the connections to the user; its data is the empty source.
void MeasureDialog::updateSources() {
  // The choice is remembered by its data and not its index, since sources may have come or gone.
  // If it is no longer listed, findData gives -1 and std::max turns that into 0, the first entry.
  const QString chosen = sourceComboBox_->currentData().toString();
  sourceComboBox_->clear();
  sourceComboBox_->addItem(QStringLiteral("Each synth connected to %1").arg(measurer_.audioInput()),
                           QString());
  for (const QString& source : measurer_.audioSources())
    sourceComboBox_->addItem(source, source);
  sourceComboBox_->setCurrentIndex(std::max(0, sourceComboBox_->findData(chosen)));
}

void MeasureDialog::measureClick() {
  std::vector<int> devices;
  for (int device = 0; device < table_->rowCount(); ++device) {
    const QTableWidgetItem* name = table_->item(device, DeviceColumn);
    // The tick alone is not enough: a hidden or disabled row is left out whatever its box shows.
    if (!table_->isRowHidden(device) && (name->flags() & Qt::ItemIsEnabled) &&
        name->checkState() == Qt::Checked)
      devices.push_back(device);
  }
  // Returns before anything is cleared, so the results of the last run stay on show.
  if (devices.empty()) {
    statusLabel_->setText(QStringLiteral("Tick the synths to measure."));
    return;
  }
  // These two lists belong together, entry i of one describing entry i of the other, so they are
  // cleared and extended together.
  results_.clear();
  resultDevices_.clear();
  cancelled_ = false;
  // Removes the spans made for messages in an earlier run, which would otherwise cover the Spread
  // and Proposed cells of a synth measured this time.
  table_->clearSpans();
  const int repeats = repeatsSpinBox_->value();
  for (int device = 0; device < table_->rowCount(); ++device) {
    for (const int column : {LatencyColumn, SpreadColumn, ProposedColumn}) {
      table_->item(device, column)->setText(QString());
      table_->item(device, column)->setToolTip(QString());
    }
    // The cast relies on updateRows putting an OnsetView in this column of every row. OnsetView
    // has no Q_OBJECT macro, so qobject_cast cannot be used for it.
    static_cast<OnsetView*>(table_->cellWidget(device, OnsetColumn))->setSound({}, -1);
    // The cell holds a box around the bar, hence the search for the child. All bars are blanked
    // here, and the loop after this one sets those of the chosen synths to 0.
    auto* bar = table_->cellWidget(device, ProgressColumn)->findChild<QProgressBar*>();
    bar->setRange(0, repeats);
    bar->reset();
  }
  for (const int device : devices)
    table_->cellWidget(device, ProgressColumn)->findChild<QProgressBar*>()->setValue(0);
  // Running before the start, as the measurer may finish within it (no device opens).
  setRunning(true);
  showProposal();
  // Also written before the start, so that it cannot overwrite the closing message if the measurer
  // finishes within start().
  statusLabel_->setText(QStringLiteral("Measuring…"));
  if (!measurer_.start(devices, sourceComboBox_->currentData().toString(), settings())) {
    // No run has begun, so the controls are released here instead of waiting for a finished
    // signal.
    setRunning(false);
    showProposal();
    statusLabel_->setText(measurer_.available()
                              ? QStringLiteral("A measurement is running already.")
                              : measurer_.unavailableReason());
  }
}

void MeasureDialog::showProgress(int device, int done, int repeats) {
  // A row outside the table has no item or cell widget, and using the null pointers returned for
  // it would crash.
  if (device < 0 || device >= table_->rowCount()) return;
  auto* bar = table_->cellWidget(device, ProgressColumn)->findChild<QProgressBar*>();
  bar->setRange(0, repeats);
  bar->setValue(done);
  statusLabel_->setText(
      QStringLiteral("Measuring %1…").arg(table_->item(device, DeviceColumn)->text()));
}

void MeasureDialog::showResult(int device, const DeviceLatency& result) {
  if (device < 0 || device >= table_->rowCount()) return;
  // Both entries are added before showProposal runs, as it looks up the device of each result by
  // the same index.
  results_.push_back(result);
  resultDevices_.push_back(device);
  static_cast<OnsetView*>(table_->cellWidget(device, OnsetColumn))
      ->setSound(result.waveform, result.onsetIndex);
  QTableWidgetItem* latency = table_->item(device, LatencyColumn);
  // Only a measured synth has figures. For other outcomes the message starts in the Latency cell
  // and spreads over the columns up to Proposed, three in all.
  if (result.outcome == DeviceLatency::Outcome::Measured) {
    latency->setText(milliseconds(result.latencyMs));
    table_->item(device, SpreadColumn)->setText(milliseconds(result.spreadMs));
  } else {
    // The message takes the place of the figures, which this outcome does not have.
    table_->setSpan(device, LatencyColumn, 1, ProposedColumn - LatencyColumn + 1);
    latency->setText(result.message);
    latency->setToolTip(result.message);
    latency->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  }
  // Repeated after each result, because the proposal is made from all results so far and a new one
  // can change the figures of rows already shown.
  showProposal();
}

void MeasureDialog::measuringFinished() {
  // Must come before showProposal, which keeps Apply disabled while running_ is set; the choice of
  // message below in turn reads the button's state.
  setRunning(false);
  showProposal();
  const bool anyMeasured =
      std::any_of(results_.begin(), results_.end(), [](const DeviceLatency& result) {
        return result.outcome == DeviceLatency::Outcome::Measured;
      });
  // Cancelling takes precedence over the other messages, even if some synths were measured before
  // it. Their results are kept and can still be applied if they change a delay.
  if (cancelled_)
    statusLabel_->setText(QStringLiteral("Cancelled."));
  else if (!anyMeasured)
    statusLabel_->setText(QStringLiteral("Nothing was measured: see each synth's message."));
  else if (applyButton_->isEnabled())
    statusLabel_->setText(QStringLiteral("Apply sets the proposed delays."));
  else
    statusLabel_->setText(QStringLiteral("The delays make the synths sound together already."));
}

void MeasureDialog::setRunning(bool running) {
  // Apply is not handled here, as it also depends on the proposal; callers follow this with
  // showProposal. The table stays enabled, but ticks changed during a run have no effect on it,
  // since the list of devices was handed over at the start.
  running_ = running;
  measureButton_->setEnabled(!running);
  cancelButton_->setEnabled(running);
  sourceComboBox_->setEnabled(!running);
  noteGroup_->setEnabled(!running);
}

std::vector<std::uint32_t> MeasureDialog::currentDelays() const {
  // One entry per output in the catalogue, hidden and missing ones included, so that the position
  // in the list is the device index.
  std::vector<std::uint32_t> delays;
  for (int device = 0; device < catalogue_.outputCount; ++device)
    delays.push_back(engine_.outputDelay(device));
  return delays;
}

std::vector<std::uint32_t> MeasureDialog::proposal() const {
  return LatencyMeasurer::proposeDelays(results_, resultDevices_, currentDelays());
}

void MeasureDialog::showProposal() {
  // Both lists are indexed by row, so the table must not have more rows than the catalogue has
  // outputs. More outputs than rows do no harm: those wait for the next updateRows.
  const std::vector<std::uint32_t> current = currentDelays();
  const std::vector<std::uint32_t> proposed = proposal();
  for (int device = 0; device < table_->rowCount(); ++device)
    table_->item(device, CurrentColumn)->setText(milliseconds(current[device]));
  for (std::size_t i = 0; i < results_.size(); ++i) {
    // Rows without a measurement get no proposed figure; their Proposed cell lies under the
    // message.
    if (results_[i].outcome != DeviceLatency::Outcome::Measured) continue;
    const int device = resultDevices_[i];
    QTableWidgetItem* item = table_->item(device, ProposedColumn);
    item->setText(milliseconds(proposed[device]));
    QFont font = item->font();
    // Bold marks a delay that Apply would change: 12 ms proposed against 0 ms set is bold, 12
    // against 12 is plain. Setting it either way also takes the bold off once the two agree.
    font.setBold(proposed[device] != current[device]);
    item->setFont(font);
  }
  // With no difference in any delay there is nothing to apply, and during a run the proposal may
  // still change.
  applyButton_->setEnabled(!running_ && proposed != current);
}

// The proposal is made again from the delays as they are now, in case the user changed one
// on the options window since the results came.
void MeasureDialog::applyClick() {
  const std::vector<std::uint32_t> current = currentDelays();
  const std::vector<std::uint32_t> proposed = proposal();
  // Both lists were taken before the loop, so setting one delay does not alter the proposal for
  // the devices after it. Delays that stay the same are not sent to the engine.
  for (std::size_t device = 0; device < proposed.size(); ++device) {
    if (proposed[device] != current[device])
      engine_.setOutputDelay(static_cast<int>(device), proposed[device]);
  }
  // Reads the delays back from the engine, so that the Delay column, the bold figures and the
  // Apply button reflect what is set now.
  showProposal();
  statusLabel_->setText(QStringLiteral("The proposed delays are set."));
}

}  // namespace tarvello
