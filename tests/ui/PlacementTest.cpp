#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "WindowFixture.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

// Runs on two screens side by side (two-screens.json): "Left" 1280x800 at 0,0, the primary,
// and "Right" 1024x768 at 1280,0.
class PlacementTest : public test::WindowFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::screens().size(), 2) << "the test's screens are not set up";
  }

  static void expectCentredOver(const QWidget& window, const QRect& area) {
    const QPoint offset = window.frameGeometry().center() - area.center();
    EXPECT_LE(offset.manhattanLength(), 2)
        << window.metaObject()->className() << " at " << window.x() << "," << window.y();
  }
};

// A first run: nothing stored. The main window opens centred on its screen and every other
// window centred over it; what was placed is stored.
TEST_F(PlacementTest, AFirstRunCentresTheMainWindowOnItsScreenAndTheOthersOverIt) {
  start(1, 1);
  expectCentredOver(*form, QGuiApplication::primaryScreen()->availableGeometry());
  for (QWidget* window :
       std::initializer_list<QWidget*>{options.get(), editor.get(), rename.get(), version.get()}) {
    window->show();
    expectCentredOver(*window, form->frameGeometry());
    window->hide();
  }
  const QPoint main = form->pos(), optionsAt = options->pos();
  destroyWindows();
  const ProfileFile ini(settings.fileName());
  EXPECT_EQ(ini.readInteger("Tarvello", "Left", -1), main.x());
  EXPECT_EQ(ini.readInteger("Tarvello", "Top", -1), main.y());
  EXPECT_EQ(ini.readInteger("OptionDialog", "Left", -1), optionsAt.x());
}

// A stored position that lies on no screen (its monitor was unplugged) comes onto the nearest
// one, as far in as the window's size allows; one on either screen is used as stored.
TEST_F(PlacementTest, AStoredPositionOnNoScreenComesOntoTheNearest) {
  const QSize size(768, 376);  // the main window's
  const struct {
    QPoint stored, expected;
  } cases[] = {
      {{100, 100}, {100, 100}},
      {{1500, 50}, {1500, 50}},
      {{-3000, 5000}, {0, 800 - size.height()}},
      {{5000, 100}, {2304 - size.width(), 100}},
      {{1400, -900}, {1400, 0}},
      {{1250, 790}, {1250, 790}},  // its grip is still on the left screen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored.x()) + "," + std::to_string(c.stored.y()));
    settings.write(QStringLiteral("[Tarvello]\nLeft=%1\nTop=%2\n[OptionDialog]\nLeft=%1\nTop=%2\n")
                       .arg(c.stored.x())
                       .arg(c.stored.y())
                       .toUtf8());
    createWindows();
    ASSERT_EQ(form->size(), size);
    EXPECT_EQ(form->pos(), c.expected);
    EXPECT_TRUE(QGuiApplication::screenAt(options->pos()) != nullptr || options->pos() == c.stored);
    destroyWindows();
    destroyEngine();
  }
}

}  // namespace
}  // namespace tarvello
