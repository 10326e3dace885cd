/*
 * Answers the latency measurement's questions about the server through a client it does not own,
 * which use() sets, replaces or clears. Most queries first check for a null or gone client and
 * then give an empty string, an empty list, false or 0, so a caller meets no error when the server
 * stops. The probe is kept here as well as handed to the client, so it outlives a change of
 * client.
 */
#include "platform/jack/JackSoundInput.h"

#include <jack/jack.h>

#include "platform/jack/JackClient.h"

namespace tarvello {

void JackSoundInput::use(JackClient* client) {
  client_ = client;
  // A probe given while there was no client reaches the new one here.
  if (client_ != nullptr) client_->setProbe(probe_.load());
}

std::string JackSoundInput::soundPortName() const {
  return client_ == nullptr || client_->gone() ? std::string() : client_->soundName();
}

std::vector<std::string> JackSoundInput::soundSources() const {
  if (client_ == nullptr || client_->gone()) return {};
  std::vector<std::string> sources = client_->ports(JackPortIsOutput, JACK_DEFAULT_AUDIO_TYPE);
  std::erase_if(sources, [this](const std::string& name) {
    // A port can vanish between the listing and this lookup, which then gives null; it is dropped
    // like our own ports.
    const jack_port_t* port = jack_port_by_name(client_->handle(), name.c_str());
    return port == nullptr || jack_port_is_mine(client_->handle(), port) != 0;
  });
  return sources;
}

std::vector<std::string> JackSoundInput::connectedSoundSources() const {
  std::vector<std::string> sources;
  if (client_ == nullptr || client_->gone()) return sources;
  // JACK gives null, not an empty array, when nothing is connected; otherwise the array ends with
  // a null and is ours to free, once its names are copied.
  const char** connected = jack_port_get_connections(client_->soundPort());
  if (connected == nullptr) return sources;
  for (const char** port = connected; *port != nullptr; ++port)
    sources.emplace_back(*port);
  jack_free(connected);
  return sources;
}

bool JackSoundInput::connectSoundSource(const std::string& port) {
  return client_ != nullptr && client_->connectSound(port);
}

void JackSoundInput::disconnectSoundSource(const std::string& port) {
  if (client_ != nullptr) client_->disconnectSound(port);
}

bool JackSoundInput::isPhysicalPort(const std::string& port) const {
  if (client_ == nullptr || client_->gone()) return false;
  const jack_port_t* found = jack_port_by_name(client_->handle(), port.c_str());
  return found != nullptr && (jack_port_flags(found) & JackPortIsPhysical) != 0;
}

std::uint32_t JackSoundInput::outputLatencyFrames(MidiHandle handle) const {
  JackClient::Output* output =
      client_ == nullptr || client_->gone() ? nullptr : client_->output(handle);
  if (output == nullptr) return 0;
  jack_latency_range_t range{};
  jack_port_get_latency_range(output->port, JackPlaybackLatency, &range);
  return range.max;
}

std::uint32_t JackSoundInput::soundLatencyFrames() const {
  if (client_ == nullptr || client_->gone()) return 0;
  jack_latency_range_t range{};
  jack_port_get_latency_range(client_->soundPort(), JackCaptureLatency, &range);
  return range.max;
}

std::uint32_t JackSoundInput::periodFrames() const {
  return client_ == nullptr || client_->gone() ? 0 : jack_get_buffer_size(client_->handle());
}

std::uint32_t JackSoundInput::sampleRate() const {
  return client_ == nullptr || client_->gone() ? 0 : jack_get_sample_rate(client_->handle());
}

std::uint64_t JackSoundInput::lateCycles() const {
  return client_ == nullptr ? 0 : client_->xruns();
}

void JackSoundInput::probeInCycle(CycleRouter* probe) {
  probe_.store(probe);
  if (client_ != nullptr) {
    client_->setProbe(probe);
    // The wait follows the swap, so a cycle still using the old probe can end before the caller
    // lets go of it.
    client_->awaitCycle();
  }
}

}  // namespace tarvello
