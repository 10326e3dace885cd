// What an input may deliver: messages of any bytes, one after the other, each at a time. The
// same messages go through the router on both cycle sources, every channel routed to device A,
// no delays, every port connected:
// - JACK's cycle, as events of a cycle;
// - the clock's cycle source (the ALSA sequencer's way), each handed over as RtMidi hands it on
//   and running a cycle as it arrives.
// With every channel on A the check holds whichever channel the router takes a system message's
// low four bits for. Every complete message must come out once, whole, in order and at its
// arrival frame: SysEx to every port, a short message by its status's length to A.
//
// Input: a first byte that sets the largest message a port carries, then messages, each as
// [length][frames since the one before][length bytes].

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/FrameRouter.h"
#include "platform/ClockCycleSource.h"
#include "platform/CycleRouting.h"
#include "platform/MidiService.h"

namespace {

using namespace tarvello;
using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%s%02X", text.empty() ? "" : " ", byte);
    text += digits;
  }
  return text;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "input_fuzz: %s\n", what.c_str());
  std::abort();
}

struct Message {
  std::uint64_t frame;
  Bytes bytes;
};

constexpr MidiHandle kPortA = 11, kPortB = 12;
constexpr std::uint32_t kFrames = 256;

// A cycle whose outputs record what is written, holding the router to the cycle's rules.
class Cycle final : public MidiCycle {
 public:
  std::uint32_t inputCount() const override { return static_cast<std::uint32_t>(inputs.size()); }
  Event input(std::uint32_t index) const override {
    const Message& message = *inputs.at(index);
    return {static_cast<std::uint32_t>(message.frame - startFrame), message.bytes.data(),
            message.bytes.size()};
  }
  PortState outputState(MidiHandle output) const override {
    return written.count(output) != 0 ? PortState::Connected : PortState::None;
  }
  bool write(MidiHandle output, std::uint32_t frame, const std::uint8_t* data,
             std::size_t size) override {
    const auto port = written.find(output);
    if (port == written.end()) fail("written to a port that is not there");
    if (frame >= frames) fail("written beyond the cycle");
    if (!port->second.empty() && startFrame + frame < port->second.back().frame)
      fail("written at a frame before the last one");
    if (size > largest) return false;
    port->second.push_back({startFrame + frame, Bytes(data, data + size)});
    return true;
  }
  std::size_t largestMessage() const override { return largest; }

  std::vector<const Message*> inputs;
  std::map<MidiHandle, std::vector<Message>> written{{kPortA, {}}, {kPortB, {}}};
  std::size_t largest = 0;
};

std::string describe(const std::vector<Message>& messages) {
  std::string text;
  for (const Message& message : messages)
    text += "\n  " + std::to_string(message.frame) + ": " + hex(message.bytes);
  return text;
}

// What each port wrote must be what is expected, at the expected frames moved on by offset.
void compare(const char* where, const std::map<MidiHandle, std::vector<Message>>& written,
             const std::map<MidiHandle, std::vector<Message>>& expected, std::uint64_t offset) {
  for (const MidiHandle port : {kPortA, kPortB}) {
    const auto& out = written.at(port);
    const auto& want = expected.at(port);
    const bool same = out.size() == want.size() &&
                      std::equal(out.begin(), out.end(), want.begin(), [&](auto& a, auto& b) {
                        return a.frame == b.frame + offset && a.bytes == b.bytes;
                      });
    if (!same) {
      fail(std::string(where) + ": port " + std::to_string(port) + " wrote" + describe(out) +
           "\nexpected (frames " + std::to_string(offset) + " earlier)" + describe(want));
    }
  }
}

// A clock that stands where it is put.
class SetClock final : public Clock {
 public:
  time_point now() const override { return at; }
  time_point at{std::chrono::hours(1)};
};

// The clock's cycle source with its router and ports, kept for the whole run as the router of
// the JACK path is: ports A and B, connected, record what is sent at the clock's frame.
struct ClockRun {
  class Ports final : public ClockCycleSource::Ports {
   public:
    Ports(const SetClock& setClock, Clock::time_point start) : clock_(setClock), epoch_(start) {}
    MidiCycle::PortState portState(MidiHandle port) override {
      return written.count(port) != 0 ? MidiCycle::PortState::Connected
                                      : MidiCycle::PortState::None;
    }
    bool send(MidiHandle port, std::span<const std::uint8_t> message) override {
      const auto found = written.find(port);
      if (found == written.end()) fail("sent to a port that is not there");
      const auto since =
          std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - epoch_);
      found->second.push_back(
          {static_cast<std::uint64_t>(since.count()), Bytes(message.begin(), message.end())});
      return true;
    }
    std::size_t largestMessage() const override { return largest; }

    std::map<MidiHandle, std::vector<Message>> written;
    std::size_t largest = 0;

   private:
    const SetClock& clock_;
    const Clock::time_point epoch_;
  };

  ClockRun() {
    RoutingPlan plan;
    plan.routes.fill(0);
    plan.ports = {kPortA, kPortB};
    plan.delayMs = {0, 0};
    router.publish(plan);
    source.setRouter(&router);
  }

  SetClock clock;
  const Clock::time_point epoch = clock.now();
  std::uint64_t frame = 0;  // the last the clock stood at, from the epoch
  Ports ports{clock, epoch};
  FrameRouter router;
  ClockCycleSource source{clock, ports};
};

void checkFrameRouter(const std::vector<Message>& played, std::size_t largest) {
  // One router for the whole run: making its queues costs more than routing an input. Every
  // input starts at a later cycle, and leaves nothing queued; the notes it leaves down were
  // routed to device A, where their ends go too.
  static FrameRouter router;
  static std::uint64_t start = [] {
    RoutingPlan plan;
    plan.routes.fill(0);
    plan.ports = {kPortA, kPortB};
    plan.delayMs = {0, 0};
    router.publish(plan);
    return std::uint64_t{0};
  }();
  std::vector<Message> messages = played;
  for (Message& message : messages)
    message.frame += start;
  // A Tune Request last ends a SysEx left unfinished, which the next input must not continue.
  messages.push_back({messages.empty() ? start : messages.back().frame, {0xF6}});

  Cycle cycle;
  cycle.frames = kFrames;
  cycle.sampleRate = 48000;
  cycle.largest = largest;

  // A JACK event is one message, but for a SysEx that comes in pieces: an F0 event without an
  // F7 at its end begins it, events of data bytes (real-time bytes among them) continue it, and
  // the one with the F7 ends it; it is routed whole at that event's frame. A status byte before
  // the end drops it whole. A stray end of exclusive or data byte, or a short message cut off,
  // is not a message.
  std::map<MidiHandle, std::vector<Message>> expected{{kPortA, {}}, {kPortB, {}}};
  std::size_t firstTooLarge = 0;
  auto sysEx = [&](std::uint64_t frame, const Bytes& bytes) {
    if (bytes.size() > largest) {
      if (firstTooLarge == 0) firstTooLarge = bytes.size();
      return;
    }
    expected[kPortA].push_back({frame, bytes});
    expected[kPortB].push_back({frame, bytes});
  };
  std::optional<Bytes> joined;  // a SysEx under way
  // Adds bytes[from..] to the SysEx under way, up to its end, which routes it.
  auto join = [&](const Message& message, std::size_t from) {
    for (std::size_t index = from; index < message.bytes.size() && joined; ++index) {
      const std::uint8_t byte = message.bytes[index];
      if (byte >= 0x80 && byte < 0xF8 && byte != 0xF7) {
        joined.reset();
        return;
      }
      joined->push_back(byte);
      if (byte == 0xF7) {
        sysEx(message.frame, *joined);
        joined.reset();
      }
    }
  };
  for (const Message& message : messages) {
    const Bytes& bytes = message.bytes;
    if (bytes.empty()) continue;
    const bool realTime = bytes[0] >= 0xF8;
    if (joined && !realTime && bytes[0] != 0xF0) {
      if (bytes[0] < 0x80 || bytes[0] == 0xF7) {
        join(message, 0);
        continue;
      }
      joined.reset();
    }
    if (bytes[0] == 0xF0) {
      joined.reset();
      if (bytes.back() == 0xF7) {
        sysEx(message.frame, bytes);
      } else {
        joined = Bytes{0xF0};
        join(message, 1);
      }
      continue;
    }
    const auto length = static_cast<std::size_t>(shortMessageLength(bytes[0]));
    if (bytes[0] == 0xF7 || length == 0 || bytes.size() < length) continue;
    expected[kPortA].push_back({message.frame, Bytes(bytes.begin(), bytes.begin() + length)});
  }

  std::size_t next = 0;
  const std::uint64_t last = messages.empty() ? start : messages.back().frame;
  for (cycle.startFrame = start; cycle.startFrame <= last + kFrames; cycle.startFrame += kFrames) {
    cycle.inputs.clear();
    for (; next < messages.size() && messages[next].frame < cycle.startFrame + kFrames; ++next)
      cycle.inputs.push_back(&messages[next]);
    router.process(cycle);
  }

  compare("JACK's cycle", cycle.written, expected, 0);
  if (router.takeTooLarge() != firstTooLarge) fail("a SysEx too large was not reported");

  // The same messages on the clock's cycle source, as the ALSA service hands them over (whole,
  // as RtMidi delivers them), each running a cycle as it arrives: every one must leave at its
  // arrival frame, the microsecond it came in.
  static ClockRun clockRun;
  clockRun.ports.largest = largest;
  clockRun.ports.written = {{kPortA, {}}, {kPortB, {}}};
  const std::uint64_t clockStart = clockRun.frame + 1;
  for (const Message& message : messages) {
    clockRun.frame = clockStart + (message.frame - start);
    clockRun.clock.at = clockRun.epoch + std::chrono::microseconds(clockRun.frame);
    clockRun.source.receive(message.bytes);
    clockRun.source.runCycle();
  }
  clockRun.clock.at = clockRun.epoch + std::chrono::microseconds(++clockRun.frame);
  clockRun.source.runCycle();
  compare("the clock's cycle source", clockRun.ports.written, expected, clockStart - start);
  if (clockRun.router.takeTooLarge() != firstTooLarge)
    fail("a SysEx too large was not reported on the clock's cycle source");
  start = cycle.startFrame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The largest message a port carries: 3 to 1026 bytes.
  const std::size_t largest = 3 + (static_cast<std::size_t>(data[0]) << 2);
  std::vector<Message> messages;
  std::uint64_t frame = 0;
  for (std::size_t at = 1; at + 2 <= size;) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 2);
    frame += data[at + 1];
    messages.push_back({frame, Bytes(data + at + 2, data + at + 2 + length)});
    at += 2 + length;
  }
  checkFrameRouter(messages, largest);
  return 0;
}
