#pragma once

#include <QDialog>
#include <QTimer>
#include <cstdint>
#include <optional>

#include "engine/SettingsStore.h"

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace tarvello {

class Engine;

// One zone's settings: its synth, the input and channel it listens to, its keys (typed as
// numbers or note names, or played: the lowest, then the highest), velocities, transposition,
// the channel it sends on and its velocity curve. OK is offered only while the keys and
// velocities make a range.
class ZoneDialog : public QDialog {
 public:
  explicit ZoneDialog(Engine& engine, QWidget* parent = nullptr);

  // Shows the zone's settings; a device or input the lists do not have is added to them.
  void setZone(const SettingsStore::StoredZone& zone);
  // The zone as the fields have it, or nothing while they make no zone.
  std::optional<SettingsStore::StoredZone> zone() const;

  QComboBox* const deviceBox;
  QComboBox* const inputBox;
  QComboBox* const channelBox;
  QLineEdit* const lowKeyEdit;
  QLineEdit* const highKeyEdit;
  QPushButton* const learnButton;
  QSpinBox* const lowVelocityBox;
  QSpinBox* const highVelocityBox;
  QSpinBox* const transposeBox;
  QComboBox* const outChannelBox;
  QComboBox* const curveBox;
  QSpinBox* const fixedVelocityBox;
  QDialogButtonBox* const buttons;

 private:
  void fillLists();
  void updateOk();
  // While learning: the next Note On played sets the lowest key, the one after the highest.
  void learnKeys();
  void lookForKeys();

  Engine& engine_;
  QTimer learnTimer_;
  std::uint64_t lastNoteOn_ = 0;
  int learnedKeys_ = 0;
  int firstLearned_ = 0;
};

}  // namespace tarvello
