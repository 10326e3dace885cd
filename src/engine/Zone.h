#pragma once

#include <array>
#include <cstdint>

namespace tarvello {

// How a zone turns the velocity played into the velocity it sends.
enum class VelocityCurve : std::uint8_t { Linear, Soft, Hard, Fixed };

// A part of the keyboard routed to one device: the messages of one input (or of every input) on
// one channel (or every channel), notes only within a key and a velocity range, transposed, on
// the channel played or one of its own, with a velocity curve. Where a preset has a zone for an
// input and channel, its zones decide what that channel does for that input; its channel rows
// route everywhere else.
struct Zone {
  static constexpr int kEveryInput = -1;
  static constexpr int kAbsentInput = -2;  // names an input that is not open: matches nothing
  static constexpr int kMaxTranspose = 48;

  int device = -1;
  int input = kEveryInput;  // the input's index among those open
  int channel = 0;          // 1 to 16; 0 for every channel
  std::uint8_t lowKey = 0, highKey = 127;
  std::uint8_t lowVelocity = 1, highVelocity = 127;
  int transpose = 0;   // semitones, -48 to 48
  int outChannel = 0;  // 1 to 16; 0 for the channel played
  VelocityCurve curve = VelocityCurve::Linear;
  std::uint8_t fixedVelocity = 100;  // for VelocityCurve::Fixed

  // Whether the zone takes the messages of this input and channel (0 to 15).
  bool takes(int fromInput, int fromChannel) const {
    return (input == kEveryInput || input == fromInput) &&
           (channel == 0 || channel == fromChannel + 1);
  }
  bool coversKey(int key) const { return key >= lowKey && key <= highKey; }
  bool coversVelocity(int velocity) const {
    return velocity >= lowVelocity && velocity <= highVelocity;
  }
  // The key sent for a key played, or -1 where the transposition takes it out of MIDI's range.
  int sentKey(int key) const {
    const int sent = key + transpose;
    return sent >= 0 && sent <= 127 ? sent : -1;
  }
  int sentChannel(int playedChannel) const {
    return outChannel == 0 ? playedChannel : outChannel - 1;
  }
  // The velocity sent for a Note On's velocity (1 to 127); never 0, which would end the note.
  std::uint8_t sentVelocity(int velocity) const;

  bool operator==(const Zone&) const = default;
};

}  // namespace tarvello
