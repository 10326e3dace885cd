#pragma once

#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <vector>

namespace tarvello {

class Lamp;
class Engine;

// Makes the lamps flicker while MIDI passes. The MIDI path only counts what each port passes;
// this samples the counts about 30 times a second and flashes the input's lamp for what
// arrived, and the lamps of every channel on an output for what it sent. UI thread.
class TrafficLamps : public QObject {
 public:
  static constexpr int kChannels = 16;
  static constexpr int kSampleMs = 33;

  TrafficLamps(Engine& engine, Lamp& inputLamp, const std::array<Lamp*, kChannels>& channelLamps,
               QObject* parent);

 private:
  void sample();

  Engine& engine_;
  Lamp& inputLamp_;
  const std::array<Lamp*, kChannels> channelLamps_;
  QTimer sampler_;
  std::uint32_t inputSeen_ = 0;
  std::vector<std::uint32_t> outputSeen_;  // by device
};

}  // namespace tarvello
