#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

#include "engine/Zone.h"

namespace tarvello {

class Engine;

// The active preset's zones over a drawn keyboard of MIDI's 128 keys, middle C (C4, 60)
// marked: each zone a coloured band over its key range, named by its synth, lit while a key
// in it is held; overlapping zones (layers) stacked. Follows the engine's
// preset and device changes, and while shown looks at what sounds ten times a second.
class ZoneKeyboard : public QWidget {
 public:
  // What a band shows, in drawing order (the zones' order).
  struct Band {
    Zone zone;
    QString device;
    int row = 0;  // the stack's level: 0 nearest the keys
    bool lit = false;
  };

  explicit ZoneKeyboard(Engine& engine, QWidget* parent = nullptr);

  const std::vector<Band>& bands() const { return bands_; }
  // The band chosen with the mouse (drawn with a heavy border), or -1.
  int selected() const { return selected_; }
  void setSelected(int band);
  // After the choice changed, by the mouse or because the bands did; and on a double click.
  std::function<void(int)> onSelected;
  std::function<void(int)> onActivated;
  // The x range a key covers, in the widget's coordinates.
  QRectF keyRect(int key) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Takes the active preset's zones from the engine again.
  void takeZones();
  void updateLit();
  QRectF bandRect(const Band& band) const;
  qreal keysTop() const;

  Engine& engine_;
  std::vector<Band> bands_;
  // The band at a point, or -1; the last drawn (on top) first.
  int bandAt(QPointF point) const;

  int rows_ = 0;
  int selected_ = -1;
  QTimer litTimer_;
};

}  // namespace tarvello
