#pragma once

#include "midi/MidiPort.h"

namespace tarvello {

// One input device, open and started: what it receives goes to the router in the MIDI
// service's cycle, never through this port, as the router's input slot given.
class MidiInput : public MidiPort {
 public:
  explicit MidiInput(MidiService& service, const DeviceCatalogue* catalogue = nullptr,
                     std::uint8_t slot = 0);

  std::uint8_t slot() const { return slot_; }
  ~MidiInput() override;

  void close() override;

 protected:
  bool openDevice() override;

 private:
  const std::uint8_t slot_;
};

}  // namespace tarvello
