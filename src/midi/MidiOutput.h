#pragma once

#include "midi/MidiPort.h"

namespace tarvello {

// One output device, open: the router in the MIDI service's cycle writes to it by its handle.
class MidiOutput : public MidiPort {
 public:
  explicit MidiOutput(MidiService& service, const DeviceCatalogue* catalogue = nullptr);
  ~MidiOutput() override;

  void close() override;

 protected:
  bool openDevice() override;
};

}  // namespace tarvello
