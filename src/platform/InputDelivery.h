#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "MidiService.h"

class QObject;
class QSocketNotifier;

namespace tarvello {

// What every backend's open input shares. The receiving side runs on the backend's thread,
// which may be a real-time audio thread: it only copies the bytes into a lock-free ring and
// wakes the receiver's thread, never taking a lock or allocating, so it can never make that
// thread late. On the receiver's thread short messages are posted at once; system-exclusive
// bytes wait for the queued receive buffer and come back in pieces of at most its length,
// one piece per returned buffer, so the next piece waits until the port has queued the
// buffer again.
//
// receiveShort and receiveSysEx may be called from one thread at a time, any thread; the
// other calls come from the receiver's thread, which must run an event loop.
class InputDelivery {
 public:
  InputDelivery(QObject* receiver, MidiHandle handle);
  ~InputDelivery();
  InputDelivery(const InputDelivery&) = delete;
  InputDelivery& operator=(const InputDelivery&) = delete;

  void receiveShort(std::uint32_t message);
  void receiveSysEx(const std::uint8_t* data, std::size_t length);

  void start();
  void stop();
  void addBuffer(MidiHeader* header);
  void reset();

 private:
  struct Ring;

  void write(std::uint32_t header, const void* payload, std::size_t length);
  void takeReceived();
  void deliverPiece();

  // Bytes held while the port is slow to queue its buffer again; beyond this they are dropped.
  static constexpr std::size_t kRingBytes = 1 << 16;
  static constexpr std::size_t kMaxPendingBytes = 1 << 20;

  QObject* const receiver_;
  const MidiHandle handle_;
  std::atomic<bool> running_{false};
  const std::unique_ptr<Ring> ring_;  // lock-free, from the receiving thread to the receiver's
  int wakeFd_;
  std::unique_ptr<QSocketNotifier> wakeNotifier_;

  // The receiver's thread only.
  MidiHeader* queued_ = nullptr;
  std::deque<std::vector<std::uint8_t>> pending_;
  std::size_t pendingOffset_ = 0;  // bytes of pending_.front() already delivered
  std::size_t pendingBytes_ = 0;
};

}  // namespace tarvello
