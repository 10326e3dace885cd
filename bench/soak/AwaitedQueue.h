// The messages the bench awaits at a synth, in the order keys played them, each found by its
// key wherever it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "Message.h"
#include "Soak.h"

namespace soak {

// A message the bench awaits at a synth.
struct Awaited {
  Key key;
  std::uint32_t frame = 0;  // the cycle keys played it in
  int epoch = 0;            // of the server's lives
  Clock::time_point at;     // when the bench learnt it was sent
};

// The messages a synth should still receive, in the order keys played them, each found by its
// key wherever it stands: after a burst of losses, however long, what comes next still finds
// its place, and what was passed over counts as missing. Taken only from the front, and from
// the back as a synth vanishes.
class AwaitedQueue {
 public:
  bool empty() const { return entries_.empty(); }
  const Awaited& front() const { return entries_.front(); }
  const Awaited& back() const { return entries_.back(); }
  std::deque<Awaited>::const_iterator begin() const { return entries_.begin(); }
  std::deque<Awaited>::const_iterator end() const { return entries_.end(); }
  bool contains(const Key& key) const { return positions_.contains(key); }

  void push(const Awaited& entry);
  void popFront();
  void popBack();
  void clear();
  // The first with this key played no later than the cycle it came in: how many stand before
  // it, or none.
  std::optional<std::size_t> find(const Key& key, int epoch, std::uint32_t cycle) const;

 private:
  using Positions = std::deque<std::uint64_t>;
  void forget(const Key& key, void (Positions::*pop)());

  std::deque<Awaited> entries_;
  std::uint64_t first_ = 0;  // the number of entries_.front(), counting every one pushed
  std::unordered_map<Key, Positions, KeyHash> positions_;  // each key's numbers, in order
};

}  // namespace soak
