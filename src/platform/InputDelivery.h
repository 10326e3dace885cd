#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "MidiService.h"

class QObject;

namespace tarvello {

// What every backend's open input shares: short messages are posted at once; system-exclusive
// bytes wait for the queued receive buffer and come back in pieces of at most its length, one
// piece per returned buffer, so the next piece waits until the port has queued the buffer again.
//
// receiveShort and receiveSysEx may be called from any thread (a backend's callback thread);
// the other calls come from the receiver's thread.
class InputDelivery {
 public:
  InputDelivery(QObject* receiver, MidiHandle handle);

  void start();
  void stop();
  void receiveShort(std::uint32_t message);
  void receiveSysEx(const std::uint8_t* data, std::size_t length);
  void addBuffer(MidiHeader* header);
  void reset();

 private:
  void deliverPieceLocked();

  // Bytes held while the port is slow to queue its buffer again; beyond this they are dropped.
  static constexpr std::size_t kMaxPendingBytes = 1 << 20;

  QObject* const receiver_;
  const MidiHandle handle_;
  std::mutex mutex_;  // guards everything below
  bool running_ = false;
  MidiHeader* queued_ = nullptr;
  std::deque<std::vector<std::uint8_t>> pending_;
  std::size_t pendingOffset_ = 0;  // bytes of pending_.front() already delivered
  std::size_t pendingBytes_ = 0;
};

}  // namespace tarvello
