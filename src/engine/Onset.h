#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvello {

// Where a synth's answer to a test note begins in a recording of it.
//
// The rule: the pre-roll (everything before the note) gives the input's offset, its mean, and
// the noise, its peak around that offset; many audio interfaces' inputs carry a small DC offset,
// which is neither noise nor sound, so every level but clipping is measured from it. The sound
// has been heard once a sample after the note reaches the threshold, max(kAboveNoise × noise,
// kFloor). The onset is the first sample of that rise: walking back from the first sample at the
// threshold, the earliest sample above the noise band (max(kBandAboveNoise × noise,
// kSilence)) that is not separated from it by kQuietGapMs of samples inside the band. A sound
// that starts at a zero crossing or swells slowly is so found where it leaves the noise, not
// where it first gets loud.
struct Onset {
  enum class Problem {
    None,
    NoSound,          // nothing reached the threshold within kListenMs of the note
    AlreadySounding,  // the pre-roll's noise is above kQuietLevel
    Clipping,         // a sample reached kFullScale within kClipWindowMs after the onset
  };

  // -40 dBFS: a louder pre-roll is a synth still ringing, or noise, and would put the threshold
  // within reach of the note's own level.
  static constexpr float kQuietLevel = 0.01f;
  // -60 dBFS: above dither and a quiet interface's hiss, well below any synth's note.
  static constexpr float kFloor = 0.001f;
  // 12 dB over the pre-roll's peak: the noise's peak over the seconds after the note stays below
  // it (white noise's peak grows by about 1.5 dB from 100 ms to 2 s).
  static constexpr float kAboveNoise = 4.0f;
  // 6 dB over the pre-roll's peak: a sample above it is sound, not the noise.
  static constexpr float kBandAboveNoise = 2.0f;
  // -100 dBFS: the band in a pre-roll of digital silence, just above rounding residue.
  static constexpr float kSilence = 1e-5f;
  // A low note starts with half-periods whose samples stay inside the band; a longer gap
  // separates the rise from anything before it.
  static constexpr double kQuietGapMs = 20.0;
  static constexpr double kListenMs = 2000.0;
  static constexpr double kClipWindowMs = 50.0;
  static constexpr float kFullScale = 0.999f;

  Problem problem = Problem::None;
  std::size_t index = 0;   // the onset's frame in the recording: for None and Clipping
  float offset = 0.0f;     // the pre-roll's mean, full scale 1
  float noise = 0.0f;      // the pre-roll's peak around its mean
  float threshold = 0.0f;  // the level the sound had to reach
};

// A stretch of sound's mean and its peak around it, as the onset's rule measures the pre-roll.
struct Level {
  float offset = 0.0f;
  float peak = 0.0f;
};
Level levelOf(std::span<const float> sound);

// Finds the onset in one repeat's recording: sound holds the pre-roll (at least 20 ms is
// expected) and what followed, noteIndex is the frame the note was played at.
Onset findOnset(std::span<const float> sound, std::size_t noteIndex, std::uint32_t sampleRate);

// A device's repeats taken together.
struct Repeats {
  double medianMs = 0.0;
  double spreadMs = 0.0;  // the largest minus the smallest
};

// Zero for both when there are no repeats.
Repeats summarize(std::vector<double> latenciesMs);

// The widest spread of repeats that is trusted. A steady synth's repeats agree to well under
// 1 ms (FluidSynth's piano over JACK, notes sent on a period's first frame: 0.3 ms); a hardware
// synth behind USB MIDI adds up to 1 ms of jitter from the bus's 1 ms frames. Wider than 2 ms,
// the onsets were found on different parts of the sound or the synth's latency really varies,
// and no single delay, set in whole ms, lines it up.
inline constexpr double kTrustedSpreadMs = 2.0;

}  // namespace tarvello
