// Timing of the cycle source that runs the router on a system without a sample clock (the ALSA
// sequencer), through the virtual devices' service, which runs it as the ALSA service does: a
// player thread plays a stream of pitch bends, with 0.3 to 3 ms between them, on two channels,
// one routed to a device without delay and one to a device 5 ms late, through the router driven
// by the source's own thread, on the monotonic clock. Reports, over the stream,
// how long after its arrival a message without delay was sent, and how long after its due time
// a delayed one was (median, 99th percentile, largest), and the cycles that ran over two seconds
// with nothing waiting.
//
// Usage: clock_cycle_bench [MESSAGES]   (2000 unless given)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "engine/FrameRouter.h"
#include "platform/virtual/VirtualMidiService.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

constexpr auto kDelay = 5ms;

// Pitch bends whose two data bytes carry their index in the stream.
std::uint32_t indexOf(std::uint32_t packed) {
  return (packed >> 8 & 0x7F) | (packed >> 16 & 0x7F) << 7;
}

// The router, with its cycles counted.
class CountingRouter final : public CycleRouter {
 public:
  void process(MidiCycle& cycle) override {
    cycles_.fetch_add(1, std::memory_order_relaxed);
    router.process(cycle);
  }
  std::uint64_t nextDue() const override { return router.nextDue(); }
  std::uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }

  FrameRouter router;

 private:
  std::atomic<std::uint64_t> cycles_{0};
};

struct Spread {
  double median, p99, largest;
};

Spread spreadOf(std::vector<double> microseconds) {
  std::sort(microseconds.begin(), microseconds.end());
  const auto at = [&](double share) {
    return microseconds[static_cast<std::size_t>(share *
                                                 static_cast<double>(microseconds.size() - 1))];
  };
  return {at(0.5), at(0.99), microseconds.back()};
}

int run(std::size_t messages) {
  if (messages < 2 || messages > 16384) {
    std::fprintf(stderr, "clock_cycle_bench: 2 to 16384 messages\n");
    return 2;
  }
  const MonotonicClock clock;
  VirtualMidiService midi;
  midi.addInput("Keys");
  midi.addOutput("Prompt");
  midi.addOutput("Delayed");
  CountingRouter counting;
  MidiHandle outputs[2] = {};
  for (int device = 0; device < 2; ++device)
    midi.openOutput(outputs[device], device);
  RoutingPlan plan;
  plan.routes[0] = 0;
  plan.routes[1] = 1;
  plan.delayMs = {0, static_cast<std::uint32_t>(kDelay.count())};
  plan.ports = {outputs[0], outputs[1]};
  plan.missing = {false, false};
  counting.router.publish(plan);
  midi.routeInCycle(&counting);
  MidiHandle input = 0;
  midi.openInput(input, 0, 0);
  midi.startInput(input);

  std::vector<Clock::time_point> playedAt(messages);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gapUs(300, 3000);
  for (std::size_t index = 0; index < messages; ++index) {
    const auto channel = static_cast<std::uint32_t>(index % 2);
    playedAt[index] = clock.now();
    midi.playShort(0, 0xE0 | channel | static_cast<std::uint32_t>(index & 0x7F) << 8 |
                          static_cast<std::uint32_t>(index >> 7 & 0x7F) << 16);
    std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
  }
  std::vector<Clock::time_point> sentAt(messages);
  std::size_t sent = 0;
  const auto collect = [&] {
    for (int device = 0; device < 2; ++device) {
      for (const VirtualMidiService::Sent& message : midi.takeSent(device)) {
        const std::uint32_t index = indexOf(message.shortMessage);
        if (index < messages) sentAt[index] = message.at;
        ++sent;
      }
    }
  };
  const auto giveUp = clock.now() + 2s;
  for (collect(); sent < messages && clock.now() < giveUp; collect())
    std::this_thread::sleep_for(1ms);
  if (sent < messages) {
    std::fprintf(stderr, "clock_cycle_bench: %zu of %zu messages sent\n", sent, messages);
    return 1;
  }

  const std::uint64_t cyclesBefore = counting.cycles();
  std::this_thread::sleep_for(2s);
  const std::uint64_t idleCycles = counting.cycles() - cyclesBefore;
  midi.routeInCycle(nullptr);
  midi.closeInput(input);

  std::vector<double> prompt, delayed;
  for (std::size_t index = 0; index < messages; ++index) {
    const bool late = index % 2 == 1;
    const auto due = playedAt[index] + (late ? Clock::duration(kDelay) : Clock::duration(0));
    const double us = std::chrono::duration<double, std::micro>(sentAt[index] - due).count();
    (late ? delayed : prompt).push_back(us);
  }
  const Spread atOnce = spreadOf(prompt);
  const Spread whenDue = spreadOf(delayed);
  std::printf(
      "what                                              median    p99       largest   target\n");
  std::printf(
      "delay 0: sent after its arrival, us              %-9.1f %-9.1f %-9.1f median <= 100\n",
      atOnce.median, atOnce.p99, atOnce.largest);
  std::printf("delay 5 ms: sent after its due time, us          %-9.1f %-9.1f %-9.1f p99 <= 200\n",
              whenDue.median, whenDue.p99, whenDue.largest);
  std::printf(
      "cycles over 2 s with nothing waiting             %llu                            0\n",
      static_cast<unsigned long long>(idleCycles));
  return 0;
}

}  // namespace
}  // namespace tarvello

int main(int argc, char** argv) {
  return tarvello::run(argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10))
                                : 2000);
}
