/*
 * Moves MIDI input in two stages: the receiving thread writes records into a ring, and the reader
 * empties the ring into the receiver, or into pending_ when something must wait. An eventfd wakes
 * the reader for new records, a newly queued buffer, start and the end of the object. Through
 * running_ and inReceiver_ together, stop can wait out a call in progress. Input that arrives
 * before start is dropped.
 */
#include "platform/InputDelivery.h"

#include <jack/ringbuffer.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/RealTimeThread.h"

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

InputDelivery::InputDelivery(MidiInputReceiver& receiver, MidiHandle handle)
    : receiver_(receiver),
      handle_(handle),
      ring_(std::make_unique<Ring>(kRingBytes)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      reader_([this](std::stop_token stop) { read(stop); }) {}

InputDelivery::~InputDelivery() {
  // Requesting the stop runs wakeOnStop in read, which gets the reader out of poll; the descriptor
  // is closed only after the join, since both use it until then.
  reader_.request_stop();
  reader_.join();
  ::close(wakeFd_);
}

void InputDelivery::wake() {
  const std::uint64_t one = 1;
  // The eventfd adds up its writes, so several wakes before the reader runs merge into one; that
  // is enough, as a single pass takes every whole record.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void InputDelivery::write(std::uint32_t header, const void* payload, std::size_t length) {
  // A record goes in whole or not at all, so no header is left without its payload. JACK's ring
  // keeps one byte free: of 65536 bytes 65535 hold data, so a SysEx message over 65531 bytes never
  // fits behind its four-byte header.
  if (!running_ || jack_ringbuffer_write_space(ring_->buffer) < sizeof header + length) return;
  jack_ringbuffer_write(ring_->buffer, reinterpret_cast<const char*>(&header), sizeof header);
  jack_ringbuffer_write(ring_->buffer, static_cast<const char*>(payload), length);
  written_.fetch_add(1, std::memory_order_release);
  wake();
}

void InputDelivery::receiveShort(std::uint32_t message) {
  write(0, &message, sizeof message);
}

void InputDelivery::receiveSysEx(std::span<const std::uint8_t> bytes) {
  // The header's top bit marks SysEx, which leaves 31 bits for the length. An empty message is
  // refused because an empty sysEx in Pending means a short message.
  if (bytes.empty() || bytes.size() >= kSysExFlag) return;
  write(kSysExFlag | static_cast<std::uint32_t>(bytes.size()), bytes.data(), bytes.size());
}

void InputDelivery::read(std::stop_token stop) {
  raiseToRealTimePriority();
  const std::stop_callback wakeOnStop(stop, [this] { wake(); });
  while (!stop.stop_requested()) {
    pollfd readable{wakeFd_, POLLIN, 0};
    if (::poll(&readable, 1, -1) < 0 && errno != EINTR) break;
    std::uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &wakes, sizeof wakes);
    if (stop.stop_requested()) break;
    // Counted before taking: every record counted is whole in the ring by then.
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    takeReceived();
    deliverPending();
    delivered_.store(written, std::memory_order_release);
    delivered_.notify_all();  // without a waiter, no system call
  }
}

// Takes every whole record out of the ring, in order; a record still being written comes with
// the next wake.
void InputDelivery::takeReceived() {
  std::uint32_t header = 0;
  while (jack_ringbuffer_peek(ring_->buffer, reinterpret_cast<char*>(&header), sizeof header) ==
         sizeof header) {
    const bool sysEx = (header & kSysExFlag) != 0;
    const std::size_t length = sysEx ? header & ~kSysExFlag : sizeof(std::uint32_t);
    if (jack_ringbuffer_read_space(ring_->buffer) < sizeof header + length) break;
    jack_ringbuffer_read_advance(ring_->buffer, sizeof header);
    Pending record;
    if (!sysEx) {
      jack_ringbuffer_read(ring_->buffer, reinterpret_cast<char*>(&record.message), length);
      // Only this thread adds to pending_, so an empty queue cannot fill before the message is
      // delivered.
      if (!waiting()) {
        deliverShort(record.message);
        continue;
      }
    } else {
      record.sysEx.resize(length);
      jack_ringbuffer_read(ring_->buffer, reinterpret_cast<char*>(record.sysEx.data()), length);
    }
    hold(std::move(record), length);
    deliverPending();
  }
}

bool InputDelivery::waiting() {
  std::lock_guard lock(mutex_);
  return !pending_.empty();
}

void InputDelivery::hold(Pending record, std::size_t length) {
  std::lock_guard lock(mutex_);
  if (!running_ || pendingBytes_ + length > kMaxPendingBytes) return;
  pendingBytes_ += length;
  pending_.push_back(std::move(record));
}

void InputDelivery::deliverShort(std::uint32_t message) {
  inReceiver_ = true;  // before running_ is read: stop waits for what follows
  if (running_) receiver_.shortData(handle_, message);
  inReceiver_ = false;
}

// Hands on what waits, oldest first, for as long as the port queues its buffer again from
// inside longData: a short message as it comes, SysEx a piece per queued buffer.
void InputDelivery::deliverPending() {
  for (;;) {
    inReceiver_ = true;
    std::uint32_t message = 0;
    SysExBuffer* filled = nullptr;
    {
      // The lock ends before the receiver is called, because the receiver may call addBuffer,
      // which takes it too.
      std::lock_guard lock(mutex_);
      if (!running_ || pending_.empty()) break;
      Pending& next = pending_.front();
      if (next.sysEx.empty()) {
        message = next.message;
        pendingBytes_ -= sizeof message;
        pending_.pop_front();
      } else {
        // A buffer of size 0 counts as none, since pieces of no bytes would never finish the
        // message.
        if (queued_ == nullptr || queued_->size == 0) break;
        // With 600 bytes and buffers of 256 the pieces are 256, 256 and 88; the last one removes
        // the record and sets the offset back to 0.
        const std::size_t piece =
            std::min<std::size_t>(queued_->size, next.sysEx.size() - pendingOffset_);
        std::memcpy(queued_->data, next.sysEx.data() + pendingOffset_, piece);
        queued_->filled = static_cast<std::uint32_t>(piece);
        pendingOffset_ += piece;
        pendingBytes_ -= piece;
        if (pendingOffset_ == next.sysEx.size()) {
          pending_.pop_front();
          pendingOffset_ = 0;
        }
        filled = std::exchange(queued_, nullptr);
      }
    }
    if (filled != nullptr) {
      receiver_.longData(handle_, filled);
    } else {
      receiver_.shortData(handle_, message);
    }
    inReceiver_ = false;
  }
  inReceiver_ = false;
}

void InputDelivery::start() {
  running_ = true;
  wake();
}

void InputDelivery::stop() {
  // The reader sets inReceiver_ before it reads running_, and this clears running_ before it reads
  // inReceiver_, so at least one sees the other: the reader skips the call, or the loop below
  // waits for its end.
  running_ = false;
  if (std::this_thread::get_id() == reader_.get_id()) return;  // from inside the receiver
  while (inReceiver_)
    std::this_thread::yield();
}

void InputDelivery::addBuffer(SysExBuffer* buffer) {
  {
    std::lock_guard lock(mutex_);
    queued_ = buffer;
  }
  wake();  // what waited for the buffer goes now
}

void InputDelivery::reset() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  pendingOffset_ = 0;
  pendingBytes_ = 0;
  queued_ = nullptr;
}

void InputDelivery::waitUntilDelivered() {
  // The target is fixed on entry, so records that arrive later do not prolong the wait.
  const std::uint64_t target = written_.load(std::memory_order_acquire);
  for (std::uint64_t seen = delivered_.load(std::memory_order_acquire); seen < target;
       seen = delivered_.load(std::memory_order_acquire)) {
    delivered_.wait(seen, std::memory_order_acquire);
  }
}

}  // namespace tarvello
