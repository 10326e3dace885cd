#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/RoutingRules.h"
#include "engine/SoundingRecord.h"
#include "engine/ZeroedArray.h"
#include "engine/Zone.h"
#include "platform/CycleRouting.h"
#include "platform/ThreadRole.h"
#include "platform/TripleBuffer.h"

namespace tarvello {

// The routing as the window thread decides it, handed to the router whole.
struct RoutingPlan {
  static constexpr int kChannels = kMidiChannels;
  static constexpr std::size_t kMaxZones = 64;
  using Routes = tarvello::Routes;

  Routes routes{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  std::vector<Routes> presetRoutes;  // every preset's, by list position
  // Every preset's zones, by list position; no more than kMaxZones each are routed.
  std::vector<std::vector<Zone>> presetZones;
  int preset = -1;               // the position routes follows
  int programChangeChannel = 0;  // 1 to 16; 0 is off
  // The Program Changes the window thread has taken in: until it has taken in the last one,
  // the router keeps the routes that one switched to.
  std::uint64_t programChanges = 0;
  std::vector<std::uint32_t> delayMs;  // by device
  std::vector<MidiHandle> ports;       // by device; 0 while it has no open port
  // By device: it has gone from the system for now. What ends its notes and pedals waits
  // for it to come back; nothing else does.
  std::vector<bool> missing;
};

// Routes inside the MIDI system's cycle (JACK's process callback). Each message keeps its
// frame: one for a device without delay is written in the cycle it arrived in, at its frame;
// a delayed one at its arrival frame plus the delay in frames, in whichever cycle holds that
// frame, or at the start of the next cycle when that frame has passed (after an xrun). Per
// device, nothing overtakes what was queued before it. System-exclusive messages go at once
// to every open output, in order with the messages around them. Notes and pedals end where
// they began. A Program Change on the chosen channel switches the routing at its frame.
//
// What waits for a port goes once the port is connected: a port whose connection has not
// shown yet, or a device a Program Change routed to before the window thread opened its port.
// Waiting past kMaxLate drops a message; a release waits kReleaseWaitFactor times as long,
// counted from when its device was last missing: for a missing device, releases wait until it
// is back. A wait counts from the message's due time, or from when its port was last
// connected, whichever is later: what a full port held back has not been waiting for it. A release
// always finds room in a device's queue: other messages leave some free, and when none is left the
// oldest message that releases nothing gives way.
//
// Where the routed preset has zones for an input and channel, they route that channel's
// messages from that input instead of its channel row: a note to every zone whose key and
// velocity ranges hold it, transposed, on the zone's channel, at the zone's velocity; anything
// else to every zone, once per device and channel. A note's end goes where its Note On went,
// whatever the zones are by then.
//
// A system-exclusive message may arrive in pieces (a long dump through a bridge from the ALSA
// sequencer): the pieces are joined and the whole goes when its end has come. A piece of
// anything else, or a status byte before the end, drops it whole; real-time messages between
// the pieces go as ever. One input's pieces are joined at a time: what other inputs play
// meanwhile goes as ever, but a message in pieces from one of them is dropped whole.
//
// A device gets its queues when a plan first names it, so that devices never routed to cost
// nothing.
//
// Threads: process runs on the system's process thread and takes no lock, allocates nothing
// and makes no system call (but for a debug build's thread check, which allocates once, in the
// first cycle). Everything else is for one other thread (the window thread, the one that
// constructs the router), which hands over plans and takes back traffic counts and Program
// Changes, lock-free; the traffic counts may be read on any thread.
class FrameRouter final : public CycleRouter {
 public:
  static constexpr int kMaxDevices = 256;             // devices beyond are not routed
  static constexpr std::size_t kQueueLength = 32768;  // messages waiting per device
  static constexpr std::size_t kSysExBytes = 65536;   // system-exclusive bytes waiting
  // Places in a queue only releases may take.
  static constexpr std::size_t kReleaseRoom = 4096;

  FrameRouter();
  ~FrameRouter() override;
  FrameRouter(const FrameRouter&) = delete;
  FrameRouter& operator=(const FrameRouter&) = delete;

  // The process thread's.
  void process(MidiCycle& cycle) override;
  std::uint64_t nextDue() const override;

  // The window thread's.
  // The routing from the next cycle on. Devices the plan names get their queues first.
  void publish(const RoutingPlan& plan);
  // In the next cycle: drops what waits, then sends every open output, on all 16 channels,
  // a Note Off for each note still down there or whose Note Off was dropped, and the
  // controllers of kPanicControllers.
  void panic();
  // Program Changes on the chosen channel so far, and the number of the last.
  std::uint64_t programChanges() const;
  int lastProgramChange() const;
  // Notes and pedals down on a device, plus the messages of notes and pedals waiting for it:
  // 0 once nothing sounds there, or will.
  int sounding(int device) const;
  // The size of a system-exclusive message larger than a port carries, once; then 0.
  std::size_t takeTooLarge();
  // Whether the device's queue was full and dropped a message since the last call.
  bool takeOverflow(int device);

  // The last Note On played on any input: its key in bits 0-6, above them a count of Note Ons,
  // so that the same key struck again shows; 0 before the first.
  std::uint64_t lastNoteOn() const { return lastNoteOn_.load(std::memory_order_relaxed); }
  // The keys held on each channel of any input, as played (from a Note On to its Note Off, or
  // Panic): bit key % 64 of word channel * 2 + key / 64.
  using KeysDown = std::array<std::uint64_t, RoutingPlan::kChannels * 2>;
  KeysDown keysDown() const {
    KeysDown keys{};
    for (std::size_t word = 0; word < keys.size(); ++word)
      keys[word] = keysDown_[word].load(std::memory_order_relaxed);
    return keys;
  }

  // Any thread: messages received, and sent per device, counting on.
  std::uint32_t inputTraffic() const { return inputTraffic_.load(std::memory_order_relaxed); }
  std::uint32_t outputTraffic(int device) const;

 private:
  struct Device;
  struct Waiting;

  void takePlan();
  void addDevice(int id);
  void route(const MidiCycle::Event& event, std::uint64_t arrival, std::uint32_t sampleRate,
             std::size_t largest);
  void routeShort(std::uint32_t message, int input, std::uint64_t arrival,
                  std::uint32_t sampleRate);
  // Where a channel message from an input goes now: to its channel's zones in the routed
  // preset, or where there are none, to its channel's device. Returns how many of targets it
  // filled.
  std::size_t targetsOf(std::uint32_t message, int input,
                        std::array<Target, RoutingPlan::kMaxZones>& targets) const;
  void queue(int device, std::uint64_t due, std::uint32_t message, bool bound);
  void queueSysEx(int device, std::uint64_t due, const std::uint8_t* data, std::size_t size);
  void routeSysEx(const std::uint8_t* data, std::size_t size, std::uint64_t arrival,
                  std::size_t largest);
  // Joins a piece of a system-exclusive message (its first, or one after), routing it once
  // whole.
  void continueSysEx(const MidiCycle::Event& event, std::uint64_t arrival, std::size_t largest);
  void tooLarge(std::size_t size);
  // Follows the keys held as played, and the last Note On, for keysDown and lastNoteOn.
  void followKeys(std::uint32_t message, int input);
  void send(int device, MidiCycle& cycle);
  void panicAt(std::uint64_t now);
  Device* device(int id) const;

  std::array<std::atomic<Device*>, kMaxDevices> devices_{};
  std::vector<std::unique_ptr<Device>> owned_;  // the window thread's
  // The ids of the devices with queues, in the order they got them: the cycle visits these
  // only. Written before the count that publishes them, never changed after.
  std::array<int, kMaxDevices> withQueues_{};
  std::atomic<int> withQueuesCount_{0};
  TripleBuffer<RoutingPlan> plans_;

  // The process thread's.
  const RoutingPlan* plan_ = nullptr;
  RoutingPlan::Routes routes_;
  int routedPreset_ = -1;
  std::uint64_t programChangesSeen_ = 0;
  std::uint64_t panicsDone_ = 0;
  std::uint64_t now_ = 0;  // the current cycle's first frame
  SoundingRecord sounding_;
  // A system-exclusive message arriving in pieces, joined; empty while none is under way.
  ZeroedArray<std::uint8_t> sysExPieces_;
  std::size_t sysExPiecesSize_ = 0;
  std::uint8_t sysExPiecesInput_ = 0;  // the input they come from
  bool sysExPiecesTooLarge_ = false;

  std::atomic<std::uint64_t> programChanges_{0};
  std::atomic<int> lastProgramChange_{-1};
  std::atomic<std::uint64_t> lastNoteOn_{0};
  // Played keys held, per input, channel and key (the process thread's), and per channel and
  // key over every input, published for keyDown.
  std::bitset<SoundingRecord::kInputs * RoutingPlan::kChannels * 128> inputKeysDown_;
  std::array<std::uint8_t, RoutingPlan::kChannels * 128> inputsHolding_{};
  std::array<std::atomic<std::uint64_t>, RoutingPlan::kChannels * 128 / 64> keysDown_{};
  std::atomic<std::uint64_t> panics_{0};
  std::atomic<std::uint32_t> inputTraffic_{0};
  std::atomic<std::size_t> tooLarge_{0};

  ThreadRole processThread_;
  ThreadRole windowThread_;
};

}  // namespace tarvello
