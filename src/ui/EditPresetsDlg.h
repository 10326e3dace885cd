#pragma once

#include <QDialog>

class QAction;
class QFrame;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QToolButton;

namespace tarvello {

class TPresets;
class TRenamePresetDialog;

// Lists the presets and adds, selects, renames, deletes and reorders them. Holds no preset
// data of its own: the main window hands it every change of the presets.
class TEditPresetsDialog : public QDialog {
 public:
  TEditPresetsDialog(TPresets& presets, QString iniFileName);
  ~TEditPresetsDialog() override;

  // The rename dialog is created after this window.
  void SetRenameDialog(TRenamePresetDialog* renameDialog) { renameDialog_ = renameDialog; }

  // Replaces the list's entries; the list has no selection until the next SelectPreset.
  void SetPresetItems(const std::vector<QString>& names);
  QStringList PresetItems() const;
  // Selects entry index (-1: none) without counting as a click, then updates the commands.
  void SelectPreset(int index);

  QLineEdit* const NewPresetEdit;
  QToolButton* const AddPresetSpeedButton;
  QFrame* const BorderBevel;
  QListWidget* const PresetsListBox;
  QToolButton* const MovePresetUpSpeedButton;
  QToolButton* const RenamePresetSpeedButton;
  QToolButton* const DeletePresetSpeedButton;
  QToolButton* const MovePresetDownSpeedButton;
  QPushButton* const CloseButton;
  QMenu* const EditPresetsPopupMenu;
  QAction* AddPresetCommand = nullptr;
  QAction* MovePresetUpCommand = nullptr;
  QAction* RenamePresetCommand = nullptr;
  QAction* DeletePresetCommand = nullptr;
  QAction* MovePresetDownCommand = nullptr;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateCommands();
  void UpdateCommands();
  void NewPresetEditChange();
  void AddPresetSpeedButtonClick();
  void PresetsListBoxClick();
  void RenamePresetSpeedButtonClick();

  TPresets& presets_;
  TRenamePresetDialog* renameDialog_ = nullptr;
  const QString iniFileName_;
};

}  // namespace tarvello
