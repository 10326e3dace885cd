// The messages of the soak: the MIDI it plays, a message as planned for keys, and the key that
// tells a message apart at a synth.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace soak {

constexpr int kChannels = 16;
constexpr int kNotes = 128;

constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kControl = 0xB0;
constexpr std::uint8_t kProgramChange = 0xC0;
constexpr std::uint8_t kProbe = 0xD0;  // Channel Pressure
constexpr std::uint8_t kSysEx = 0xF0;
constexpr std::uint8_t kEndOfExclusive = 0xF7;
constexpr std::uint8_t kSustain = 64;
// Controllers without a meaning to the router: it routes them by channel alone.
constexpr std::array<std::uint8_t, 5> kControllers{1, 7, 10, 11, 74};

constexpr std::size_t kLongest = 32;  // bytes of the longest message played
constexpr std::size_t kKeyBytes = 8;

// What tells a message apart at a synth: its size and first bytes, which hold its number.
struct Key {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  std::uint8_t size = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const {
    std::size_t hash = key.size;
    for (const std::uint8_t byte : key.bytes)
      hash = hash * 1099511628211ULL ^ byte;
    return hash;
  }
};

// Inline: the synths' process callbacks take one for every event.
inline Key keyOf(const std::uint8_t* data, std::size_t size) {
  Key key;
  key.size = static_cast<std::uint8_t>(std::min<std::size_t>(size, 255));
  std::memcpy(key.bytes.data(), data, std::min(size, kKeyBytes));
  return key;
}

// Its first bytes in hex, and its size when longer, for the report.
std::string hex(const Key& key);

// One message of the plan: what keys plays, and the synths the router's rules send it to.
struct Planned {
  std::array<std::uint8_t, kLongest> bytes{};
  std::uint8_t size = 0;
  std::uint8_t targets = 0;  // a bit per synth
  bool probe = false;
  bool stream = false;      // counted as a message of the soak (not a probe or Program Change)
  std::uint32_t frame = 0;  // the first frame of the cycle it went out in; set by keys
};

}  // namespace soak
