// The stream keys plays, and where the router's rules send each message: by the preset's
// channel routing, except that a note ends on the synth where it began, and a pedal message
// goes to every synth its pedal is down on besides the routed one (it is lifted everywhere
// only by value 0). Every stream message carries its number n in its data bytes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "Message.h"
#include "Soak.h"

namespace soak {

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  Planned next();
  Planned programChange();
  // Channel Pressure on a channel the preset routes to synth, its value a number of its own.
  Planned probe(int synth);
  // Note Offs for every note down, and every pedal lifted (value 0).
  std::vector<Planned> releaseAll();

  std::uint64_t programChanges() const { return programChanges_; }

 private:
  struct Held {
    std::uint8_t note;
    int synth;
  };

  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }
  std::uint8_t low7(std::uint64_t n) const { return static_cast<std::uint8_t>(n & 0x7F); }
  Planned make(std::initializer_list<std::uint8_t> bytes, std::uint8_t targets);

  Planned noteOn();
  // The index-th note down, counted over the channels.
  Planned noteOff(int index);
  // Down (64 to 127), or up: mostly fully (0), sometimes half (1 to 63).
  Planned pedal(int channel);
  Planned pedalMessage(int channel, std::uint8_t value);
  Planned control();
  // F0 7D (non-commercial), the number in four 7-bit bytes, up to 23 more bytes, F7.
  Planned sysEx();

  std::mt19937_64 random_;
  std::uint64_t number_ = 0;
  int preset_ = 0;
  std::array<std::vector<Held>, kPlayedChannels> notes_;
  int held_ = 0;
  std::array<std::uint8_t, kPlayedChannels> pressed_{};  // synths the sustain is down on
  std::array<bool, kPlayedChannels> pedalDown_{};        // as keys last played it
  std::uint64_t programChanges_ = 0;
  std::uint8_t probeNumber_ = 0;
};

}  // namespace soak
