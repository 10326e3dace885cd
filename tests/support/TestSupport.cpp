#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <stdexcept>
#include <utility>

namespace tarvello::test {

void pumpEvents() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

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

RecordingTimerService::RecordingTimerService(std::uint32_t periodMin, std::uint32_t periodMax)
    : caps_{periodMin, periodMax} {}

int RecordingTimerService::getDevCaps(TimerCaps& caps) {
  caps = caps_;
  return 0;
}

int RecordingTimerService::beginPeriod(std::uint32_t resolution) {
  calls_.push_back("begin " + std::to_string(resolution));
  return 0;
}

int RecordingTimerService::endPeriod(std::uint32_t resolution) {
  calls_.push_back("end " + std::to_string(resolution));
  return 0;
}

std::uint32_t RecordingTimerService::setEvent(std::uint32_t interval, std::uint32_t resolution,
                                              Callback callback) {
  calls_.push_back("set " + std::to_string(interval) + " " + std::to_string(resolution));
  if (refuseEvents) return 0;
  events_[++lastId_] = std::move(callback);
  return lastId_;
}

int RecordingTimerService::killEvent(std::uint32_t id) {
  calls_.push_back("kill " + std::to_string(id));
  return events_.erase(id) == 1 ? 0 : 1;
}

void RecordingTimerService::wakeEvent(std::uint32_t id, std::chrono::nanoseconds after) {
  std::lock_guard lock(wakesMutex_);
  wakes_.push_back({id, after});
}

std::vector<RecordingTimerService::Wake> RecordingTimerService::takeWakes() {
  std::lock_guard lock(wakesMutex_);
  return std::exchange(wakes_, {});
}

void RecordingTimerService::tick() {
  for (auto& [id, callback] : events_)
    callback();
}

std::vector<std::string> RecordingTimerService::takeCalls() {
  return std::exchange(calls_, {});
}

}  // namespace tarvello::test
