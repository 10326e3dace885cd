#include "midi/MidiOutput.h"

#include <QEvent>
#include <cstring>
#include <mutex>

#include "platform/MidiEvents.h"

namespace tarvello {

MidiOutput::MidiOutput(MidiService& service, const DeviceCatalogue* catalogue)
    : MidiPort(service, false, catalogue) {}

MidiOutput::~MidiOutput() {
  close();
}

// Nothing is sent while the port opens: sends need MidiPortState::Opened, which comes after.
bool MidiOutput::openDevice() {
  MidiHandle handle = 0;
  if (serviceDeviceId() == kNoDevice ||
      service_.openOutput(handle, serviceDeviceId(), eventTarget()) != MidiResult::Ok) {
    return false;
  }
  std::lock_guard lock(sendMutex_);
  handle_ = handle;
  return true;
}

void MidiOutput::close() {
  if (state() == MidiPortState::Closed) return;
  setState(MidiPortState::Closing);  // no send starts from here on
  MidiHandle closing = 0;
  {
    std::lock_guard lock(sendMutex_);  // a send under way finishes first
    closing = handle_;
  }
  service_.resetOutput(closing);
  {
    std::lock_guard lock(sendMutex_);
    pendingSends_.clear();  // oldest first; doDone is not called for these
  }
  service_.closeOutput(closing);
  setState(MidiPortState::Closed);
  handle_ = 0;
  deviceId_ = kNoDevice;
}

bool MidiOutput::sendShort(std::uint32_t message) {
  std::lock_guard lock(sendMutex_);
  if (state() != MidiPortState::Opened || service_.sendShort(handle_, message) != MidiResult::Ok)
    return false;
  countTraffic();
  return true;
}

bool MidiOutput::sendLong(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(sendMutex_);
  if (state() != MidiPortState::Opened || bytes.empty()) return false;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  auto send = std::make_unique<LongSend>();
  send->data = std::make_unique<std::uint8_t[]>(std::size_t{length} + 1);
  std::memcpy(send->data.get(), bytes.data(), length);
  send->buffer = SysExBuffer{send->data.get(), length};
  if (service_.sendLong(handle_, &send->buffer) != MidiResult::Ok) return false;
  pendingSends_.push_back(std::move(send));
  countTraffic();
  return true;
}

std::vector<const SysExBuffer*> MidiOutput::pendingSends() const {
  std::lock_guard lock(sendMutex_);
  std::vector<const SysExBuffer*> buffers;
  for (const auto& send : pendingSends_)
    buffers.push_back(&send->buffer);
  return buffers;
}

void MidiOutput::handleEvent(QEvent& event) {
  if (event.type() != MidiEvent::doneType()) return;
  const auto& done = static_cast<const BufferEvent&>(event);
  std::unique_ptr<LongSend> finished;
  {
    std::lock_guard lock(sendMutex_);
    // A done posted by the reset of an earlier open is recognised by its handle, not by the
    // buffer's address, which a later send may reuse.
    if (done.handle() != handle_) return;
    for (auto it = pendingSends_.begin(); it != pendingSends_.end(); ++it) {
      if (&(*it)->buffer == done.buffer()) {
        finished = std::move(*it);
        pendingSends_.erase(it);
        break;
      }
    }
  }
  if (finished) doDone(&finished->buffer);
}

void MidiOutput::doDone(const SysExBuffer* buffer) {
  onDone(this, buffer);
}

}  // namespace tarvello
