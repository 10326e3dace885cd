// The cost of zones in the router: FrameRouter driven cycle by cycle, as JACK's process
// callback drives it (256 frames at 48 kHz), with a keyboard's stream of notes, controllers,
// pitch bends and key pressure, all on channel 1, to 32 devices without delay, through a
// preset with 0 zones (its channel rows), 4 zones (a split with a layer on each side) and 32
// zones (16 key ranges, each layered twice, transposed and on channels of their own). Reports,
// for each, the messages taken in and written per second of the process thread's time, and
// the frames added to a message without delay, found message by message (0 is the goal: a
// message goes in the cycle and at the frame it arrived).
//
// Usage: zone_routing_bench [CYCLES]   (20000 unless given)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/FrameRouter.h"

namespace tarvello {
namespace {

constexpr int kDevices = 32;
constexpr MidiHandle kFirstHandle = 1;
constexpr std::uint32_t kFrames = 256;
constexpr std::uint32_t kMessagesPerCycle = 64;

// A cycle whose input is a stream at known frames, and whose outputs note how many frames
// later than the message it was made from a write came.
class BenchCycle final : public MidiCycle {
 public:
  std::uint32_t inputCount() const override { return static_cast<std::uint32_t>(events.size()); }
  Event input(std::uint32_t index) const override { return events[index]; }
  PortState outputState(MidiHandle) const override { return PortState::Connected; }
  bool write(MidiHandle, std::uint32_t frame, const std::uint8_t* data, std::size_t size) override {
    ++written;
    // The message's own frame: its kind and first data byte name it within the cycle.
    const std::uint32_t played = size > 1 ? playedFrame[data[0] >> 4 & 7][data[1]] : frame;
    if (frame > played) addedFrames = std::max(addedFrames, frame - played);
    return true;
  }
  std::size_t largestMessage() const override { return 1024; }

  std::vector<Event> events;
  std::array<std::array<std::uint32_t, 128>, 8> playedFrame{};  // by kind and data byte
  std::uint64_t written = 0;
  std::uint32_t addedFrames = 0;
};

std::vector<Zone> zonesOf(int count) {
  std::vector<Zone> zones;
  if (count == 0) return zones;
  const int ranges = count / 2;
  for (int range = 0; range < ranges; ++range) {
    for (int layer = 0; layer < 2; ++layer) {
      Zone zone;
      zone.device = (range * 2 + layer) % kDevices;
      zone.lowKey = static_cast<std::uint8_t>(range * 128 / ranges);
      zone.highKey = static_cast<std::uint8_t>((range + 1) * 128 / ranges - 1);
      // Transposed within the key range's own keys, so that a key names one message's frame.
      zone.transpose = 0;
      zone.outChannel = layer == 0 ? 0 : 2 + range % 14;
      zone.curve = layer == 0 ? VelocityCurve::Linear : VelocityCurve::Soft;
      zones.push_back(zone);
    }
  }
  return zones;
}

struct Result {
  double inPerSecond;
  double outPerSecond;
  std::uint32_t addedFrames;
};

Result run(int zoneCount, int cycles) {
  FrameRouter router;
  RoutingPlan plan;
  for (int id = 0; id < kDevices; ++id) {
    plan.ports.push_back(kFirstHandle + static_cast<MidiHandle>(id));
    plan.delayMs.push_back(0);
    plan.missing.push_back(false);
  }
  plan.routes.fill(0);
  plan.presetRoutes = {plan.routes};
  plan.presetZones = {zonesOf(zoneCount)};
  plan.preset = 0;
  router.publish(plan);

  BenchCycle cycle;
  cycle.frames = kFrames;
  cycle.sampleRate = 48000;
  // One cycle's messages: in each eight, two keys struck, pressed and let go, a controller and
  // a pitch bend, over the whole keyboard; no two of a kind share a first data byte, so a write
  // names the message it came from.
  std::vector<std::array<std::uint8_t, 3>> stream;
  for (int group = 0; group < static_cast<int>(kMessagesPerCycle) / 8; ++group) {
    const auto low = static_cast<std::uint8_t>(group * 16);
    const auto high = static_cast<std::uint8_t>(group * 16 + 8);
    const auto number = static_cast<std::uint8_t>(group);
    stream.push_back({0x90, low, 90});
    stream.push_back({0x90, high, 100});
    stream.push_back({0xA0, low, 40});
    stream.push_back({0xB0, number, 64});
    stream.push_back({0xE0, number, 64});
    stream.push_back({0xA0, high, 50});
    stream.push_back({0x80, low, 0});
    stream.push_back({0x80, high, 0});
  }
  cycle.events.clear();
  for (std::uint32_t index = 0; index < stream.size(); ++index) {
    cycle.events.push_back({index * 4, stream[index].data(), 3, 0});
    cycle.playedFrame[stream[index][0] >> 4 & 7][stream[index][1]] = index * 4;
  }

  std::uint64_t taken = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int count = 0; count < cycles; ++count) {
    cycle.startFrame = static_cast<std::uint64_t>(count) * kFrames;
    router.process(cycle);
    taken += cycle.events.size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return {static_cast<double>(taken) / seconds, static_cast<double>(cycle.written) / seconds,
          cycle.addedFrames};
}

}  // namespace
}  // namespace tarvello

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (cycles <= 0) {
    std::fprintf(stderr, "usage: zone_routing_bench [CYCLES]\n");
    return 2;
  }
  std::printf("%-8s %16s %16s %14s\n", "zones", "in/s", "written/s", "added frames");
  int status = 0;
  for (const int zones : {0, 4, 32}) {
    const tarvello::Result result = tarvello::run(zones, cycles);
    std::printf("%-8d %16.0f %16.0f %14u\n", zones, result.inPerSecond, result.outPerSecond,
                result.addedFrames);
    if (result.addedFrames != 0) status = 1;
  }
  return status;
}
