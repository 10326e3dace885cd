/*
 * Places windows and gives them their font. A stored position is applied at once, after a check
 * that the window can be reached on some screen; without one, a FirstPlacement object attached to
 * the window waits for its Show event and centres it. The presence of that object is also the mark
 * that the window has no place yet: placeOver looks it up to name another window, and
 * saveWindowPosition stores nothing while it exists.
 */
#include "ui/WindowSupport.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "platform/ErrorReport.h"
#include "platform/ProfileFile.h"
#include "ui/UIFont.h"

namespace tarvello {

namespace {

// Centres its window when that is first shown, then goes.
class FirstPlacement : public QObject {
 public:
  // The window is the parent and so owns this object, which goes with it even if it is never
  // shown. The name is what of() searches for.
  explicit FirstPlacement(QWidget& window) : QObject(&window), window_(window) {
    setObjectName(kName);
    window.installEventFilter(this);
  }
  static FirstPlacement* of(const QWidget& window) {
    return dynamic_cast<FirstPlacement*>(
        window.findChild<QObject*>(kName, Qt::FindDirectChildrenOnly));
  }
  // Held in a QPointer, so if that window is destroyed before the Show event the pointer reads
  // null and the screen is used instead.
  void setOver(const QWidget& over) { over_ = &over; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    const QRect area = over_ != nullptr && over_->isVisible()
                           ? over_->frameGeometry()
                           : window_.screen()->availableGeometry();
    // On a screen area of 1920 by 1040 at the origin, a 400 by 300 frame gets its centre at (959,
    // 519) and its corner at (760, 370).
    QRect placed(QPoint(), window_.frameGeometry().size());
    placed.moveCenter(area.center());
    window_.move(placed.topLeft());
    window_.removeEventFilter(this);
    // deleteLater, needed because this object's own filter is still running, leaves it alive until
    // the event loop gets to it. A save before then must already see the window as placed.
    setObjectName(QString());  // placed: of() finds it no more
    deleteLater();
    return false;
  }

 private:
  static constexpr char kName[] = "tarvello-first-placement";
  QWidget& window_;
  QPointer<const QWidget> over_;
};

// The top-left corner of a window: what a user grabs to move it.
QRect grip(const QRect& window) {
  return {window.topLeft(), QSize(std::min(window.width(), 100), 24)};
}

// Where a window at `stored` is seen: there, when its grip is on a screen; otherwise on the
// screen nearest to it, as far in as its size allows.
QPoint onAScreen(const QPoint& stored, const QSize& size) {
  const QRect window(stored, size);
  const QList<QScreen*> screens = QGuiApplication::screens();
  QScreen* nearest = nullptr;
  long long nearestDistance = 0;
  for (QScreen* screen : screens) {
    const QRect area = screen->availableGeometry();
    if (area.intersects(grip(window))) return stored;
    // How far the corner lies outside the area on each axis, 0 when within. The squares need long
    // long: 50000 squared is already more than an int holds.
    const long long dx = std::max({area.left() - stored.x(), stored.x() - area.right(), 0});
    const long long dy = std::max({area.top() - stored.y(), stored.y() - area.bottom(), 0});
    if (nearest == nullptr || dx * dx + dy * dy < nearestDistance) {
      nearest = screen;
      nearestDistance = dx * dx + dy * dy;
    }
  }
  if (nearest == nullptr) return stored;
  const QRect area = nearest->availableGeometry();
  // With an area of x 0 to 1919, a 400 wide window stored at x 2500 moves to 1520. The inner max
  // covers a window larger than the screen: std::clamp needs an upper bound not below the lower,
  // and the window then starts at the left or top edge.
  return {
      std::clamp(stored.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())),
      std::clamp(stored.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height()))};
}

}  // namespace

void loadWindowPosition(QWidget& window, const QString& iniFileName, const QString& section) {
  const ProfileFile ini(iniFileName);
  const QString absent = QStringLiteral("-");
  // Asked for as text because every number, 0 included, could be a real position. One missing
  // coordinate counts as no position.
  if (ini.readString(section, "Left", absent) == absent ||
      ini.readString(section, "Top", absent) == absent) {
    new FirstPlacement(window);
    return;
  }
  const QPoint stored(ini.readInteger(section, "Left", 0), ini.readInteger(section, "Top", 0));
  window.move(onAScreen(stored, window.frameGeometry().size()));
}

void placeOver(QWidget& window, const QWidget& over) {
  // Does nothing for a window that had a stored position or has already been placed.
  if (FirstPlacement* placement = FirstPlacement::of(window)) placement->setOver(over);
}

void placeOnFirstShow(QWidget& window, const QWidget& over) {
  (new FirstPlacement(window))->setOver(over);
}

void saveWindowPosition(const QWidget& window, const QString& iniFileName, const QString& section) {
  if (FirstPlacement::of(window) != nullptr) return;
  storeReportingErrors([&] {
    ProfileFile ini(iniFileName);
    // x() and y() of a window include its frame, as move() expects, so a position does not creep
    // by the frame's size from one run to the next.
    ini.writeInteger(section, "Left", window.x());
    ini.writeInteger(section, "Top", window.y());
    ini.commit();
  });
}

void applyWindowFont(QWidget& window, const UIFont& font) {
  window.setFont(font.toQFont());
  QPalette palette = window.palette();
  const QColor color = font.textColor();
  // An invalid colour falls back to the application's palette, which also undoes a colour set by
  // an earlier call.
  const QColor text = color.isValid() ? color : QPalette().color(QPalette::WindowText);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::ButtonText, text);
  window.setPalette(palette);
}

}  // namespace tarvello
