#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "VersionDlg.h"

namespace tarvello {
namespace {

// Takes the addresses the desktop would open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
  Q_INVOKABLE void open(const QUrl& url) { opened << url; }
};

TEST(VersionDialog, ShowsNameAndVersionAndOpensItsLinksWithoutClosing) {
  TVersionDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), "Tarvello - Version Information");
  EXPECT_EQ(dialog.ApplicationNameLabel->text(), "Tarvello for Orvane");
  EXPECT_EQ(dialog.VersionLabel->text(), "Version 0.9.0");
  EXPECT_EQ(dialog.HomeLabel->cursor().shape(), Qt::PointingHandCursor);

  UrlCatcher catcher;
  for (const char* scheme : {"https", "http", "mailto"}) {
    QDesktopServices::setUrlHandler(scheme, &catcher, "open");
  }
  dialog.show();
  QTest::mouseClick(dialog.HomeLabel, Qt::LeftButton);
  QTest::mouseClick(dialog.MailLabel, Qt::LeftButton);
  for (const char* scheme : {"https", "http", "mailto"})
    QDesktopServices::unsetUrlHandler(scheme);
  ASSERT_EQ(catcher.opened.size(), 2);
  EXPECT_EQ(catcher.opened[0].toString(), dialog.HomeLabel->text());
  EXPECT_EQ(catcher.opened[1].toString(), "mailto:" + dialog.MailLabel->text());
  EXPECT_TRUE(dialog.isVisible());

  QEvent enter(QEvent::Enter);
  QCoreApplication::sendEvent(dialog.MailLabel, &enter);
  EXPECT_EQ(dialog.MailLabel->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(dialog.MailLabel, &leave);
  EXPECT_EQ(dialog.MailLabel->palette().color(QPalette::WindowText), QColor(0, 0, 255));
}

TEST(VersionDialog, OkEnterEscAndTheCloseBoxCloseIt) {
  const std::vector<std::pair<const char*, std::function<void(TVersionDialog&)>>> ways = {
      {"Ok", [](TVersionDialog& d) { QTest::mouseClick(d.OkButton, Qt::LeftButton); }},
      {"Enter", [](TVersionDialog& d) { QTest::keyClick(&d, Qt::Key_Return); }},
      {"Esc", [](TVersionDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"close box", [](TVersionDialog& d) { d.close(); }},
  };
  for (const auto& [how, close] : ways) {
    TVersionDialog dialog;
    bool wasOpen = false;
    QTimer::singleShot(50, [&] {
      wasOpen = dialog.isVisible();
      close(dialog);
    });
    bool stillOpen = false;  // a way that fails must not hang the test
    QTimer::singleShot(2000, &dialog, [&] {
      stillOpen = true;
      dialog.reject();
    });
    dialog.exec();
    EXPECT_TRUE(wasOpen) << how;
    EXPECT_FALSE(stillOpen) << how;
    EXPECT_FALSE(dialog.isVisible()) << how;
  }
}

}  // namespace
}  // namespace tarvello

#include "VersionDialogTest.moc"
