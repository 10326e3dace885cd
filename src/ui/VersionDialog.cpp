#include "ui/VersionDialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QUrl>

#include "ui/VersionInfo.h"
#include "ui/WindowSupport.h"

namespace tarvello {
namespace {

// Leaves the size alone, because the constructor sets fonts and final texts later and fits the
// labels then.
QLabel* makeLabel(QWidget* parent, const QString& text, QPoint at) {
  auto* label = new QLabel(text, parent);
  label->move(at);
  return label;
}

// Works on a copy of the palette, so the label's other colours stay as they are.
void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace

VersionDialog::VersionDialog()
    : applicationNameLabel(makeLabel(this, QStringLiteral("Tarvello"), {16, 16})),
      iconLabel(makeLabel(this, QString(), {16, 52})),
      versionLabel(makeLabel(this, QStringLiteral("VersionLabel"), {72, 48})),
      copyrightLabel(makeLabel(this, QString::fromUtf8(version::kCopyright), {72, 72})),
      homeLabel(makeLabel(this, QString::fromUtf8(version::kHomeAddress), {88, 96})),
      mailLabel(makeLabel(this, QString::fromUtf8(version::kMailAddress), {88, 112})),
      okButton(new QPushButton(QStringLiteral("Ok"), this)) {
  setWindowTitle(QStringLiteral("Tarvello - Version Information"));
  setWindowFlags(kFixedDialogFlags);
  setFixedSize(272, 176);
  // Labels without a font of their own take the dialog's, even those already made; the two links
  // get theirs below.
  QFont font(QStringLiteral("Times New Roman"));
  font.setPixelSize(12);
  setFont(font);
  iconLabel->setPixmap(style()->standardIcon(QStyle::SP_MediaVolume).pixmap(32, 32));
  iconLabel->resize(32, 32);
  QFont linkFont(QStringLiteral("Courier New"));
  linkFont.setPixelSize(12);
  linkFont.setUnderline(true);
  for (QLabel* link : {homeLabel, mailLabel}) {
    link->setFont(linkFont);
    link->setCursor(Qt::PointingHandCursor);
    setTextColor(link, Qt::blue);
    link->installEventFilter(this);
  }
  okButton->setGeometry(96, 144, 80, 24);
  okButton->setDefault(true);  // Enter; Esc rejects, as the close box does
  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);

  // The build's product name and version; then every label fits its text.
  applicationNameLabel->setText(QString::fromUtf8(version::kProductName));
  versionLabel->setText(QString::fromUtf8(version::kVersionText));
  // This comes last because a label's fitted size depends on both its font and its text.
  for (QLabel* label : findChildren<QLabel*>())
    label->adjustSize();
}

bool VersionDialog::eventFilter(QObject* watched, QEvent* event) {
  // An object that is no label gives null, which matches neither link and goes to the base class.
  auto* label = qobject_cast<QLabel*>(watched);
  if (label != homeLabel && label != mailLabel) return QDialog::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Enter:
      linkEntered(label);
      break;
    case QEvent::Leave:
      linkLeft(label);
      break;
    case QEvent::MouseButtonRelease:
      label == homeLabel ? homeLabelClick() : mailLabelClick();
      // The release ends here, while enter and leave events still reach the label.
      return true;
    default:
      break;
  }
  return QDialog::eventFilter(watched, event);
}

void VersionDialog::homeLabelClick() {
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(version::kHomeAddress)));
}

void VersionDialog::mailLabelClick() {
  // The mailto: scheme makes openUrl hand the address to the user's mail program.
  QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + version::kMailAddress));
}

void VersionDialog::linkEntered(QLabel* label) {
  setTextColor(label, QColor(255, 0, 0));
}

// Restores the same blue the constructor set.
void VersionDialog::linkLeft(QLabel* label) {
  setTextColor(label, QColor(0, 0, 255));
}

}  // namespace tarvello
