/*
 * Edits one preset name and enables Ok only while the trimmed name is neither empty nor already in
 * the list. The caller sets the name, calls Execute, and reads the name back if that returns true.
 */
#include "RenPresetDlg.h"

#include <QLineEdit>
#include <QPushButton>

#include "Presets.h"
#include "WindowSupport.h"

namespace tarvello {
namespace {
const QString kSection = QStringLiteral("RenamePresetDialog");
}

TRenamePresetDialog::TRenamePresetDialog(TPresets& presets, QString iniFileName)
    : PresetEdit(new QLineEdit(this)),
      OkButton(new QPushButton(QStringLiteral("Ok"), this)),
      CancelButton(new QPushButton(QStringLiteral("Cancel"), this)),
      presets_(presets),
      iniFileName_(std::move(iniFileName)) {
  setWindowTitle(QStringLiteral("Rename Preset"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(296, 96);
  PresetEdit->setGeometry(16, 16, 264, 24);
  OkButton->setGeometry(48, 56, 96, 24);
  CancelButton->setGeometry(152, 56, 96, 24);
  OkButton->setDefault(true);
  setTabOrder(PresetEdit, OkButton);
  setTabOrder(OkButton, CancelButton);
  connect(PresetEdit, &QLineEdit::textChanged, this, &TRenamePresetDialog::PresetEditChange);
  connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  // The edit starts empty and has sent no textChanged yet, so this call is what disables Ok at
  // first.
  PresetEditChange();
  LoadWindowPosition(*this, iniFileName_, kSection);
}

TRenamePresetDialog::~TRenamePresetDialog() {
  SaveWindowPosition(*this, iniFileName_, kSection);
}

QString TRenamePresetDialog::PresetName() const {
  // The text as typed: only the check in PresetEditChange trims it.
  return PresetEdit->text();
}

void TRenamePresetDialog::SetPresetName(const QString& name) {
  PresetEdit->setText(name);
}

bool TRenamePresetDialog::Execute() {
  PresetEdit->setFocus();
  return exec() == QDialog::Accepted;
}

void TRenamePresetDialog::PresetEditChange() {
  const QString name = TPresets::TrimName(PresetEdit->text());
  // A name that IndexOf finds keeps Ok disabled, and so does one of spaces only if trimming leaves
  // nothing.
  OkButton->setEnabled(!name.isEmpty() && presets_.IndexOf(name) < 0);
}

}  // namespace tarvello
