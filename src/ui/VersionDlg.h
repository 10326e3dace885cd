#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace tarvello {

// The program's name and version, a copyright line and two links, shown modally. It keeps
// its own fonts and stores no position.
class TVersionDialog : public QDialog {
 public:
  TVersionDialog();

  QLabel* const ApplicationNameLabel;
  QLabel* const IconImage;
  QLabel* const VersionLabel;
  QLabel* const CopyrightLabel;
  QLabel* const HomeLabel;
  QLabel* const MailLabel;
  QPushButton* const OkButton;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void HomeLabelClick();
  void MailLabelClick();
  static void LabelsMouseEnter(QLabel* label);
  static void LabelsMouseLeave(QLabel* label);
};

}  // namespace tarvello
