#include "platform/ThreadRole.h"

#ifndef NDEBUG
#include <cassert>

namespace tarvello {

namespace {

// Lives as long as the calling thread: a role it plays sees it expire when the thread ends.
const std::shared_ptr<const void>& currentThread() {
  thread_local const std::shared_ptr<const void> alive = std::make_shared<const char>(0);
  return alive;
}

}  // namespace

void ThreadRole::check() const {
  const std::shared_ptr<const void>& current = currentThread();
  if (playing_.load(std::memory_order_relaxed) == current.get()) return;
  const std::lock_guard lock(mutex_);
  const std::shared_ptr<const void> playing = thread_.lock();
  assert((playing == nullptr || playing == current) &&
         "a method of a thread's role ran on another thread while that one still lives");
  if (playing != nullptr) return;
  thread_ = current;
  playing_.store(current.get(), std::memory_order_relaxed);
}

}  // namespace tarvello
#endif
