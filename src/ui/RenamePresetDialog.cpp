/*
 * Builds a small modal dialog around one name field. Each edit runs presetEditChange, which looks
 * the trimmed text up in the preset list and enables or disables Ok. The window position is
 * restored at the end of construction and stored again on destruction, both under the same section
 * name.
 */
#include "ui/RenamePresetDialog.h"

#include <QLineEdit>
#include <QPushButton>

#include "engine/PresetList.h"
#include "ui/WindowSupport.h"

namespace tarvello {
namespace {
const QString kSection = QStringLiteral("RenamePresetDialog");
}

RenamePresetDialog::RenamePresetDialog(PresetList& presets, QString iniFileName)
    : presetEdit(new QLineEdit(this)),
      okButton(new QPushButton(QStringLiteral("Ok"), this)),
      cancelButton(new QPushButton(QStringLiteral("Cancel"), this)),
      presets_(presets),
      iniFileName_(std::move(iniFileName)) {
  setWindowTitle(QStringLiteral("Rename Preset"));
  setWindowFlags(kFixedDialogFlags);
  setFixedSize(296, 96);
  presetEdit->setGeometry(16, 16, 264, 24);
  okButton->setGeometry(48, 56, 96, 24);
  cancelButton->setGeometry(152, 56, 96, 24);
  okButton->setDefault(true);
  setTabOrder(presetEdit, okButton);
  setTabOrder(okButton, cancelButton);
  connect(presetEdit, &QLineEdit::textChanged, this, &RenamePresetDialog::presetEditChange);
  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  // The field starts empty without a textChanged signal, so this first call is what disables Ok.
  presetEditChange();
  loadWindowPosition(*this, iniFileName_, kSection);
}

RenamePresetDialog::~RenamePresetDialog() {
  saveWindowPosition(*this, iniFileName_, kSection);
}

// Returns the text as typed; the trimming done for the Ok check is not applied here.
QString RenamePresetDialog::presetName() const {
  return presetEdit->text();
}

void RenamePresetDialog::setPresetName(const QString& name) {
  presetEdit->setText(name);
}

bool RenamePresetDialog::run() {
  presetEdit->setFocus();
  return exec() == QDialog::Accepted;
}

void RenamePresetDialog::presetEditChange() {
  const QString name = PresetList::trimName(presetEdit->text());
  // The active preset's own name is in the list too, so leaving it unchanged keeps Ok disabled.
  okButton->setEnabled(!name.isEmpty() && presets_.indexOf(name) < 0);
}

}  // namespace tarvello
