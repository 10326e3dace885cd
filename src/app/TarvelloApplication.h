#pragma once

#include <QApplication>

namespace tarvello {

// The application object. An error that escapes an event handler is shown in a message box
// and written to standard error; the program goes on.
class TarvelloApplication : public QApplication {
 public:
  TarvelloApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Writes the message to standard error and shows it in a message box that does not block:
// the loop goes on, and live MIDI with it.
void showError(const QString& message);

}  // namespace tarvello
