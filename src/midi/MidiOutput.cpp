/*
 * Opens and closes one output device through the MIDI service, while the base class runs the
 * opening sequence and its notifications.
 */
#include "midi/MidiOutput.h"

namespace tarvello {

MidiOutput::MidiOutput(MidiService& service, const DeviceCatalogue* catalogue)
    : MidiPort(service, false, catalogue) {}

MidiOutput::~MidiOutput() {
  close();
}

bool MidiOutput::openDevice() {
  MidiHandle handle = 0;
  if (serviceDeviceId() == kNoDevice ||
      service_.openOutput(handle, serviceDeviceId()) != MidiResult::Ok) {
    return false;
  }
  handle_ = handle;
  return true;
}

void MidiOutput::close() {
  if (state() == MidiPortState::Closed) return;
  setState(MidiPortState::Closing);
  service_.closeOutput(handle_);
  setState(MidiPortState::Closed);
  // Cleared only after the Closed notification, so listeners can still read the handle and device
  // id.
  handle_ = 0;
  deviceId_ = kNoDevice;
}

}  // namespace tarvello
