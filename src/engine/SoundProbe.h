#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/CycleRouting.h"

namespace tarvello {

// Plays one test note to an output port at a known frame and records what our audio input
// hears around it: one repeat of a latency measurement. The note goes at the first frame of a
// cycle, ahead of anything the router writes there; its end goes the same way, never left out.
//
// arm, stop and the readers run on the window thread; process on the MIDI system's process
// thread, where it takes no lock and allocates nothing (arm allocates the recording).
class SoundProbe final : public CycleRouter {
 public:
  struct Shot {
    MidiHandle port = 0;
    std::array<std::uint8_t, 3> noteOn{};
    std::array<std::uint8_t, 3> noteOff{};
    std::uint32_t preFrames = 0;     // recorded before the note
    std::uint32_t lengthFrames = 0;  // from the note's start to its end
    std::uint32_t recordFrames = 0;  // recorded in all
    // Plays no note: sends the Note Off at once and records, to hear the synth fall quiet (a
    // late cycle may have lost the end of its last note).
    bool listenOnly = false;
  };

  // Starts a shot, which waits for the port to be connected; only while none runs.
  bool arm(const Shot& shot);
  // Ends the shot: a note played is ended in the next cycle.
  void stop() { stopping_.store(true, std::memory_order_release); }
  // Whether the shot is over and its note, if played, has ended.
  bool done() const { return state_.load(std::memory_order_acquire) == State::Done; }
  bool running() const;
  // Whether the note could not be written (the port went away).
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // The frames recorded so far, which may be read while more are recorded.
  std::size_t recorded() const { return recorded_.load(std::memory_order_acquire); }
  const float* samples() const { return recording_.data(); }
  // The recording's frame at which the note began; -1 before it was played.
  std::ptrdiff_t noteIndex() const { return noteIndex_.load(std::memory_order_acquire); }
  // Whether a cycle was left out while recording (the recording no longer keeps time).
  bool broken() const { return broken_.load(std::memory_order_acquire); }

  void process(MidiCycle& cycle) override;

 private:
  enum class State : std::uint8_t { Idle, Waiting, Recording, Done };

  // Writes at the cycle's first frame; false when the port did not take it.
  bool play(MidiCycle& cycle, const std::array<std::uint8_t, 3>& message);
  void record(const MidiCycle& cycle);

  Shot shot_;                     // set by arm before the shot starts
  std::vector<float> recording_;  // sized by arm, written by the process thread
  std::atomic<State> state_{State::Idle};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> recorded_{0};
  std::atomic<std::ptrdiff_t> noteIndex_{-1};
  std::atomic<bool> broken_{false};
  bool noteEnded_ = false;           // process thread, during a shot
  std::uint64_t expectedFrame_ = 0;  // process thread: where the next cycle should start
};

}  // namespace tarvello
