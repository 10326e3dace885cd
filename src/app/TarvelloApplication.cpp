#include "app/TarvelloApplication.h"

#include <QMessageBox>
#include <cstdio>
#include <exception>

namespace tarvello {

TarvelloApplication::TarvelloApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // The desktop entry's name, so that a desktop finds its icon for the program's windows.
  setDesktopFileName(QStringLiteral("example.tarvello.Tarvello"));
}

bool TarvelloApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    showError(QString::fromUtf8(error.what()));
  } catch (...) {
    showError(QStringLiteral("Unknown error."));
  }
  return false;
}

void showError(const QString& message) {
  std::fprintf(stderr, "tarvello: %s\n", qPrintable(message));
  auto* box = new QMessageBox(QMessageBox::Critical, QCoreApplication::applicationName(), message,
                              QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);  // a message box is modal unless told otherwise
  box->show();
}

}  // namespace tarvello
