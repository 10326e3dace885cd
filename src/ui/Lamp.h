#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>
#include <array>

#include "midi/MidiPort.h"

namespace tarvello {

// A lamp that shows a port's state: a small rounded rectangle in the state's colour.
class Lamp : public QWidget {
 public:
  static constexpr int kWidth = 7;
  static constexpr int kHeight = 22;
  static inline const std::array<QColor, 6> kColors = {
      QColor(128, 0, 0),      // closed: maroon
      QColor(0, 128, 0),      // opening: green
      QColor(0, 255, 0),      // opened: lime
      QColor(255, 0, 0),      // closing: red
      QColor(128, 128, 128),  // missing: grey
      QColor(255, 255, 0),    // open, but not connected to its device: yellow
  };

  // How long a lamp shows brighter after its device passed a message.
  static constexpr int kFlashMs = 50;

  explicit Lamp(QWidget* parent);

  MidiPortState state() const { return state_; }
  QColor color() const {
    const QColor& base = kColors[static_cast<std::size_t>(state_)];
    return isFlashing() ? base.lighter(160) : base;
  }
  bool isFlashing() const { return flashTimer_.isActive(); }
  // Shows brighter for kFlashMs: MIDI passed.
  void flash();

  // Recolours and repaints at once, then lets the pending events other than user input run,
  // so that each step of an open or close is seen; notification handlers may therefore be
  // re-entered during the call, user actions never.
  void setState(MidiPortState state);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MidiPortState state_ = MidiPortState::Closed;
  QTimer flashTimer_;
};

}  // namespace tarvello
