#include "PortTap.h"

#include <utility>

namespace tarvello::test {

class PortTap::InputTap : public MidiInputReceiver {
 public:
  InputTap(PortTap& tap, MidiInputReceiver& receiver) : tap_(tap), receiver_(receiver) {}

  void ShortData(MidiHandle handle, std::uint32_t message) override {
    {
      std::lock_guard lock(tap_.mutex_);
      tap_.received_.push_back(message);
    }
    receiver_.ShortData(handle, message);
  }
  void LongData(MidiHandle handle, MidiHeader* header) override {
    if (header != nullptr) {
      std::lock_guard lock(tap_.mutex_);
      tap_.receivedLong_.emplace_back(header->data, header->data + header->bytesRecorded);
    }
    receiver_.LongData(handle, header);
  }

 private:
  PortTap& tap_;
  MidiInputReceiver& receiver_;
};

PortTap::PortTap(MidiService& service) : service_(service) {}
PortTap::~PortTap() = default;

std::vector<std::uint32_t> PortTap::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::vector<std::uint8_t>> PortTap::receivedLong() {
  std::lock_guard lock(mutex_);
  return receivedLong_;
}

std::map<int, std::vector<std::uint32_t>> PortTap::sent() {
  std::lock_guard lock(mutex_);
  return sent_;
}

MidiResult PortTap::openInput(MidiHandle& handle, int id, MidiInputReceiver& receiver) {
  auto tap = std::make_unique<InputTap>(*this, receiver);
  const MidiResult result = service_.openInput(handle, id, *tap);
  if (result != kMidiOk) return result;
  std::lock_guard lock(mutex_);
  inputs_[handle] = std::move(tap);
  return result;
}

MidiResult PortTap::closeInput(MidiHandle handle) {
  const MidiResult result = service_.closeInput(handle);  // no delivery after this
  std::lock_guard lock(mutex_);
  inputs_.erase(handle);
  return result;
}

MidiResult PortTap::openOutput(MidiHandle& handle, int id, QObject* receiver) {
  const MidiResult result = service_.openOutput(handle, id, receiver);
  if (result != kMidiOk) return result;
  std::lock_guard lock(mutex_);
  outputs_[handle] = id;
  return result;
}

MidiResult PortTap::sendShort(MidiHandle handle, std::uint32_t message) {
  const MidiResult result = service_.sendShort(handle, message);
  std::lock_guard lock(mutex_);
  if (result == kMidiOk) sent_[outputs_.at(handle)].push_back(message);
  return result;
}

std::map<int, std::vector<std::vector<std::uint8_t>>> PortTap::sentLong() {
  std::lock_guard lock(mutex_);
  return sentLong_;
}

MidiResult PortTap::sendLong(MidiHandle handle, MidiHeader* header) {
  // Copied first: once sent, the header belongs to the service until it is done.
  const std::vector<std::uint8_t> bytes(header->data, header->data + header->bufferLength);
  const MidiResult result = service_.sendLong(handle, header);
  std::lock_guard lock(mutex_);
  if (result == kMidiOk) sentLong_[outputs_.at(handle)].push_back(bytes);
  return result;
}

MidiResult PortTap::closeOutput(MidiHandle handle) {
  const MidiResult result = service_.closeOutput(handle);
  std::lock_guard lock(mutex_);
  outputs_.erase(handle);
  return result;
}

}  // namespace tarvello::test
