/*
 * Builds a fixed-size window by hand, without a layout: the constructor creates and places the
 * children, sets fonts and colours, then fills in the product name and version. The two link
 * labels are plain QLabels that act as links through eventFilter, which recolours them as the
 * mouse enters and leaves, and asks the desktop to open the address when a mouse button is
 * released.
 */
#include "VersionDlg.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QUrl>

#include "VersionInfo.h"

namespace tarvello {
namespace {

// The parent owns the label. Only the position is set here; the size follows at the end of the
// constructor.
QLabel* makeLabel(QWidget* parent, const QString& text, QPoint at) {
  auto* label = new QLabel(text, parent);
  label->move(at);
  return label;
}

void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace

TVersionDialog::TVersionDialog()
    : ApplicationNameLabel(makeLabel(this, QStringLiteral("Tarvello"), {16, 16})),
      IconImage(makeLabel(this, QString(), {16, 52})),
      VersionLabel(makeLabel(this, QStringLiteral("VersionLabel"), {72, 48})),
      CopyrightLabel(makeLabel(this, QString::fromUtf8(version::kCopyright), {72, 72})),
      HomeLabel(makeLabel(this, QString::fromUtf8(version::kHomeAddress), {88, 96})),
      MailLabel(makeLabel(this, QString::fromUtf8(version::kMailAddress), {88, 112})),
      OkButton(new QPushButton(QStringLiteral("Ok"), this)) {
  setWindowTitle(QStringLiteral("Tarvello - Version Information"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(272, 176);
  QFont font(QStringLiteral("Times New Roman"));
  font.setPixelSize(12);
  // Reaches the children by inheritance; the two links then get a font of their own, which takes
  // precedence.
  setFont(font);
  IconImage->setPixmap(style()->standardIcon(QStyle::SP_MediaVolume).pixmap(32, 32));
  IconImage->resize(32, 32);
  QFont linkFont(QStringLiteral("Courier New"));
  linkFont.setPixelSize(12);
  linkFont.setUnderline(true);
  for (QLabel* link : {HomeLabel, MailLabel}) {
    link->setFont(linkFont);
    link->setCursor(Qt::PointingHandCursor);
    setTextColor(link, Qt::blue);
    link->installEventFilter(this);
  }
  OkButton->setGeometry(96, 144, 80, 24);
  OkButton->setDefault(true);  // Enter; Esc rejects, as the close box does
  connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);

  // FormCreate
  ApplicationNameLabel->setText(QString::fromUtf8(version::kProductName));
  // Replaces the placeholder text before the sizing loop below. With no layout to do it,
  // adjustSize has to run after the last change of text or font, or a longer text would be cut
  // off.
  VersionLabel->setText(QString::fromUtf8(version::kVersionText));
  for (QLabel* label : findChildren<QLabel*>())
    label->adjustSize();
}

// Watches the two links only. A watched object that is not a QLabel gives a null label, which
// matches neither link and goes to the base class.
bool TVersionDialog::eventFilter(QObject* watched, QEvent* event) {
  auto* label = qobject_cast<QLabel*>(watched);
  if (label != HomeLabel && label != MailLabel) return QDialog::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Enter:
      LabelsMouseEnter(label);
      break;
    case QEvent::Leave:
      LabelsMouseLeave(label);
      break;
    case QEvent::MouseButtonRelease:
      label == HomeLabel ? HomeLabelClick() : MailLabelClick();
      // The release is used up here; Enter and Leave still travel on to the label.
      return true;
    default:
      break;
  }
  return QDialog::eventFilter(watched, event);
}

void TVersionDialog::HomeLabelClick() {
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(version::kHomeAddress)));
}

void TVersionDialog::MailLabelClick() {
  QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + version::kMailAddress));
}

void TVersionDialog::LabelsMouseEnter(QLabel* label) {
  setTextColor(label, QColor(255, 0, 0));
}

void TVersionDialog::LabelsMouseLeave(QLabel* label) {
  setTextColor(label, QColor(0, 0, 255));
}

}  // namespace tarvello
