// The keyboard: plays the plan at its rate, spread over each cycle, and hands back each
// message with the cycle it went out in. Also counts the server's xruns.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Cycle.h"
#include "Message.h"
#include "Ring.h"

namespace soak {

class Keys {
 public:
  ~Keys() { close(); }
  bool open(const std::string& name);
  void close();

  jack_client_t* client() const { return client_; }
  jack_port_t* out() const { return out_; }
  std::string outName() const { return jack_port_name(out_); }
  void setRate(double perSecond) { rate_.store(perSecond); }
  // Filled by the main thread, played by the process callback.
  Ring<Planned>& plan() { return plan_; }
  // What went out, in order; read by the main thread.
  Ring<Planned>& sent() { return sent_; }
  // The frames at which the server reported xruns, as near as the report comes.
  Ring<std::uint32_t>& xruns() { return xruns_; }
  // Each cycle it wrote something in, as written.
  Ring<CycleDigest>& written() { return written_; }
  // When it finished each cycle: everything downstream of it must begin later.
  Ring<CycleTime>& finished() { return finished_; }

 private:
  static int process(jack_nframes_t frames, void* self);
  static int xrun(void* self);

  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  double sampleRate_ = 48000;
  std::atomic<double> rate_{1000};
  double budget_ = 0;  // the process callback's
  Ring<Planned> plan_{1 << 15};
  Ring<Planned> sent_{1 << 18};
  Ring<std::uint32_t> xruns_{1 << 12};
  Ring<CycleDigest> written_{1 << 14};
  Ring<CycleTime> finished_{1 << 14};
};

}  // namespace soak
