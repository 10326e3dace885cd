// A synthesizer: a client of its own with one port, "in", recording what it receives. It can
// stop reading and say the last cycle it read in, close its port or its client, and come back.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "Cycle.h"
#include "Message.h"
#include "Ring.h"

namespace soak {

class Synth {
 public:
  struct Received {
    Key key;
    std::uint32_t frame = 0;
  };

  ~Synth() { close(); }
  bool open(const std::string& name);
  bool openPort();
  // Stops reading and returns the first frame of the last cycle it read in, once a cycle has
  // seen it stop; nullopt when no cycle came within 2 s.
  std::optional<std::uint32_t> stopReading();
  // After stopReading: the callback no longer touches the port.
  void closePort();
  void close();

  jack_client_t* client() const { return client_; }
  jack_port_t* port() const { return port_.load(); }
  const std::string& portName() const { return portName_; }
  const std::string& name() const { return name_; }
  Ring<Received>& received() { return received_; }
  // The first frames of cycles that did not follow the one before (left out, or run twice):
  // an xrun, seen where it happened, while the server's report may come much later.
  Ring<std::uint32_t>& outOfStep() { return outOfStep_; }
  // Each cycle that brought something, as read.
  Ring<CycleDigest>& digests() { return digests_; }
  // When it began each cycle it read in.
  Ring<CycleTime>& began() { return began_; }
  std::uint64_t overflow() const { return overflow_.load(); }

 private:
  static int process(jack_nframes_t frames, void* self);

  std::string name_;
  std::string portName_;
  jack_client_t* client_ = nullptr;
  std::atomic<jack_port_t*> port_{nullptr};
  std::atomic<bool> reading_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint32_t> lastRead_{0};
  Ring<Received> received_{1 << 18};
  Ring<std::uint32_t> outOfStep_{1 << 12};
  Ring<CycleDigest> digests_{1 << 14};
  Ring<CycleTime> began_{1 << 14};
  bool stepping_ = false;         // process thread: nextStart_ is known
  jack_nframes_t nextStart_ = 0;  // process thread
  std::atomic<std::uint64_t> overflow_{0};
};

}  // namespace soak
