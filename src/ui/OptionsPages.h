#pragma once

#include <QTabWidget>

namespace tarvello {

// Tabbed pages that can tell the size of their pages while the window is still hidden.
class OptionsPages : public QTabWidget {
 public:
  using QTabWidget::QTabWidget;
  QRect pageRect() const;
};

}  // namespace tarvello
