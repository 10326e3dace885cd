/*
 * Runs a JACK client whose process callback moves messages from the plan to the port and on to the
 * sent ring, at the set rate. The main thread and the callback meet only in the rings and the
 * atomic rate; budget_ belongs to the callback once the client is active.
 */
#include "Keys.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cstddef>

#include "Soak.h"

namespace soak {

bool Keys::open(const std::string& name) {
  client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
  if (client_ == nullptr) return false;
  out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  sampleRate_ = jack_get_sample_rate(client_);
  budget_ = 0;
  jack_set_process_callback(client_, &Keys::process, this);
  jack_set_xrun_callback(client_, &Keys::xrun, this);
  jack_on_shutdown(
      client_, [](void*) { serverGone = true; }, nullptr);
  return out_ != nullptr && jack_activate(client_) == 0;
}

// Clearing the pointers lets the destructor call this again without harm.
void Keys::close() {
  if (client_ != nullptr) jack_client_close(client_);
  client_ = nullptr;
  out_ = nullptr;
}

int Keys::process(jack_nframes_t frames, void* self) {
  auto& keys = *static_cast<Keys*>(self);
  const jack_nframes_t start = jack_last_frame_time(keys.client_);
  void* buffer = jack_port_get_buffer(keys.out_, frames);
  jack_midi_clear_buffer(buffer);
  const double share = keys.rate_.load(std::memory_order_relaxed) * frames / keys.sampleRate_;
  // A dry plan saves up no debt: keys never plays faster than its rate to catch up.
  keys.budget_ = std::min(keys.budget_ + share, share + 1);
  const auto count = std::min(static_cast<std::size_t>(keys.budget_), keys.plan_.size());
  for (std::size_t i = 0; i < count; ++i) {
    Planned* next = keys.plan_.front();
    // Checked before writing, so that nothing goes out without being handed back in sent_.
    if (next == nullptr || keys.sent_.full()) break;
    // Four messages in 64 frames go at 0, 16, 32 and 48: within the cycle and in rising order, as
    // JACK demands.
    const auto offset = static_cast<jack_nframes_t>(i * frames / count);
    if (jack_midi_event_write(buffer, offset, next->bytes.data(), next->size) != 0) break;
    next->frame = start;
    // Copied before the pop, because next points into the plan's slot, which the producer may then
    // overwrite.
    keys.sent_.push(*next);
    keys.plan_.pop();
    keys.budget_ -= 1;
  }
  const CycleDigest written = digestOf(buffer, start);
  if (written.count > 0) keys.written_.push(written);
  // The time is taken last, when all the work on the buffer is done.
  keys.finished_.push({start, jack_get_time()});
  return 0;
}

int Keys::xrun(void* self) {
  auto& keys = *static_cast<Keys*>(self);
  keys.xruns_.push(jack_frame_time(keys.client_));
  return 0;
}

}  // namespace soak
