#pragma once

#include "midi/MidiPort.h"

namespace tarvello {

// One input device, open and started: what it receives goes to the router in the MIDI
// service's cycle, never through this port.
class MidiInput : public MidiPort {
 public:
  explicit MidiInput(MidiService& service, const DeviceCatalogue* catalogue = nullptr);
  ~MidiInput() override;

  void close() override;

 protected:
  bool openDevice() override;
};

}  // namespace tarvello
