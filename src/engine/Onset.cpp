/*
 * Locates where a note's sound begins in a recording, and sums up repeated latencies. findOnset
 * takes offset and noise from the pre-roll through levelOf, searches forward for the first loud
 * sample, then walks back to where the rise leaves the noise. The clipping check comes last
 * because its window starts at that onset. summarize works apart from this, on latencies in
 * milliseconds.
 */
#include "engine/Onset.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

namespace {

std::size_t frames(double ms, std::uint32_t sampleRate) {
  return static_cast<std::size_t>(std::llround(ms * sampleRate / 1000.0));
}

float peak(std::span<const float> sound) {
  float level = 0.0f;
  for (const float sample : sound)
    level = std::max(level, std::abs(sample));
  return level;
}

}  // namespace

Level levelOf(std::span<const float> sound) {
  if (sound.empty()) return {};
  // Summed in double, so that a long stretch does not lose small samples to float rounding.
  double sum = 0.0;
  for (const float sample : sound)
    sum += sample;
  Level level;
  level.offset = static_cast<float>(sum / static_cast<double>(sound.size()));
  for (const float sample : sound)
    level.peak = std::max(level.peak, std::abs(sample - level.offset));
  return level;
}

Onset findOnset(std::span<const float> sound, std::size_t noteIndex, std::uint32_t sampleRate) {
  Onset onset;
  // Keeps first() within the recording; with the note at the end, the forward search has nothing
  // to read.
  noteIndex = std::min(noteIndex, sound.size());
  onset.index = noteIndex;
  const Level preRoll = levelOf(sound.first(noteIndex));
  onset.offset = preRoll.offset;
  onset.noise = preRoll.peak;
  const auto level = [&onset](float sample) { return std::abs(sample - onset.offset); };
  // A noise of 0.002 gives a threshold of 0.008; a silent pre-roll gives 0.001.
  onset.threshold = std::max(Onset::kAboveNoise * onset.noise, Onset::kFloor);
  if (onset.noise > Onset::kQuietLevel) {
    onset.problem = Onset::Problem::AlreadySounding;
    return onset;
  }

  const std::size_t end = std::min(sound.size(), noteIndex + frames(Onset::kListenMs, sampleRate));
  std::size_t loud = noteIndex;
  while (loud < end && level(sound[loud]) < onset.threshold)
    ++loud;
  if (loud == end) {
    onset.problem = Onset::Problem::NoSound;
    return onset;
  }

  const float band = std::max(Onset::kBandAboveNoise * onset.noise, Onset::kSilence);
  // At least one frame, since a gap of zero would end the walk back before its first step. At
  // 48000 Hz it is 960 frames.
  const std::size_t quietGap = std::max<std::size_t>(1, frames(Onset::kQuietGapMs, sampleRate));
  onset.index = loud;
  for (std::size_t index = loud, quiet = 0; index > noteIndex && quiet < quietGap;) {
    --index;
    if (level(sound[index]) > band) {
      onset.index = index;
      // Only an unbroken run inside the band ends the walk, so the count starts again.
      quiet = 0;
    } else {
      ++quiet;
    }
  }

  // The interface clips at full scale, whatever its offset.
  const auto clipEnd =
      std::min(sound.size(), onset.index + frames(Onset::kClipWindowMs, sampleRate));
  if (peak(sound.subspan(onset.index, clipEnd - onset.index)) >= Onset::kFullScale)
    onset.problem = Onset::Problem::Clipping;
  return onset;
}

Repeats summarize(std::vector<double> latenciesMs) {
  if (latenciesMs.empty()) return {};
  std::sort(latenciesMs.begin(), latenciesMs.end());
  // Latencies of 10, 11, 12 and 15 give a median of 11.5 and a spread of 5.
  const std::size_t middle = latenciesMs.size() / 2;
  const double median = latenciesMs.size() % 2 == 1
                            ? latenciesMs[middle]
                            : (latenciesMs[middle - 1] + latenciesMs[middle]) / 2.0;
  return {median, latenciesMs.back() - latenciesMs.front()};
}

}  // namespace tarvello
