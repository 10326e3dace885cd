#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/CycleRouting.h"
#include "platform/MidiService.h"

namespace tarvello {

// An audio input of our own on a MIDI system with a sample clock (JACK), for hearing what a
// synth answers to a note: what measures its latency. Everything here runs on the window
// thread, but the probe, which runs in the system's cycle.
class SoundInput {
 public:
  // Our audio input's whole name ("client:port"); empty while the system is away.
  virtual std::string soundPortName() const = 0;
  // The audio outputs of the other clients, by their whole names.
  virtual std::vector<std::string> soundSources() const = 0;
  // The audio outputs connected to our input now.
  virtual std::vector<std::string> connectedSoundSources() const = 0;
  // Connects an audio output to our input and waits a moment for the connection to show;
  // false when the system refused it or it has not shown.
  virtual bool connectSoundSource(const std::string& port) = 0;
  virtual void disconnectSoundSource(const std::string& port) = 0;
  // Whether the port is a device's (an audio interface's), not another client's.
  virtual bool isPhysicalPort(const std::string& port) const = 0;
  // The latency, in frames, the system reports from an output port of ours to its device,
  // and from the sound's source to our audio input.
  virtual std::uint32_t outputLatencyFrames(MidiHandle output) const = 0;
  virtual std::uint32_t soundLatencyFrames() const = 0;
  // The system's period, in frames, and its sample rate.
  virtual std::uint32_t periodFrames() const = 0;
  virtual std::uint32_t sampleRate() const = 0;
  // How many cycles the system has reported late (xruns) so far: what was heard during one
  // may have slipped by a period.
  virtual std::uint64_t lateCycles() const = 0;
  // From now on the probe is called in each cycle, before the router, with our input's sound
  // (MidiCycle::sound); null takes it away, once a cycle under way has ended.
  virtual void probeInCycle(CycleRouter* probe) = 0;

 protected:
  ~SoundInput() = default;
};

}  // namespace tarvello
