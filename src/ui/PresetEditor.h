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

class RenamePresetDialog;
class PresetList;
class ZoneDialog;
class ZoneKeyboard;
class Engine;

// Lists the presets and adds, selects, renames, deletes and reorders them; below, the active
// preset's zones over a keyboard. Holds no preset data of its own: it shows every change of
// the presets as the engine's signals report it.
class PresetEditor : public QDialog {
 public:
  PresetEditor(Engine& engine, QString iniFileName);
  ~PresetEditor() override;

  // The rename dialog is created after this window.
  void setRenameDialog(RenamePresetDialog* renameDialog) { renameDialog_ = renameDialog; }

  QStringList presetItems() const;

  QLineEdit* const newPresetEdit;
  QToolButton* const addPresetButton;
  QFrame* const separator;
  QListWidget* const presetsList;
  QToolButton* const movePresetUpButton;
  QToolButton* const renamePresetButton;
  QToolButton* const deletePresetButton;
  QToolButton* const movePresetDownButton;
  QPushButton* const closeButton;
  QMenu* const contextMenu;
  QFrame* const zoneSeparator;
  ZoneKeyboard* const zoneKeyboard;  // the active preset's zones
  QPushButton* const addZoneButton;
  QPushButton* const changeZoneButton;
  QPushButton* const removeZoneButton;
  ZoneDialog* const zoneDialog;
  QAction* addPresetAction = nullptr;
  QAction* movePresetUpAction = nullptr;
  QAction* renamePresetAction = nullptr;
  QAction* deletePresetAction = nullptr;
  QAction* movePresetDownAction = nullptr;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Replaces the list's entries; the list has no selection until the next selectPreset.
  void setPresetItems(const std::vector<QString>& names);
  // Selects entry index (-1: none) without counting as a click, then updates the commands.
  void selectPreset(int index);
  void createActions();
  void updateActions();
  void newPresetEditChange();
  void addPresetButtonClick();
  void presetsListClick();
  void renamePresetButtonClick();
  void updateZoneButtons();
  // Asks for a zone's settings; the band's to change, or -1 for a new zone.
  void editZone(int band);
  void removeZone();

  Engine& engine_;

  PresetList& presets_;
  RenamePresetDialog* renameDialog_ = nullptr;
  const QString iniFileName_;
};

}  // namespace tarvello
