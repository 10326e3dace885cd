#include "OutputDevice.h"

#include "Errors.h"

namespace tarvello {

OutputDevice::OutputDevice(MidiService& service, int id, const DeviceCatalogue* catalogue)
    : MidiOutput(service, catalogue), fixedDeviceId_(id) {}

void OutputDevice::AddRef() {
  if (++refCount_ == 1) OpenFixed();
}

void OutputDevice::Release() {
  --refCount_;
  if (refCount_ == 0) Close();
  if (refCount_ < 0) throw Exception("Negative reference count.");
}

bool OutputDevice::OpenFixed() {
  return MidiOutput::Open(fixedDeviceId_);
}

bool OutputDevice::Open(int) {
  throw Exception("Mustnot call this function.");
}

}  // namespace tarvello
