/*
 * Opens, starts and closes one MIDI input, which it names to the service by its slot.
 */
#include "midi/MidiInput.h"

namespace tarvello {

MidiInput::MidiInput(MidiService& service, const DeviceCatalogue* catalogue, std::uint8_t slot)
    : MidiPort(service, true, catalogue), slot_(slot) {}

MidiInput::~MidiInput() {
  close();
}

bool MidiInput::openDevice() {
  MidiHandle handle = 0;
  if (serviceDeviceId() == kNoDevice ||
      service_.openInput(handle, serviceDeviceId(), slot_) != MidiResult::Ok) {
    return false;
  }
  // Stored before the start, so that close has the handle even if starting fails.
  handle_ = handle;
  return service_.startInput(handle) == MidiResult::Ok;
}

void MidiInput::close() {
  // The destructor closes too, so a second close must do nothing.
  if (state() == MidiPortState::Closed) return;
  setState(MidiPortState::Closing);
  service_.stopInput(handle_);
  service_.closeInput(handle_);
  setState(MidiPortState::Closed);
  handle_ = 0;
  deviceId_ = kNoDevice;
}

}  // namespace tarvello
