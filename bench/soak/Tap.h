// Listens beside each synth, on a port of its own connected to whatever feeds the synth's
// port: the tap and the synth must read the same events in each cycle. A synth that gets
// another synth's messages while its tap agrees was fed them by the port feeding it (the
// router's doing); one whose tap heard otherwise was handed a buffer not of its connection.
// One more port listens beside the router's input, to keys: what it reads in a cycle must be
// what keys wrote in that cycle.
#pragma once

#include <jack/jack.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "Cycle.h"
#include "Ring.h"
#include "Soak.h"

namespace soak {

class Tap {
 public:
  ~Tap() { close(); }
  bool open(const std::string& name);
  void close();
  // Connects the tap of a synth (kSynths: of keys) to exactly the ports feeding it.
  void follow(int synth, const std::vector<std::string>& sources);
  Ring<CycleDigest>& digests(int synth) { return digests_[static_cast<std::size_t>(synth)]; }

 private:
  static int process(jack_nframes_t frames, void* self);

  jack_client_t* client_ = nullptr;
  std::array<jack_port_t*, kSynths + 1> ports_{};
  std::array<Ring<CycleDigest>, kSynths + 1> digests_{
      Ring<CycleDigest>(1 << 14), Ring<CycleDigest>(1 << 14), Ring<CycleDigest>(1 << 14),
      Ring<CycleDigest>(1 << 14)};
};

}  // namespace soak
