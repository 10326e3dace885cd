#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace tarvello {

class PresetList;

// Asks for the new name of the active preset. OK is enabled only for a name no preset has.
class RenamePresetDialog : public QDialog {
 public:
  RenamePresetDialog(PresetList& presets, QString iniFileName);
  ~RenamePresetDialog() override;

  QString presetName() const;
  void setPresetName(const QString& name);
  // Shows the dialog modally; true when it was closed with OK.
  bool run();

  QLineEdit* const presetEdit;
  QPushButton* const okButton;
  QPushButton* const cancelButton;

 private:
  void presetEditChange();

  PresetList& presets_;
  const QString iniFileName_;
};

}  // namespace tarvello
