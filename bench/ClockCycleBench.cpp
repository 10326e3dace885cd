// Timing of the cycle source that runs the router on a system without a sample clock (the ALSA
// sequencer): a player thread plays a stream of pitch bends, with 0.3 to 3 ms between them, on two
// channels, one routed to a device without delay and one to a device 5 ms late, through the
// router driven by the source's own thread, on the monotonic clock. Reports, over the stream,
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
#include "platform/ClockCycleSource.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

constexpr MidiHandle kPrompt = 1;
constexpr MidiHandle kDelayed = 2;
constexpr auto kDelay = 5ms;

// Pitch bends whose two data bytes carry their index in the stream.
std::uint32_t indexOf(std::span<const std::uint8_t> message) {
  return static_cast<std::uint32_t>(message[1]) | static_cast<std::uint32_t>(message[2]) << 7;
}

// Ports that stamp each message as it is sent, by its index.
class StampingPorts final : public ClockCycleSource::Ports {
 public:
  explicit StampingPorts(std::size_t messages) : sentAt_(messages) {}

  MidiCycle::PortState portState(MidiHandle) override { return MidiCycle::PortState::Connected; }
  bool send(MidiHandle, std::span<const std::uint8_t> message) override {
    const std::uint32_t index = indexOf(message);
    if (index < sentAt_.size()) sentAt_[index] = clock_.now();
    sent_.fetch_add(1, std::memory_order_release);
    return true;
  }

  std::size_t sent() const { return sent_.load(std::memory_order_acquire); }
  Clock::time_point sentAt(std::size_t index) const { return sentAt_[index]; }

 private:
  const MonotonicClock clock_;
  std::vector<Clock::time_point> sentAt_;
  std::atomic<std::size_t> sent_{0};
};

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
  StampingPorts ports(messages);
  CountingRouter counting;
  RoutingPlan plan;
  plan.routes[0] = 0;
  plan.routes[1] = 1;
  plan.delayMs = {0, static_cast<std::uint32_t>(kDelay.count())};
  plan.ports = {kPrompt, kDelayed};
  plan.missing = {false, false};
  counting.router.publish(plan);
  ClockCycleSource source(clock, ports);
  source.setRouter(&counting);
  source.start();

  std::vector<Clock::time_point> playedAt(messages);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gapUs(300, 3000);
  for (std::size_t index = 0; index < messages; ++index) {
    const auto channel = static_cast<std::uint8_t>(index % 2);
    const std::uint8_t message[3] = {static_cast<std::uint8_t>(0xE0 | channel),
                                     static_cast<std::uint8_t>(index & 0x7F),
                                     static_cast<std::uint8_t>(index >> 7 & 0x7F)};
    playedAt[index] = clock.now();
    source.receive(message);
    std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
  }
  const auto giveUp = clock.now() + 2s;
  while (ports.sent() < messages && clock.now() < giveUp)
    std::this_thread::sleep_for(1ms);
  if (ports.sent() < messages) {
    std::fprintf(stderr, "clock_cycle_bench: %zu of %zu messages sent\n", ports.sent(), messages);
    return 1;
  }

  const std::uint64_t cyclesBefore = counting.cycles();
  std::this_thread::sleep_for(2s);
  const std::uint64_t idleCycles = counting.cycles() - cyclesBefore;
  source.stop();

  std::vector<double> prompt, delayed;
  for (std::size_t index = 0; index < messages; ++index) {
    const bool late = index % 2 == 1;
    const auto due = playedAt[index] + (late ? Clock::duration(kDelay) : Clock::duration(0));
    const double us = std::chrono::duration<double, std::micro>(ports.sentAt(index) - due).count();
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
