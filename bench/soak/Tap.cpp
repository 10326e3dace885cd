/*
 * Digests what each of its input ports reads in a cycle, one port per synth and one more for keys,
 * for comparison elsewhere. The process callback fills one ring per port, while follow, called
 * from outside it, keeps a port's connections equal to a given list.
 */
#include "Tap.h"

#include <algorithm>

#include "JackBenchClients.h"

namespace soak {

bool Tap::open(const std::string& name) {
  client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
  if (client_ == nullptr) return false;
  // Slots 0 to 2 are the synths, and slot 3, equal to kSynths, is keys. All four must exist before
  // activation, because process reads every slot without a null check.
  for (int s = 0; s <= kSynths; ++s) {
    ports_[static_cast<std::size_t>(s)] =
        jack_port_register(client_, s == kSynths ? "keys" : kSynthNames[s], JACK_DEFAULT_MIDI_TYPE,
                           JackPortIsInput, 0);
    if (ports_[static_cast<std::size_t>(s)] == nullptr) return false;
  }
  jack_set_process_callback(client_, &Tap::process, this);
  return jack_activate(client_) == 0;
}

void Tap::close() {
  if (client_ != nullptr) jack_client_close(client_);
  client_ = nullptr;
  ports_.fill(nullptr);
}

// Changes only what differs, so a connection already right is never interrupted. An empty list
// disconnects everything, and after close the call does nothing.
void Tap::follow(int synth, const std::vector<std::string>& sources) {
  jack_port_t* port = ports_[static_cast<std::size_t>(synth)];
  if (client_ == nullptr || port == nullptr) return;
  const std::string own = jack_port_name(port);
  const std::vector<std::string> now = benchjack::connectionsOf(client_, port);
  for (const std::string& source : now) {
    if (std::find(sources.begin(), sources.end(), source) == sources.end())
      jack_disconnect(client_, source.c_str(), own.c_str());
  }
  for (const std::string& source : sources) {
    if (std::find(now.begin(), now.end(), source) == now.end())
      jack_connect(client_, source.c_str(), own.c_str());
  }
}

int Tap::process(jack_nframes_t frames, void* self) {
  auto& tap = *static_cast<Tap*>(self);
  const jack_nframes_t start = jack_last_frame_time(tap.client_);
  for (std::size_t s = 0; s <= kSynths; ++s) {
    const CycleDigest digest = digestOf(jack_port_get_buffer(tap.ports_[s], frames), start);
    // Cycles without events leave no entry, so a gap between two digests means silence at that
    // port or cycles that weren't run.
    if (digest.count > 0) tap.digests_[s].push(digest);
  }
  return 0;
}

}  // namespace soak
