#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "MidiService.h"

namespace tarvello::test {

// Stands between the program and a real MIDI service and notes what crosses the program's
// own ports: every short message an input hands in, and every short message sent to each
// output device. A loss or a double at the peers' side of a JACK server under xruns is then
// told apart from one of the program's.
class PortTap : public MidiService {
 public:
  explicit PortTap(MidiService& service);
  ~PortTap() override;

  std::vector<std::uint32_t> received();
  // The system-exclusive pieces the input handed in.
  std::vector<std::vector<std::uint8_t>> receivedLong();
  std::map<int, std::vector<std::uint32_t>> sent();  // by output device id
  // The system-exclusive pieces sent, by output device id.
  std::map<int, std::vector<std::vector<std::uint8_t>>> sentLong();

  int inputDeviceCount() override { return service_.inputDeviceCount(); }
  int outputDeviceCount() override { return service_.outputDeviceCount(); }
  MidiResult inputCaps(int id, MidiDeviceCaps& caps) override {
    return service_.inputCaps(id, caps);
  }
  MidiResult outputCaps(int id, MidiDeviceCaps& caps) override {
    return service_.outputCaps(id, caps);
  }

  MidiResult openInput(MidiHandle& handle, int id, MidiInputReceiver& receiver) override;
  MidiResult addInputBuffer(MidiHandle handle, MidiHeader* header) override {
    return service_.addInputBuffer(handle, header);
  }
  MidiResult startInput(MidiHandle handle) override { return service_.startInput(handle); }
  MidiResult stopInput(MidiHandle handle) override { return service_.stopInput(handle); }
  MidiResult resetInput(MidiHandle handle) override { return service_.resetInput(handle); }
  MidiResult closeInput(MidiHandle handle) override;

  MidiResult openOutput(MidiHandle& handle, int id, QObject* receiver) override;
  MidiResult sendShort(MidiHandle handle, std::uint32_t message) override;
  MidiResult sendLong(MidiHandle handle, MidiHeader* header) override;
  MidiResult resetOutput(MidiHandle handle) override { return service_.resetOutput(handle); }
  MidiResult closeOutput(MidiHandle handle) override;
  std::string openFailure(bool input, int id) override { return service_.openFailure(input, id); }
  std::uint64_t deviceArrival(bool input, int id) override {
    return service_.deviceArrival(input, id);
  }
  void watchDevices(std::function<void()> changed) override {
    service_.watchDevices(std::move(changed));
  }

 private:
  class InputTap;

  MidiService& service_;
  std::mutex mutex_;  // guards everything below
  std::map<MidiHandle, std::unique_ptr<InputTap>> inputs_;
  std::map<MidiHandle, int> outputs_;  // open handle -> device id
  std::vector<std::uint32_t> received_;
  std::vector<std::vector<std::uint8_t>> receivedLong_;
  std::map<int, std::vector<std::uint32_t>> sent_;
  std::map<int, std::vector<std::vector<std::uint8_t>>> sentLong_;
};

}  // namespace tarvello::test
