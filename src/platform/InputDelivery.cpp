#include "InputDelivery.h"

#include <jack/ringbuffer.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cstring>

#include "MidiEvents.h"

namespace tarvello {
namespace {

// A record in the ring: a header, then the message (four bytes packed, or the SysEx bytes).
constexpr std::uint32_t kSysExFlag = 0x80000000u;

}  // namespace

// JACK's single-reader, single-writer lock-free ring buffer.
struct InputDelivery::Ring {
  explicit Ring(std::size_t bytes) : buffer(jack_ringbuffer_create(bytes)) {}
  ~Ring() { jack_ringbuffer_free(buffer); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  jack_ringbuffer_t* const buffer;
};

InputDelivery::InputDelivery(QObject* receiver, MidiHandle handle)
    : receiver_(receiver),
      handle_(handle),
      ring_(std::make_unique<Ring>(kRingBytes)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      wakeNotifier_(std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read)) {
  QObject::connect(wakeNotifier_.get(), &QSocketNotifier::activated, wakeNotifier_.get(),
                   [this] { takeReceived(); });
}

InputDelivery::~InputDelivery() {
  wakeNotifier_.reset();
  ::close(wakeFd_);
}

void InputDelivery::write(std::uint32_t header, const void* payload, std::size_t length) {
  if (!running_ || jack_ringbuffer_write_space(ring_->buffer) < sizeof header + length) return;
  jack_ringbuffer_write(ring_->buffer, reinterpret_cast<const char*>(&header), sizeof header);
  jack_ringbuffer_write(ring_->buffer, static_cast<const char*>(payload), length);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void InputDelivery::receiveShort(std::uint32_t message) {
  write(0, &message, sizeof message);
}

void InputDelivery::receiveSysEx(const std::uint8_t* data, std::size_t length) {
  if (length == 0 || length >= kSysExFlag) return;
  write(kSysExFlag | static_cast<std::uint32_t>(length), data, length);
}

// Takes every whole record out of the ring; a record still being written comes with the
// next wake.
void InputDelivery::takeReceived() {
  std::uint64_t wakes = 0;
  [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &wakes, sizeof wakes);
  std::uint32_t header = 0;
  while (jack_ringbuffer_peek(ring_->buffer, reinterpret_cast<char*>(&header), sizeof header) ==
         sizeof header) {
    const bool sysEx = (header & kSysExFlag) != 0;
    const std::size_t length = sysEx ? header & ~kSysExFlag : sizeof(std::uint32_t);
    if (jack_ringbuffer_read_space(ring_->buffer) < sizeof header + length) break;
    jack_ringbuffer_read_advance(ring_->buffer, sizeof header);
    if (!sysEx) {
      std::uint32_t message = 0;
      jack_ringbuffer_read(ring_->buffer, reinterpret_cast<char*>(&message), sizeof message);
      QCoreApplication::postEvent(receiver_, new ShortDataEvent(handle_, message));
      continue;
    }
    std::vector<std::uint8_t> bytes(length);
    jack_ringbuffer_read(ring_->buffer, reinterpret_cast<char*>(bytes.data()), length);
    if (running_ && pendingBytes_ + length <= kMaxPendingBytes) {
      pendingBytes_ += length;
      pending_.push_back(std::move(bytes));
    }
  }
  deliverPiece();
}

void InputDelivery::start() {
  running_ = true;
  deliverPiece();
}

void InputDelivery::stop() {
  running_ = false;
}

void InputDelivery::addBuffer(MidiHeader* header) {
  queued_ = header;
  deliverPiece();
}

void InputDelivery::reset() {
  pending_.clear();
  pendingOffset_ = 0;
  pendingBytes_ = 0;
  if (queued_ == nullptr) return;
  queued_->bytesRecorded = 0;
  QCoreApplication::postEvent(receiver_,
                              new HeaderEvent(MidiEvent::LongDataType(), handle_, queued_));
  queued_ = nullptr;
}

void InputDelivery::deliverPiece() {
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
