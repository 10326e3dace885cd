/*
 * Runs one shot as a state machine shared by two threads. arm fills in the shot and hands it over
 * as Waiting; process takes it through Recording to Done, one cycle per call, writing any note
 * message before record copies that cycle's sound. Progress comes back through atomics, while the
 * shot and the buffer stay plain because arm refuses to touch them during a run.
 */
#include "engine/SoundProbe.h"

#include <algorithm>

namespace tarvello {

bool SoundProbe::arm(const Shot& shot) {
  if (running()) return false;
  shot_ = shot;
  recording_.assign(shot.recordFrames, 0.0F);
  stopping_.store(false);
  failed_.store(false);
  recorded_.store(0);
  noteIndex_.store(-1);
  broken_.store(false);
  noteEnded_ = false;
  // Stored last, with release, so that the process thread, once it sees Waiting, also sees the
  // shot, the sized recording and the reset flags.
  state_.store(State::Waiting, std::memory_order_release);
  return true;
}

bool SoundProbe::running() const {
  const State state = state_.load(std::memory_order_acquire);
  return state == State::Waiting || state == State::Recording;
}

void SoundProbe::process(MidiCycle& cycle) {
  const State state = state_.load(std::memory_order_acquire);
  if (state != State::Waiting && state != State::Recording) return;
  const bool stopping = stopping_.load(std::memory_order_acquire);
  const bool played = noteIndex_.load(std::memory_order_relaxed) >= 0;
  // Comes before the port is looked at, so a shot still waiting for its connection can be stopped
  // too.
  if (stopping) {
    if (played && !noteEnded_) play(cycle, shot_.noteOff);
    state_.store(State::Done, std::memory_order_release);
    return;
  }
  if (state == State::Waiting) {
    if (cycle.outputState(shot_.port) != MidiCycle::PortState::Connected) return;
    state_.store(State::Recording, std::memory_order_relaxed);
  }
  const std::size_t at = recorded_.load(std::memory_order_relaxed);
  if (shot_.listenOnly) {
    if (!noteEnded_) play(cycle, shot_.noteOff);
    noteEnded_ = true;
  } else if (!played && at >= shot_.preFrames) {
    if (!play(cycle, shot_.noteOn)) {
      failed_.store(true, std::memory_order_release);
      state_.store(State::Done, std::memory_order_release);
      return;
    }
    // The note starts on a cycle boundary, not exactly at preFrames: with preFrames 1000 and
    // cycles of 256 frames, it goes at frame 1024.
    noteIndex_.store(static_cast<std::ptrdiff_t>(at), std::memory_order_release);
  } else if (played && !noteEnded_ &&
             at - static_cast<std::size_t>(noteIndex_.load(std::memory_order_relaxed)) >=
                 shot_.lengthFrames) {
    play(cycle, shot_.noteOff);  // a port gone has taken the note with it
    noteEnded_ = true;
  }
  record(cycle);
  if (noteEnded_ && recorded_.load(std::memory_order_relaxed) >= recording_.size())
    state_.store(State::Done, std::memory_order_release);
}

bool SoundProbe::play(MidiCycle& cycle, const std::array<std::uint8_t, 3>& message) {
  return cycle.write(shot_.port, 0, message.data(), message.size());
}

void SoundProbe::record(const MidiCycle& cycle) {
  const std::size_t at = recorded_.load(std::memory_order_relaxed);
  // The first recorded cycle has no predecessor, so expectedFrame_ is still left from an earlier
  // shot and is not compared.
  if (at > 0 && cycle.startFrame != expectedFrame_) broken_.store(true, std::memory_order_release);
  expectedFrame_ = cycle.startFrame + cycle.frames;
  const std::size_t count = std::min<std::size_t>(cycle.frames, recording_.size() - at);
  if (count == 0) return;
  // Without sound the zeros from arm stay, and the count still advances, so later frames keep
  // their place in time.
  if (const float* sound = cycle.sound())
    std::copy_n(sound, count, recording_.begin() + static_cast<std::ptrdiff_t>(at));
  recorded_.store(at + count, std::memory_order_release);
}

}  // namespace tarvello
