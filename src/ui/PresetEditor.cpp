/*
 * Turns clicks, shortcuts and list selections into calls on the engine's preset list and zones,
 * and shows what the engine reports back. A command button changes presets_; the engine's signals
 * then refill the list, select a row and enable the commands that fit it. Each menu action clicks
 * its button, so a shortcut, a menu entry and the button take the same path. Zones are edited on a
 * copy of the active preset's zones, which is then stored whole under the preset's name.
 */
#include "ui/PresetEditor.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>

#include "engine/Engine.h"
#include "engine/PresetList.h"
#include "ui/RenamePresetDialog.h"
#include "ui/WindowSupport.h"
#include "ui/ZoneDialog.h"
#include "ui/ZoneKeyboard.h"

namespace tarvello {
namespace {

// Used both to load and to save the window position; with another value, positions stored so far
// would no longer be found.
const QString kSection = QStringLiteral("EditPresetsDialog");

QToolButton* makeToolButton(QWidget* parent, const QString& caption, const QString& hint,
                            QRect geometry) {
  auto* button = new QToolButton(parent);
  button->setText(caption);
  button->setToolTip(hint);
  // A click leaves the keyboard focus in the edit or the list, and Tab passes these buttons by.
  button->setFocusPolicy(Qt::NoFocus);
  button->setGeometry(geometry);
  return button;
}

}  // namespace

// The widgets are declared before engine_ and presets_ and so are made first, which is why they
// are given the engine parameter and not the member.
PresetEditor::PresetEditor(Engine& engine, QString iniFileName)
    : newPresetEdit(new QLineEdit(this)),
      addPresetButton(makeToolButton(this, "Add", "Ctrl+A", {288, 16, 56, 24})),
      separator(new QFrame(this)),
      presetsList(new QListWidget(this)),
      movePresetUpButton(makeToolButton(this, "Up", "Ctrl+U", {288, 72, 56, 24})),
      renamePresetButton(makeToolButton(this, "Rename", "Ctrl+R", {288, 104, 56, 24})),
      deletePresetButton(makeToolButton(this, "Delete", "Ctrl+D", {288, 136, 56, 24})),
      movePresetDownButton(makeToolButton(this, "Down", "Ctrl+B", {288, 168, 56, 24})),
      closeButton(new QPushButton(QStringLiteral("Close"), this)),
      contextMenu(new QMenu(this)),
      zoneSeparator(new QFrame(this)),
      zoneKeyboard(new ZoneKeyboard(engine, this)),
      addZoneButton(new QPushButton(QStringLiteral("Add Zone"), this)),
      changeZoneButton(new QPushButton(QStringLiteral("Change"), this)),
      removeZoneButton(new QPushButton(QStringLiteral("Remove"), this)),
      zoneDialog(new ZoneDialog(engine, this)),
      engine_(engine),
      presets_(engine.presets()),
      iniFileName_(std::move(iniFileName)) {
  setWindowTitle(QStringLiteral("Tarvello - Edit Presets"));
  setWindowFlags(kFixedDialogFlags);
  setFixedSize(360, 384);
  newPresetEdit->setGeometry(16, 16, 264, 24);
  separator->setFrameShape(QFrame::HLine);
  separator->setGeometry(16, 55, 328, 8);
  presetsList->setGeometry(16, 72, 264, 120);
  presetsList->setSelectionMode(QAbstractItemView::SingleSelection);
  closeButton->setGeometry(132, 208, 96, 24);
  closeButton->setDefault(true);  // Enter closes; Esc closes as every dialog's cancel
  zoneSeparator->setFrameShape(QFrame::HLine);
  zoneSeparator->setGeometry(16, 240, 328, 8);
  zoneKeyboard->setGeometry(16, 252, 328, 88);
  addZoneButton->setGeometry(16, 348, 104, 24);
  changeZoneButton->setGeometry(128, 348, 104, 24);
  removeZoneButton->setGeometry(240, 348, 104, 24);
  // Push buttons in a dialog are auto-default: with the focus, one of these would take Enter away
  // from Close.
  for (QPushButton* button : {addZoneButton, changeZoneButton, removeZoneButton})
    button->setAutoDefault(false);
  connect(addZoneButton, &QPushButton::clicked, this, [this] { editZone(-1); });
  // The selected band is read at the click, so the button follows every later selection.
  connect(changeZoneButton, &QPushButton::clicked, this,
          [this] { editZone(zoneKeyboard->selected()); });
  connect(removeZoneButton, &QPushButton::clicked, this, &PresetEditor::removeZone);
  zoneKeyboard->onSelected = [this](int) { updateZoneButtons(); };
  zoneKeyboard->onActivated = [this](int band) { editZone(band); };
  setTabOrder(newPresetEdit, presetsList);
  setTabOrder(presetsList, closeButton);
  // Lets eventFilter see the edit's key events before the edit does.
  newPresetEdit->installEventFilter(this);

  createActions();
  connect(newPresetEdit, &QLineEdit::textChanged, this, &PresetEditor::newPresetEditChange);
  connect(addPresetButton, &QToolButton::clicked, this, &PresetEditor::addPresetButtonClick);
  connect(presetsList, &QListWidget::itemSelectionChanged, this, &PresetEditor::presetsListClick);
  connect(movePresetUpButton, &QToolButton::clicked, this, [this] { presets_.moveUp(); });
  connect(renamePresetButton, &QToolButton::clicked, this, &PresetEditor::renamePresetButtonClick);
  connect(deletePresetButton, &QToolButton::clicked, this, [this] { presets_.deletePreset(); });
  connect(movePresetDownButton, &QToolButton::clicked, this, [this] { presets_.moveDown(); });
  connect(closeButton, &QPushButton::clicked, this, &QDialog::hide);

  loadWindowPosition(*this, iniFileName_, kSection);
  // Filled first and selected second, because refilling leaves the list without a selection.
  setPresetItems(presets_.items());
  selectPreset(presets_.itemIndex());

  // Both direct connections run inside the emit, in the emitting thread, so the window is up to
  // date when the emit returns. Since the slots touch widgets, these signals must come from the
  // GUI thread.
  connect(
      &engine, &Engine::presetsChanged, this, [this] { setPresetItems(presets_.items()); },
      Qt::DirectConnection);
  connect(&engine, &Engine::presetIndexChanged, this, &PresetEditor::selectPreset,
          Qt::DirectConnection);
}

// Close only hides the window, so its position is saved here, when it is destroyed.
PresetEditor::~PresetEditor() {
  saveWindowPosition(*this, iniFileName_, kSection);
}

void PresetEditor::createActions() {
  auto add = [this](const QString& caption, const QKeySequence& shortcut, QToolButton* button) {
    QAction* action = contextMenu->addAction(caption);
    action->setShortcut(shortcut);
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);  // its shortcut acts anywhere in the window
    // click() does nothing on a disabled button, so an action can't run a command that its button
    // refuses.
    connect(action, &QAction::triggered, button, &QToolButton::click);
    return action;
  };
  addPresetAction = add("&Add Preset", QKeySequence("Ctrl+A"), addPresetButton);
  contextMenu->addSeparator();
  movePresetUpAction = add("Move Preset &Up", QKeySequence("Ctrl+U"), movePresetUpButton);
  renamePresetAction = add("&Rename Preset", QKeySequence("Ctrl+R"), renamePresetButton);
  deletePresetAction = add("&Delete Preset", QKeySequence("Ctrl+D"), deletePresetButton);
  movePresetDownAction = add("Move Preset Down (&B)", QKeySequence("Ctrl+B"), movePresetDownButton);
}

void PresetEditor::contextMenuEvent(QContextMenuEvent* event) {
  contextMenu->popup(event->globalPos());
}

// The edit would take Ctrl+A (select all) and Ctrl+U for itself: the commands come first.
bool PresetEditor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == newPresetEdit && event->type() == QEvent::ShortcutOverride) {
    // The cast is valid because a ShortcutOverride event is always a QKeyEvent.
    const auto* key = static_cast<QKeyEvent*>(event);
    const QKeySequence pressed(key->keyCombination());
    // actions() holds the five commands that createActions added to the window. Ctrl+C matches
    // none of them, for example, and goes on to the edit as usual.
    for (const QAction* command : actions()) {
      if (command->shortcut() == pressed) return true;  // not accepted: the shortcut runs
    }
  }
  return QDialog::eventFilter(watched, event);
}

void PresetEditor::setPresetItems(const std::vector<QString>& names) {
  // Keeps presetsListClick from passing presets_ a row of a list that is only partly filled.
  const QSignalBlocker fromCode(presetsList);
  presetsList->clear();
  for (const QString& name : names)
    presetsList->addItem(name);
}

// Reads the names back from the widget, so the result is what the window shows, not what presets_
// holds.
QStringList PresetEditor::presetItems() const {
  QStringList names;
  for (int i = 0; i < presetsList->count(); ++i)
    names << presetsList->item(i)->text();
  return names;
}

void PresetEditor::selectPreset(int index) {
  {
    // Unblocked, setCurrentRow would emit itemSelectionChanged, and presetsListClick would send
    // presets_ the index that has just come from it. The block ends before the commands are
    // updated.
    const QSignalBlocker fromCode(presetsList);
    presetsList->setCurrentRow(index);
    if (index < 0) presetsList->clearSelection();
  }
  updateActions();
}

// Entry 0 is fixed: it can't be renamed, deleted or moved, and entry 1 can't move above it. With
// four entries, index 1 allows all but up, index 2 allows everything and index 3 all but down; 0
// and -1 allow none of them. Each button and its action must get the same state.
void PresetEditor::updateActions() {
  const int index = presets_.itemIndex();
  const bool up = index > 1;
  const bool renameOrDelete = index > 0;
  const bool down = index > 0 && index < presets_.count() - 1;
  movePresetUpButton->setEnabled(up);
  movePresetUpAction->setEnabled(up);
  renamePresetButton->setEnabled(renameOrDelete);
  renamePresetAction->setEnabled(renameOrDelete);
  deletePresetButton->setEnabled(renameOrDelete);
  deletePresetAction->setEnabled(renameOrDelete);
  movePresetDownButton->setEnabled(down);
  movePresetDownAction->setEnabled(down);
  updateZoneButtons();
}

// Without a current preset name no zone command is enabled. Adding also stops at kMaxZones, while
// changing and removing need a selected band. Runs after each preset selection and whenever the
// keyboard reports a selected band.
void PresetEditor::updateZoneButtons() {
  const bool preset = !presets_.currentName().isEmpty();
  const auto zones = zoneKeyboard->bands().size();
  addZoneButton->setEnabled(preset && zones < static_cast<std::size_t>(SettingsStore::kMaxZones));
  changeZoneButton->setEnabled(preset && zoneKeyboard->selected() >= 0);
  removeZoneButton->setEnabled(preset && zoneKeyboard->selected() >= 0);
}

void PresetEditor::editZone(int band) {
  // A copy, taken before the dialog opens, so that it belongs to the same preset as the name kept
  // below.
  std::vector<SettingsStore::StoredZone> zones = engine_.activeStoredZones();
  const bool change = band >= 0 && static_cast<std::size_t>(band) < zones.size();
  // A band past the end is ignored and not taken for a new zone: with three zones, 2 changes the
  // last, 3 does nothing and -1 adds one.
  if (!change && band >= 0) return;
  zoneDialog->setZone(change ? zones[static_cast<std::size_t>(band)] : SettingsStore::StoredZone{});
  // A Program Change may choose another preset while the dialog is open: the edit is for this
  // one.
  const QString preset = presets_.currentName();
  if (zoneDialog->exec() != QDialog::Accepted) return;
  const std::optional<SettingsStore::StoredZone> edited = zoneDialog->zone();
  // Even an accepted dialog may give no zone; then nothing is stored.
  if (!edited) return;
  if (change) {
    zones[static_cast<std::size_t>(band)] = *edited;
  } else {
    zones.push_back(*edited);
  }
  engine_.setPresetZones(preset, zones);
  // A new zone is the last one: added to two zones, it makes three and gets index 2.
  zoneKeyboard->setSelected(change ? band : static_cast<int>(zones.size()) - 1);
}

// No dialog runs between reading the zones and storing them, so the current name can be read at
// the end.
void PresetEditor::removeZone() {
  std::vector<SettingsStore::StoredZone> zones = engine_.activeStoredZones();
  const int band = zoneKeyboard->selected();
  if (band < 0 || static_cast<std::size_t>(band) >= zones.size()) return;
  zones.erase(zones.begin() + band);
  engine_.setPresetZones(presets_.currentName(), zones);
  // The old index would now mean the next zone: once band 1 of three is removed, the former band 2
  // has index 1.
  zoneKeyboard->setSelected(-1);
}

void PresetEditor::newPresetEditChange() {
  const QString text = newPresetEdit->text();
  const QString sanitized = PresetList::sanitizeName(text);
  // setText emits textChanged and so enters this method again; the comparison ends that once the
  // text equals its sanitized form. Sanitizing a sanitized name must therefore leave it unchanged.
  if (sanitized != text) newPresetEdit->setText(sanitized);
}

void PresetEditor::addPresetButtonClick() {
  presets_.addPreset(newPresetEdit->text());
  newPresetEdit->clear();
}

// Runs for selections made by mouse or by keyboard; those made by selectPreset are blocked and
// don't arrive here.
void PresetEditor::presetsListClick() {
  presets_.setItemIndex(presetsList->currentRow());
}

void PresetEditor::renamePresetButtonClick() {
  // There is nothing to run until setRenameDialog has been called.
  if (renameDialog_ == nullptr) return;
  renameDialog_->setPresetName(presets_.currentName());
  if (renameDialog_->run()) presets_.renamePreset(renameDialog_->presetName());
}

}  // namespace tarvello
