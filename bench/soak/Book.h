// What the bench knows of one synth: whether its messages are expected or sent while away,
// the messages it should still receive, in order, and what it counted.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "AwaitedQueue.h"
#include "Message.h"
#include "Soak.h"

namespace soak {

// Whether a synth's messages are expected (Present), or counted as sent while away: from its
// last cycle read (Closing, then Away) until the first probe that reached it after it came
// back (Returning).
enum class Presence { Present, Closing, Away, Returning };

struct Book {
  struct Pending {
    Key key;
    bool probe = false;
    Awaited entry;
  };

  Presence presence = Presence::Returning;
  std::uint32_t cut = 0;       // Closing: the last cycle read
  std::uint32_t backFrom = 0;  // the cycle of the probe that ended the last time away
  Clock::time_point lastProbe;
  int probesLate = 0;  // probes that came, but not in the cycle they were played in
  Clock::time_point returned;
  AwaitedQueue expected;
  // Skipped over, in order: lost once aged, unless they came late (reordered). Those that came
  // stay in the queue until aged, and are found by key: after a burst of faults many are
  // missing, and a search among them would leave the bench behind the stream.
  std::deque<Awaited> missing;
  std::unordered_map<Key, std::uint32_t, KeyHash> stillMissing;  // of missing, by key
  // The last matched, for doubles: a few cycles' worth, so that a cycle read twice shows.
  static constexpr std::size_t kRecent = 1024;
  std::deque<Key> recent;
  std::vector<Pending> pending;  // Returning: sent to it, split at the probe that reaches it
  std::bitset<kChannels * kNotes> notes;  // at the synth, since it last came back
  std::array<std::uint8_t, kChannels> sustain{};

  // Faults near an xrun are counted apart, in atXrun, whatever their kind.
  std::uint64_t expectedCount = 0, delivered = 0, lost = 0, doubled = 0, reordered = 0,
                unexpected = 0, atXrun = 0, away = 0, awayDelivered = 0;
  std::vector<std::string> samples;  // the first faults not near an xrun, for the report

  void skip(const Awaited& entry);
  // Whether one with this key is still missing; it no longer is.
  bool takeMissing(const Key& key);
  bool waiting() const { return !expected.empty() || !stillMissing.empty(); }
};

}  // namespace soak
