#pragma once

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/InputDelivery.h"
#include "platform/MidiService.h"

namespace tarvello {

// In-process MIDI devices for tests: inputs play scripted messages, outputs record what they
// were sent, and each device can be made to fail.
class VirtualMidiService : public MidiService {
 public:
  struct Faults {
    bool capsUnreadable = false;
    bool openRefused = false;
    bool sendRefused = false;
  };

  VirtualMidiService() = default;
  ~VirtualMidiService() override;

  struct Sent {
    bool isLong = false;
    std::uint32_t shortMessage = 0;
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
  };

  // Adds a device, present, and returns its id. Any thread; a watcher hears of it.
  int addInput(std::string productName, std::uint16_t driverVersion = 0x0100);
  int addOutput(std::string productName, std::uint16_t driverVersion = 0x0100);
  // The device vanishes (present false) or comes back under its id. An open port of a vanished
  // device stays open, as a real one does, but nothing reaches it and its sends fail. Any
  // thread; a watcher hears of it.
  void setInputPresent(int id, bool present);
  void setOutputPresent(int id, bool present);
  Faults& inputFaults(int id);
  Faults& outputFaults(int id);

  // Plays into the input device id if it is open and started, and returns once the input's
  // receiver has had it (on the input's own thread). The default device is device 0. Any thread.
  void playShort(int inputId, std::uint32_t message);
  void playSysEx(int inputId, const std::vector<std::uint8_t>& bytes);

  // What output device id was sent, in order, since the last take.
  std::vector<Sent> takeSent(int outputId);
  // While held, long sends to the output stay under way until completeLongSends or a reset.
  void holdLongSends(int outputId, bool hold);
  void completeLongSends(int outputId);
  // While held, an open of the output waits (on the opening thread) until it is let go.
  void holdOpens(int outputId, bool hold);
  // Waits until an open of the output is held, or a second has passed; true if one is.
  bool waitForHeldOpen(int outputId);

  // Every open, close and reset, one line each ("in open 0", "out close 1", "out reset 1").
  std::vector<std::string> takeLog();
  // The device id asked for by the last open of an input or output.
  int lastOpenedInputId() const;
  int lastOpenedOutputId() const;

  int inputDeviceCount() override;
  int outputDeviceCount() override;
  MidiResult inputCaps(int id, MidiDeviceCaps& caps) override;
  MidiResult outputCaps(int id, MidiDeviceCaps& caps) override;

  MidiResult openInput(MidiHandle& handle, int id, MidiInputReceiver& receiver) override;
  MidiResult queueReceiveBuffer(MidiHandle handle, SysExBuffer* buffer) override;
  MidiResult startInput(MidiHandle handle) override;
  MidiResult stopInput(MidiHandle handle) override;
  MidiResult resetInput(MidiHandle handle) override;
  MidiResult closeInput(MidiHandle handle) override;

  MidiResult openOutput(MidiHandle& handle, int id, QObject* receiver) override;
  MidiResult sendShort(MidiHandle handle, std::uint32_t message) override;
  MidiResult sendLong(MidiHandle handle, SysExBuffer* buffer) override;
  MidiResult resetOutput(MidiHandle handle) override;
  MidiResult closeOutput(MidiHandle handle) override;
  std::string openFailure(bool input, int id) override;
  std::uint64_t deviceArrival(bool input, int id) override;
  void watchDevices(std::function<void()> changed) override;

 private:
  struct Device {
    std::string productName;
    std::uint16_t driverVersion;
    Faults faults;
    std::uint64_t arrival;  // 0 while absent
  };
  struct OpenInput {
    int id;
    std::shared_ptr<InputDelivery> delivery;  // shared with a play waiting for its delivery
  };
  struct OpenOutput {
    int id;
    QObject* receiver;
    std::vector<SysExBuffer*> underWay;
  };

  static int resolve(int id, const std::vector<Device>& devices);
  int add(std::vector<Device>& devices, std::string productName, std::uint16_t driverVersion);
  void setPresent(std::vector<Device>& devices, int id, bool present);
  // Tells the watcher, on its thread, that the lists changed. Under mutex_.
  void devicesChangedLocked();
  // Runs action on the open input's delivery; an unknown handle is an invalid handle.
  MidiResult onInput(MidiHandle handle, const std::function<void(InputDelivery&)>& action);
  OpenOutput* outputLocked(MidiHandle handle);
  void postDone(MidiHandle handle, OpenOutput& output);
  void play(int inputId, const std::function<void(InputDelivery&)>& receive);

  mutable std::mutex mutex_;  // guards everything below
  std::vector<Device> inputs_;
  std::vector<Device> outputs_;
  std::map<MidiHandle, OpenInput> openInputs_;
  std::map<MidiHandle, OpenOutput> openOutputs_;
  std::map<int, std::vector<Sent>> sent_;
  std::map<int, bool> holdLongSends_;
  std::map<int, bool> holdOpens_;
  std::map<int, int> heldOpens_;  // opens waiting, by output id
  std::condition_variable_any holdsChanged_;
  std::vector<std::string> log_;
  int lastInputId_ = -2;
  int lastOutputId_ = -2;
  std::uint64_t arrivals_ = 0;
  std::function<void()> devicesChanged_;
  std::unique_ptr<QObject> watcherContext_;  // on the watcher's thread
};

}  // namespace tarvello
