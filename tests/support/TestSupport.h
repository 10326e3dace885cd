#pragma once

#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "midi/MidiPort.h"
#include "platform/Clock.h"

namespace tarvello::test {

// Runs the posted events, as the message loop does between other work.
void pumpEvents();

// Pumps events until condition holds or timeout passes; returns the condition.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Notifications written as lines of text, so a sequence is checked with one comparison.
class Recorder {
 public:
  void add(std::string line);
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The state as the recorded lines spell it.
std::string stateName(MidiPortState state);

// A settings file in a folder of its own.
class TempSettings {
 public:
  TempSettings();
  QString fileName() const { return dir_.filePath("tarvello.ini"); }
  QString dir() const { return dir_.path(); }
  void write(const QByteArray& content) const;
  QByteArray read() const;

 private:
  QTemporaryDir dir_;
};

// A folder on a file system of its own that can be made read-only: a settings file there cannot
// be written even by root, who passes by file permissions.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const QString& path);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool mounted() const { return mounted_; }
  bool makeReadOnly() const;

 private:
  QString path_;
  bool mounted_ = false;
};

// A clock that moves only when told to.
class ManualClock : public Clock {
 public:
  time_point now() const override;
  void advanceMs(double milliseconds);

 private:
  mutable std::mutex mutex_;
  time_point now_{std::chrono::hours(1)};
};

}  // namespace tarvello::test
