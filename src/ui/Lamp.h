#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>
#include <array>

#include "MidiIO.h"

namespace tarvello {

// A lamp that shows a port's state: a small rounded rectangle in the state's colour.
class Lamp : public QWidget {
 public:
  static constexpr int kWidth = 7;
  static constexpr int kHeight = 22;
  static inline const std::array<QColor, 5> kColors = {
      QColor(128, 0, 0),      // closed: maroon
      QColor(0, 128, 0),      // opening: green
      QColor(0, 255, 0),      // opened: lime
      QColor(255, 0, 0),      // closing: red
      QColor(128, 128, 128),  // missing: grey
  };

  // How long a lamp shows brighter after its device passed a message.
  static constexpr int kFlashMs = 50;

  explicit Lamp(QWidget* parent);

  TMidiIOState state() const { return state_; }
  QColor color() const { return isFlashing() ? kColors[state_].lighter(160) : kColors[state_]; }
  bool isFlashing() const { return flashTimer_.isActive(); }
  // Shows brighter for kFlashMs: MIDI passed.
  void flash();

  // Recolours and repaints at once, then lets the pending events other than user input run,
  // so that each step of an open or close is seen; notification handlers may therefore be
  // re-entered during the call, user actions never.
  void setState(TMidiIOState state);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TMidiIOState state_ = msClosed;
  QTimer flashTimer_;
};

}  // namespace tarvello
