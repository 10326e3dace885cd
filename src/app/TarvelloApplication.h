#pragma once

#include <QApplication>

namespace tarvello {

// The application object. An error that escapes an event handler is shown in a message box
// and written to standard error; the program goes on.
class TarvelloApplication : public QApplication {
 public:
  TarvelloApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  void showError(const QString& message);
};

}  // namespace tarvello
