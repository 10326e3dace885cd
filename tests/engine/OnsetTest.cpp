/*
 * Checks onset detection and the figures built on it against sounds whose true start is known. A
 * Take describes one recording and synthesizes it sample by sample from a seeded generator;
 * findOnset then gets the samples and the note's index, and its answer is compared with the start
 * the same Take computes. The table tests cover the sounds that have a start and those that must
 * be refused. The later tests feed latencies into summarize and measured devices into
 * proposeDelays, where plain numbers take the place of recordings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "engine/LatencyMeasurer.h"
#include "engine/Onset.h"

namespace tarvello {
namespace {

constexpr std::uint32_t kRate = 48000;
// 0.1 ms: how closely a burst's start must be found.
constexpr long kTenthMs = 4;

// Rounds to the nearest frame, halves away from zero, so a negative time works too: 12.3 ms is
// 590.4 frames and gives 590, and -400 ms gives -19200.
long frames(double ms) {
  return std::lround(ms * kRate / 1000.0);
}

enum class Sound {
  Silence,
  Sine,     // starts at a zero crossing, rising
  Noise,    // white
  Piano,    // a few harmonics, a 2 ms attack and a long decay
  Swell,    // a sine that grows from nothing to its amplitude over riseMs
  Ringing,  // a decaying sine that began before the recording
};

// A recording of one repeat: the note at the end of the pre-roll, the synth's sound starting
// startMs after it, over a constant noise floor and the interface's DC offset; the interface
// clips at full scale.
struct Take {
  // The cases set these fields with designated initializers, which C++ accepts only in declaration
  // order, so moving a field here breaks the cases that name it. The defaults alone make a clean 1
  // kHz sine.
  Sound sound = Sound::Sine;
  double amplitude = 0.5;
  double hz = 1000.0;
  // Relative to the note, and may be negative: -400 puts the start before the first sample, which
  // the ringing cases need.
  double startMs = 12.3;
  double riseMs = 100.0;
  double preRollMs = 100.0;
  double noise = 0.0;
  double offset = 0.0;
  double lengthMs = 500.0;
  unsigned seed = 1;

  long noteIndex() const { return frames(preRollMs); }
  // The two parts are rounded separately. With the defaults this is 4800 + 590 = 5390, and the
  // result is negative when the sound began before the recording.
  long startIndex() const { return noteIndex() + frames(startMs); }

  std::vector<float> record() const {
    // A fixed seed makes each take repeatable, so a failing case fails again with the same
    // samples.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<float> samples(static_cast<std::size_t>(frames(preRollMs + lengthMs)));
    for (std::size_t n = 0; n < samples.size(); ++n) {
      // Seconds since the sound's start, negative before it. The index is made signed before the
      // subtraction; in unsigned arithmetic the samples ahead of the start would get huge positive
      // times.
      const double t = static_cast<double>(static_cast<long>(n) - startIndex()) / kRate;
      const double phase = 2.0 * std::numbers::pi * hz * t;
      double value = 0.0;
      // Before the start there is only noise and offset. Ringing is exempt because its formula
      // also holds for negative t, so it has no edge of its own.
      if (t >= 0.0 || sound == Sound::Ringing) {
        switch (sound) {
          case Sound::Silence:
            break;
          case Sound::Sine:
            value = amplitude * std::sin(phase);
            break;
          case Sound::Noise:
            value = amplitude * uniform(random);
            break;
          case Sound::Piano:
            // The attack ramps linearly over 2 ms, or 96 frames, so the first samples are tiny.
            // The harmonics' weights add up to 1.8, so an amplitude of 0.3 stays below 0.54 and
            // does not clip.
            value = amplitude * std::min(1.0, t / 0.002) * std::exp(-t / 0.4) *
                    (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.3 * std::sin(3 * phase));
            break;
          case Sound::Swell:
            // The envelope reaches full amplitude at riseMs. With amplitude 1.5 and a 100 ms rise
            // it passes full scale only after about 67 ms.
            value = amplitude * std::min(1.0, t * 1000.0 / riseMs) * std::sin(phase);
            break;
          case Sound::Ringing:
            // For a start 400 ms before the note and amplitude 0.2, the envelope at the note is
            // 0.2 * exp(-0.4 / 0.3), about 0.053 or -26 dBFS.
            value = amplitude * std::exp(-t / 0.3) * std::sin(phase);
            break;
        }
      }
      // The noise is drawn for every sample, even at level 0, so changing the noise level does not
      // shift the random sequence that a noise burst uses.
      value += offset + noise * uniform(random);
      // Clamping comes after the offset is added, as at a real input: a sine of 0.995 fits by
      // itself, but with an offset of 0.012 its peaks would reach 1.007 and are cut.
      samples[n] = static_cast<float>(std::clamp(value, -1.0, 1.0));
    }
    return samples;
  }
};

struct OnsetCase {
  const char* name;
  Take take;
  Onset::Problem problem;
  long tolerance = 1;  // frames between the onset found and the burst's first sample
};

TEST(Onset, FindsTheFirstSampleOfTheSynthsAnswer) {
  using P = Onset::Problem;
  // The default tolerance of 1 frame is for takes whose start stands out clearly; added noise or a
  // slow swell blurs the first samples and gets kTenthMs. The 1 s pad gets 240 frames, inside the
  // 9.1 ms half-period of 55 Hz.
  const OnsetCase cases[] = {
      {"a sine burst from a zero crossing", {}, P::None},
      {"a quiet middle C, first samples far below the threshold",
       {.amplitude = 0.003, .hz = 261.6},
       P::None},
      {"a noise burst", {.sound = Sound::Noise}, P::None},
      {"a sine over a -60 dBFS noise floor",
       {.amplitude = 0.4, .hz = 261.6, .noise = 0.001},
       P::None,
       kTenthMs},
      {"a sine over the loudest noise that still counts as quiet",
       {.amplitude = 0.4, .noise = 0.009},
       P::None,
       kTenthMs},
      {"a sine after the shortest pre-roll",
       {.preRollMs = 20.0, .noise = 0.001},
       P::None,
       kTenthMs},
      {"a piano-like attack", {.sound = Sound::Piano, .amplitude = 0.3, .hz = 261.6}, P::None},
      {"a piano-like attack over a -80 dBFS floor",
       {.sound = Sound::Piano, .amplitude = 0.3, .hz = 261.6, .noise = 0.0001},
       P::None,
       kTenthMs},
      {"a low note's swell", {.sound = Sound::Swell, .hz = 55.0}, P::None, kTenthMs},
      // Its first half-period stays below the threshold, and the samples around the zero
      // crossing after it inside the noise band; all the same, the onset is in that half-period.
      {"a low pad swelling over 1 s",
       {.sound = Sound::Swell, .amplitude = 0.1, .hz = 55.0, .riseMs = 1000.0, .noise = 0.0001},
       P::None,
       frames(5.0)},
      {"a sound that starts with the note", {.startMs = 0.0}, P::None},
      // Many interfaces' inputs have one; it is neither the noise nor the sound.
      {"a sine over a -38 dBFS DC offset", {.amplitude = 0.4, .offset = 0.012}, P::None},
      {"a middle C over a negative offset and a -60 dBFS floor",
       {.amplitude = 0.4, .hz = 261.6, .noise = 0.001, .offset = -0.05},
       P::None,
       kTenthMs},
      {"a piano-like attack over an offset and a -80 dBFS floor",
       {.sound = Sound::Piano, .amplitude = 0.3, .hz = 261.6, .noise = 0.0001, .offset = 0.012},
       P::None,
       kTenthMs},
      {"a clipped burst", {.amplitude = 1.5}, P::Clipping},
      {"a burst that clips only with the offset",
       {.amplitude = 0.995, .offset = 0.012},
       P::Clipping},
      {"a swell that clips only after 50 ms", {.sound = Sound::Swell, .amplitude = 1.5}, P::None},
  };
  for (const OnsetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> sound = c.take.record();
    const Onset onset = findOnset(sound, static_cast<std::size_t>(c.take.noteIndex()), kRate);
    EXPECT_EQ(onset.problem, c.problem);
    // The index is checked for the clipping cases too: a clipped burst is reported as a problem,
    // but its onset must still be found.
    EXPECT_NEAR(static_cast<double>(onset.index), static_cast<double>(c.take.startIndex()),
                static_cast<double>(c.tolerance));
  }
}

TEST(Onset, ReportsWhatCannotBeMeasured) {
  using P = Onset::Problem;
  // These cases check the problem alone, so the tolerance stays unused. The late burst is recorded
  // for 2500 ms after the note, so its sound is in the samples and NoSound must come from the time
  // limit.
  const OnsetCase cases[] = {
      {"silence", {.sound = Sound::Silence}, P::NoSound},
      {"a noise floor alone", {.sound = Sound::Silence, .noise = 0.005}, P::NoSound},
      {"a burst later than 2 s", {.startMs = 2100.0, .lengthMs = 2500.0}, P::NoSound},
      {"a synth still ringing (-26 dBFS at the note)",
       {.sound = Sound::Ringing, .amplitude = 0.2, .startMs = -400.0},
       P::AlreadySounding},
      {"noise at -34 dBFS", {.noise = 0.02}, P::AlreadySounding},
      {"a DC offset alone", {.sound = Sound::Silence, .offset = 0.012}, P::NoSound},
      {"a synth still ringing over an offset",
       {.sound = Sound::Ringing, .amplitude = 0.2, .startMs = -400.0, .offset = -0.012},
       P::AlreadySounding},
  };
  for (const OnsetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> sound = c.take.record();
    EXPECT_EQ(findOnset(sound, static_cast<std::size_t>(c.take.noteIndex()), kRate).problem,
              c.problem);
  }
}

// The threshold follows the noise, so a noisy interface does not trigger early; digital silence
// leaves it at the floor. The noise is measured around the input's offset.
TEST(Onset, SetsTheThresholdAboveTheNoise) {
  for (const double offset : {0.0, 0.03}) {
    SCOPED_TRACE(offset);
    // The two offsets must give the same noise figure. If the offset counted as noise, the second
    // pass would measure about 0.035 instead of 0.005.
    const std::vector<float> noisy = Take{.noise = 0.005, .offset = offset}.record();
    // The note index is written out here and must match Take's default pre-roll of 100 ms.
    const Onset loud = findOnset(noisy, static_cast<std::size_t>(frames(100.0)), kRate);
    // The expected value is the peak of the uniform noise, not its RMS, which would be about
    // 0.0029.
    EXPECT_NEAR(loud.noise, 0.005, 0.0002);
    EXPECT_NEAR(loud.threshold, Onset::kAboveNoise * loud.noise, 1e-6);
  }

  const std::vector<float> clean = Take{}.record();
  EXPECT_EQ(findOnset(clean, static_cast<std::size_t>(frames(100.0)), kRate).threshold,
            Onset::kFloor);
}

// A synth whose latency jitters: each repeat is found at its own burst, and the summary gives
// the middle one and the whole spread.
TEST(Onset, RepeatsWithJitterSummarizeToTheirMedianAndSpread) {
  // In frames, not milliseconds, and out of order. The middle value is 0 and the ends are 80
  // frames apart, about 1.67 ms.
  const long jitter[] = {-40, 0, 25, -10, 40};
  std::vector<double> latencies;
  for (const long frames : jitter) {
    // The shift is converted to milliseconds and rounded back to the same whole number of frames
    // by startIndex. Adding 100 keeps the seed positive, from 60 to 140, and gives each repeat its
    // own noise.
    const Take take{.startMs = 12.3 + frames * 1000.0 / kRate,
                    .noise = 0.001,
                    .seed = static_cast<unsigned>(frames + 100)};
    const std::vector<float> sound = take.record();
    const Onset onset = findOnset(sound, static_cast<std::size_t>(take.noteIndex()), kRate);
    // Stops at the first failed repeat, since its index would distort the median and the spread
    // checked below.
    ASSERT_EQ(onset.problem, Onset::Problem::None);
    latencies.push_back(static_cast<double>(onset.index - take.noteIndex()) * 1000.0 / kRate);
  }
  const Repeats repeats = summarize(latencies);
  EXPECT_NEAR(repeats.medianMs, 12.3, 0.1);
  EXPECT_NEAR(repeats.spreadMs, 80 * 1000.0 / kRate, 0.1);
}

TEST(Onset, SummarizesRepeats) {
  struct Case {
    std::vector<double> latencies;
    double median;
    double spread;
  };
  // No latencies give zeros, and one gives no spread. An even count averages the middle two: 10,
  // 11, 12, 20 has the median (11 + 12) / 2 = 11.5 and the spread 20 - 10 = 10.
  const Case cases[] = {
      {{}, 0.0, 0.0},
      {{12.3}, 12.3, 0.0},
      {{14.0, 12.0, 13.0}, 13.0, 2.0},
      {{20.0, 10.0, 11.0, 12.0}, 11.5, 10.0},
      {{5.0, 5.0, 5.5, 5.0, 4.5}, 5.0, 1.0},
  };
  for (const Case& c : cases) {
    const Repeats repeats = summarize(c.latencies);
    EXPECT_DOUBLE_EQ(repeats.medianMs, c.median) << ::testing::PrintToString(c.latencies);
    EXPECT_DOUBLE_EQ(repeats.spreadMs, c.spread) << ::testing::PrintToString(c.latencies);
  }
}

TEST(LatencyMeasurer, ProposesDelaysThatLineTheMeasuredDevicesUp) {
  using O = DeviceLatency::Outcome;
  struct Result {
    O outcome;
    double latencyMs;
  };
  struct Case {
    const char* name;
    std::vector<Result> results;
    // The device id of the result at the same position.
    std::vector<int> devices;
    // Delays in whole milliseconds, indexed by device id like the expected ones, so their order
    // can differ from that of the results.
    std::vector<std::uint32_t> current;
    std::vector<std::uint32_t> expected;
  };
  // A delay is the slowest measured latency minus the device's own, rounded: 31.0 - 12.3 = 18.7
  // gives 19. A TooWide result of 50.0 does not count as the slowest. A device id past the end
  // still does: device 5 at 20.0 gives device 0 a delay of 10, though it has no entry itself.
  const Case cases[] = {
      {"the slowest gets 0, the other the difference",
       {{O::Measured, 12.3}, {O::Measured, 31.0}},
       {0, 1},
       {7, 7},
       {19, 0}},
      {"by device id, not by position",
       {{O::Measured, 31.0}, {O::Measured, 12.3}},
       {2, 0},
       {5, 5, 5},
       {19, 5, 0}},
      {"0.6 ms rounds up", {{O::Measured, 10.0}, {O::Measured, 10.6}}, {0, 1}, {5, 5}, {1, 0}},
      {"0.4 ms rounds down", {{O::Measured, 10.0}, {O::Measured, 10.4}}, {0, 1}, {5, 5}, {0, 0}},
      {"a device that was not measured keeps its delay",
       {{O::Measured, 10.0}, {O::NoSound, 0.0}, {O::TooWide, 50.0}, {O::Measured, 20.4}},
       {0, 1, 2, 3},
       {4, 4, 4, 4},
       {10, 4, 4, 0}},
      {"nothing measured changes nothing",
       {{O::Cancelled, 0.0}, {O::Failed, 0.0}},
       {0, 1},
       {3, 8},
       {3, 8}},
      {"a device id beyond the delays is left out",
       {{O::Measured, 10.0}, {O::Measured, 20.0}},
       {0, 5},
       {1, 1},
       {10, 1}},
      {"at most 9999 ms", {{O::Measured, 0.0}, {O::Measured, 12000.0}}, {0, 1}, {0, 0}, {9999, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DeviceLatency> results;
    for (const Result& result : c.results) {
      DeviceLatency latency;
      latency.outcome = result.outcome;
      latency.latencyMs = result.latencyMs;
      results.push_back(latency);
    }
    EXPECT_EQ(LatencyMeasurer::proposeDelays(results, c.devices, c.current), c.expected);
  }
}

}  // namespace
}  // namespace tarvello
