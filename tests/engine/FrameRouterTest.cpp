/*
 * Drives the frame router through fake MIDI cycles and compares what each port recorded, absolute
 * frame and bytes, with exact expected lines. A test edits the rig's plan, publishes it, plays
 * messages at absolute frames and runs cycles; the router reads them from the fake cycle and
 * writes to its outputs, whose records last for the whole test. Time is one running frame count
 * cut into 256-frame cycles, so the place of a message in its cycle decides when a published plan,
 * a port's state or a panic meets it. Changes to the plan are published before the cycles meant to
 * use them, and messages are played before the run that covers their frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FakeCycle.h"
#include "engine/FrameRouter.h"

namespace tarvello {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::at;
using test::FakeCycle;
using test::Lines;
using PortState = MidiCycle::PortState;

// Channels count from 1 here and from 0 in the status byte: on(5, 72) is 94 48 40. A velocity of 0
// makes a Note On that ends the note, which one test relies on.
Bytes on(int channel, int note, int velocity = 64) {
  return {static_cast<std::uint8_t>(0x90 | (channel - 1)), static_cast<std::uint8_t>(note),
          static_cast<std::uint8_t>(velocity)};
}
// The release velocity is fixed at 0. Expected lines are compared byte for byte, so the Note Offs
// that Panic makes up have to carry the 80 status and velocity 0 as well.
Bytes off(int channel, int note) {
  return {static_cast<std::uint8_t>(0x80 | (channel - 1)), static_cast<std::uint8_t>(note), 0};
}
Bytes cc(int channel, int controller, int value) {
  return {static_cast<std::uint8_t>(0xB0 | (channel - 1)), static_cast<std::uint8_t>(controller),
          static_cast<std::uint8_t>(value)};
}
// Two bytes, with the program counted from 0 as on the wire: pc(16, 1) picks entry 1 of the preset
// lists, the second one.
Bytes pc(int channel, int program) {
  return {static_cast<std::uint8_t>(0xC0 | (channel - 1)), static_cast<std::uint8_t>(program)};
}

// A message played at a frame, from an input.
struct Played {
  std::uint64_t frame;
  Bytes bytes;
  // The index of the keyboard it comes from; cases with one keyboard leave it out.
  std::uint8_t input = 0;
};

// A router with devices A, B and C (0, 1, 2) on ports kA, kB and kC, no delays, channels routed
// nowhere, and a clock of 256-frame cycles at 48 kHz.
struct Rig {
  // Port handles share no value with the device numbers 0 to 2, so a mix-up of the two shows in a
  // test. A plan's 0 means the device has no port.
  static constexpr MidiHandle kA = 11, kB = 12, kC = 13;
  static constexpr int A = 0, B = 1, C = 2;
  // Without a skip, cycle n covers frames 256n to 256n + 255: the second starts at 256, the third
  // at 512, the fifth at 1024.
  static constexpr std::uint32_t kFrames = 256;

  explicit Rig(std::uint32_t sampleRate = 48000) {
    plan.ports = {kA, kB, kC};
    plan.delayMs = {0, 0, 0};
    // Indexing the map creates the output with its defaults, connected and without a limit on
    // bytes. port() uses at(), which throws for a handle that was not created here.
    for (const MidiHandle port : plan.ports)
      cycle.outputs[port];
    cycle.frames = kFrames;
    cycle.sampleRate = sampleRate;
  }

  // Changes the plan alone; the router is told by publish(). Channel 1 is index 0 of the routes,
  // and a device of -1 leaves the channel routed nowhere.
  void route(int channel, int device) {
    plan.routes[static_cast<std::size_t>(channel - 1)] = device;
  }
  void publish() { router.publish(plan); }
  // Arrives at an absolute frame, in the cycle that holds it.
  void play(std::uint64_t frame, Bytes bytes, std::uint8_t input = 0) {
    pending.emplace(frame, std::make_pair(std::move(bytes), input));
  }
  // The next cycle starts at this frame, as after an xrun.
  void skipTo(std::uint64_t frame) { next = frame; }

  // Each round loads the messages due in the cycle, clears the outputs' per-cycle state, lets the
  // router process and then moves on by one cycle. Running with nothing left to play still
  // matters: it gives delayed and held messages the cycles they go out in.
  void run(int cycles = 1) {
    for (int count = 0; count < cycles; ++count) {
      cycle.startFrame = next;
      cycle.inputs.clear();
      cycle.from.clear();
      // The first message at or past the cycle's end: one at frame 255 belongs to the first cycle,
      // one at 256 to the second.
      const auto end = pending.lower_bound(next + kFrames);
      for (auto event = pending.begin(); event != end; ++event) {
        // The router gets frames relative to the cycle's start. A message before that start would
        // wrap round to a huge offset in the unsigned subtraction below, so a test must not play
        // into cycles it has skipped.
        EXPECT_GE(event->first, next) << "played into a skipped cycle";
        cycle.inputs.emplace_back(static_cast<std::uint32_t>(event->first - next),
                                  event->second.first);
        cycle.from.push_back(event->second.second);
      }
      // The inputs hold copies of the bytes, so the pending messages can go before the router
      // reads the cycle.
      pending.erase(pending.begin(), end);
      // The byte budget and the check against going backwards hold within one cycle, so both start
      // afresh. The written lines stay, which is why a test can compare its whole output at the
      // end.
      for (auto& [handle, output] : cycle.outputs) {
        output.used = 0;
        output.lastFrame.reset();
      }
      router.process(cycle);
      // Between runs this is the first frame of the cycle to come, the frame at which the tests
      // expect overdue messages to be written.
      next += kFrames;
    }
  }

  FakeCycle::Output& port(MidiHandle handle) { return cycle.outputs.at(handle); }
  // What the port took since the rig was made, in the order of the writes, across cycles and
  // plans.
  const Lines& sent(MidiHandle handle) { return port(handle).written; }

  FrameRouter router;
  FakeCycle cycle;
  RoutingPlan plan;
  // Bytes and input; equal frames keep the order they were played.
  std::multimap<std::uint64_t, std::pair<Bytes, std::uint8_t>> pending;
  std::uint64_t next = 0;
};

constexpr MidiHandle kA = Rig::kA, kB = Rig::kB, kC = Rig::kC;
constexpr int A = Rig::A, B = Rig::B, C = Rig::C;

// The delay in frames is the milliseconds times the sample rate over 1000. At 48000, 10 ms turns
// frame 100 into 580, in the third cycle, and 290 into 770, in the fourth. At 44100 it is 441
// frames, so 7 becomes 448; counting at 48000 would give 487.
TEST(FrameRouter, EachMessageIsWrittenAtItsArrivalFramePlusTheDelay) {
  struct Case {
    const char* what;
    std::uint32_t sampleRate;
    std::uint32_t delayMs;
    std::vector<std::pair<std::uint64_t, Bytes>> played;
    Lines expected;
  };
  const Case cases[] = {
      {"without delay, in the cycle it arrived in, at its frame, in order",
       48000,
       0,
       {{3, on(1, 60)}, {3, on(1, 64)}, {200, off(1, 60)}, {255, cc(1, 7, 90)}, {273, off(1, 64)}},
       {at(3, on(1, 60)), at(3, on(1, 64)), at(200, off(1, 60)), at(255, cc(1, 7, 90)),
        at(273, off(1, 64))}},
      {"10 ms is 480 frames, two cycles on and across their boundary",
       48000,
       10,
       {{100, on(1, 60)}, {250, off(1, 60)}, {290, on(1, 62)}},
       {at(580, on(1, 60)), at(730, off(1, 60)), at(770, on(1, 62))}},
      {"a second is 48000 frames",
       48000,
       1000,
       {{5, on(1, 60)}, {6, off(1, 60)}},
       {at(48005, on(1, 60)), at(48006, off(1, 60))}},
      {"the delay is counted at the cycle's rate",
       44100,
       10,
       {{7, on(1, 60)}},
       {at(448, on(1, 60))}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Rig rig(test.sampleRate);
    rig.route(1, A);
    rig.plan.delayMs[A] = test.delayMs;
    rig.publish();
    for (const auto& [frame, bytes] : test.played)
      rig.play(frame, bytes);
    // 200 cycles are 51200 frames, enough for the one-second delay, whose last message is due at
    // 48006.
    rig.run(200);
    EXPECT_EQ(rig.sent(kA), test.expected);
  }
}

// The first run ends at 256 and the skip goes to 1024, so the messages due at 580 and 680 are both
// late and share frame 1024, still in the order they came. The next one is not drawn forward with
// them: 1030 plus 480 frames is 1510.
TEST(FrameRouter, AFrameThatHasPassedIsWrittenAtTheStartOfTheNextCycle) {
  Rig rig;
  rig.route(1, A);
  rig.route(2, B);
  rig.plan.delayMs[A] = 10;
  rig.publish();
  rig.play(100, on(1, 60));  // due at 580
  rig.play(200, off(1, 60));
  rig.run();
  rig.skipTo(1024);  // the cycles holding 580 and 680 never ran
  rig.play(1030, on(1, 62));
  rig.play(1030, on(2, 62));
  rig.run(4);
  EXPECT_EQ(rig.sent(kA), (Lines{at(1024, on(1, 60)), at(1024, off(1, 60)), at(1510, on(1, 62))}));
  EXPECT_EQ(rig.sent(kB), (Lines{at(1030, on(2, 62))}));
}

// A message's frame is the later of its own due frame and that of the message queued before it for
// the same device. With the delay down to 0, the note at 300 is due at once but waits until 48010
// behind the first; the one at 48100 is past that point and keeps its own frame.
TEST(FrameRouter, ALoweredDelayNeverLetsALaterMessageOvertakeAnEarlierOne) {
  Rig rig;
  rig.route(1, A);
  rig.route(2, B);
  rig.plan.delayMs[A] = 1000;
  rig.publish();
  rig.play(10, on(1, 60));  // due at 48010
  rig.run();
  rig.plan.delayMs[A] = 0;
  rig.publish();
  rig.play(300, on(1, 62));
  rig.play(300, on(2, 62));
  rig.play(48100, on(1, 64));
  rig.run(200);
  EXPECT_EQ(rig.sent(kA),
            (Lines{at(48010, on(1, 60)), at(48010, on(1, 62)), at(48100, on(1, 64))}));
  EXPECT_EQ(rig.sent(kB), (Lines{at(300, on(2, 62))})) << "another device is not held back";
}

// System messages have no channel, so the low four bits of their status pick the row: F8 has 8
// there and follows channel 9, FE has 14 and follows channel 15. Events that are empty, cut short
// or begin with a data byte are expected to leave no trace, not even on the message after them.
TEST(FrameRouter, ChannelsRouteByThePlanAndMalformedInputIsDropped) {
  struct Case {
    const char* what;
    Bytes bytes;
    MidiHandle to;  // 0: written nowhere
  };
  const Case cases[] = {
      {"Note On, channel 1", on(1, 60), kA},
      {"Control Change, channel 2", cc(2, 7, 100), kB},
      {"channel 3 routes nowhere", on(3, 60), 0},
      {"Pitch Bend, channel 1", {0xE0, 0x00, 0x40}, kA},
      {"Program Change, channel 2, no Program Change channel", pc(2, 5), kB},
      {"Channel Pressure, channel 16", {0xDF, 0x22}, kC},
      {"clock follows the status's low bits: channel 9", {0xF8}, kA},
      {"active sensing: channel 15", {0xFE}, kC},
      {"song position: channel 3, nowhere", {0xF2, 0x01, 0x02}, 0},
      {"song select: channel 4", {0xF3, 0x05}, kB},
      {"empty event", {}, 0},
      {"stray data byte", {0x3C}, 0},
      {"stray data bytes", {0x3C, 0x40, 0x00}, 0},
      {"truncated Note On", {0x90, 0x3C}, 0},
      {"truncated Pitch Bend", {0xE1}, 0},
      {"end of exclusive alone", {0xF7}, 0},
      {"a message after the malformed ones", off(1, 60), kA},
  };
  Rig rig;
  // Channels without a route of their own go to C, so a message read with the wrong channel shows
  // up on a port instead of vanishing.
  rig.plan.routes.fill(C);
  rig.route(1, A);
  rig.route(2, B);
  rig.route(3, -1);
  rig.route(4, B);
  rig.route(9, A);
  rig.publish();
  std::map<MidiHandle, Lines> expected{{kA, {}}, {kB, {}}, {kC, {}}};
  std::uint64_t frame = 0;
  for (const Case& test : cases) {
    rig.play(frame, test.bytes);
    if (test.to != 0) expected[test.to].push_back(at(frame, test.bytes));
    // Frames ten apart tell the cases apart in a failure. The last of them falls at 160, inside
    // the one cycle that is run.
    frame += 10;
  }
  rig.run();
  for (const MidiHandle port : {kA, kB, kC})
    EXPECT_EQ(rig.sent(port), expected[port]) << "port " << port;
  // Malformed input is dropped without being reported as too large.
  EXPECT_EQ(rig.router.takeTooLarge(), 0u);
}

// The device's delay does not apply to a SysEx, but the order does. On C the note is due at 12 +
// 480 = 492, so the SysEx that came at 20 goes out at 492 right behind it; with the delay added it
// would be at 500. The Note Off at 31 is due at 511.
TEST(FrameRouter, SysExGoesWholeToEveryPortInOrderWithTheMessagesAroundIt) {
  const Bytes sysex = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7};
  Rig rig;
  rig.route(1, A);
  // A device whose handle is 0 is left out when the SysEx goes to the ports, and does not count as
  // a port that could not carry it.
  rig.plan.ports[B] = 0;  // no port
  rig.plan.delayMs[C] = 10;
  rig.route(2, C);
  rig.publish();
  rig.play(10, on(1, 60));
  rig.play(12, on(2, 60));  // C: due at 492
  rig.play(20, sysex);
  rig.play(30, off(1, 60));
  rig.play(31, off(2, 60));
  rig.run(4);
  EXPECT_EQ(rig.sent(kA), (Lines{at(10, on(1, 60)), at(20, sysex), at(30, off(1, 60))}));
  EXPECT_TRUE(rig.sent(kB).empty());
  EXPECT_EQ(rig.sent(kC), (Lines{at(492, on(2, 60)), at(492, sysex), at(511, off(2, 60))}))
      << "not ahead of what a delayed device queued before it";
  EXPECT_EQ(rig.router.takeTooLarge(), 0u);
}

// The limit is inclusive: 16 bytes fit, 17 do not. The fake's write() answers false both for a
// message too large and for a full port, so the two have to be told apart by largestMessage();
// otherwise the oversized one would hold up the messages behind it. takeTooLarge() gives the size
// and clears it.
TEST(FrameRouter, SysExLargerThanAPortCarriesIsNotWrittenAndToldOnce) {
  Rig rig;
  rig.cycle.largest = 16;
  rig.route(1, A);
  rig.publish();
  Bytes fits(16, 0x01), tooLarge(17, 0x02);
  fits.front() = tooLarge.front() = 0xF0;
  fits.back() = tooLarge.back() = 0xF7;
  rig.play(10, tooLarge);
  rig.play(20, fits);
  rig.play(30, on(1, 60));
  rig.run();
  EXPECT_EQ(rig.sent(kA), (Lines{at(20, fits), at(30, on(1, 60))}));
  // B has no channel routed to it here and still gets the SysEx.
  EXPECT_EQ(rig.sent(kB), (Lines{at(20, fits)}));
  EXPECT_EQ(rig.router.takeTooLarge(), 17u);
  EXPECT_EQ(rig.router.takeTooLarge(), 0u);
}

// A system-exclusive message of n bytes: F0, then n - 2 data bytes counting up, then F7.
Bytes sysEx(std::size_t size) {
  Bytes bytes(size);
  // The remainder keeps the filler below 0x70, so no data byte can pass for a status byte. The
  // size must be at least 2, as the first and last bytes are overwritten below.
  for (std::size_t index = 0; index < size; ++index)
    bytes[index] = static_cast<std::uint8_t>(index % 0x70);
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

// The bytes from..to of a message: one piece of it as a bridge delivers it.
Bytes piece(const Bytes& bytes, std::size_t from, std::size_t to) {
  // The end is exclusive and is cut to the message's size; the start must lie within the message.
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(to, bytes.size())));
}

// The joined message takes the frame of its last piece. A clock may come between pieces; another
// status byte from the same input abandons the message, and the pieces still to come are then
// dropped as stray data. While one input's message is unfinished, another input's message in
// pieces is dropped, though its notes and its whole SysEx go through.
TEST(FrameRouter, SysExInPiecesIsJoinedAndGoesWholeOrNotAtAll) {
  const Bytes dump = sysEx(600);
  const Bytes clock = {0xF8};
  struct Case {
    const char* what;
    std::vector<Played> played;
    Lines expectedA;  // channel 9 routed to A: where a clock goes by its low four bits
    std::size_t tooLarge;
  };
  const Bytes other = sysEx(400);
  const Case cases[] = {
      {"pieces of 256, 256 and 88 bytes, at the frame of the last",
       {{10, piece(dump, 0, 256)}, {20, piece(dump, 256, 512)}, {30, piece(dump, 512, 600)}},
       {at(30, dump)},
       0},
      {"a clock between the pieces goes as ever, the message whole after it",
       {{10, piece(dump, 0, 300)}, {15, clock}, {20, piece(dump, 300, 600)}},
       {at(15, clock), at(20, dump)},
       0},
      {"the end of exclusive alone as the last piece",
       {{10, piece(dump, 0, 599)}, {11, {0xF7}}},
       {at(11, dump)},
       0},
      {"a status byte before the end drops it whole; the message after goes",
       {{10, piece(dump, 0, 300)}, {20, on(9, 60)}, {30, piece(dump, 300, 600)}},
       {at(20, on(9, 60))},
       0},
      {"a new start drops the unfinished one",
       {{10, piece(dump, 0, 300)}, {20, piece(dump, 0, 300)}, {30, piece(dump, 300, 600)}},
       {at(30, dump)},
       0},
      {"a second keyboard's note between the pieces goes, and leaves them be",
       {{10, piece(dump, 0, 300)}, {20, on(9, 60), 1}, {30, piece(dump, 300, 600)}},
       {at(20, on(9, 60)), at(30, dump)},
       0},
      {"a second keyboard's message in pieces meanwhile is dropped whole, its whole one goes",
       {{10, piece(dump, 0, 300)},
        {12, piece(other, 0, 200), 1},
        {14, piece(other, 200, 400), 1},
        {16, other, 1},
        {30, piece(dump, 300, 600)}},
       {at(16, other), at(30, dump)},
       0},
      {"joined larger than a port carries: told, not written",
       {{10, piece(sysEx(1100), 0, 600)}, {20, piece(sysEx(1100), 600, 1100)}},
       {},
       1100},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Rig rig;
    rig.route(9, A);
    rig.publish();
    for (const Played& played : test.played)
      rig.play(played.frame, played.bytes, played.input);
    // The pieces arrive within the first cycle; the second would show anything written late.
    rig.run(2);
    EXPECT_EQ(rig.sent(kA), test.expectedA);
    Lines onB;
    // at() puts a space before each byte, so F0 with a space on both sides is found in a SysEx
    // line and not in the clock or note lines. The filler bytes stay below 70 and cannot match
    // either.
    for (const std::string& line : test.expectedA)
      if (line.find(" F0 ") != std::string::npos) onB.push_back(line);
    EXPECT_EQ(rig.sent(kB), onB) << "a SysEx goes to every port";
    EXPECT_EQ(rig.router.takeTooLarge(), test.tooLarge);
  }
}

// The router switches routes by itself at the Program Change's frame, before any new plan arrives.
// A plan tells through its programChanges count how many of them it knows of; as long as that is
// behind the router's own count, the routes the router switched to stay in force.
TEST(FrameRouter, AProgramChangeSwitchesTheRoutesAtItsFrameUntilTheWindowTakesItIn) {
  Rig rig;
  rig.route(1, A);
  rig.route(16, C);  // the Program Change channel's own messages would go to C
  rig.plan.presetRoutes = {rig.plan.routes, rig.plan.routes};
  // The two presets differ in channel 1 alone: A in preset 0, B in preset 1. The note at 20
  // follows the Program Change in the same frame, so it already goes to B.
  rig.plan.presetRoutes[1][0] = B;
  rig.plan.preset = 0;
  rig.plan.programChangeChannel = 16;
  rig.publish();
  rig.play(10, on(1, 60));
  rig.play(20, pc(16, 1));
  rig.play(20, on(1, 62));
  rig.play(30, pc(1, 1));  // another channel's is an ordinary message
  rig.run();
  EXPECT_EQ(rig.sent(kA), (Lines{at(10, on(1, 60))}));
  EXPECT_EQ(rig.sent(kB), (Lines{at(20, on(1, 62)), at(30, pc(1, 1))}));
  EXPECT_TRUE(rig.sent(kC).empty()) << "the Program Change itself is not written";
  EXPECT_EQ(rig.router.programChanges(), 1u);
  EXPECT_EQ(rig.router.lastProgramChange(), 1);

  rig.play(300, pc(16, 9));  // beyond the list: counted, and the routes stay
  rig.play(310, on(1, 64));
  rig.run();
  EXPECT_EQ(rig.router.programChanges(), 2u);
  EXPECT_EQ(rig.router.lastProgramChange(), 9);
  EXPECT_EQ(rig.sent(kB).back(), at(310, on(1, 64)));

  // A plan from before the window took the Program Changes in: its delays count, its routes
  // don't.
  rig.plan.delayMs[B] = 10;
  // The plan still counts no Program Change while the router has seen two, so channel 1 stays on
  // B. The new delay is used all the same: 520 + 480 = 1000.
  rig.publish();
  rig.play(520, on(1, 65));
  rig.run(3);
  EXPECT_EQ(rig.sent(kB).back(), at(1000, on(1, 65)));
  EXPECT_EQ(rig.sent(kA).size(), 1u);

  // The count now matches the router's, so the plan's own routes apply again. It is the routes
  // member that decides: presetRoutes[0] still sends channel 1 to A, yet the note goes to C.
  rig.plan.programChanges = 2;
  rig.route(1, C);
  rig.publish();
  rig.play(1300, on(1, 67));
  rig.run(2);
  EXPECT_EQ(rig.sent(kC), (Lines{at(1300, on(1, 67))}));
}

// The end of a note and its key pressure go to the device that got its Note On, whatever the route
// is by then. New notes follow the current route.
TEST(FrameRouter, NotesAndPedalsEndWhereTheyBegan) {
  Rig rig;
  rig.route(1, A);
  rig.publish();
  rig.play(1, on(1, 60));
  rig.play(2, on(1, 62));
  rig.play(3, on(1, 64));
  rig.play(4, cc(1, 64, 127));
  rig.run();
  // Three notes and the held pedal: a pedal that is down counts as one thing sounding.
  EXPECT_EQ(rig.router.sounding(A), 4);

  rig.route(1, B);
  rig.publish();
  rig.play(300, {0xA0, 60, 30});  // poly pressure
  rig.play(301, off(1, 60));
  // Velocity 0 ends the note as a Note Off does, and is passed on unchanged, so it too must find
  // A.
  rig.play(302, on(1, 62, 0));
  rig.play(303, off(1, 64));
  rig.play(304, on(1, 65));
  rig.run();
  EXPECT_EQ(rig.router.sounding(A), 1) << "the pedal is still down";
  EXPECT_EQ(rig.router.sounding(B), 1);
  // The pedal's release goes both to A, where the pedal went down, and to B, the channel's route
  // now. Sending it to B alone would leave A's notes sustained.
  rig.play(600, cc(1, 64, 0));
  rig.play(601, off(1, 65));
  rig.run();

  EXPECT_EQ(rig.sent(kA),
            (Lines{at(1, on(1, 60)), at(2, on(1, 62)), at(3, on(1, 64)), at(4, cc(1, 64, 127)),
                   at(300, {0xA0, 60, 30}), at(301, off(1, 60)), at(302, on(1, 62, 0)),
                   at(303, off(1, 64)), at(600, cc(1, 64, 0))}));
  EXPECT_EQ(rig.sent(kB), (Lines{at(304, on(1, 65)), at(600, cc(1, 64, 0)), at(601, off(1, 65))}));
  EXPECT_EQ(rig.router.sounding(A), 0);
  EXPECT_EQ(rig.router.sounding(B), 0);
}

// Switching, pedal held, to a preset that leaves the channel without a synth: the note's end
// and the pedal's release still reach the synth they began on.
TEST(FrameRouter, AChannelRoutedNowhereStillEndsItsNotesAndPedals) {
  Rig rig;
  rig.route(1, A);
  rig.publish();
  rig.play(1, cc(1, 64, 127));
  rig.play(2, on(1, 60));
  rig.run();
  // With no current device the pedal's release has one destination, the synth that holds it, and
  // the new note at 301 has none.
  rig.plan.routes[0] = -1;
  rig.publish();
  rig.play(300, off(1, 60));
  rig.play(301, on(1, 62));  // begins nowhere
  rig.play(302, cc(1, 64, 0));
  rig.run();
  EXPECT_EQ(rig.sent(kA), (Lines{at(1, cc(1, 64, 127)), at(2, on(1, 60)), at(300, off(1, 60)),
                                 at(302, cc(1, 64, 0))}));
  EXPECT_EQ(rig.router.sounding(A), 0);
}

// Holding is per port: B writes its copy of the SysEx at 20 while A's copy waits. The fake fails
// the test if anything is written to a waiting port. Four cycles pass, so what A held goes out at
// 1024, its frames being over.
TEST(FrameRouter, AWaitingPortHoldsMessagesAndWritesThemInOrderOnceConnected) {
  const Bytes sysex = {0xF0, 0x7D, 0x05, 0xF7};
  Rig rig;
  rig.route(1, A);
  rig.route(2, B);
  rig.port(kA).state = PortState::Waiting;
  rig.publish();
  rig.play(10, on(1, 60));
  rig.play(20, sysex);
  rig.play(30, cc(1, 7, 100));
  rig.play(300, off(1, 60));
  rig.play(310, on(2, 60));
  rig.run(4);
  EXPECT_TRUE(rig.sent(kA).empty());
  EXPECT_EQ(rig.sent(kB), (Lines{at(20, sysex), at(310, on(2, 60))}));
  // A note counts as sounding until its end is written; a Note Off still in the queue does not
  // lower the count.
  EXPECT_GT(rig.router.sounding(A), 0) << "its Note Off waits";

  rig.port(kA).state = PortState::Connected;
  rig.run();
  EXPECT_EQ(rig.sent(kA), (Lines{at(1024, on(1, 60)), at(1024, sysex), at(1024, cc(1, 7, 100)),
                                 at(1024, off(1, 60))}));
  EXPECT_EQ(rig.router.sounding(A), 0);
}

TEST(FrameRouter, WaitingLongerThanTheMostLateDropsAllButReleases) {
  Rig rig;
  rig.route(1, A);
  rig.port(kA).state = PortState::Waiting;
  rig.publish();
  rig.play(10, on(1, 60));
  rig.play(20, cc(1, 7, 100));
  rig.play(30, off(1, 60));
  rig.play(40, cc(1, 64, 0));
  // kMaxLate counts milliseconds; this is the same span in frames at 48 kHz.
  const std::uint64_t late = static_cast<std::uint64_t>(kMaxLate.count()) * 48000 / 1000;
  // The division rounds down by up to 255 frames and the last message arrives at 40. Four more
  // cycles, 1024 frames, cover both, so each message has waited longer than the limit when the
  // port connects.
  const int cycles = static_cast<int>(late / Rig::kFrames) + 4;
  rig.run(cycles);
  rig.port(kA).state = PortState::Connected;
  rig.run();
  const std::uint64_t connected = std::uint64_t{Rig::kFrames} * static_cast<unsigned>(cycles);
  // The Note On and the volume are too old to be of use. The Note Off and the pedal's release are
  // kept, because dropping them could leave a synth sounding.
  EXPECT_EQ(rig.sent(kA), (Lines{at(connected, off(1, 60)), at(connected, cc(1, 64, 0))}));
}

// Having no port differs from having one that waits: nothing is kept, not even the Note Off, whose
// Note On was not written either. Once the port is there, the first line is the new note, and the
// traffic count of 1 shows that dropped messages are not counted.
TEST(FrameRouter, ADeviceWithoutAPortDropsItsMessages) {
  const struct {
    const char* what;
    MidiHandle handle;
    PortState state;
  } cases[] = {
      {"the plan names no port", 0, PortState::Connected},
      {"the system has no port for the handle", kB, PortState::None},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Rig rig;
    rig.route(2, B);
    rig.plan.ports[B] = test.handle;
    rig.port(kB).state = test.state;
    rig.publish();
    rig.play(10, on(2, 60));
    rig.play(20, off(2, 60));
    rig.run();
    rig.plan.ports[B] = kB;
    rig.port(kB).state = PortState::Connected;
    rig.publish();
    rig.play(300, on(2, 62));
    rig.run(2);
    EXPECT_EQ(rig.sent(kB), (Lines{at(300, on(2, 62))}));
    EXPECT_EQ(rig.router.outputTraffic(B), 1u);
  }
}

// The router has switched to a preset whose device has no port in the plan yet. That would
// normally mean dropping, but the plan has not taken the Program Change in, so the messages are
// held for the port it may open.
TEST(FrameRouter, AfterAProgramChangeMessagesWaitForThePortTheWindowOpens) {
  Rig rig;
  rig.route(1, A);
  rig.plan.ports[B] = 0;  // opens once the window takes the Program Change in
  rig.plan.presetRoutes = {rig.plan.routes, rig.plan.routes};
  rig.plan.presetRoutes[1][0] = B;
  rig.plan.preset = 0;
  rig.plan.programChangeChannel = 1;
  rig.publish();
  rig.play(10, pc(1, 1));
  rig.play(20, on(1, 60));
  rig.play(300, off(1, 60));
  rig.run(3);
  EXPECT_TRUE(rig.sent(kA).empty());
  EXPECT_GT(rig.router.sounding(B), 0);

  // What taking a Program Change in consists of: the router's count, the program as the current
  // preset, and that preset's routes. Three cycles have run, so the held messages go out at 768
  // and the new note keeps its own frame, 800.
  rig.plan.programChanges = rig.router.programChanges();
  rig.plan.preset = rig.router.lastProgramChange();
  rig.plan.routes = rig.plan.presetRoutes[1];
  rig.plan.ports[B] = kB;
  rig.publish();
  rig.play(800, on(1, 62));
  rig.run();
  EXPECT_EQ(rig.sent(kB), (Lines{at(768, on(1, 60)), at(768, off(1, 60)), at(800, on(1, 62))}));
}

// A port that connects late, just inside the most a message may wait, takes only part of what
// waited; its connection then blinks (a patchbay links it again): what it held back was not
// waiting for it, and goes once it is connected again.
TEST(FrameRouter, WhatAFullPortHeldBackOutlastsItsConnectionBlinking) {
  Rig rig;
  rig.route(1, A);
  rig.port(kA).state = PortState::Waiting;
  rig.publish();
  for (int control = 1; control <= 6; ++control)
    rig.play(static_cast<std::uint64_t>(10 * control), cc(1, control, 100));
  const std::uint64_t late = static_cast<std::uint64_t>(kMaxLate.count()) * 48000 / 1000;
  // Rounded down, so the port connects no later than the limit and the six controllers are still
  // young enough to go.
  rig.run(static_cast<int>(late / Rig::kFrames));
  const std::uint64_t first = rig.next;
  rig.port(kA).state = PortState::Connected;
  rig.port(kA).capacity = 7;  // two short messages a cycle
  rig.run();
  // By the time the port is connected again, controllers 3 to 6 are older than kMaxLate. They must
  // survive because the port's capacity held them back, not its connection.
  rig.port(kA).state = PortState::Waiting;
  rig.run();
  rig.port(kA).state = PortState::Connected;
  const std::uint64_t again = rig.next;
  rig.run(2);
  EXPECT_EQ(rig.sent(kA),
            (Lines{at(first, cc(1, 1, 100)), at(first, cc(1, 2, 100)), at(again, cc(1, 3, 100)),
                   at(again, cc(1, 4, 100)), at(again + Rig::kFrames, cc(1, 5, 100)),
                   at(again + Rig::kFrames, cc(1, 6, 100))}));
}

// A message that does not fit stops those behind it, even ones that would. At 256 the third note
// takes 3 of the 7 bytes and the 6-byte SysEx does not fit; the Note Off after it would, but has
// to wait. The SysEx goes at 512 and both Note Offs at 768.
TEST(FrameRouter, AFullPortKeepsTheRestForTheNextCycleInOrder) {
  const Bytes sysex = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7};
  Rig rig;
  rig.route(1, A);
  rig.port(kA).capacity = 7;  // two short messages a cycle
  rig.publish();
  rig.play(10, on(1, 60));
  rig.play(20, on(1, 62));
  rig.play(30, on(1, 64));
  rig.play(40, sysex);
  rig.play(50, off(1, 60));
  rig.play(260, off(1, 62));
  rig.run();
  // Traffic counts what the port took, not what is queued for it.
  EXPECT_EQ(rig.router.outputTraffic(A), 2u);
  rig.run(4);
  EXPECT_EQ(rig.sent(kA), (Lines{at(10, on(1, 60)), at(20, on(1, 62)), at(256, on(1, 64)),
                                 at(512, sysex), at(768, off(1, 60)), at(768, off(1, 62))}));
  EXPECT_EQ(rig.router.outputTraffic(A), 6u);
}

// A long delay and a dense stream fill the queue: the messages that end notes and lift pedals
// still find room, and the overflow is told once.
TEST(FrameRouter, AFullQueueStillTakesEveryRelease) {
  Rig rig;
  rig.route(1, A);
  rig.plan.delayMs[A] = 2000;
  rig.publish();
  rig.play(10, on(1, 60));
  rig.play(11, cc(1, 64, 127));
  // Channel pressure ends nothing, so it may be lost. With 2000 ms of delay the first message
  // leaves at 96010, and the stream piles up in the queue until then.
  for (std::uint64_t frame = 12; frame < 12 + FrameRouter::kQueueLength; ++frame)
    rig.play(frame, {0xD0, static_cast<std::uint8_t>(frame % 128)});
  const std::uint64_t last = 12 + FrameRouter::kQueueLength;
  rig.play(last, off(1, 60));
  rig.play(last + 1, cc(1, 64, 0));
  rig.run(static_cast<int>(last / Rig::kFrames) + 1);
  EXPECT_TRUE(rig.router.takeOverflow(A));
  EXPECT_FALSE(rig.router.takeOverflow(A)) << "told once";
  EXPECT_GT(rig.router.sounding(A), 0) << "the note's end waits for its delay";
  // Two seconds are 375 cycles; the two extra ones carry the run past the last release, due at
  // 96001 + last.
  rig.run(static_cast<int>(2 * 48000 / Rig::kFrames) + 2);
  const Lines& sent = rig.sent(kA);
  ASSERT_GE(sent.size(), 4u);
  // Fewer than kQueueLength messages go out, although the queue's length plus four were played:
  // the pressure messages give way so that both releases find room.
  EXPECT_LT(sent.size(), FrameRouter::kQueueLength);
  EXPECT_EQ(sent[0], at(96010, on(1, 60)));
  EXPECT_EQ(sent[1], at(96011, cc(1, 64, 127)));
  EXPECT_EQ(sent[sent.size() - 2], at(96000 + last, off(1, 60)));
  EXPECT_EQ(sent.back(), at(96001 + last, cc(1, 64, 0)));
  EXPECT_EQ(rig.router.sounding(A), 0);
  EXPECT_FALSE(rig.router.takeOverflow(B));
}

// A synth whose interface drops out for a while gets the ends of its notes when it is back,
// however long that took; what begins a note is not kept for it.
TEST(FrameRouter, ReleasesWaitForAMissingDeviceUntilItIsBack) {
  Rig rig;
  rig.route(1, A);
  rig.publish();
  rig.play(10, on(1, 60));
  rig.play(11, cc(1, 64, 127));
  rig.run();
  // The fake's port stays connected; it is the plan that takes it away. Marking the device as
  // missing is what makes its releases wait, where a device merely without a port would drop them.
  rig.plan.ports[A] = 0;
  rig.plan.missing = {true, false, false};
  rig.publish();
  rig.play(300, on(1, 62));
  rig.play(310, off(1, 60));
  rig.play(320, cc(1, 64, 0));
  rig.play(330, off(1, 62));
  // Twice kMaxLate times kReleaseWaitFactor, turned from milliseconds into cycles, so that the
  // absence outlasts both limits.
  const std::uint64_t longGone = static_cast<std::uint64_t>(kMaxLate.count()) * kReleaseWaitFactor *
                                 2 * 48000 / 1000 / Rig::kFrames;
  rig.run(static_cast<int>(longGone));
  EXPECT_GT(rig.router.sounding(A), 0);
  rig.plan.ports[A] = kA;
  rig.plan.missing = {false, false, false};
  rig.port(kA).state = PortState::Waiting;  // back, its connection not shown yet
  rig.publish();
  // The releases also have to live through the cycles between the port's return to the plan and
  // its connection.
  rig.run(3);
  rig.port(kA).state = PortState::Connected;
  const std::uint64_t back = rig.next;
  rig.run();
  // The Note On at 300 is not kept, but its Note Off at 330 is. An end too many does no harm; a
  // missing one would leave a note hanging.
  EXPECT_EQ(rig.sent(kA), (Lines{at(10, on(1, 60)), at(11, cc(1, 64, 127)), at(back, off(1, 60)),
                                 at(back, cc(1, 64, 0)), at(back, off(1, 62))}));
  EXPECT_EQ(rig.router.sounding(A), 0);
}

TEST(FrameRouter, PanicDropsWhatWaitsAndEndsEverythingOnEveryOpenPort) {
  Rig rig;
  rig.route(1, A);
  rig.route(2, B);
  rig.plan.ports[C] = 0;
  rig.publish();
  rig.play(10, on(1, 60));
  rig.play(11, cc(1, 64, 127));
  rig.play(20, on(2, 62));
  rig.run();
  // B's next three messages are due from 48300 on, so they are still in the queue when Panic comes
  // at 512.
  rig.plan.delayMs[B] = 1000;  // what B gets next is still queued at the Panic
  rig.publish();
  rig.play(300, off(2, 62));  // its Note On went out: only this Note Off would end it
  rig.play(301, on(2, 64));
  rig.play(302, cc(2, 7, 100));
  rig.run();
  EXPECT_EQ(rig.sent(kA).size(), 2u);
  EXPECT_EQ(rig.sent(kB).size(), 1u);
  rig.router.panic();
  // The run goes on past 48302, where the last of the dropped messages would have gone out.
  rig.run(200);

  // What Panic writes to one port: the given Note Offs, then on each of the 16 channels the pedals
  // 64, 66 and 67 lifted, 120 for all sound off and 123 for all notes off, 80 controllers in
  // total. They are expected at 512, without B's delay.
  auto ended = [](std::vector<Bytes> notesOff) {
    for (int channel = 1; channel <= 16; ++channel) {
      for (const int controller : {64, 66, 67, 120, 123})
        notesOff.push_back(cc(channel, controller, 0));
    }
    Lines lines;
    for (const Bytes& bytes : notesOff)
      lines.push_back(at(512, bytes));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // Leaves out what was written before Panic. Both sides are sorted, as the order within frame 512
  // is not at issue here.
  Lines onA(rig.sent(kA).begin() + 2, rig.sent(kA).end());
  Lines onB(rig.sent(kB).begin() + 1, rig.sent(kB).end());
  std::sort(onA.begin(), onA.end());
  std::sort(onB.begin(), onB.end());
  EXPECT_EQ(onA, ended({off(1, 60)}));
  // Key 62 sounds on B and its queued Note Off is gone, so Panic must end it. Key 64 was still
  // queued and gets a Note Off too.
  EXPECT_EQ(onB, ended({off(2, 62), off(2, 64)}))
      << "the queued messages never go; the notes they would have ended or begun end";
  EXPECT_TRUE(rig.sent(kC).empty());
  EXPECT_EQ(rig.router.sounding(A), 0);
  EXPECT_EQ(rig.router.sounding(B), 0);
}

// Key 60 on channel 1 struck on synth A at frame 10, the channel moved to B, and the key struck
// again at 300 without a Note Off between.
void strikeAgainAfterAMove(Rig& rig) {
  // Leaves the second strike pending, in the cycle from 256 on, so a caller can add messages to
  // that cycle before running it.
  rig.route(1, A);
  rig.publish();
  rig.play(10, on(1, 60));
  rig.run();
  rig.route(1, B);
  rig.publish();
  rig.play(300, on(1, 60));
}

// A key struck on synth A, the channel moved to B, the same key struck again there without a
// Note Off between (two keyboards merged, a sequencer's overlap): both synths sound it, and its
// key pressure and its end reach both.
TEST(FrameRouter, AKeyStruckAgainOnAnotherSynthEndsOnBoth) {
  // One Note Off has to go out twice. The second strike adds B to the places where the key sounds;
  // if it replaced A, the note on A would have no end.
  Rig rig;
  strikeAgainAfterAMove(rig);
  rig.play(301, {0xA0, 60, 30});
  rig.play(302, off(1, 60));
  rig.run();
  EXPECT_EQ(rig.sent(kA), (Lines{at(10, on(1, 60)), at(301, {0xA0, 60, 30}), at(302, off(1, 60))}));
  EXPECT_EQ(rig.sent(kB),
            (Lines{at(300, on(1, 60)), at(301, {0xA0, 60, 30}), at(302, off(1, 60))}));
  EXPECT_EQ(rig.router.sounding(A), 0);
  EXPECT_EQ(rig.router.sounding(B), 0);
}

// A key struck on synth A, the channel moved to B, the same key struck again there: both
// synths sound it, and Panic ends it on both.
TEST(FrameRouter, PanicEndsAKeyStruckAgainOnAnotherSynthOnBoth) {
  Rig rig;
  strikeAgainAfterAMove(rig);
  rig.run();
  rig.router.panic();
  rig.run();
  for (const auto handle : {kA, kB}) {
    const Lines sent = rig.sent(handle);
    // Looks for the Note Off among the controllers Panic also writes at 512.
    EXPECT_NE(std::find(sent.begin(), sent.end(), at(512, off(1, 60))), sent.end())
        << "no Note Off on handle " << handle;
  }
}

TEST(FrameRouter, TrafficCountsWhatArrivedAndWhatEachDeviceWrote) {
  Rig rig;
  rig.route(1, A);
  rig.route(2, B);
  rig.plan.programChangeChannel = 16;
  rig.publish();
  rig.play(1, on(1, 60));
  rig.play(2, on(1, 62));
  rig.play(3, on(2, 60));
  rig.play(4, on(3, 60));  // routed nowhere
  rig.play(5, pc(16, 3));
  rig.play(6, {0xF0, 0x7D, 0xF7});
  rig.run();
  // Input counts whatever arrived, including the note routed nowhere and the Program Change the
  // router keeps to itself. The SysEx counts once here and once for each device: A has two notes
  // and it, B one note and it, C just it.
  EXPECT_EQ(rig.router.inputTraffic(), 6u);
  EXPECT_EQ(rig.router.outputTraffic(A), 3u);
  EXPECT_EQ(rig.router.outputTraffic(B), 2u);
  EXPECT_EQ(rig.router.outputTraffic(C), 1u);
}

// The key range includes both ends. The helpers below take a zone and return it changed, so they
// nest: onChannel(transposed(zone(A), 12), 5).
Zone zone(int device, int lowKey = 0, int highKey = 127) {
  Zone made;
  made.device = device;
  made.lowKey = static_cast<std::uint8_t>(lowKey);
  made.highKey = static_cast<std::uint8_t>(highKey);
  return made;
}
Zone transposed(Zone made, int semitones) {
  made.transpose = semitones;
  return made;
}
// Counted from 1, like the channels elsewhere in these tests.
Zone onChannel(Zone made, int channel) {
  made.outChannel = channel;
  return made;
}
Zone fromInput(Zone made, int input, int channel = 0) {
  made.input = input;
  made.channel = channel;
  return made;
}
// Both bounds are inclusive: with 100 to 127 a note at 110 is taken and one at 90 is not.
Zone velocities(Zone made, int low, int high) {
  made.lowVelocity = static_cast<std::uint8_t>(low);
  made.highVelocity = static_cast<std::uint8_t>(high);
  return made;
}
// Needs both members: the curve says that the played velocity is ignored, the value says what is
// sent in its place.
Zone fixedVelocity(Zone made, int velocity) {
  made.curve = VelocityCurve::Fixed;
  made.fixedVelocity = static_cast<std::uint8_t>(velocity);
  return made;
}

// A rig whose preset 0 is routed, with these zones; channel rows send every channel to C.
void useZones(Rig& rig, std::vector<Zone> zones) {
  // Whatever the zones leave to the channel rows then shows up on C, apart from what they take.
  for (int channel = 1; channel <= 16; ++channel)
    rig.route(channel, C);
  // Routes and zones are lists that go by the same preset index, so a test that adds a preset
  // extends both and publishes again.
  rig.plan.presetRoutes = {rig.plan.routes};
  rig.plan.presetZones = {std::move(zones)};
  rig.plan.preset = 0;
  rig.publish();
}

// A zone claims its channel: a key outside its range goes nowhere, not to the channel row.
// Velocity picks zones at the Note On alone, so the Note Off, with velocity 0, still reaches a
// zone that starts at 100. Key 120 an octave up would be 132, past 127, so neither its start nor
// its end is sent. A controller goes once to each pair of device and channel, even if two zones
// share it.
TEST(FrameRouter, ZonesSplitLayerTransposeAndShapeWhatIsPlayed) {
  struct Case {
    const char* what;
    std::vector<Zone> zones;
    std::vector<Played> played;
    Lines toA, toB, toC;
  };
  const Case cases[] = {
      {"a split at C4: the keys below to A, C4 and above to B",
       {zone(A, 0, 59), zone(B, 60, 127)},
       {{1, on(1, 59)}, {2, on(1, 60)}, {3, off(1, 59)}, {4, off(1, 60)}},
       {at(1, on(1, 59)), at(3, off(1, 59))},
       {at(2, on(1, 60)), at(4, off(1, 60))},
       {}},
      {"a layer: every note to both",
       {zone(A), zone(B)},
       {{1, on(1, 60)}, {2, off(1, 60)}},
       {at(1, on(1, 60)), at(2, off(1, 60))},
       {at(1, on(1, 60)), at(2, off(1, 60))},
       {}},
      {"an octave up, on a channel of its own; a key taken beyond 127 is not sent",
       {onChannel(transposed(zone(A), 12), 5)},
       {{1, on(1, 60)}, {2, {0xA0, 60, 33}}, {3, off(1, 60)}, {4, on(1, 120)}, {5, off(1, 120)}},
       {at(1, on(5, 72)), at(2, {0xA4, 72, 33}), at(3, off(5, 72))},
       {},
       {}},
      {"strings only above velocity 100, at a fixed velocity; the piano takes all",
       {zone(A), fixedVelocity(velocities(zone(B), 100, 127), 80)},
       {{1, on(1, 60, 90)}, {2, on(1, 62, 110)}, {3, off(1, 60)}, {4, off(1, 62)}},
       {at(1, on(1, 60, 90)), at(2, on(1, 62, 110)), at(3, off(1, 60)), at(4, off(1, 62))},
       {at(2, on(1, 62, 80)), at(4, off(1, 62))},
       {}},
      {"a zone on channel 1 leaves channel 2 to its channel row",
       {fromInput(zone(A), Zone::kEveryInput, 1)},
       {{1, on(1, 60)}, {2, on(2, 60)}},
       {at(1, on(1, 60))},
       {},
       {at(2, on(2, 60))}},
      {"a zone of the second keyboard leaves the first to the channel rows",
       {fromInput(zone(A), 1, 1)},
       {{1, on(1, 60), 1}, {2, on(1, 61), 0}},
       {at(1, on(1, 60))},
       {},
       {at(2, on(1, 61))}},
      {"a key in no zone of its channel goes nowhere",
       {zone(A, 60, 127)},
       {{1, on(1, 40)}, {2, cc(1, 7, 90)}},
       {at(2, cc(1, 7, 90))},
       {},
       {}},
      {"a clock has no channel: zones leave it to its low bits' channel row, unchanged",
       {onChannel(zone(A), 3)},
       {{1, {0xF8}}, {2, on(9, 60)}},
       {at(2, on(3, 60))},
       {},
       {at(1, {0xF8})}},
      {"controllers go once to each device and channel of the zones, pressure to its note",
       {zone(A, 0, 59), transposed(zone(A, 60, 127), 12), onChannel(zone(B), 3)},
       {{1, on(1, 60)}, {2, cc(1, 7, 90)}, {3, {0xE0, 0, 70}}, {4, {0xA0, 60, 20}}},
       {at(1, on(1, 72)), at(2, cc(1, 7, 90)), at(3, {0xE0, 0, 70}), at(4, {0xA0, 72, 20})},
       {at(1, on(3, 60)), at(2, cc(3, 7, 90)), at(3, {0xE2, 0, 70}), at(4, {0xA2, 60, 20})},
       {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Rig rig;
    useZones(rig, test.zones);
    for (const Played& played : test.played)
      rig.play(played.frame, played.bytes, played.input);
    rig.run();
    EXPECT_EQ(rig.sent(kA), test.toA);
    EXPECT_EQ(rig.sent(kB), test.toB);
    EXPECT_EQ(rig.sent(kC), test.toC);
  }
}

// The transposition and the split change while keys and the pedal are down, by a plan or by a
// Program Change: each end still reaches the note and the channel its beginning reached.
TEST(FrameRouter, NotesAndPedalsEndWhereTheyBeganWhileTheZonesChange) {
  // Key 60 leaves as key 72 on channel 2 and has to end there, though by then the zones say
  // something else twice over. Key 62, struck under the second plan, sounds and ends as 50 on
  // channel 1. The pedal's release goes to A on channel 2, where it went down, and to B on channel
  // 1, where the current zone sends it.
  Rig rig;
  useZones(rig, {onChannel(transposed(zone(A), 12), 2)});
  rig.plan.presetRoutes.push_back(rig.plan.routes);
  // Preset 1, which the Program Change at 310 switches to without a new plan.
  rig.plan.presetZones.push_back({zone(B)});
  rig.plan.programChangeChannel = 16;
  rig.publish();
  rig.play(1, on(1, 60));
  rig.play(2, cc(1, 64, 127));
  rig.run();
  rig.plan.presetZones[0] = {transposed(zone(A), -12)};
  rig.publish();
  rig.play(300, on(1, 62));
  rig.play(310, pc(16, 1));
  rig.play(320, off(1, 60));
  rig.play(330, off(1, 62));
  rig.play(340, cc(1, 64, 0));
  rig.run();
  EXPECT_EQ(rig.sent(kA), (Lines{at(1, on(2, 72)), at(2, cc(2, 64, 127)), at(300, on(1, 50)),
                                 at(320, off(2, 72)), at(330, off(1, 50)), at(340, cc(2, 64, 0))}));
  EXPECT_EQ(rig.sent(kB), (Lines{at(340, cc(1, 64, 0))}));
  EXPECT_EQ(rig.router.sounding(A), 0);
  EXPECT_EQ(rig.router.sounding(B), 0);
}

// Two keyboards holding the same key on the same channel are two notes: each one's end ends
// its own, and Panic ends a transposed note at the key it sounds.
TEST(FrameRouter, TwoKeyboardsHoldingOneKeyAreTwoNotesAndPanicEndsTransposedOnes) {
  // The same key from two inputs is held twice, both times sounding as 60 + 7 = 67. The first
  // keyboard's end must release one of them and leave the other for the second keyboard or for
  // Panic.
  Rig rig;
  useZones(rig, {transposed(zone(A), 7)});
  rig.play(1, on(1, 60), 0);
  rig.play(2, on(1, 60), 1);
  rig.play(3, off(1, 60), 0);
  rig.run();
  EXPECT_EQ(rig.router.sounding(A), 1) << "the second keyboard's note is still down";
  rig.router.panic();
  rig.run();
  const Lines& sent = rig.sent(kA);
  ASSERT_GE(sent.size(), 4u);
  // The fourth line is Panic's Note Off, at the sounding key 67 and ahead of its controllers.
  // Those follow in the rest of the list, which is not compared.
  EXPECT_EQ((Lines{sent.begin(), sent.begin() + 4}),
            (Lines{at(1, on(1, 67)), at(2, on(1, 67)), at(3, off(1, 67)), at(256, off(1, 67))}));
  EXPECT_EQ(rig.router.sounding(A), 0);
}

}  // namespace
}  // namespace tarvello
