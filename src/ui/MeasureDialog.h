#pragma once

#include <QDialog>
#include <cstdint>
#include <vector>

#include "engine/LatencyMeasurer.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace tarvello {

class DeviceCatalogue;
class Engine;

// Measures the output devices' latencies and proposes the delays that make them sound
// together: one table row per output device (ticked to be measured, its progress, its
// current delay, the result and the proposed delay, and a picture of its onset). Nothing
// changes in the engine until the user applies the proposal. The measurer must outlive the
// window.
class MeasureDialog : public QDialog {
  Q_OBJECT

 public:
  // The table's columns; a result's message spans those from Latency to Proposed.
  enum Column {
    DeviceColumn,
    ProgressColumn,
    CurrentColumn,
    LatencyColumn,
    SpreadColumn,
    ProposedColumn,
    OnsetColumn,
    ColumnCount
  };

  MeasureDialog(Engine& engine, const DeviceCatalogue& catalogue, LatencyMeasurer& measurer,
                const MeasureSettings& settings, QWidget* parent = nullptr);
  ~MeasureDialog() override;

  MeasureSettings settings() const;
  // Shows settings read from storage; emits no settingsChanged.
  void setSettings(const MeasureSettings& settings);

  // Esc and the window's close button end a measurement under way before the window hides.
  void reject() override;

 signals:
  // The user changed a test note setting.
  void settingsChanged(const tarvello::MeasureSettings& settings);

 protected:
  // Devices and audio sources may have come and gone while the window was hidden.
  void showEvent(QShowEvent* event) override;

 private:
  void updateRows();
  void updateSources();
  void measureClick();
  void showProgress(int device, int done, int repeats);
  void showResult(int device, const DeviceLatency& result);
  void measuringFinished();
  void setRunning(bool running);
  // Fills the current and proposed columns and enables Apply when the proposal changes a delay.
  void showProposal();
  void applyClick();
  std::vector<std::uint32_t> currentDelays() const;
  std::vector<std::uint32_t> proposal() const;

  Engine& engine_;
  const DeviceCatalogue& catalogue_;
  LatencyMeasurer& measurer_;
  QComboBox* const sourceComboBox_;
  QGroupBox* const noteGroup_;
  QSpinBox* const noteSpinBox_;
  QSpinBox* const velocitySpinBox_;
  QSpinBox* const lengthSpinBox_;
  QSpinBox* const repeatsSpinBox_;
  QTableWidget* const table_;  // row i is output device i; forgotten devices' rows are hidden
  QLabel* const statusLabel_;
  QPushButton* const measureButton_;
  QPushButton* const cancelButton_;
  QPushButton* const applyButton_;
  QPushButton* const closeButton_;
  bool showingSettings_ = false;  // setSettings is filling the spin boxes
  bool running_ = false;          // between our start and the measurer's finished
  bool cancelled_ = false;
  // The results of the last measurement, in the order they came, and their devices.
  std::vector<DeviceLatency> results_;
  std::vector<int> resultDevices_;
};

}  // namespace tarvello
