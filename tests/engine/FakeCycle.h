#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/CycleRouting.h"

namespace tarvello::test {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// A written message as one line: its absolute frame, then its bytes in hex.
inline std::string at(std::uint64_t frame, const Bytes& bytes) {
  std::string line = std::to_string(frame);
  for (const std::uint8_t byte : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", byte);
    line += hex;
  }
  return line;
}

// A cycle of a sample-clocked MIDI system whose outputs record what is written, and that holds
// the router to the cycle's rules: nothing written to a port that cannot take it, frames inside
// the cycle and never backwards per port.
class FakeCycle final : public MidiCycle {
 public:
  struct Output {
    PortState state = PortState::Connected;
    std::size_t capacity = std::numeric_limits<std::size_t>::max();  // bytes a cycle takes
    Lines written;                                                   // at(absolute frame, bytes)
    std::vector<Bytes> messages;                                     // the same, bytes only
    std::size_t used = 0;                                            // bytes this cycle
    std::optional<std::uint32_t> lastFrame;                          // this cycle
  };

  std::uint32_t inputCount() const override { return static_cast<std::uint32_t>(inputs.size()); }
  Event input(std::uint32_t index) const override {
    const auto& [frame, bytes] = inputs.at(index);
    return {frame, bytes.data(), bytes.size(), index < from.size() ? from[index] : std::uint8_t{0}};
  }
  PortState outputState(MidiHandle output) const override {
    const auto found = outputs.find(output);
    return found == outputs.end() ? PortState::None : found->second.state;
  }
  bool write(MidiHandle output, std::uint32_t frame, const std::uint8_t* data,
             std::size_t size) override {
    const auto found = outputs.find(output);
    if (found == outputs.end() || found->second.state == PortState::None) return false;
    Output& port = found->second;
    const Bytes bytes(data, data + size);
    EXPECT_EQ(port.state, PortState::Connected)
        << "written before the port connected: " << at(startFrame + frame, bytes);
    EXPECT_LT(frame, frames) << at(startFrame + frame, bytes);
    if (port.lastFrame) {
      EXPECT_GE(frame, *port.lastFrame)
          << "went back within the cycle: " << at(startFrame + frame, bytes);
    }
    if (size > largest || port.used + size > port.capacity) return false;
    port.used += size;
    port.lastFrame = frame;
    port.written.push_back(at(startFrame + frame, bytes));
    port.messages.push_back(bytes);
    return true;
  }
  std::size_t largestMessage() const override { return largest; }

  std::vector<std::pair<std::uint32_t, Bytes>> inputs;
  std::vector<std::uint8_t> from;  // each input's source, where it is not the first
  std::map<MidiHandle, Output> outputs;
  std::size_t largest = 1024;
};

}  // namespace tarvello::test
