/*
 * Numbers each entry as it is pushed and keeps the numbers per key, so a key is found without a
 * scan even after pops.
 */
#include "AwaitedQueue.h"

namespace soak {

void AwaitedQueue::push(const Awaited& entry) {
  positions_[entry.key].push_back(first_ + entries_.size());
  entries_.push_back(entry);
}

void AwaitedQueue::popFront() {
  // Before the pop, since the key is read from the entry itself; the queue must not be empty.
  forget(entries_.front().key, &std::deque<std::uint64_t>::pop_front);
  entries_.pop_front();
  ++first_;
}

void AwaitedQueue::popBack() {
  forget(entries_.back().key, &std::deque<std::uint64_t>::pop_back);
  entries_.pop_back();
}

void AwaitedQueue::clear() {
  entries_.clear();
  positions_.clear();
  first_ = 0;
}

std::optional<std::size_t> AwaitedQueue::find(const Key& key, int epoch,
                                              std::uint32_t cycle) const {
  const auto found = positions_.find(key);
  if (found == positions_.end()) return std::nullopt;
  // With first_ at 5, number 7 stands at index 2.
  const std::size_t index = found->second.front() - first_;
  const Awaited& entry = entries_[index];
  // The signed difference survives wrap-around: frame 5 is 7 after cycle 0xFFFFFFFE.
  if (entry.epoch == epoch && static_cast<std::int32_t>(entry.frame - cycle) > 0)
    return std::nullopt;  // not played yet: another message with the same bytes came
  return index;
}

void AwaitedQueue::forget(const Key& key, void (Positions::*pop)()) {
  const auto found = positions_.find(key);
  (found->second.*pop)();
  // An empty list left here would make contains() true and find() read a missing front.
  if (found->second.empty()) positions_.erase(found);
}

}  // namespace soak
