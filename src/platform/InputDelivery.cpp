#include "InputDelivery.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstring>

#include "MidiEvents.h"

namespace tarvello {

InputDelivery::InputDelivery(QObject* receiver, MidiHandle handle)
    : receiver_(receiver), handle_(handle) {}

void InputDelivery::start() {
  std::lock_guard lock(mutex_);
  running_ = true;
  deliverPieceLocked();
}

void InputDelivery::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

void InputDelivery::receiveShort(std::uint32_t message) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
  }
  QCoreApplication::postEvent(receiver_, new ShortDataEvent(handle_, message));
}

void InputDelivery::receiveSysEx(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return;
  std::lock_guard lock(mutex_);
  if (!running_ || pendingBytes_ + length > kMaxPendingBytes) return;
  pending_.emplace_back(data, data + length);
  pendingBytes_ += length;
  deliverPieceLocked();
}

void InputDelivery::addBuffer(MidiHeader* header) {
  std::lock_guard lock(mutex_);
  queued_ = header;
  deliverPieceLocked();
}

void InputDelivery::reset() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  pendingOffset_ = 0;
  pendingBytes_ = 0;
  if (queued_ == nullptr) return;
  queued_->bytesRecorded = 0;
  QCoreApplication::postEvent(receiver_,
                              new HeaderEvent(MidiEvent::LongDataType(), handle_, queued_));
  queued_ = nullptr;
}

void InputDelivery::deliverPieceLocked() {
  if (!running_ || queued_ == nullptr || queued_->bufferLength == 0 || pending_.empty()) return;
  const std::vector<std::uint8_t>& message = pending_.front();
  const std::size_t piece =
      std::min<std::size_t>(queued_->bufferLength, message.size() - pendingOffset_);
  std::memcpy(queued_->data, message.data() + pendingOffset_, piece);
  queued_->bytesRecorded = static_cast<std::uint32_t>(piece);
  pendingOffset_ += piece;
  pendingBytes_ -= piece;
  if (pendingOffset_ == message.size()) {
    pending_.pop_front();
    pendingOffset_ = 0;
  }
  QCoreApplication::postEvent(receiver_,
                              new HeaderEvent(MidiEvent::LongDataType(), handle_, queued_));
  queued_ = nullptr;
}

}  // namespace tarvello
