#pragma once

#include <QApplication>
#include <QWidget>

namespace tarvello::test {

// The program's top-level window of the given class, or nothing.
template <typename Window>
Window* findWindow() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* found = dynamic_cast<Window*>(window)) return found;
  }
  return nullptr;
}

}  // namespace tarvello::test
