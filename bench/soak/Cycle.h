// What the bench keeps of a cycle: a port's events in it, hashed, and when a client's process
// callback began or ended in it.
#pragma once

#include <jack/jack.h>

#include <cstdint>

namespace soak {

// What one cycle of one port held: its events and their frames, hashed. The tap and the
// synth reading the same port must see the same.
struct CycleDigest {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  std::uint64_t hash = 0;
};

// When a client's process callback began or ended in a cycle, on the server's clock.
struct CycleTime {
  std::uint32_t start = 0;
  jack_time_t at = 0;
};

// Reads a port's events for the cycle into a digest.
CycleDigest digestOf(void* buffer, jack_nframes_t start);

}  // namespace soak
