#include "MidiOutput.h"

#include <QEvent>
#include <cstring>
#include <mutex>

#include "MidiEvents.h"

namespace tarvello {

MidiOutput::MidiOutput(MidiService& service, const DeviceCatalogue* catalogue)
    : MidiPort(service, false, catalogue) {}

MidiOutput::~MidiOutput() {
  Close();
}

// Nothing is sent while the port opens: sends need MidiPortState::Opened, which comes after.
bool MidiOutput::OpenDevice() {
  MidiHandle handle = 0;
  if (ServiceDeviceID() == kNoDevice ||
      service_.openOutput(handle, ServiceDeviceID(), WindowHandle()) != kMidiOk) {
    return false;
  }
  std::lock_guard lock(sendMutex_);
  handle_ = handle;
  return true;
}

void MidiOutput::Close() {
  if (State() == MidiPortState::Closed) return;
  SetState(MidiPortState::Closing);  // no send starts from here on
  MidiHandle closing = 0;
  {
    std::lock_guard lock(sendMutex_);  // a send under way finishes first
    closing = handle_;
  }
  service_.resetOutput(closing);
  {
    std::lock_guard lock(sendMutex_);
    pendingHeaders_.clear();  // oldest first; DoDone is not called for these
  }
  service_.closeOutput(closing);
  SetState(MidiPortState::Closed);
  handle_ = 0;
  deviceId_ = kNoDevice;
}

bool MidiOutput::SendShort(std::uint32_t message) {
  std::lock_guard lock(sendMutex_);
  if (State() != MidiPortState::Opened || service_.sendShort(handle_, message) != kMidiOk)
    return false;
  CountTraffic();
  return true;
}

bool MidiOutput::SendLong(const std::uint8_t* data, std::uint32_t length) {
  std::lock_guard lock(sendMutex_);
  if (State() != MidiPortState::Opened || length == 0) return false;
  auto send = std::make_unique<LongSend>();
  send->data = std::make_unique<std::uint8_t[]>(std::size_t{length} + 1);
  std::memcpy(send->data.get(), data, length);
  send->header = MidiHeader{send->data.get(), length, 0, 0};
  if (service_.sendLong(handle_, &send->header) != kMidiOk) return false;
  pendingHeaders_.push_back(std::move(send));
  CountTraffic();
  return true;
}

std::vector<const MidiHeader*> MidiOutput::PendingHeaders() const {
  std::lock_guard lock(sendMutex_);
  std::vector<const MidiHeader*> headers;
  for (const auto& send : pendingHeaders_)
    headers.push_back(&send->header);
  return headers;
}

void MidiOutput::WndProc(QEvent& event) {
  if (event.type() != MidiEvent::DoneType()) return;
  const auto& done = static_cast<const HeaderEvent&>(event);
  std::unique_ptr<LongSend> finished;
  {
    std::lock_guard lock(sendMutex_);
    // A done posted by the reset of an earlier open is recognised by its handle, not by the
    // header's address, which a later send may reuse.
    if (done.handle() != handle_) return;
    for (auto it = pendingHeaders_.begin(); it != pendingHeaders_.end(); ++it) {
      if (&(*it)->header == done.header()) {
        finished = std::move(*it);
        pendingHeaders_.erase(it);
        break;
      }
    }
  }
  if (finished) DoDone(&finished->header);
}

void MidiOutput::DoDone(const MidiHeader* header) {
  OnDone(this, header);
}

}  // namespace tarvello
