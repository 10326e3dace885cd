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
#include "platform/TimerService.h"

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

// Records the calls a timer makes; events never tick on their own, tick() runs them.
class RecordingTimerService : public TimerService {
 public:
  explicit RecordingTimerService(std::uint32_t periodMin = 1, std::uint32_t periodMax = 1000000);

  int getDevCaps(TimerCaps& caps) override;
  int beginPeriod(std::uint32_t resolution) override;
  int endPeriod(std::uint32_t resolution) override;
  std::uint32_t setEvent(std::uint32_t interval, std::uint32_t resolution,
                         Callback callback) override;
  int killEvent(std::uint32_t id) override;
  // Recorded only: the test's tick() decides when callbacks run. Any thread.
  void wakeEvent(std::uint32_t id, std::chrono::nanoseconds after) override;

  struct Wake {
    std::uint32_t id;
    std::chrono::nanoseconds after;
  };
  std::vector<Wake> takeWakes();

  void tick();  // runs every live event's callback once
  bool refuseEvents = false;
  std::vector<std::string> takeCalls();

 private:
  TimerCaps caps_;
  std::map<std::uint32_t, Callback> events_;
  std::uint32_t lastId_ = 0;
  std::vector<std::string> calls_;
  std::mutex wakesMutex_;  // guards wakes_: the engine wakes from its input thread
  std::vector<Wake> wakes_;
};

}  // namespace tarvello::test
