#pragma once

#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <vector>

namespace tarvello {

class TLED;
class TTarvelloEngine;

// Makes the lamps flicker while MIDI passes. The MIDI path only counts what each port passes;
// this samples the counts about 30 times a second and flashes the input's lamp for what
// arrived, and the lamps of every channel on an output for what it sent. UI thread.
class TTrafficLamps : public QObject {
 public:
  static constexpr int kChannels = 16;
  static constexpr int kSampleMs = 33;

  TTrafficLamps(TTarvelloEngine& engine, TLED& inputLamp,
                const std::array<TLED*, kChannels>& channelLamps, QObject* parent);

 private:
  void Sample();

  TTarvelloEngine& engine_;
  TLED& inputLamp_;
  const std::array<TLED*, kChannels> channelLamps_;
  QTimer sampler_;
  std::uint32_t inputSeen_ = 0;
  std::vector<std::uint32_t> outputSeen_;  // by device
};

}  // namespace tarvello
