// What the bench checks besides the counting: each synth's cycles against its tap's, keys'
// cycles as written against the tap of the router's input, what feeds each synth, and whether
// synths a and b began each cycle after keys had finished it. What disagrees is told on
// standard error, with its time, and noted for the report.
#pragma once

#include <jack/jack.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "Cycle.h"
#include "Keys.h"
#include "Soak.h"
#include "Synth.h"
#include "Tally.h"
#include "Tap.h"

namespace soak {

class Checks {
 public:
  Checks(Keys& keys, std::array<Synth, kSynths>& synths, Tap& tap, Tally& tally,
         std::vector<std::string>& notes, const Stopwatch& watch)
      : keys_(keys), synths_(synths), tap_(tap), tally_(tally), notes_(notes), watch_(watch) {}

  // The clients opened again: what was seen of the old ones is forgotten.
  void reset();
  // Each synth fed only by the router's port named after it, and its tap by the same.
  void watchConnections();
  // A synth's cycles against its tap's; kSynths: keys' as written against the tap of the
  // router's input.
  void compareWithTap(int synth);
  // Whether synths a and b, always fed through the router by keys, began each cycle after
  // keys had finished it: one that began before was run out of the graph's order.
  void checkOrder();

  std::uint64_t tapAgrees(int synth) const { return tapAgrees_[static_cast<std::size_t>(synth)]; }
  std::uint64_t tapDisagrees(int synth) const {
    return tapDisagrees_[static_cast<std::size_t>(synth)];
  }
  std::uint64_t wronglyFed(int synth) const { return wronglyFed_[static_cast<std::size_t>(synth)]; }

 private:
  Keys& keys_;
  std::array<Synth, kSynths>& synths_;
  Tap& tap_;
  Tally& tally_;
  std::vector<std::string>& notes_;
  const Stopwatch& watch_;
  // By synth, and last (kSynths) keys' written against the tap's read of the router's input.
  std::array<std::deque<CycleDigest>, kSynths + 1> synthCycles_, tapCycles_;
  std::array<std::uint64_t, kSynths + 1> tapDisagrees_{}, tapAgrees_{};
  std::array<std::uint64_t, kSynths> wronglyFed_{};
  std::array<std::string, kSynths> feeding_;                     // as last seen
  std::unordered_map<std::uint32_t, jack_time_t> keysFinished_;  // by cycle
  std::deque<std::uint32_t> keysCycles_;                         // keysFinished_'s, in order
  std::array<std::deque<CycleTime>, kSynths> synthsBegan_;
};

}  // namespace soak
