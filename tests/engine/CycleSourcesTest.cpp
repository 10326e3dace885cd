// The router's behaviour that a player hears, played on both cycle sources: a sample-clocked
// system's cycle (JACK's, here a fake one) and the clock's cycle source that serves systems
// without a sample clock (the ALSA sequencer, here the virtual devices). Each scenario must give
// every device the same messages in the same order on both.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "FakeCycle.h"
#include "TestSupport.h"
#include "engine/FrameRouter.h"
#include "platform/virtual/VirtualMidiService.h"

namespace tarvello {
namespace {

using Bytes = std::vector<std::uint8_t>;
using PortState = MidiCycle::PortState;

constexpr MidiHandle kA = 11, kB = 12;  // devices 0 and 1

Bytes on(int channel, int note) {
  return {static_cast<std::uint8_t>(0x90 | (channel - 1)), static_cast<std::uint8_t>(note), 64};
}
Bytes off(int channel, int note) {
  return {static_cast<std::uint8_t>(0x80 | (channel - 1)), static_cast<std::uint8_t>(note), 0};
}
Bytes cc(int channel, int controller, int value) {
  return {static_cast<std::uint8_t>(0xB0 | (channel - 1)), static_cast<std::uint8_t>(controller),
          static_cast<std::uint8_t>(value)};
}

// One router on a cycle source, with time in milliseconds. What is played arrives now.
class Source {
 public:
  virtual ~Source() = default;
  virtual void publish(const RoutingPlan& plan) = 0;
  virtual void play(const Bytes& message) = 0;
  virtual void panic() = 0;
  virtual void setState(MidiHandle port, PortState state) = 0;
  // Lets time pass, running the cycles that fall in it.
  virtual void pass(int milliseconds) = 0;
  virtual std::vector<Bytes> sent(MidiHandle port) = 0;
  // What the window thread reads back from the router.
  virtual const FrameRouter& router() const = 0;
};

// JACK's cycle: 1 ms cycles of 48 frames; what is played arrives at the next cycle's start.
class SampleClockSource final : public Source {
 public:
  SampleClockSource() {
    cycle_.frames = 48;
    cycle_.sampleRate = 48000;
    cycle_.outputs[kA];
    cycle_.outputs[kB];
  }
  void publish(const RoutingPlan& plan) override { router_.publish(plan); }
  void play(const Bytes& message) override { cycle_.inputs.emplace_back(0, message); }
  void panic() override { router_.panic(); }
  void setState(MidiHandle port, PortState state) override { cycle_.outputs[port].state = state; }
  void pass(int milliseconds) override {
    for (int cycle = 0; cycle < milliseconds; ++cycle) {
      for (auto& [handle, output] : cycle_.outputs) {
        output.used = 0;
        output.lastFrame.reset();
      }
      router_.process(cycle_);
      cycle_.inputs.clear();
      cycle_.startFrame += cycle_.frames;
    }
  }
  std::vector<Bytes> sent(MidiHandle port) override { return cycle_.outputs[port].messages; }
  const FrameRouter& router() const override { return router_; }

 private:
  FrameRouter router_;
  test::FakeCycle cycle_;
};

// The ALSA sequencer's way, through the virtual devices: their service runs the router on the
// clock's cycle source, its cycles run by hand as its thread would run them (at once for what
// arrives and for a wake, and each time the clock has moved on), and sends to the outputs "A"
// and "B".
class VirtualSource final : public Source {
 public:
  VirtualSource() {
    midi_.addInput("Keys");
    midi_.addOutput("A");
    midi_.addOutput("B");
    midi_.runCyclesByHand(clock_);
    midi_.routeInCycle(&router_);
    for (int device = 0; device < 2; ++device)
      midi_.openOutput(handles_[device], device);
    midi_.openInput(input_, 0, 0);
    midi_.startInput(input_);
  }
  ~VirtualSource() override {
    midi_.routeInCycle(nullptr);
    midi_.closeInput(input_);
  }
  void publish(const RoutingPlan& plan) override {
    RoutingPlan withPorts = plan;
    withPorts.ports = {handles_[0], handles_[1]};
    router_.publish(withPorts);
    midi_.wakeCycle();
  }
  void play(const Bytes& message) override {
    if (message[0] == 0xF0) {
      midi_.playSysEx(0, message);
      return;
    }
    std::uint32_t packed = 0;
    for (std::size_t i = 0; i < message.size(); ++i)
      packed |= std::uint32_t{message[i]} << (8 * i);
    midi_.playShort(0, packed);
  }
  void panic() override {
    router_.panic();
    midi_.wakeCycle();
  }
  void setState(MidiHandle port, PortState state) override {
    midi_.outputFaults(device(port)).connectionPending = state == PortState::Waiting;
  }
  void pass(int milliseconds) override {
    for (int step = 0; step < milliseconds; ++step) {
      clock_.advanceMs(1);
      midi_.runCycle();
    }
  }
  const FrameRouter& router() const override { return router_; }
  std::vector<Bytes> sent(MidiHandle port) override {
    std::vector<Bytes> messages;
    for (const auto& sent : midi_.takeSent(device(port))) {
      if (sent.isLong) {
        messages.push_back(sent.bytes);
        continue;
      }
      const auto status = static_cast<std::uint8_t>(sent.shortMessage);
      Bytes bytes;
      for (int i = 0; i < shortMessageLength(status); ++i)
        bytes.push_back(static_cast<std::uint8_t>(sent.shortMessage >> (8 * i)));
      messages.push_back(bytes);
    }
    return messages;
  }

 private:
  static int device(MidiHandle port) { return port == kA ? 0 : 1; }

  test::ManualClock clock_;
  VirtualMidiService midi_;
  FrameRouter router_;
  MidiHandle handles_[2] = {};
  MidiHandle input_ = 0;
};

// Channel 1 to device A, 20 ms late; device B without delay, routed nowhere.
RoutingPlan plan() {
  RoutingPlan plan;
  plan.routes[0] = 0;
  plan.delayMs = {20, 0};
  plan.ports = {kA, kB};
  plan.missing = {false, false};
  return plan;
}

// Panic's block for one device: the Note Offs given, then every channel's silencing
// controllers.
std::vector<Bytes> panicBlock(std::vector<Bytes> noteOffs) {
  for (int channel = 1; channel <= 16; ++channel) {
    for (const std::uint8_t controller : kPanicControllers)
      noteOffs.push_back(cc(channel, controller, 0));
  }
  return noteOffs;
}

struct Scenario {
  const char* what;
  std::function<void(Source&)> play;
  std::vector<Bytes> toA;
  std::vector<Bytes> toB;
  // Where given, what the window thread reads back at the end: the preset the last Program
  // Change chose, and what still sounds on device A.
  std::optional<int> programChange = std::nullopt;
  std::optional<int> soundingOnA = std::nullopt;
};

const Scenario kScenarios[] = {
    {"a SysEx waits behind the delayed synth's earlier notes",
     [](Source& source) {
       source.play(on(1, 60));
       source.pass(5);
       source.play({0xF0, 0x7D, 0x01, 0xF7});
       source.pass(30);
     },
     {on(1, 60), {0xF0, 0x7D, 0x01, 0xF7}},
     {{0xF0, 0x7D, 0x01, 0xF7}}},
    {"a controller waiting for its delay keeps its device when its channel moves",
     [](Source& source) {
       source.play(cc(1, 7, 100));
       source.pass(5);
       RoutingPlan moved = plan();
       moved.routes[0] = 1;
       source.publish(moved);
       source.play(cc(1, 7, 90));
       source.pass(30);
     },
     {cc(1, 7, 100)},
     {cc(1, 7, 90)}},
    {"Panic sends every Note Off, then the controllers, and ends the notes it wrote",
     [](Source& source) {
       source.play(on(1, 60));
       source.play(on(1, 64));
       source.pass(25);
       source.play(off(1, 64));
       source.pass(5);
       source.panic();
       source.pass(30);
     },
     [] {
       std::vector<Bytes> toA{on(1, 60), on(1, 64)};
       for (const Bytes& message : panicBlock({off(1, 60), off(1, 64)}))
         toA.push_back(message);
       return toA;
     }(),
     panicBlock({})},
    {"a release outwaits the most late for a port that connects",
     [](Source& source) {
       source.setState(kA, PortState::Waiting);
       source.play(on(1, 60));
       source.play(off(1, 60));
       source.pass(static_cast<int>(kMaxLate.count()) + 50);
       source.setState(kA, PortState::Connected);
       source.pass(30);
     },
     {off(1, 60)},
     {}},
    {"a release gives up on a port that never connects",
     [](Source& source) {
       source.setState(kA, PortState::Waiting);
       source.play(on(1, 60));
       source.play(off(1, 60));
       source.pass(static_cast<int>(kMaxLate.count() * kReleaseWaitFactor) + 50);
       source.setState(kA, PortState::Connected);
       source.pass(30);
     },
     {},
     {}},
    {"what the window reads back: the preset a Program Change chose, a device gone silent",
     [](Source& source) {
       RoutingPlan withPresets = plan();
       withPresets.programChangeChannel = 16;
       withPresets.presetRoutes = {withPresets.routes, withPresets.routes};
       withPresets.presetRoutes[1][0] = 1;
       source.publish(withPresets);
       source.play(on(1, 60));
       source.pass(5);
       source.play({0xCF, 1});  // program 2 on channel 16: the second preset
       source.play(off(1, 60));
       source.play(on(1, 62));
       source.pass(30);
     },
     {on(1, 60), off(1, 60)},
     {on(1, 62)},
     1,
     0},
};

TEST(CycleSources, EveryScenarioSoundsTheSameOnBoth) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.what);
    const std::unique_ptr<Source> sources[] = {std::make_unique<SampleClockSource>(),
                                               std::make_unique<VirtualSource>()};
    for (const auto& source : sources) {
      SCOPED_TRACE(dynamic_cast<VirtualSource*>(source.get()) ? "the clock's cycle source"
                                                              : "a sample clock's cycle");
      source->publish(plan());
      scenario.play(*source);
      EXPECT_EQ(source->sent(kA), scenario.toA);
      EXPECT_EQ(source->sent(kB), scenario.toB);
      if (scenario.programChange) {
        EXPECT_EQ(source->router().lastProgramChange(), *scenario.programChange);
      }
      if (scenario.soundingOnA) {
        EXPECT_EQ(source->router().sounding(0), *scenario.soundingOnA);
      }
    }
  }
}

}  // namespace
}  // namespace tarvello
