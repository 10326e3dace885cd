#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/CycleRouting.h"
#include "platform/MidiService.h"

namespace tarvello::test {

// Stands between the program and a MIDI service that routes inside its cycle (JACK) and notes
// what crosses the program's own ports: every message its router reads from its input, and
// every message written to each output device, each at its frame. A loss or a double at the peers'
// side of a JACK server under xruns is then told apart from one of the program's.
//
// The program's router is wrapped in one of the tap's, which hands it a cycle that records as
// it goes. That runs on the system's process thread, so the records are kept without a lock or
// an allocation there: in storage made beforehand, which the test reads from its own thread.
// Storage that runs out ends the process with a message rather than leave a partial record.
class PortTap : public MidiService {
 public:
  // A short message, packed with the status in bits 0-7, and the frame it crossed the port at.
  struct Crossing {
    std::uint32_t message;
    std::uint64_t frame;
  };

  explicit PortTap(MidiService& service);
  ~PortTap() override;
  PortTap(const PortTap&) = delete;
  PortTap& operator=(const PortTap&) = delete;

  // How many messages, short and system-exclusive, the input gave; cheap to ask often.
  std::size_t receivedCount() const;
  // The short messages the input gave.
  std::vector<std::uint32_t> received();
  std::vector<Crossing> receivedAt();
  // The system-exclusive messages the input gave.
  std::vector<std::vector<std::uint8_t>> receivedLong();
  // The short messages written, by output device id.
  std::map<int, std::vector<std::uint32_t>> sent();
  std::map<int, std::vector<Crossing>> sentAt();
  // The system-exclusive messages written, by output device id.
  std::map<int, std::vector<std::vector<std::uint8_t>>> sentLong();
  // Frames [from, to) between two cycles the program's router ran that no cycle of it held: a
  // server whose clients fell late (an xrun) went on without running it. What was due there
  // can leave no earlier than the next cycle's first frame.
  struct Skipped {
    std::uint64_t from;
    std::uint64_t to;
  };
  std::vector<Skipped> skipped() const;

  int inputDeviceCount() override { return service_.inputDeviceCount(); }
  int outputDeviceCount() override { return service_.outputDeviceCount(); }
  MidiResult inputCaps(int id, MidiDeviceCaps& caps) override {
    return service_.inputCaps(id, caps);
  }
  MidiResult outputCaps(int id, MidiDeviceCaps& caps) override {
    return service_.outputCaps(id, caps);
  }

  MidiResult openInput(MidiHandle& handle, int id, std::uint8_t slot) override {
    return service_.openInput(handle, id, slot);
  }
  MidiResult startInput(MidiHandle handle) override { return service_.startInput(handle); }
  MidiResult stopInput(MidiHandle handle) override { return service_.stopInput(handle); }
  MidiResult closeInput(MidiHandle handle) override { return service_.closeInput(handle); }

  MidiResult openOutput(MidiHandle& handle, int id) override;
  MidiResult closeOutput(MidiHandle handle) override { return service_.closeOutput(handle); }
  std::string openFailure(bool input, int id) override { return service_.openFailure(input, id); }
  std::uint64_t deviceArrival(bool input, int id) override {
    return service_.deviceArrival(input, id);
  }
  void watchDevices(std::function<void()> changed) override {
    service_.watchDevices(std::move(changed));
  }

  bool linked(MidiHandle handle, std::string& why) override { return service_.linked(handle, why); }
  void watchLinks(std::function<void()> changed) override {
    service_.watchLinks(std::move(changed));
  }
  void routeInCycle(CycleRouter* router) override;
  void setLongestCycleWait(std::chrono::microseconds wait) override {
    service_.setLongestCycleWait(wait);
  }
  void wakeCycle() override { service_.wakeCycle(); }
  void reportOutputDelay(MidiHandle handle, std::uint32_t milliseconds) override {
    service_.reportOutputDelay(handle, milliseconds);
  }

 private:
  class Log;
  class SkipLog;
  class TapCycle;
  class TapRouter;

  struct Written {
    std::uint64_t frame;
    std::vector<std::uint8_t> bytes;
  };
  // What was written, by output device id.
  std::map<int, std::vector<Written>> writtenByDevice();

  MidiService& service_;
  const std::unique_ptr<Log> inputLog_;
  const std::unique_ptr<Log> outputLog_;
  const std::unique_ptr<SkipLog> skipLog_;
  const std::unique_ptr<TapRouter> router_;
  std::mutex mutex_;                   // guards outputs_
  std::map<MidiHandle, int> outputs_;  // every handle opened -> device id; handles are not reused
};

}  // namespace tarvello::test
