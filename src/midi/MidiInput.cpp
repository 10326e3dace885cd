#include "midi/MidiInput.h"

namespace tarvello {

MidiInput::MidiInput(MidiService& service, const DeviceCatalogue* catalogue)
    : MidiPort(service, true, catalogue) {}

MidiInput::~MidiInput() {
  close();
}

bool MidiInput::openDevice() {
  MidiHandle handle = 0;
  if (serviceDeviceId() == kNoDevice ||
      service_.openInput(handle, serviceDeviceId(), *this) != MidiResult::Ok) {
    return false;
  }
  handle_ = handle;
  receiveBytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize);
  receiveBuffer_ = SysExBuffer{receiveBytes_.get(), kReceiveBufferSize};
  return service_.queueReceiveBuffer(handle, &receiveBuffer_) == MidiResult::Ok &&
         service_.startInput(handle) == MidiResult::Ok;
}

void MidiInput::close() {
  if (state() == MidiPortState::Closed) return;
  setState(MidiPortState::Closing);
  service_.stopInput(handle_);
  service_.resetInput(handle_);
  service_.closeInput(handle_);
  receiveBytes_.reset();
  receiveBuffer_.data = nullptr;
  setState(MidiPortState::Closed);
  handle_ = 0;
  deviceId_ = kNoDevice;
}

void MidiInput::handleEvent(QEvent&) {}

void MidiInput::shortData(MidiHandle handle, std::uint32_t message) {
  if (handle != handle_) return;
  countTraffic();
  onShortData(this, message);
}

void MidiInput::longData(MidiHandle handle, SysExBuffer* buffer) {
  // A buffer of an earlier open was released with it: drop it unread.
  if (handle != handle_) return;
  if (buffer != nullptr) {
    countTraffic();
    onLongData(this, buffer->received());
  }
  service_.queueReceiveBuffer(handle, &receiveBuffer_);
}

}  // namespace tarvello
