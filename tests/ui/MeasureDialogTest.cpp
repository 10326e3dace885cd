/*
 * Runs the latency window with a scripted measurer in place of real sound, and checks what it asks
 * for, what it shows and when it changes the engine's delays. The options window provides the
 * dialog once it has a measurer; the dialog calls the measurer's start and cancel, and a test
 * answers by emitting the measurer's signals. A measurement therefore lasts until the test
 * finishes it or the window cancels it. Results turn into proposals in the table, which reach the
 * engine through Apply.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <functional>
#include <optional>

#include "WindowFixture.h"
#include "engine/LatencyMeasurer.h"
#include "ui/MeasureDialog.h"

namespace tarvello {
namespace {

// Records what the window asks of it and emits what a test tells it to.
class FakeLatencyMeasurer : public LatencyMeasurer {
 public:
  bool available() const override { return available_; }
  QString unavailableReason() const override { return reason_; }
  QStringList audioSources() const override { return sources_; }
  QString audioInput() const override { return QStringLiteral("tarvello:latency in"); }
  bool start(const std::vector<int>& devices, const QString& audioSource,
             const MeasureSettings& settings) override {
    // A refused start records nothing and emits nothing, so the window has just the return value
    // to go by. An accepted one stays running until finish() or cancel().
    if (running_ || !available_) return false;
    devices_ = devices;
    source_ = audioSource;
    settings_ = settings;
    running_ = true;
    return true;
  }
  void cancel() override {
    ++cancels_;
    // A cancelled run ends with the same signal as a completed one, so the window has to know by
    // itself that it asked for the cancel.
    finish();
  }
  bool running() const override { return running_; }

  void finish() {
    running_ = false;
    emit finished();
  }

  bool available_ = true;
  QString reason_;
  QStringList sources_;
  bool running_ = false;
  int cancels_ = 0;
  std::vector<int> devices_;
  QString source_;
  MeasureSettings settings_;
};

DeviceLatency measured(double latencyMs, double spreadMs) {
  DeviceLatency result;
  result.outcome = DeviceLatency::Outcome::Measured;
  result.latencyMs = latencyMs;
  result.spreadMs = spreadMs;
  return result;
}

// Holds the measurer and a pointer to the dialog, whose parts the helpers reach by object name or
// table column. The helpers work only after open() has set `dialog`.
class MeasureDialogTest : public test::WindowFixture {
 protected:
  // Outputs "Out 0" to "Out 2" and one remembered but missing, "Gone"; channels on Out 0 and
  // Out 2 only.
  void startWithOutputs() {
    // A device known from the stored delays and not present gets its row after the present ones,
    // so Gone becomes row 3.
    settings.write("[MidiOutDelays]\nMidiOutNumDevs=1\nDevice0=Gone (1.0)\nDelay0=0\n");
    start(1, 3);
    for (int channel = 0; channel < Engine::kChannelCount; ++channel)
      engine->setChannelDevice(channel, channel == 5 ? 2 : 0);
  }

  // Gives the options window the fake and opens the measure window from its button.
  MeasureDialog* open() {
    options->setLatencyMeasurer(&measurer);
    options->show();
    options->pages->setCurrentWidget(options->delayPage);
    QTest::mouseClick(options->measureButton, Qt::LeftButton);
    // Fetched anew at each opening, because taking the measurer away destroys the dialog and
    // leaves the old pointer useless.
    dialog = options->measureDialog();
    return dialog;
  }

  template <typename T>
  T* find(const char* name) {
    T* child = dialog->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }

  QTableWidget* table() { return dialog->findChild<QTableWidget*>(); }
  QString cell(int row, int column) { return table()->item(row, column)->text(); }
  QProgressBar* bar(int row) {
    return table()->cellWidget(row, MeasureDialog::ProgressColumn)->findChild<QProgressBar*>();
  }
  void click(const char* button) { QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton); }

  // Answers the next modal message box with OK and returns its text through `text`.
  void answerMessageBox(QString& text) {
    // Must be set up before the click that brings up the box: the box holds up that click in its
    // own event loop, where this timer fires. `text` is held by reference and has to live until
    // then.
    QTimer::singleShot(50, [&text] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      text = box->text();
      box->accept();
    });
  }

  FakeLatencyMeasurer measurer;
  MeasureDialog* dialog = nullptr;
};

// The Delay page's button opens the window when a measurer can measure, and otherwise says
// why not, without opening it.
TEST_F(MeasureDialogTest, TheOptionsButtonOpensTheWindowOrSaysWhyNot) {
  const QString needsJack =
      "Measuring latency needs JACK: Tarvello listens to each synth through a JACK audio input. "
      "Choose JACK on the Misc page and start Tarvello again.";
  const struct {
    const char* name;
    bool hasMeasurer;
    bool available;
    QString explanation;  // empty: the window opens
  } cases[] = {
      {"no measurer", false, false, needsJack},
      {"unavailable", true, false, "The JACK server went away."},
      {"available", true, true, ""},
  };
  startWithOutputs();
  options->show();
  options->pages->setCurrentWidget(options->delayPage);
  QPushButton* button = options->measureButton;
  ASSERT_TRUE(button->isVisible());
  EXPECT_EQ(button->text(), "Measure…");
  const QSpinBox* lastRow = options->delaySpins.back();
  EXPECT_GE(button->y(), lastRow->y() + lastRow->height()) << "below the rows";
  EXPECT_TRUE(QRect(QPoint(), options->pages->pageRect().size()).contains(button->geometry()));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    measurer.available_ = c.available;
    measurer.reason_ = "The JACK server went away.";
    options->setLatencyMeasurer(c.hasMeasurer ? &measurer : nullptr);
    QString shown;
    // Armed just for the cases that expect a box, since the timer fails the test when it finds
    // none.
    if (!c.explanation.isEmpty()) answerMessageBox(shown);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(shown, c.explanation);
    MeasureDialog* window = options->measureDialog();
    // With a measurer set, the dialog exists even if it cannot measure; it is then merely not
    // shown.
    EXPECT_EQ(window != nullptr, c.hasMeasurer);
    EXPECT_EQ(window != nullptr && window->isVisible(), c.explanation.isEmpty());
    if (window != nullptr) {
      EXPECT_EQ(window->windowTitle(), "Measure latency");
    }
  }
}

// One row per output, ticked when a channel uses it; the missing one cannot be ticked. The
// measurement gets the ticked devices, the chosen source and the settings; progress and
// results show in the rows as they come, and the proposal with them, but the engine's
// delays change only when Apply is clicked.
TEST_F(MeasureDialogTest, ResultsShowAsTheyComeAndOnlyApplySetsTheDelays) {
  startWithOutputs();
  // Two delays that differ from 0 show what Apply does with them: output 1 will give no result and
  // keeps its 30, output 2 turns out slowest and drops from 5 to 0.
  engine->setOutputDelay(1, 30);
  engine->setOutputDelay(2, 5);
  measurer.sources_ = {"fluidsynth:left", "fluidsynth:right"};
  open();
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(table()->rowCount(), 4);
  const struct {
    const char* name;
    Qt::CheckState ticked;
    bool enabled;
  } rows[] = {{"Out 0 (1.0)", Qt::Checked, true},
              {"Out 1 (1.0)", Qt::Unchecked, true},
              {"Out 2 (1.0)", Qt::Checked, true},
              {"Gone (1.0)", Qt::Unchecked, false}};
  for (int row = 0; row < 4; ++row) {
    const QTableWidgetItem* item = table()->item(row, MeasureDialog::DeviceColumn);
    EXPECT_EQ(item->text(), rows[row].name);
    EXPECT_EQ(item->checkState(), rows[row].ticked) << rows[row].name;
    EXPECT_EQ(item->flags().testFlag(Qt::ItemIsEnabled), rows[row].enabled) << rows[row].name;
  }
  auto* sources = find<QComboBox>("sourceComboBox");
  ASSERT_EQ(sources->count(), 3);
  EXPECT_EQ(sources->itemText(0), "Each synth connected to tarvello:latency in");
  EXPECT_EQ(sources->itemText(2), "fluidsynth:right");

  table()->item(1, MeasureDialog::DeviceColumn)->setCheckState(Qt::Checked);
  // Setting the tick from code gets past the disabled row that stops a user, so the window has to
  // leave out the missing device when it starts.
  table()->item(3, MeasureDialog::DeviceColumn)->setCheckState(Qt::Checked);
  sources->setCurrentIndex(1);
  find<QSpinBox>("repeatsSpinBox")->setValue(4);
  click("measureButton");
  EXPECT_EQ(measurer.devices_, (std::vector<int>{0, 1, 2})) << "not the missing one";
  EXPECT_EQ(measurer.source_, "fluidsynth:left");
  EXPECT_EQ(measurer.settings_.repeats, 4);
  EXPECT_FALSE(find<QPushButton>("measureButton")->isEnabled());
  EXPECT_TRUE(find<QPushButton>("cancelButton")->isEnabled());

  emit measurer.progress(0, 3, 4);
  EXPECT_EQ(bar(0)->value(), 3);
  EXPECT_EQ(bar(0)->maximum(), 4);
  EXPECT_EQ(bar(1)->value(), 0);
  DeviceLatency first = measured(12.34, 0.46);
  first.waveform.assign(400, 0.0f);
  first.onsetIndex = 100;
  emit measurer.deviceMeasured(0, first);
  DeviceLatency silent;
  silent.outcome = DeviceLatency::Outcome::NoSound;
  silent.message = "No sound within 2 s of the note.";
  emit measurer.deviceMeasured(1, silent);
  emit measurer.deviceMeasured(2, measured(20.0, 1.0));
  // 12.34 is shown as 12.3 and 0.46 as 0.5.
  EXPECT_EQ(cell(0, MeasureDialog::LatencyColumn), "12.3 ms");
  EXPECT_EQ(cell(0, MeasureDialog::SpreadColumn), "0.5 ms");
  EXPECT_EQ(cell(1, MeasureDialog::LatencyColumn), silent.message);
  EXPECT_EQ(table()->columnSpan(1, MeasureDialog::LatencyColumn), 3);
  // The slowest measured output needs no delay and the other is held back to match it: 20.0 -
  // 12.34 = 7.66 ms, rounded to 8, for output 0, and 0 for output 2. The silent output 1 takes no
  // part.
  EXPECT_EQ(cell(0, MeasureDialog::ProposedColumn), "8 ms");
  EXPECT_EQ(cell(2, MeasureDialog::ProposedColumn), "0 ms");
  EXPECT_EQ(cell(2, MeasureDialog::CurrentColumn), "5 ms");
  EXPECT_FALSE(find<QPushButton>("applyButton")->isEnabled()) << "still measuring";

  // The onset picture marks the onset a quarter of the way in.
  QWidget* onset = table()->cellWidget(0, MeasureDialog::OnsetColumn);
  const QImage picture = onset->grab().toImage();
  // The 400 samples are drawn across 200 pixels after an inset of 4, so the onset at sample 100
  // lies at 4 + 50 = 54. The product comes first, as 100 / 400 in integers would be 0.
  const int onsetX = 4 + 100 * 200 / 400;
  EXPECT_EQ(picture.pixelColor(onsetX, onset->height() / 2 + 10), QColor(Qt::red));
  EXPECT_NE(picture.pixelColor(onsetX - 20, onset->height() / 2 + 10), QColor(Qt::red));

  measurer.finish();
  ASSERT_TRUE(find<QPushButton>("applyButton")->isEnabled());
  EXPECT_EQ(engine->outputDelay(0), 0u);
  EXPECT_EQ(engine->outputDelay(2), 5u);
  click("applyButton");
  EXPECT_EQ(engine->outputDelay(0), 8u);
  EXPECT_EQ(engine->outputDelay(1), 30u) << "not measured: kept";
  EXPECT_EQ(engine->outputDelay(2), 0u);
  EXPECT_EQ(options->delaySpins[0]->value(), 8) << "the options window follows";
  EXPECT_EQ(cell(0, MeasureDialog::CurrentColumn), "8 ms");
  EXPECT_FALSE(find<QPushButton>("applyButton")->isEnabled()) << "nothing left to apply";
}

// Closing the window or measuring again without Apply leaves the delays alone.
TEST_F(MeasureDialogTest, WithoutApplyTheDelaysStay) {
  startWithOutputs();
  open();
  click("measureButton");
  emit measurer.deviceMeasured(0, measured(3.0, 0.1));
  emit measurer.deviceMeasured(2, measured(9.0, 0.1));
  measurer.finish();
  // The slower output sets the mark: 9.0 - 3.0 = 6 ms.
  EXPECT_EQ(cell(0, MeasureDialog::ProposedColumn), "6 ms");
  click("measureButton");
  EXPECT_EQ(cell(0, MeasureDialog::ProposedColumn), "") << "a new measurement starts afresh";
  // Ends the second run without a result, so the 6 ms proposed before must not be left for Apply
  // to use.
  measurer.finish();
  EXPECT_FALSE(find<QPushButton>("applyButton")->isEnabled());
  click("closeButton");
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(engine->outputDelay(0), 0u);
  EXPECT_EQ(engine->outputDelay(2), 0u);
}

// Every way of leaving a running measurement cancels it once, and the window is ready to
// measure again.
TEST_F(MeasureDialogTest, CancelEscCloseAndDestructionCancelAMeasurement) {
  // The actions read `dialog` when they are called, not here, so they reach the window that open()
  // fetched for their own round. The last one takes the measurer away, which destroys the window
  // in the middle of a run.
  const struct {
    const char* name;
    std::function<void()> leave;
    bool hidden;
  } cases[] = {
      {"Cancel", [this] { click("cancelButton"); }, false},
      {"Esc", [this] { QTest::keyClick(dialog, Qt::Key_Escape); }, true},
      {"close", [this] { dialog->close(); }, true},
      {"destroyed", [this] { options->setLatencyMeasurer(nullptr); }, true},
  };
  startWithOutputs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    measurer.cancels_ = 0;
    open();
    click("measureButton");
    ASSERT_TRUE(measurer.running());
    c.leave();
    EXPECT_EQ(measurer.cancels_, 1);
    EXPECT_FALSE(measurer.running());
    MeasureDialog* window = options->measureDialog();
    EXPECT_EQ(window == nullptr || !window->isVisible(), c.hidden);
    // No widgets are left to look at, and `dialog` no longer points to a window.
    if (window == nullptr) continue;
    EXPECT_TRUE(find<QPushButton>("measureButton")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("cancelButton")->isEnabled());
    EXPECT_EQ(find<QLabel>("statusLabel")->text(), "Cancelled.");
  }
}

// The test note's settings keep to their ranges, and each change the user makes is
// reported for storage; settings shown from storage are not reported back.
TEST_F(MeasureDialogTest, TheTestNoteSettingsAreReportedAsTheUserChangesThem) {
  startWithOutputs();
  open();
  QSignalSpy changes(dialog, &MeasureDialog::settingsChanged);
  // In the order note, velocity, length in ms, repeats. The spy is already listening, so a report
  // caused by filling the fields from code would be counted.
  dialog->setSettings({72, 90, 500, 8});
  EXPECT_EQ(changes.count(), 0);
  const struct {
    const char* name;
    int minimum;
    int maximum;
  } fields[] = {{"noteSpinBox", 0, 127},
                {"velocitySpinBox", 1, 127},
                {"lengthSpinBox", 10, 2000},
                {"repeatsSpinBox", 1, 20}};
  for (const auto& field : fields) {
    auto* spinBox = find<QSpinBox>(field.name);
    EXPECT_EQ(spinBox->minimum(), field.minimum) << field.name;
    EXPECT_EQ(spinBox->maximum(), field.maximum) << field.name;
  }
  auto* velocity = find<QSpinBox>("velocitySpinBox");
  velocity->setFocus();
  QTest::keyClick(velocity, Qt::Key_Up);
  ASSERT_EQ(changes.count(), 1);
  // One changed field reports the whole set: the velocity went from 90 to 91 and the other three
  // come along unchanged.
  const auto reported = changes.at(0).at(0).value<MeasureSettings>();
  EXPECT_EQ(reported.note, 72);
  EXPECT_EQ(reported.velocity, 91);
  EXPECT_EQ(reported.lengthMs, 500);
  EXPECT_EQ(reported.repeats, 8);
  EXPECT_EQ(dialog->settings().velocity, 91);
}

// A measurer that can no longer measure when Measure is clicked (the server went away)
// says why in the window, which stays ready.
TEST_F(MeasureDialogTest, AStartRefusedSaysWhy) {
  startWithOutputs();
  open();
  // Changed after the window is open; before that, the button in the options window would give the
  // reason in a message box instead.
  measurer.available_ = false;
  measurer.reason_ = "The JACK server went away.";
  // The measurer returns false and emits no finished signal, so the window must keep its buttons
  // ready on the return value alone.
  click("measureButton");
  EXPECT_EQ(find<QLabel>("statusLabel")->text(), "The JACK server went away.");
  EXPECT_TRUE(find<QPushButton>("measureButton")->isEnabled());
  EXPECT_FALSE(find<QPushButton>("cancelButton")->isEnabled());
}

}  // namespace
}  // namespace tarvello
