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
      service_.openInput(handle, ServiceDeviceID(), *this) != kMidiOk) {
    return false;
  }
  handle_ = handle;
  receiveBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize);
  receiveHeader_ = MidiHeader{receiveBuffer_.get(), kReceiveBufferSize, 0, 0};
  return service_.addInputBuffer(handle, &receiveHeader_) == kMidiOk &&
         service_.startInput(handle) == kMidiOk;
}

void MidiInput::Close() {
  if (State() == MidiPortState::Closed) return;
  SetState(MidiPortState::Closing);
  service_.stopInput(handle_);
  service_.resetInput(handle_);
  service_.closeInput(handle_);
  receiveBuffer_.reset();
  receiveHeader_.data = nullptr;
  SetState(MidiPortState::Closed);
  handle_ = 0;
  deviceId_ = kNoDevice;
}

void MidiInput::WndProc(QEvent&) {}

void MidiInput::ShortData(MidiHandle handle, std::uint32_t message) {
  if (handle != handle_) return;
  CountTraffic();
  OnShortData(this, message);
}

void MidiInput::LongData(MidiHandle handle, MidiHeader* header) {
  // A buffer of an earlier open was released with it: drop it unread.
  if (handle != handle_) return;
  if (header != nullptr) {
    CountTraffic();
    OnLongData(this, header->data, header->bytesRecorded);
  }
  service_.addInputBuffer(handle, &receiveHeader_);
}

}  // namespace tarvello
