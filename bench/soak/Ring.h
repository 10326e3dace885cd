// A ring between one producer thread and one consumer thread, without locks: the producer
// writes a slot, then publishes the write count (release); the consumer reads below it
// (acquire) and hands the slot back by advancing the read count. Preallocated, so the
// process callbacks never allocate.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace soak {

template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : items_(capacity), mask_(capacity - 1) {}
  bool push(const T& item) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) == items_.size()) return false;
    items_[w & mask_] = item;
    write_.store(w + 1, std::memory_order_release);
    return true;
  }
  bool full() const {
    return write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire) ==
           items_.size();
  }
  // The oldest item, for the consumer, or nullptr.
  T* front() {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return nullptr;
    return &items_[r & mask_];
  }
  void pop() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  std::size_t size() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  }

 private:
  std::vector<T> items_;
  std::size_t mask_;
  std::atomic<std::size_t> write_{0};
  std::atomic<std::size_t> read_{0};
};

}  // namespace soak
