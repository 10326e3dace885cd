#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/ClockCycleSource.h"
#include "platform/MidiService.h"

namespace tarvello {

// In-process MIDI devices for tests: inputs play scripted messages, outputs record what they
// were sent, and each device can be made to fail. The router runs on a ClockCycleSource, as on
// the ALSA sequencer: on a thread of its own and the monotonic clock, or, after runCyclesByHand,
// on the test's thread and clock.
class VirtualMidiService : public MidiService, private ClockCycleSource::Ports {
 public:
  struct Faults {
    bool capsUnreadable = false;
    bool openRefused = false;
    bool sendRefused = false;
    // An open output's link to the device has not shown yet (as on JACK): a cycle sees it
    // waiting, and sends nothing to it.
    bool connectionPending = false;
  };

  VirtualMidiService();
  ~VirtualMidiService() override;

  struct Sent {
    bool isLong = false;  // a system-exclusive message, in bytes; else a short one, packed
    std::uint32_t shortMessage = 0;
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
  };

  // Adds a device, present, and returns its id. Any thread; a watcher hears of it.
  int addInput(std::string productName, std::uint16_t driverVersion = 0x0100);
  int addOutput(std::string productName, std::uint16_t driverVersion = 0x0100);
  // The device vanishes (present false) or comes back under its id. An open port of a vanished
  // device stays open, as a real one does, but nothing reaches it and nothing is sent to it.
  // Any thread; a watcher hears of it.
  void setInputPresent(int id, bool present);
  void setOutputPresent(int id, bool present);
  Faults& inputFaults(int id);
  Faults& outputFaults(int id);

  // From now on cycles run on the clock given, on the thread that plays (one as each message
  // arrives), on the thread that wakes them, and at runCycle; never on a thread of their own.
  // Before routeInCycle.
  void runCyclesByHand(const Clock& clock);
  // One cycle up to the clock's now, after runCyclesByHand.
  void runCycle();

  // Plays into the input device id if it is open and started, and returns once a cycle has
  // routed it. The default device is device 0. Any thread.
  void playShort(int inputId, std::uint32_t message);
  void playSysEx(int inputId, const std::vector<std::uint8_t>& bytes);

  // What output device id was sent, in order, since the last take.
  std::vector<Sent> takeSent(int outputId);
  // While held, an open of the output waits (on the opening thread) until it is let go.
  void holdOpens(int outputId, bool hold);
  // Waits until an open of the output is held, or a second has passed; true if one is.
  bool waitForHeldOpen(int outputId);

  // Every open and close, one line each ("in open 0", "out close 1").
  std::vector<std::string> takeLog();
  // The device id asked for by the last open of an input or output.
  int lastOpenedInputId() const;
  int lastOpenedOutputId() const;

  int inputDeviceCount() override;
  int outputDeviceCount() override;
  MidiResult inputCaps(int id, MidiDeviceCaps& caps) override;
  MidiResult outputCaps(int id, MidiDeviceCaps& caps) override;

  MidiResult openInput(MidiHandle& handle, int id, std::uint8_t slot) override;
  MidiResult startInput(MidiHandle handle) override;
  MidiResult stopInput(MidiHandle handle) override;
  MidiResult closeInput(MidiHandle handle) override;

  MidiResult openOutput(MidiHandle& handle, int id) override;
  MidiResult closeOutput(MidiHandle handle) override;
  std::string openFailure(bool input, int id) override;
  std::uint64_t deviceArrival(bool input, int id) override;
  void watchDevices(std::function<void()> changed) override;
  void routeInCycle(CycleRouter* router) override;
  void setLongestCycleWait(std::chrono::microseconds wait) override;
  void wakeCycle() override;

 private:
  struct Device {
    std::string productName;
    std::uint16_t driverVersion;
    Faults faults;
    std::uint64_t arrival;  // 0 while absent
  };
  struct OpenInput {
    int id;
    std::uint8_t slot = 0;
    bool started = false;
  };

  static int resolve(int id, const std::vector<Device>& devices);
  int add(std::vector<Device>& devices, std::string productName, std::uint16_t driverVersion);
  void setPresent(std::vector<Device>& devices, int id, bool present);
  // Tells the watcher, on its thread, that the lists changed. Under mutex_.
  void devicesChangedLocked();
  MidiResult setStarted(MidiHandle handle, bool started);
  void play(int inputId, std::span<const std::uint8_t> bytes);
  // What a cycle sees of the outputs.
  MidiCycle::PortState portState(MidiHandle port) override;
  bool send(MidiHandle port, std::span<const std::uint8_t> message) override;

  mutable std::mutex mutex_;  // guards everything below
  std::vector<Device> inputs_;
  std::vector<Device> outputs_;
  std::map<MidiHandle, OpenInput> openInputs_;
  std::map<MidiHandle, int> openOutputs_;  // device ids
  std::map<int, std::vector<Sent>> sent_;
  std::map<int, bool> holdOpens_;
  std::map<int, int> heldOpens_;  // opens waiting, by output id
  std::condition_variable_any holdsChanged_;
  std::vector<std::string> log_;
  int lastInputId_ = -2;
  int lastOutputId_ = -2;
  std::uint64_t arrivals_ = 0;
  std::function<void()> devicesChanged_;
  std::unique_ptr<QObject> watcherContext_;  // on the watcher's thread

  // The cycles: the window thread's, but for routing_, which the playing threads read.
  MonotonicClock monotonicClock_;
  const Clock* cycleClock_ = &monotonicClock_;
  bool cyclesByHand_ = false;
  std::chrono::microseconds longestWait_{4000};  // kept for cycles made later
  std::unique_ptr<ClockCycleSource> cycles_;
  std::atomic<bool> routing_{false};
};

}  // namespace tarvello
