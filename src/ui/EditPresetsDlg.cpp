/*
 * Shows the list of presets in a fixed-size dialog and turns clicks, shortcuts and menu choices
 * into calls on presets_. The buttons are the meeting point: a menu command clicks its button, and
 * the button does the work. The handlers do not edit the list themselves; it changes when
 * SetPresetItems and SelectPreset are called with the new state, in that order. Both block the
 * list's signals, so an update from code is not taken for a choice by the user.
 */
#include "EditPresetsDlg.h"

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

#include "Presets.h"
#include "RenPresetDlg.h"
#include "WindowSupport.h"

namespace tarvello {
namespace {

const QString kSection = QStringLiteral("EditPresetsDialog");

QToolButton* makeSpeedButton(QWidget* parent, const QString& caption, const QString& hint,
                             QRect geometry) {
  auto* button = new QToolButton(parent);
  button->setText(caption);
  button->setToolTip(hint);
  // Without focus of its own, a clicked button leaves the keyboard where it was, for instance in
  // the name field.
  button->setFocusPolicy(Qt::NoFocus);
  button->setGeometry(geometry);
  return button;
}

}  // namespace

// The widgets are children of the dialog, so Qt deletes them with it. presets is held by reference
// and must outlive the dialog.
TEditPresetsDialog::TEditPresetsDialog(TPresets& presets, QString iniFileName)
    : NewPresetEdit(new QLineEdit(this)),
      AddPresetSpeedButton(makeSpeedButton(this, "Add", "Ctrl+A", {288, 16, 56, 24})),
      BorderBevel(new QFrame(this)),
      PresetsListBox(new QListWidget(this)),
      MovePresetUpSpeedButton(makeSpeedButton(this, "Up", "Ctrl+U", {288, 72, 56, 24})),
      RenamePresetSpeedButton(makeSpeedButton(this, "Rename", "Ctrl+R", {288, 104, 56, 24})),
      DeletePresetSpeedButton(makeSpeedButton(this, "Delete", "Ctrl+D", {288, 136, 56, 24})),
      MovePresetDownSpeedButton(makeSpeedButton(this, "Down", "Ctrl+B", {288, 168, 56, 24})),
      CloseButton(new QPushButton(QStringLiteral("Close"), this)),
      EditPresetsPopupMenu(new QMenu(this)),
      presets_(presets),
      iniFileName_(std::move(iniFileName)) {
  setWindowTitle(QStringLiteral("Tarvello - Edit Presets"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(360, 240);
  NewPresetEdit->setGeometry(16, 16, 264, 24);
  BorderBevel->setFrameShape(QFrame::HLine);
  BorderBevel->setGeometry(16, 55, 328, 8);
  PresetsListBox->setGeometry(16, 72, 264, 120);
  PresetsListBox->setSelectionMode(QAbstractItemView::SingleSelection);
  CloseButton->setGeometry(132, 208, 96, 24);
  CloseButton->setDefault(true);  // Enter closes; Esc closes as every dialog's cancel
  setTabOrder(NewPresetEdit, PresetsListBox);
  setTabOrder(PresetsListBox, CloseButton);
  NewPresetEdit->installEventFilter(this);

  // Has to follow the buttons it wires up and precede SelectPreset, whose UpdateCommands uses the
  // actions made here.
  CreateCommands();
  connect(NewPresetEdit, &QLineEdit::textChanged, this, &TEditPresetsDialog::NewPresetEditChange);
  connect(AddPresetSpeedButton, &QToolButton::clicked, this,
          &TEditPresetsDialog::AddPresetSpeedButtonClick);
  connect(PresetsListBox, &QListWidget::itemSelectionChanged, this,
          &TEditPresetsDialog::PresetsListBoxClick);
  connect(MovePresetUpSpeedButton, &QToolButton::clicked, this, [this] { presets_.MoveUp(); });
  connect(RenamePresetSpeedButton, &QToolButton::clicked, this,
          &TEditPresetsDialog::RenamePresetSpeedButtonClick);
  connect(DeletePresetSpeedButton, &QToolButton::clicked, this,
          [this] { presets_.DeletePreset(); });
  connect(MovePresetDownSpeedButton, &QToolButton::clicked, this, [this] { presets_.MoveDown(); });
  // The dialog is hidden, not destroyed, so a half-typed name is still there when it is shown
  // again.
  connect(CloseButton, &QPushButton::clicked, this, &QDialog::hide);

  LoadWindowPosition(*this, iniFileName_, kSection);
  SetPresetItems(presets_.Items());
  // Selected after the list is filled, as the row must exist by then.
  SelectPreset(presets_.ItemIndex());
}

TEditPresetsDialog::~TEditPresetsDialog() {
  SaveWindowPosition(*this, iniFileName_, kSection);
}

void TEditPresetsDialog::CreateCommands() {
  auto add = [this](const QString& caption, const QKeySequence& shortcut, QToolButton* button) {
    QAction* action = EditPresetsPopupMenu->addAction(caption);
    action->setShortcut(shortcut);
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);  // its shortcut acts anywhere in the window
    // A disabled button ignores click(), so a command cannot do what its button would refuse.
    connect(action, &QAction::triggered, button, &QToolButton::click);
    return action;
  };
  AddPresetCommand = add("&Add Preset", QKeySequence("Ctrl+A"), AddPresetSpeedButton);
  EditPresetsPopupMenu->addSeparator();
  MovePresetUpCommand = add("Move Preset &Up", QKeySequence("Ctrl+U"), MovePresetUpSpeedButton);
  RenamePresetCommand = add("&Rename Preset", QKeySequence("Ctrl+R"), RenamePresetSpeedButton);
  DeletePresetCommand = add("&Delete Preset", QKeySequence("Ctrl+D"), DeletePresetSpeedButton);
  MovePresetDownCommand =
      add("Move Preset Down (&B)", QKeySequence("Ctrl+B"), MovePresetDownSpeedButton);
}

void TEditPresetsDialog::contextMenuEvent(QContextMenuEvent* event) {
  EditPresetsPopupMenu->popup(event->globalPos());
}

// The edit would take Ctrl+A (select all) and Ctrl+U for itself: the commands come first.
bool TEditPresetsDialog::eventFilter(QObject* watched, QEvent* event) {
  // Qt sends ShortcutOverride ahead of the key press to ask whether the focused widget wants the
  // key. Returning true keeps the question from the edit, which would otherwise claim a key such
  // as Ctrl+A.
  if (watched == NewPresetEdit && event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const QKeySequence pressed(key->keyCombination());
    for (const QAction* command : actions()) {
      if (command->shortcut() == pressed) return true;  // not accepted: the shortcut runs
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TEditPresetsDialog::SetPresetItems(const std::vector<QString>& names) {
  // Clearing a list with a selection would otherwise signal PresetsListBoxClick, which would write
  // a row back into presets_ in the middle of the refill.
  const QSignalBlocker fromCode(PresetsListBox);
  PresetsListBox->clear();
  for (const QString& name : names)
    PresetsListBox->addItem(name);
}

QStringList TEditPresetsDialog::PresetItems() const {
  QStringList names;
  for (int i = 0; i < PresetsListBox->count(); ++i)
    names << PresetsListBox->item(i)->text();
  return names;
}

void TEditPresetsDialog::SelectPreset(int index) {
  {
    const QSignalBlocker fromCode(PresetsListBox);
    PresetsListBox->setCurrentRow(index);
    // Makes sure that no row stays highlighted when there is no current one.
    if (index < 0) PresetsListBox->clearSelection();
  }
  // The blocked signals make this call necessary. It reads the index from presets_, not the
  // argument, so presets_ must already hold the new selection.
  UpdateCommands();
}

// Entry 0 is fixed: it cannot be renamed, deleted or moved, and entry 1 cannot move up into its
// place. With four presets, index 1 allows rename, delete and down; index 3 allows up, rename and
// delete; 0 and -1 allow none. Each button and its command are set alike.
void TEditPresetsDialog::UpdateCommands() {
  const int index = presets_.ItemIndex();
  const bool up = index > 1;
  const bool renameOrDelete = index > 0;
  const bool down = index > 0 && index < presets_.Count() - 1;
  MovePresetUpSpeedButton->setEnabled(up);
  MovePresetUpCommand->setEnabled(up);
  RenamePresetSpeedButton->setEnabled(renameOrDelete);
  RenamePresetCommand->setEnabled(renameOrDelete);
  DeletePresetSpeedButton->setEnabled(renameOrDelete);
  DeletePresetCommand->setEnabled(renameOrDelete);
  MovePresetDownSpeedButton->setEnabled(down);
  MovePresetDownCommand->setEnabled(down);
}

void TEditPresetsDialog::NewPresetEditChange() {
  const QString text = NewPresetEdit->text();
  const QString sanitized = TPresets::SanitizeName(text);
  // setText signals a change and enters this method again; that ends as soon as sanitizing leaves
  // the text as it is. Unchanged text is not set, since setText would move the cursor to the end.
  if (sanitized != text) NewPresetEdit->setText(sanitized);
}

void TEditPresetsDialog::AddPresetSpeedButtonClick() {
  presets_.AddPreset(NewPresetEdit->text());
  // The field is emptied whatever AddPreset made of the name.
  NewPresetEdit->clear();
}

void TEditPresetsDialog::PresetsListBoxClick() {
  // Passes on the user's choice alone; the buttons are brought up to date by the next
  // SelectPreset.
  presets_.SetItemIndex(PresetsListBox->currentRow());
}

void TEditPresetsDialog::RenamePresetSpeedButtonClick() {
  // Until SetRenameDialog has been called, renaming does nothing.
  if (renameDialog_ == nullptr) return;
  renameDialog_->SetPresetName(presets_.CurrentName());
  // The current name is the starting text, and presets_ is changed only if Execute returns true.
  if (renameDialog_->Execute()) presets_.RenamePreset(renameDialog_->PresetName());
}

}  // namespace tarvello
