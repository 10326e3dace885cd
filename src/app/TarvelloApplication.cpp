#include "TarvelloApplication.h"

#include <QMessageBox>
#include <cstdio>
#include <exception>

namespace tarvello {

TarvelloApplication::TarvelloApplication(int& argc, char** argv) : QApplication(argc, argv) {}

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

void TarvelloApplication::showError(const QString& message) {
  std::fprintf(stderr, "tarvello: %s\n", qPrintable(message));
  // Not modal: the loop goes on, and live MIDI with it.
  auto* box = new QMessageBox(QMessageBox::Critical, applicationName(), message, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

}  // namespace tarvello
