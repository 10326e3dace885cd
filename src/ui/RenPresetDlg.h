#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace tarvello {

class TPresets;

// Asks for the new name of the active preset. OK is enabled only for a name no preset has.
class TRenamePresetDialog : public QDialog {
 public:
  TRenamePresetDialog(TPresets& presets, QString iniFileName);
  ~TRenamePresetDialog() override;

  QString PresetName() const;
  void SetPresetName(const QString& name);
  // Shows the dialog modally; true when it was closed with OK.
  bool Execute();

  QLineEdit* const PresetEdit;
  QPushButton* const OkButton;
  QPushButton* const CancelButton;

 private:
  void PresetEditChange();

  TPresets& presets_;
  const QString iniFileName_;
};

}  // namespace tarvello
