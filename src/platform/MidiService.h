#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvello {

class CycleRouter;
class SoundInput;

// Result of a MIDI service call: Ok, or why it failed.
enum class MidiResult { Ok, Error, BadDeviceId, InvalidHandle, NotReady };

// Identifies one open of one device. Handles are never reused within a process, so a
// notification that carries an old handle is recognised as belonging to an earlier open.
using MidiHandle = std::uint64_t;

// Asks for the service's default device, its first, where a device id is expected.
inline constexpr int kDefaultDevice = -1;

struct MidiDeviceCaps {
  std::string productName;
  std::uint16_t driverVersion = 0;  // major in bits 8-15, minor in bits 0-7
};

// The inputs the router tells apart (see MidiService::openInput).
inline constexpr std::size_t kInputSlots = 16;

// The platform's MIDI devices, and the cycle that routes between them. Ids are positions in the
// service's device lists, which keep every device seen during the run: a device that vanishes
// keeps its id and is absent, one that comes back is present again under it, and a new one is
// appended.
//
// Messages never pass through a call of this interface: what a started input receives goes to
// the router in the service's cycle (routeInCycle), which writes to the open outputs there.
// Every call comes from one thread (the window thread).
class MidiService {
 public:
  virtual ~MidiService() = default;

  virtual int inputDeviceCount() = 0;
  virtual int outputDeviceCount() = 0;
  virtual MidiResult inputCaps(int id, MidiDeviceCaps& caps) = 0;
  virtual MidiResult outputCaps(int id, MidiDeviceCaps& caps) = 0;

  // An open input hands what it receives to the router while it is started, as the router's
  // input slot (MidiCycle::Event::input): one open input a slot, below kInputSlots.
  virtual MidiResult openInput(MidiHandle& handle, int id, std::uint8_t slot) = 0;
  virtual MidiResult startInput(MidiHandle handle) = 0;
  virtual MidiResult stopInput(MidiHandle handle) = 0;
  virtual MidiResult closeInput(MidiHandle handle) = 0;

  // An open output is written to by the router, by its handle.
  virtual MidiResult openOutput(MidiHandle& handle, int id) = 0;
  virtual MidiResult closeOutput(MidiHandle handle) = 0;

  // Why the last open of a device failed, in the backend's own words; empty when it did not.
  virtual std::string openFailure(bool input, int id) = 0;

  // 0 while the device is absent; otherwise a number that changes each time it comes back,
  // so that a port opened on an earlier arrival is known to be dead.
  virtual std::uint64_t deviceArrival(bool input, int id) = 0;
  // From now on the service looks for devices that appear or vanish, and for its MIDI system
  // when that has stopped, and calls changed on the calling thread, through its event loop,
  // after its lists changed. Looking never holds up a cycle.
  virtual void watchDevices(std::function<void()> changed) = 0;

  // From now on the router is called from the service's cycle (JACK's, or one on the monotonic
  // clock) with what the started input receives, and writes to the open outputs; null takes it
  // away, once a cycle under way has ended. Without a router what arrives goes nowhere.
  virtual void routeInCycle(CycleRouter* router) = 0;
  // Where the service runs cycles only when needed (on the monotonic clock, see
  // ClockCycleSource): the longest a cycle waits while a message is held for its port, and a
  // cycle run soon because the routing changed (a port opened, Panic). A sample clock's cycles
  // run all the time, and need neither.
  virtual void setLongestCycleWait(std::chrono::microseconds /*wait*/) {}
  virtual void wakeCycle() {}
  // Whether an open port reaches its device, where a system links our ports to the devices'
  // (JACK): false once its link is missing (never made, or removed by someone else), with why
  // in the system's words where it said, else empty. A missing link is never made again by
  // the service itself: an open makes it.
  virtual bool linked(MidiHandle /*handle*/, std::string& /*why*/) { return true; }
  // From now on changed is called, on the calling thread through its event loop, when the link
  // of an open port comes or goes; an empty function ends the watch.
  virtual void watchLinks(std::function<void()> /*changed*/) {}
  // An output's delay, which a service on a sample clock reports as the port's latency.
  virtual void reportOutputDelay(MidiHandle /*handle*/, std::uint32_t /*milliseconds*/) {}
  // The audio input that hears synths, where the service has one (JACK); null elsewhere.
  virtual SoundInput* soundInput() { return nullptr; }
};

// Number of bytes a short message puts on the wire, from its status byte; 0 for a byte that
// starts no short message.
int shortMessageLength(std::uint8_t status);

}  // namespace tarvello

namespace tarvello {

// A handle no open in this process has had yet.
MidiHandle newMidiHandle();

}  // namespace tarvello
