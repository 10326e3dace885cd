/*
 * Ties the base class's open and close to the user count, so that users in between leave the
 * device alone.
 */
#include "engine/OutputDevice.h"

#include "platform/Errors.h"

namespace tarvello {

OutputDevice::OutputDevice(MidiService& service, int id, const DeviceCatalogue* catalogue)
    : MidiOutput(service, catalogue), fixedDeviceId_(id) {}

void OutputDevice::addRef() {
  if (++refCount_ == 1) openFixed();
}

void OutputDevice::release() {
  --refCount_;
  if (refCount_ == 0) close();
  if (refCount_ < 0) throw Exception("Negative reference count.");
}

bool OutputDevice::openFixed() {
  // Names the base class, because a plain open would reach the override below, which throws.
  return MidiOutput::open(fixedDeviceId_);
}

bool OutputDevice::open(int) {
  throw Exception("Mustnot call this function.");
}

}  // namespace tarvello
