#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/MidiService.h"

namespace tarvello {

// One cycle of a MIDI system that runs on a sample clock (JACK): what arrived at the input
// during it, each message at its frame, and the outputs to write into, at frames of the
// cycle. Valid only during CycleRouter::process, on the system's process thread.
class MidiCycle {
 public:
  // Whether an output port can take a message now.
  enum class PortState : std::uint8_t {
    None,       // no port for this handle (not open, closed, or the system has gone)
    Waiting,    // the port is there but its connection to the device has not shown yet
    Connected,  // what is written reaches the device
  };

  struct Event {
    std::uint32_t frame;  // within the cycle
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t input = 0;  // which of the system's inputs it came from
  };

  // The cycle's first frame, counted from the system's start, and on across its restarts.
  std::uint64_t startFrame = 0;
  std::uint32_t frames = 0;  // the cycle's length
  std::uint32_t sampleRate = 0;

  virtual std::uint32_t inputCount() const = 0;
  virtual Event input(std::uint32_t index) const = 0;
  virtual PortState outputState(MidiHandle output) const = 0;
  // Writes one message at a frame of the cycle; per output, frames must not go backwards.
  // False when the output cannot take it: no port, its buffer full for this cycle, or the
  // message larger than a port carries (see largestMessage).
  virtual bool write(MidiHandle output, std::uint32_t frame, const std::uint8_t* data,
                     std::size_t size) = 0;
  // The largest message a port carries, in bytes.
  virtual std::size_t largestMessage() const = 0;
  // The sound our audio input received during the cycle, frames samples, or null where there
  // is none (see SoundInput).
  virtual const float* sound() const { return nullptr; }

 protected:
  ~MidiCycle() = default;
};

// Routes inside the MIDI system's cycle. process runs on the system's process thread: it must
// not lock, allocate, make a system call or touch Qt.
class CycleRouter {
 public:
  static constexpr std::uint64_t kNothingWaits = UINT64_MAX;

  virtual ~CycleRouter() = default;
  virtual void process(MidiCycle& cycle) = 0;
  // After a cycle, on the same thread: the frame of the earliest message still waiting (it
  // may have passed, for a message held for its port), or kNothingWaits. A system whose cycles
  // run only when needed sleeps until then.
  virtual std::uint64_t nextDue() const { return kNothingWaits; }
};

}  // namespace tarvello
