// What the soak's parts share: its clock, what ends a run early, and the three synths the
// presets spread the played channels over.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>

namespace soak {

using Clock = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM: the run ends early and reports what it counted.
inline volatile std::sig_atomic_t interrupted = 0;
// Set by JACK's shutdown callback of any of the bench's clients.
inline std::atomic<bool> serverGone{false};

constexpr int kSynths = 3;
constexpr int kVanishing = 2;  // synth c
constexpr const char* kSynthNames[kSynths] = {"a", "b", "c"};
constexpr std::uint8_t kAllSynths = (1 << kSynths) - 1;
constexpr int kPlayedChannels = 6;  // 1 to 6; each preset spreads them over all three synths
constexpr int kProgramChannel = 16;
constexpr int kPresets = 3;

// The synth a preset sends a played channel to: each preset turns the channels one synth on.
inline int synthFor(int preset, int channel) {
  return channel < kPlayedChannels ? (channel + preset) % kSynths : 0;
}

inline std::uint8_t bitOf(int synth) {
  return static_cast<std::uint8_t>(1 << synth);
}

// The run's time, for what is told: seconds since it began.
class Stopwatch {
 public:
  void restart() { started_ = Clock::now(); }
  Clock::time_point started() const { return started_; }
  double seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

 private:
  Clock::time_point started_;
};

}  // namespace soak
