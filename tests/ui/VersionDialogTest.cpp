/*
 * Checks the version dialog in two tests: one shows it without blocking, reads its texts, clicks
 * both links and sends hover events, while the other runs it modally and closes it in four ways.
 * Link clicks end in UrlCatcher, registered as the desktop's URL handler, so no browser or mail
 * program starts. Modal runs are driven by timers set before exec(), since that call blocks.
 */
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "ui/VersionDialog.h"

namespace tarvello {
namespace {

// Takes the addresses the desktop would open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
  // Qt calls this by name through the meta-object, so it must stay invokable and take a single
  // QUrl.
  Q_INVOKABLE void open(const QUrl& url) { opened << url; }
};

TEST(VersionDialog, ShowsNameAndVersionAndOpensItsLinksWithoutClosing) {
  VersionDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), "Tarvello - Version Information");
  EXPECT_EQ(dialog.applicationNameLabel->text(), "Tarvello for Orvane");
  EXPECT_EQ(dialog.versionLabel->text(), "Version 0.9.0");
  EXPECT_EQ(dialog.homeLabel->cursor().shape(), Qt::PointingHandCursor);

  UrlCatcher catcher;
  for (const char* scheme : {"https", "http", "mailto"}) {
    QDesktopServices::setUrlHandler(scheme, &catcher, "open");
  }
  dialog.show();
  QTest::mouseClick(dialog.homeLabel, Qt::LeftButton);
  QTest::mouseClick(dialog.mailLabel, Qt::LeftButton);
  // Handlers are process-wide and point at the local catcher, so they are removed before the
  // ASSERT below, which returns from the test on failure.
  for (const char* scheme : {"https", "http", "mailto"})
    QDesktopServices::unsetUrlHandler(scheme);
  ASSERT_EQ(catcher.opened.size(), 2);
  EXPECT_EQ(catcher.opened[0].toString(), dialog.homeLabel->text());
  EXPECT_EQ(catcher.opened[1].toString(), "mailto:" + dialog.mailLabel->text());
  EXPECT_TRUE(dialog.isVisible());

  QEvent enter(QEvent::Enter);
  QCoreApplication::sendEvent(dialog.mailLabel, &enter);
  EXPECT_EQ(dialog.mailLabel->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(dialog.mailLabel, &leave);
  EXPECT_EQ(dialog.mailLabel->palette().color(QPalette::WindowText), QColor(0, 0, 255));
}

TEST(VersionDialog, OkEnterEscAndTheCloseBoxCloseIt) {
  const std::vector<std::pair<const char*, std::function<void(VersionDialog&)>>> ways = {
      {"Ok", [](VersionDialog& d) { QTest::mouseClick(d.okButton, Qt::LeftButton); }},
      {"Enter", [](VersionDialog& d) { QTest::keyClick(&d, Qt::Key_Return); }},
      {"Esc", [](VersionDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"close box", [](VersionDialog& d) { d.close(); }},
  };
  for (const auto& [how, close] : ways) {
    VersionDialog dialog;
    bool wasOpen = false;
    QTimer::singleShot(50, [&] {
      wasOpen = dialog.isVisible();
      close(dialog);
    });
    bool stillOpen = false;  // a way that fails must not hang the test
    // With dialog as context, the timer dies with it at the end of the pass; otherwise it could
    // fire in a later event loop and write through dangling references.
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
