#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/MidiService.h"
#include "platform/RealTimeThread.h"

namespace tarvello {

// What every backend's open input shares. The receiving side runs on the backend's thread,
// which may be a real-time audio thread: it only copies the bytes into a lock-free ring and
// wakes the reader, never taking a lock or allocating, so it can never make that thread late.
// The reader, a thread of this object's own, hands on what arrives in the order it arrived.
// System-exclusive bytes wait for the queued receive buffer and come back in pieces of at most
// its length, one piece per returned buffer, so the next piece waits until the port has queued
// the buffer again; a short message goes at once unless such bytes wait ahead of it, and then
// after them: a patch chosen by SysEx is there for the note that follows.
//
// receiveShort and receiveSysEx may be called from one thread at a time, any thread; the
// receiver is called on the reader thread only. The other calls may come from any thread,
// addBuffer also from inside the receiver.
class InputDelivery {
 public:
  InputDelivery(MidiInputReceiver& receiver, MidiHandle handle);
  // Joins the reader: the receiver is not called any more once this returns.
  ~InputDelivery();
  InputDelivery(const InputDelivery&) = delete;
  InputDelivery& operator=(const InputDelivery&) = delete;

  void receiveShort(std::uint32_t message);
  void receiveSysEx(std::span<const std::uint8_t> bytes);

  void start();
  // Once this returns the receiver is not called any more, until start.
  void stop();
  void addBuffer(SysExBuffer* buffer);
  void reset();

  // Waits until the reader has handed on everything received so far. For devices played
  // from the same process, whose tests want each message through.
  void waitUntilDelivered();

 private:
  struct Ring;

  void write(std::uint32_t buffer, const void* payload, std::size_t length);
  void wake();
  // A record taken from the ring that waits for what arrived before it: a SysEx message
  // (never empty), or else a short message.
  struct Pending {
    std::uint32_t message = 0;
    std::vector<std::uint8_t> sysEx;
  };

  void read(std::stop_token stop);
  void takeReceived();
  bool waiting();
  void hold(Pending record, std::size_t length);
  void deliverShort(std::uint32_t message);
  void deliverPending();

  // Bytes held while the port is slow to queue its buffer again; beyond this they are dropped.
  static constexpr std::size_t kRingBytes = 1 << 16;
  static constexpr std::size_t kMaxPendingBytes = 1 << 20;

  MidiInputReceiver& receiver_;
  const MidiHandle handle_;
  std::atomic<bool> running_{false};
  std::atomic<bool> inReceiver_{false};  // the reader is in, or about to enter, the receiver
  const std::unique_ptr<Ring> ring_;     // lock-free, from the receiving thread to the reader
  const int wakeFd_;
  std::atomic<std::uint64_t> written_{0};  // records put into the ring

  RealTimeMutex mutex_;  // guards the four fields below, between the reader and the port
  SysExBuffer* queued_ = nullptr;
  std::deque<Pending> pending_;    // in arrival order; reader only, but cleared by reset
  std::size_t pendingOffset_ = 0;  // bytes of pending_.front().sysEx already delivered
  std::size_t pendingBytes_ = 0;

  // Records the reader has handed on; only a device played in-process waits on it.
  std::atomic<std::uint64_t> delivered_{0};

  std::jthread reader_;  // last: started once everything it uses is set
};

}  // namespace tarvello
