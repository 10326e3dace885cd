#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/CycleRouting.h"

namespace tarvello {

// Runs a CycleRouter for a MIDI system without a sample clock of its own (the ALSA sequencer,
// the virtual devices of the tests), so that one router serves every system. Time is counted
// by the monotonic clock in microseconds, as the frames of a 1 MHz clock: each message
// received is stamped as it arrives, and a cycle covers the frames from the end of the last
// one to now. A cycle runs as soon as input arrives, so a message without delay leaves at once,
// and when the earliest waiting message falls due; while nothing waits, nothing wakes. A
// message held for its port (not yet open or connected) is looked at again after the longest
// wait.
//
// What a cycle writes is sent there and then, through Ports: on a thread of ours, where a send
// may make a system call.
//
// Threads: receive and wake come from any thread; setRouter and setLongestWait from the one
// that owns the source. Cycles run on the source's thread once start has been called, else on
// whichever thread calls runCycle (the tests').
class ClockCycleSource {
 public:
  static constexpr std::uint32_t kFramesPerSecond = 1'000'000;
  static constexpr std::size_t kLargestMessage = 65536;

  // The system's outputs, as a cycle sees them.
  class Ports {
   public:
    virtual MidiCycle::PortState portState(MidiHandle port) = 0;
    // Sends one whole message at once; false when the port cannot take it.
    virtual bool send(MidiHandle port, std::span<const std::uint8_t> message) = 0;
    // The largest message a port carries, in bytes.
    virtual std::size_t largestMessage() const { return kLargestMessage; }

   protected:
    ~Ports() = default;
  };

  ClockCycleSource(const Clock& clock, Ports& ports);
  // Stops the thread: no cycle runs once this returns.
  ~ClockCycleSource();
  ClockCycleSource(const ClockCycleSource&) = delete;
  ClockCycleSource& operator=(const ClockCycleSource&) = delete;

  // The router from the next cycle on; null takes it away once a cycle under way has ended.
  void setRouter(CycleRouter* router);
  // How long a cycle waits at most while a message is held for its port.
  void setLongestWait(std::chrono::microseconds wait);

  // One message as it arrives from one of the inputs (by index), stamped now.
  void receive(std::span<const std::uint8_t> message, std::uint8_t input = 0);
  // Runs a cycle soon, as for input: the routing changed (a port opened, Panic).
  void wake();

  // Runs cycles on a thread of the source's own until stop or destruction.
  void start();
  void stop();

  // Runs one cycle up to now, and says when the next one is needed: max while nothing waits.
  Clock::time_point runCycle();
  // Returns once every message received so far has been through a cycle (a test's playing).
  void waitUntilRouted() const;

 private:
  class Cycle;

  std::uint64_t frameAt(Clock::time_point time) const;
  void run(std::stop_token stop);

  const Clock& clock_;
  Ports& ports_;
  const Clock::time_point epoch_;

  // Guards what arrived and the wake, between the input threads and the cycle.
  mutable std::mutex inputMutex_;
  std::condition_variable_any arrived_;
  std::vector<std::uint8_t> received_;  // records: frame (8 bytes), size (4), the bytes
  bool woken_ = false;
  std::uint64_t receivedCount_ = 0;
  std::atomic<std::uint64_t> routedCount_{0};

  // Held for a whole cycle: the router changes only between cycles.
  std::mutex cycleMutex_;
  CycleRouter* router_ = nullptr;
  std::chrono::microseconds longestWait_{4000};
  std::vector<std::uint8_t> taken_;  // the cycle's input
  std::vector<MidiCycle::Event> events_;
  std::uint64_t nextFrame_ = 0;  // the first frame of the next cycle

  std::jthread thread_;
};

}  // namespace tarvello
