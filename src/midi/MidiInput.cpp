#include "MidiInput.h"

namespace tarvello {

MidiInput::MidiInput(MidiService& service, const DeviceCatalogue* catalogue)
    : MidiPort(service, true, catalogue) {}

MidiInput::~MidiInput() {
  Close();
}

bool MidiInput::OpenDevice() {
  MidiHandle handle = 0;
  if (ServiceDeviceID() == kNoDevice ||
      service_.openInput(handle, ServiceDeviceID(), *this) != MidiResult::Ok) {
    return false;
  }
  handle_ = handle;
  receiveBytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize);
  receiveBuffer_ = SysExBuffer{receiveBytes_.get(), kReceiveBufferSize};
  return service_.queueReceiveBuffer(handle, &receiveBuffer_) == MidiResult::Ok &&
         service_.startInput(handle) == MidiResult::Ok;
}

void MidiInput::Close() {
  if (State() == MidiPortState::Closed) return;
  SetState(MidiPortState::Closing);
  service_.stopInput(handle_);
  service_.resetInput(handle_);
  service_.closeInput(handle_);
  receiveBytes_.reset();
  receiveBuffer_.data = nullptr;
  SetState(MidiPortState::Closed);
  handle_ = 0;
  deviceId_ = kNoDevice;
}

void MidiInput::handleEvent(QEvent&) {}

void MidiInput::ShortData(MidiHandle handle, std::uint32_t message) {
  if (handle != handle_) return;
  CountTraffic();
  OnShortData(this, message);
}

void MidiInput::LongData(MidiHandle handle, SysExBuffer* buffer) {
  // A buffer of an earlier open was released with it: drop it unread.
  if (handle != handle_) return;
  if (buffer != nullptr) {
    CountTraffic();
    OnLongData(this, buffer->received());
  }
  service_.queueReceiveBuffer(handle, &receiveBuffer_);
}

}  // namespace tarvello
