/*
 * Drives a port through its states: open closes any earlier device, records the id and calls the
 * subclass's openDevice, and a failure falls back to Closed through close.
 */
#include "midi/MidiPort.h"

namespace tarvello {
MidiPort::MidiPort(MidiService& service, bool input, const DeviceCatalogue* catalogue)
    : service_(service), input_(input), catalogue_(catalogue) {}

MidiPort::~MidiPort() = default;

void MidiPort::setState(MidiPortState newState) {
  // Stored first, so a listener that reads state() already sees the new step.
  state_ = newState;
  onStateChange(this, newState);
}

bool MidiPort::open(int id) {
  if (state() != MidiPortState::Closed) close();
  deviceId_ = id < 0 ? kDefaultDevice : id;
  setState(MidiPortState::Opening);
  if (openDevice()) {
    failure_.clear();
    setState(MidiPortState::Opened);
    return true;
  }
  // Read before close, which in an output resets the device id that the check and the service's
  // lookup both depend on.
  failure_ = serviceDeviceId() == kNoDevice
                 ? QStringLiteral("the device is not connected")
                 : QString::fromStdString(service_.openFailure(input_, serviceDeviceId()));
  close();
  return false;
}

bool MidiPort::linked(QString* why) const {
  if (state() != MidiPortState::Opened) return true;
  std::string reason;
  const bool linked = service_.linked(handle(), reason);
  if (why != nullptr) *why = QString::fromStdString(reason);
  return linked;
}

int MidiPort::serviceDeviceId() const {
  return catalogue_ != nullptr ? catalogue_->serviceId(input_, deviceId()) : deviceId();
}

}  // namespace tarvello
