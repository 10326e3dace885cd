#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

class QObject;

namespace tarvello {

class CycleRouter;
class SoundInput;

// Result of a MIDI service call: Ok, or why it failed.
enum class MidiResult { Ok, Error, BadDeviceId, NotEnabled, InvalidHandle, InvalidParam, NotReady };

// Identifies one open of one device. Handles are never reused within a process, so a
// notification that carries an old handle is recognised as belonging to an earlier open.
using MidiHandle = std::uint64_t;

// Asks for the service's default device, its first, where a device id is expected.
inline constexpr int kDefaultDevice = -1;

struct MidiDeviceCaps {
  std::string productName;
  std::uint16_t driverVersion = 0;  // major in bits 8-15, minor in bits 0-7
};

// System-exclusive bytes handed to the service: an input's receive buffer, which the service
// fills (`filled` of its `size` bytes), or the message of one long send of an output.
struct SysExBuffer {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t filled = 0;

  std::span<const std::uint8_t> bytes() const { return {data, size}; }
  std::span<const std::uint8_t> received() const { return {data, filled}; }
};

// Where an open input delivers what it receives. The calls come on the service's input
// thread, one at a time, never on the window thread, so a message's way from the device to
// the outputs never waits for the windows. No call is made once closeInput has returned.
class MidiInputReceiver {
 public:
  virtual ~MidiInputReceiver() = default;

  //! One short message, packed with the status in bits 0-7.
  virtual void shortData(MidiHandle handle, std::uint32_t message) = 0;
  //! The queued receive buffer back, holding one piece of system-exclusive data
  //! (filled long). The service delivers the next piece once it is queued again.
  virtual void longData(MidiHandle handle, SysExBuffer* buffer) = 0;
};

// The platform's MIDI devices. Ids are positions in the service's device lists, which keep
// every device seen during the run: a device that vanishes keeps its id and is absent, one
// that comes back is present again under it, and a new one is appended. An input delivers to its
// receiver on the service's input thread; an output's done notifications are posted to the QObject
// given at open as events (see MidiEvents.h), so they run on that object's thread. After closeInput
// or closeOutput has returned nothing more is delivered.
//
// queueReceiveBuffer, sendShort and sendLong may be called from any thread; every other call
// comes from the thread that owns the outputs' receivers (the window thread).
class MidiService {
 public:
  virtual ~MidiService() = default;

  virtual int inputDeviceCount() = 0;
  virtual int outputDeviceCount() = 0;
  virtual MidiResult inputCaps(int id, MidiDeviceCaps& caps) = 0;
  virtual MidiResult outputCaps(int id, MidiDeviceCaps& caps) = 0;

  virtual MidiResult openInput(MidiHandle& handle, int id, MidiInputReceiver& receiver) = 0;
  // Queues the receive buffer; the service fills it and hands it back as long data.
  virtual MidiResult queueReceiveBuffer(MidiHandle handle, SysExBuffer* buffer) = 0;
  virtual MidiResult startInput(MidiHandle handle) = 0;
  virtual MidiResult stopInput(MidiHandle handle) = 0;
  // Takes back the queued receive buffer and drops what was received and not yet delivered;
  // nothing more is delivered into that buffer.
  virtual MidiResult resetInput(MidiHandle handle) = 0;
  virtual MidiResult closeInput(MidiHandle handle) = 0;

  virtual MidiResult openOutput(MidiHandle& handle, int id, QObject* receiver) = 0;
  virtual MidiResult sendShort(MidiHandle handle, std::uint32_t message) = 0;
  // On success the buffer and its data stay in use until the done notification.
  virtual MidiResult sendLong(MidiHandle handle, SysExBuffer* buffer) = 0;
  // Returns the long sends still under way as done.
  virtual MidiResult resetOutput(MidiHandle handle) = 0;
  virtual MidiResult closeOutput(MidiHandle handle) = 0;

  // Why the last open of a device failed, in the backend's own words; empty when it did not.
  virtual std::string openFailure(bool input, int id) = 0;

  // 0 while the device is absent; otherwise a number that changes each time it comes back,
  // so that a port opened on an earlier arrival is known to be dead.
  virtual std::uint64_t deviceArrival(bool input, int id) = 0;
  // From now on the service looks for devices that appear or vanish, and for its MIDI system
  // when that has stopped, and calls changed on the calling thread, through its event loop,
  // after its lists changed. Looking never blocks a send or a delivery.
  virtual void watchDevices(std::function<void()> changed) = 0;

  // From now on the router is called from the service's cycle (JACK's, or one on the monotonic
  // clock) with what the input receives (which no receiver gets then), and writes to the open
  // outputs; null takes it away, once a cycle under way has ended.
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
