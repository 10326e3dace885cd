#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/CycleRouting.h"
#include "platform/MidiService.h"
#include "platform/SoundInput.h"

namespace tarvello {

class JackClient;

// The audio input of a JACK service's client ("latency measure in"), with what measuring
// needs of the server: the sound sources, their connection, latencies, late cycles, and the
// probe in the cycle.
class JackSoundInput final : public SoundInput {
 public:
  // The client of the server run now, null while there is none; it gets the probe.
  void use(JackClient* client);

  std::string soundPortName() const override;
  std::vector<std::string> soundSources() const override;
  std::vector<std::string> connectedSoundSources() const override;
  bool connectSoundSource(const std::string& port) override;
  void disconnectSoundSource(const std::string& port) override;
  bool isPhysicalPort(const std::string& port) const override;
  std::uint32_t outputLatencyFrames(MidiHandle output) const override;
  std::uint32_t soundLatencyFrames() const override;
  std::uint32_t periodFrames() const override;
  std::uint32_t sampleRate() const override;
  std::uint64_t lateCycles() const override;
  void probeInCycle(CycleRouter* probe) override;

 private:
  JackClient* client_ = nullptr;
  std::atomic<CycleRouter*> probe_{nullptr};
};

}  // namespace tarvello
