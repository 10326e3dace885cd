/*
 * Folds the frame offset and the bytes of each event into one running hash; multiplying after each
 * xor makes their order count. An event that cannot be read stays in the count but not in the
 * hash.
 */
#include "Cycle.h"

#include <jack/midiport.h>

#include <cstddef>

namespace soak {

CycleDigest digestOf(void* buffer, jack_nframes_t start) {
  CycleDigest digest{start, jack_midi_get_event_count(buffer), 14695981039346656037ULL};
  for (std::uint32_t i = 0; i < digest.count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0) continue;
    digest.hash = (digest.hash ^ event.time) * 1099511628211ULL;
    for (std::size_t b = 0; b < event.size; ++b)
      digest.hash = (digest.hash ^ event.buffer[b]) * 1099511628211ULL;
  }
  return digest;
}

}  // namespace soak
