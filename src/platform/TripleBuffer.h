#pragma once

#include <array>
#include <atomic>

namespace tarvello {

// Hands the latest of a series of values from one thread to another without a lock: the
// writer fills back() and publishes it; the reader takes the latest published value into
// front() when it wants, and reads it there for as long as it likes. Neither ever waits, and
// neither touches a buffer the other is using. One writer thread, one reader thread.
template <typename T>
class TripleBuffer {
 public:
  // Writer: the buffer to fill, whole, before publish().
  T& back() { return buffers_[back_]; }
  void publish() { back_ = shared_.exchange(back_ | kFresh, std::memory_order_acq_rel) & kIndex; }

  // Reader: true when a value published since the last take is now in front().
  bool take() {
    if ((shared_.load(std::memory_order_relaxed) & kFresh) == 0) return false;
    front_ = shared_.exchange(front_, std::memory_order_acq_rel) & kIndex;
    return true;
  }
  const T& front() const { return buffers_[front_]; }

 private:
  static constexpr int kIndex = 3;
  static constexpr int kFresh = 4;

  std::array<T, 3> buffers_{};
  int back_ = 0;                // the writer's
  int front_ = 1;               // the reader's
  std::atomic<int> shared_{2};  // the third buffer, and whether it holds a value not taken
};

}  // namespace tarvello
