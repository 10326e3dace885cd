/*
 * Helpers the tests share: running Qt's event queue until a condition holds, keeping lines and
 * time that several threads touch, and managing a settings file and a small mounted folder.
 * Recorder and ManualClock take their mutex on every access, so one thread can write while another
 * reads.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <stdexcept>
#include <utility>

namespace tarvello::test {

// Several rounds, so that an event posted by a handler in one round can still be delivered in the
// next.
void pumpEvents() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

// Condition runs on the calling thread, between rounds of events, and once even with a zero
// timeout.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pumpEvents();
    QThread::msleep(1);
  }
  return true;
}

void Recorder::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Recorder::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

std::string stateName(MidiPortState state) {
  static const char* const names[] = {"msClosed", "msOpening", "msOpened", "msClosing"};
  const auto index = static_cast<std::size_t>(state);
  return index < std::size(names) ? names[index] : "?";
}

ReadOnlyFolder::ReadOnlyFolder(const QString& path) : path_(path) {
  // Anything but exit code 0, a mount that could not start included, leaves mounted_ false, and
  // the destructor then unmounts nothing.
  mounted_ =
      QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=1m", "tarvello-test", path}) == 0;
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (mounted_) QProcess::execute("umount", {path_});
}

bool ReadOnlyFolder::makeReadOnly() const {
  return QProcess::execute("mount", {"-o", "remount,ro", path_}) == 0;
}

TempSettings::TempSettings() {
  if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
}

void TempSettings::write(const QByteArray& content) const {
  QFile file(fileName());
  // Opening with WriteOnly truncates, so the content replaces what the file held.
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write settings");
  file.write(content);
}

QByteArray TempSettings::read() const {
  QFile file(fileName());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advanceMs(double milliseconds) {
  std::lock_guard lock(mutex_);
  now_ +=
      std::chrono::duration_cast<duration>(std::chrono::duration<double, std::milli>(milliseconds));
}

}  // namespace tarvello::test
