/*
 * Counts the users of one fixed output device; only the first AddRef opens it, and the Release
 * that reaches zero closes it.
 */
#include "OutputDev.h"

#include "Errors.h"

namespace tarvello {

TMidiOutputDev::TMidiOutputDev(MidiService& service, int id, const TDeviceCatalogue* catalogue)
    : TMidiOutput(service, catalogue), fixedDeviceId_(id) {}

void TMidiOutputDev::AddRef() {
  if (++refCount_ == 1) OpenFixed();
}

void TMidiOutputDev::Release() {
  --refCount_;
  if (refCount_ == 0) Close();
  if (refCount_ < 0) throw Exception("Negative reference count.");
}

bool TMidiOutputDev::OpenFixed() {
  // Names the base class, because a plain Open would reach the override below, which throws.
  return TMidiOutput::Open(fixedDeviceId_);
}

bool TMidiOutputDev::Open(int) {
  throw Exception("Mustnot call this function.");
}

}  // namespace tarvello
