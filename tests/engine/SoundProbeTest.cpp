#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/SoundProbe.h"

namespace tarvello {
namespace {

constexpr MidiHandle kSynth = 7;
constexpr std::uint32_t kFrames = 128;

// A cycle whose audio input hears each frame's own number, so that a recording shows which
// frames it holds, and whose one output keeps what is written with the frame it went at.
class SoundCycle final : public MidiCycle {
 public:
  std::uint32_t inputCount() const override { return 0; }
  Event input(std::uint32_t) const override { return {}; }
  PortState outputState(MidiHandle output) const override {
    return output == kSynth ? PortState::Connected : PortState::None;
  }
  bool write(MidiHandle output, std::uint32_t frame, const std::uint8_t* data,
             std::size_t size) override {
    if (output != kSynth) return false;
    written.push_back({startFrame + frame, std::vector<std::uint8_t>(data, data + size)});
    return true;
  }
  std::size_t largestMessage() const override { return 1024; }
  const float* sound() const override { return heard.data(); }

  // Runs the probe for a cycle starting at the frame given.
  void run(SoundProbe& probe, std::uint64_t start) {
    startFrame = start;
    frames = kFrames;
    heard.resize(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i)
      heard[i] = static_cast<float>(start + i);
    probe.process(*this);
  }

  struct Written {
    std::uint64_t frame;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Written> written;
  std::vector<float> heard;
};

SoundProbe::Shot testShot() {
  SoundProbe::Shot shot;
  shot.port = kSynth;
  shot.noteOn = {0x90, 60, 100};
  shot.noteOff = {0x80, 60, 0};
  shot.preFrames = 200;     // the note goes at the cycle after these
  shot.lengthFrames = 300;  // and ends at the cycle after these more
  shot.recordFrames = 1000;
  return shot;
}

TEST(SoundProbe, PlaysItsNoteAtACyclesStartAndRecordsInStep) {
  SoundProbe probe;
  SoundCycle cycle;
  ASSERT_TRUE(probe.arm(testShot()));
  for (std::uint64_t start = 5000; !probe.done(); start += kFrames)
    cycle.run(probe, start);

  // Pre-roll of 200 frames ends within the second cycle: the note goes at the third's start,
  // and its end at the first cycle start 300 frames or more after it.
  ASSERT_EQ(cycle.written.size(), 2U);
  EXPECT_EQ(cycle.written[0].frame, 5256U);
  EXPECT_EQ(cycle.written[0].bytes, (std::vector<std::uint8_t>{0x90, 60, 100}));
  EXPECT_EQ(cycle.written[1].frame, 5640U);
  EXPECT_EQ(cycle.written[1].bytes, (std::vector<std::uint8_t>{0x80, 60, 0}));
  ASSERT_EQ(probe.noteIndex(), 256);
  ASSERT_EQ(probe.recorded(), 1000U);
  // The recording's frame at the note is the frame the note went at.
  EXPECT_EQ(probe.samples()[probe.noteIndex()], 5256.0F);
  EXPECT_EQ(probe.samples()[999], 5999.0F);
  EXPECT_FALSE(probe.broken());
}

// A cycle the system leaves out (PipeWire does, without an xrun) would shift every later frame
// of the recording: the onset would seem a period early. The probe says so.
TEST(SoundProbe, ARecordingWithACycleLeftOutIsBroken) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> starts;
    bool broken;
  };
  const std::vector<Case> cases = {
      {"every cycle", {0, 128, 256, 384, 512, 640, 768, 896}, false},
      {"one left out after the note", {0, 128, 256, 512, 640, 768, 896, 1024}, true},
      {"the clock stepping back", {0, 128, 256, 128, 256, 384, 512, 640}, true},
  };
  for (const Case& each : cases) {
    SoundProbe probe;
    SoundCycle cycle;
    ASSERT_TRUE(probe.arm(testShot()));
    for (const std::uint64_t start : each.starts)
      cycle.run(probe, start);
    EXPECT_EQ(probe.broken(), each.broken) << each.what;
    // A probe armed again starts whole.
    probe.stop();
    cycle.run(probe, 9000);
    ASSERT_TRUE(probe.arm(testShot())) << each.what;
    EXPECT_FALSE(probe.broken()) << each.what;
  }
}

TEST(SoundProbe, StoppedMidNoteItEndsTheNoteInTheNextCycle) {
  SoundProbe probe;
  SoundCycle cycle;
  ASSERT_TRUE(probe.arm(testShot()));
  for (std::uint64_t start = 0; start <= 384; start += kFrames)
    cycle.run(probe, start);
  ASSERT_EQ(cycle.written.size(), 1U);
  probe.stop();
  cycle.run(probe, 512);
  EXPECT_TRUE(probe.done());
  ASSERT_EQ(cycle.written.size(), 2U);
  EXPECT_EQ(cycle.written[1].frame, 512U);
  EXPECT_EQ(cycle.written[1].bytes[0], 0x80);
}

}  // namespace
}  // namespace tarvello
