/*
 * On each timer tick the engine's running traffic counts are compared with those of the tick
 * before, and a lamp flashes when its count has moved.
 */
#include "ui/TrafficLamps.h"

#include "engine/Engine.h"
#include "ui/Lamp.h"

namespace tarvello {

TrafficLamps::TrafficLamps(Engine& engine, Lamp& inputLamp,
                           const std::array<Lamp*, kChannels>& channelLamps, QObject* parent)
    : QObject(parent), engine_(engine), inputLamp_(inputLamp), channelLamps_(channelLamps) {
  connect(&sampler_, &QTimer::timeout, this, &TrafficLamps::sample);
  sampler_.start(kSampleMs);
}

void TrafficLamps::sample() {
  const std::uint32_t arrived = engine_.inputTraffic();
  // Testing for a difference also catches a count that has wrapped round to 0.
  if (arrived != inputSeen_) inputLamp_.flash();
  inputSeen_ = arrived;

  outputSeen_.resize(static_cast<std::size_t>(engine_.midiOutCount()), 0);
  // Devices are compared once, before the channels: updating outputSeen_ per channel would hide
  // the traffic from the second channel on a shared output.
  std::vector<bool> sent(outputSeen_.size(), false);
  for (std::size_t device = 0; device < outputSeen_.size(); ++device) {
    const std::uint32_t count = engine_.outputTraffic(static_cast<int>(device));
    sent[device] = count != outputSeen_[device];
    outputSeen_[device] = count;
  }
  for (int channel = 0; channel < kChannels; ++channel) {
    const int device = engine_.channelDevice(channel);
    if (device >= 0 && sent[static_cast<std::size_t>(device)]) channelLamps_[channel]->flash();
  }
}

}  // namespace tarvello
