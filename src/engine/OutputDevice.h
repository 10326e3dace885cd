#pragma once

#include "midi/MidiOutput.h"

namespace tarvello {

// An output bound at creation to one device, opened when its first user arrives and closed
// when its last user leaves.
class OutputDevice : public MidiOutput {
 public:
  OutputDevice(MidiService& service, int id, const DeviceCatalogue* catalogue = nullptr);

  int fixedDeviceId() const { return fixedDeviceId_; }
  int refCount() const { return refCount_; }

  // A failed open shows only in the state notifications and leaves the count raised.
  void addRef();
  // Raises "Negative reference count." below zero; the count is not restored.
  void release();
  bool openFixed();
  // The device is fixed at creation: raises "Mustnot call this function.".
  bool open(int id) override;

 private:
  const int fixedDeviceId_;
  int refCount_ = 0;
};

}  // namespace tarvello
