/*
 * Sends notes through a ClockCycleSource and a FrameRouter to recording ports, and checks what
 * leaves, when, and what wake-up time each cycle asks for. Received messages wait until a cycle
 * runs; the cycle sends those that are due and returns the time of the next one. With a manual
 * clock the tests run the cycles themselves, so times are exact; the last test starts the source's
 * own thread on a real clock.
 */
#include "platform/ClockCycleSource.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "engine/FrameRouter.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr MidiHandle kPrompt = 11;   // device 0's port: no delay
constexpr MidiHandle kDelayed = 12;  // device 1's: 20 ms

// Channels count from 1 but the status byte holds them from 0: noteOn(2, 62) gives 0x91, 62, 100.
Bytes noteOn(int channel, int note) {
  return {static_cast<std::uint8_t>(0x90 | (channel - 1)), static_cast<std::uint8_t>(note), 100};
}

// Ports that record what was sent to them and when, by the source's clock.
class RecordingPorts final : public ClockCycleSource::Ports {
 public:
  struct Sent {
    Bytes bytes;
    Clock::time_point at;
  };

  explicit RecordingPorts(const Clock& clock) : clock_(clock) {}

  MidiCycle::PortState portState(MidiHandle port) override {
    const std::lock_guard lock(mutex_);
    const auto found = states_.find(port);
    // A port counts as connected unless a test has set another state for it.
    return found == states_.end() ? MidiCycle::PortState::Connected : found->second;
  }
  bool send(MidiHandle port, std::span<const std::uint8_t> message) override {
    const std::lock_guard lock(mutex_);
    // The bytes are copied because the span does not own them, and the time is taken here, at the
    // moment of sending.
    sent_[port].push_back({Bytes(message.begin(), message.end()), clock_.now()});
    return true;
  }

  void setState(MidiHandle port, MidiCycle::PortState state) {
    const std::lock_guard lock(mutex_);
    states_[port] = state;
  }
  // Returns a copy and leaves the record in place, so it can be polled repeatedly; take() empties
  // it.
  std::vector<Sent> sent(MidiHandle port) {
    const std::lock_guard lock(mutex_);
    return sent_[port];
  }
  std::vector<Bytes> take(MidiHandle port) {
    const std::lock_guard lock(mutex_);
    std::vector<Bytes> bytes;
    for (const Sent& sent : sent_[port])
      bytes.push_back(sent.bytes);
    sent_[port].clear();
    return bytes;
  }

 private:
  const Clock& clock_;
  // Guards both maps, since the source's thread sends while the test's thread reads.
  std::mutex mutex_;
  std::map<MidiHandle, MidiCycle::PortState> states_;
  std::map<MidiHandle, std::vector<Sent>> sent_;
};

// The cycle router on a clock: channel 1 to a device without delay, channel 2 to one 20 ms
// late.
template <typename ClockType>
class Rig {
 public:
  Rig() {
    RoutingPlan plan;
    // Routes are indexed by channel from 0 and hold a device number; delays, ports and missing
    // flags are indexed by that device. Channel 2 is thus routes[1], device 1, 20 ms, kDelayed.
    plan.routes[0] = 0;
    plan.routes[1] = 1;
    plan.delayMs = {0, 20};
    plan.ports = {kPrompt, kDelayed};
    plan.missing = {false, false};
    router.publish(plan);
    source.setRouter(&router);
    source.setLongestWait(4ms);
  }
  // Ends the thread, if one was started, before the members it works with are destroyed.
  ~Rig() { source.stop(); }

  void play(const Bytes& message) { source.receive(message); }

  // The order of these members matters: the ports refer to the clock, and the source to both, so
  // each must be built before its users and outlive them.
  ClockType clock;
  RecordingPorts ports{clock};
  FrameRouter router;
  ClockCycleSource source{clock, ports};
};

TEST(ClockCycleSource, AMessageLeavesAtOnceOrWhenItsDelayIsUpAndNothingWakesWhileNothingWaits) {
  Rig<test::ManualClock> rig;
  // The largest time point means that no wake-up is needed.
  EXPECT_EQ(rig.source.runCycle(), Clock::time_point::max()) << "nothing waits";
  rig.clock.advanceMs(1);
  const Clock::time_point start = rig.clock.now();
  rig.play(noteOn(1, 60));
  rig.play(noteOn(2, 62));
  EXPECT_EQ(rig.source.runCycle(), start + 20ms) << "the delayed note's due time";
  EXPECT_EQ(rig.ports.take(kPrompt), std::vector<Bytes>{noteOn(1, 60)});
  EXPECT_TRUE(rig.ports.take(kDelayed).empty());

  // 19.9 ms is just short of the delay, and the further 0.1 ms reaches exactly 20, which already
  // counts as due.
  rig.clock.advanceMs(19.9);
  EXPECT_EQ(rig.source.runCycle(), start + 20ms);
  EXPECT_TRUE(rig.ports.take(kDelayed).empty()) << "sent before its time";
  rig.clock.advanceMs(0.1);
  EXPECT_EQ(rig.source.runCycle(), Clock::time_point::max());
  EXPECT_EQ(rig.ports.take(kDelayed), std::vector<Bytes>{noteOn(2, 62)});

  // Two hours without a message: the next still leaves at once, the delayed one 20 ms later.
  rig.clock.advanceMs(2 * 3600 * 1000.0);
  const Clock::time_point later = rig.clock.now();
  rig.play(noteOn(1, 64));
  rig.play(noteOn(2, 66));
  EXPECT_EQ(rig.source.runCycle(), later + 20ms);
  EXPECT_EQ(rig.ports.take(kPrompt), std::vector<Bytes>{noteOn(1, 64)});
  rig.clock.advanceMs(20);
  rig.source.runCycle();
  EXPECT_EQ(rig.ports.take(kDelayed), std::vector<Bytes>{noteOn(2, 66)});
}

TEST(ClockCycleSource, AMessageHeldForItsPortIsLookedAtAgainAfterTheLongestWait) {
  Rig<test::ManualClock> rig;
  rig.ports.setState(kPrompt, MidiCycle::PortState::Waiting);
  rig.play(noteOn(1, 60));
  // The note has no delay and is already due, so there is no due time to wake for; the 4 ms set in
  // the rig bounds the wait instead.
  EXPECT_EQ(rig.source.runCycle(), rig.clock.now() + 4ms);
  EXPECT_TRUE(rig.ports.take(kPrompt).empty()) << "sent before its port connected";

  rig.ports.setState(kPrompt, MidiCycle::PortState::Connected);
  rig.clock.advanceMs(4);
  EXPECT_EQ(rig.source.runCycle(), Clock::time_point::max());
  EXPECT_EQ(rig.ports.take(kPrompt), std::vector<Bytes>{noteOn(1, 60)});
}

// On its own thread the source runs a cycle for each arrival, and wakes for the delayed
// messages by itself: each leaves, in order, no sooner than its delay.
TEST(ClockCycleSource, ItsThreadSendsWhatArrivesAndWakesForWhatFallsDue) {
  Rig<MonotonicClock> rig;
  rig.source.start();
  std::vector<Bytes> played;
  std::vector<Clock::time_point> playedAt;
  for (int note = 0; note < 20; ++note) {
    played.push_back(noteOn(2, note));
    // Taken before the note is played, so the source cannot have received it earlier and the lower
    // bound on its delay holds.
    playedAt.push_back(rig.clock.now());
    rig.play(played.back());
    rig.play(noteOn(1, note));
    std::this_thread::sleep_for(1ms);
  }
  // The assertion also protects the loop below, which indexes one delayed entry for each note
  // played.
  ASSERT_TRUE(test::waitFor([&] { return rig.ports.sent(kDelayed).size() == played.size(); }));
  const auto delayed = rig.ports.sent(kDelayed);
  for (std::size_t index = 0; index < played.size(); ++index) {
    EXPECT_EQ(delayed[index].bytes, played[index]) << "#" << index;
    // To the microsecond the source counts in.
    EXPECT_GE(delayed[index].at + 1us, playedAt[index] + 20ms) << "#" << index << " early";
  }
  // Needs no wait of its own: the last prompt note was played right after the last delayed one,
  // which then had 20 ms to wait.
  EXPECT_EQ(rig.ports.sent(kPrompt).size(), played.size());
}

}  // namespace
}  // namespace tarvello
