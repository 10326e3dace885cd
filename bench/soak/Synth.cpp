/*
 * Records on JACK's process thread what arrives at one MIDI input, and passes it to the bench
 * through rings. Control runs the other way through atomics: reading_ asks the callback to read or
 * pause, and stopped_ is its answer. To take the port away while the client stays, call
 * stopReading, then closePort; openPort brings it back.
 */
#include "Synth.h"

#include <jack/midiport.h>

#include <chrono>
#include <thread>

#include "Soak.h"

namespace soak {

using namespace std::chrono_literals;

bool Synth::open(const std::string& name) {
  name_ = name;
  client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
  if (client_ == nullptr) return false;
  stepping_ = false;  // a new client, perhaps of a new server: its cycles start afresh
  jack_set_process_callback(client_, &Synth::process, this);
  jack_on_shutdown(
      client_, [](void*) { serverGone = true; }, nullptr);
  // Activation comes last, so the first cycle already finds the callback set and a port to read.
  return openPort() && jack_activate(client_) == 0;
}

bool Synth::openPort() {
  jack_port_t* port = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (port == nullptr) return false;
  portName_ = jack_port_name(port);
  // The port is stored before reading_ is raised: a callback that sees reading_ true is then sure
  // to see this port too.
  port_.store(port, std::memory_order_release);
  reading_.store(true, std::memory_order_release);
  return true;
}

std::optional<std::uint32_t> Synth::stopReading() {
  // Cleared before reading_ drops, since the callback may answer at once and a later clear would
  // wipe that answer out.
  stopped_.store(false);
  reading_.store(false, std::memory_order_release);
  const auto until = Clock::now() + 2s;
  while (!stopped_.load(std::memory_order_acquire)) {
    if (Clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  // Relaxed is enough: the callback wrote lastRead_ in an earlier cycle, before the release of
  // stopped_ that the loop acquired.
  return lastRead_.load(std::memory_order_relaxed);
}

void Synth::closePort() {
  jack_port_t* port = port_.exchange(nullptr);
  if (port != nullptr && client_ != nullptr) jack_port_unregister(client_, port);
}

void Synth::close() {
  reading_.store(false);
  port_.store(nullptr);
  if (client_ != nullptr) jack_client_close(client_);
  client_ = nullptr;
}

int Synth::process(jack_nframes_t frames, void* self) {
  auto& synth = *static_cast<Synth*>(self);
  if (!synth.reading_.load(std::memory_order_acquire)) {
    synth.stopped_.store(true, std::memory_order_release);
    // Forgets the expected start, so that the cycles passed over while paused aren't reported as
    // out of step on return.
    synth.stepping_ = false;
    return 0;
  }
  jack_port_t* port = synth.port_.load(std::memory_order_acquire);
  const jack_nframes_t start = jack_last_frame_time(synth.client_);
  synth.began_.push({start, jack_get_time()});
  // Pushed before what the cycle brought, so that the bench knows it when it counts that.
  if (synth.stepping_ && start != synth.nextStart_) synth.outOfStep_.push(start);
  synth.stepping_ = true;
  // With start 1024 and 128 frames the next cycle is due at 1152; one starting at 1280 is pushed
  // as out of step. The sum wraps together with JACK's 32-bit frame counter.
  synth.nextStart_ = start + frames;
  void* buffer = jack_port_get_buffer(port, frames);
  const std::uint32_t count = jack_midi_get_event_count(buffer);
  if (count > 0) synth.digests_.push(digestOf(buffer, start));
  for (std::uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0) continue;
    // event.time is an offset within the cycle, so adding start gives a frame on the server's
    // clock. A message the ring doesn't take is dropped and counted, as the callback must not
    // wait.
    if (!synth.received_.push({keyOf(event.buffer, event.size), start + event.time}))
      synth.overflow_.fetch_add(1, std::memory_order_relaxed);
  }
  synth.lastRead_.store(start, std::memory_order_relaxed);
  return 0;
}

}  // namespace soak
