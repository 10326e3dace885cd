#include "ui/Lamp.h"

#include <QCoreApplication>
#include <QPainter>
#include <algorithm>

namespace tarvello {

Lamp::Lamp(QWidget* parent) : QWidget(parent) {
  resize(kWidth, kHeight);
  flashTimer_.setSingleShot(true);
  flashTimer_.setInterval(kFlashMs);
  connect(&flashTimer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  setState(MidiPortState::Closed);
}

void Lamp::flash() {
  flashTimer_.start();
  update();
}

void Lamp::setState(MidiPortState state) {
  state_ = state;
  repaint();
  // Posted notifications may run, but no user input: a wheel notch or key repeat handled in
  // here would run inside the engine call that reported this state.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void Lamp::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(Qt::black, 1));
  painter.setBrush(color());
  // The corners are rounded by an ellipse a quarter of the shorter side across.
  const qreal rounding = std::min(width(), height()) / 8.0;
  painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), rounding, rounding);
}

}  // namespace tarvello
