#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace tarvello {

// The program's name and version, a copyright line and two links, shown modally. It keeps
// its own fonts and stores no position.
class VersionDialog : public QDialog {
 public:
  VersionDialog();

  QLabel* const applicationNameLabel;
  QLabel* const iconLabel;
  QLabel* const versionLabel;
  QLabel* const copyrightLabel;
  QLabel* const homeLabel;
  QLabel* const mailLabel;
  QPushButton* const okButton;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void homeLabelClick();
  void mailLabelClick();
  static void linkEntered(QLabel* label);
  static void linkLeft(QLabel* label);
};

}  // namespace tarvello
