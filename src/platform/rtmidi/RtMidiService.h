#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ClockCycleSource.h"
#include "platform/DeviceList.h"
#include "platform/MidiService.h"
#include "platform/RealTimeThread.h"

namespace tarvello {

// The ALSA sequencer's MIDI ports through RtMidi; without the sequencer, no device, and it is
// looked for once a second while the devices are watched. (JACK has a service of its own.)
//
// A device id keeps meaning the port first listed under it (by its whole name): an open looks
// that port up again and fails when it has gone. Once watched, the lists follow the ports that
// appear and vanish by looking once a second (RtMidi gives no notice of them). Ports of this
// program's own clients are never listed. No exception leaves this class.
//
// A router in the cycle runs on a ClockCycleSource's thread: each message is stamped as RtMidi
// hands it over, and what the router writes is sent from that thread.
class RtMidiService : public MidiService, private ClockCycleSource::Ports {
 public:
  explicit RtMidiService(std::string clientName);
  ~RtMidiService() override;
  RtMidiService(const RtMidiService&) = delete;
  RtMidiService& operator=(const RtMidiService&) = delete;

  // Whether the ALSA sequencer is open.
  bool hasSequencer() const { return alsa_ != nullptr; }

  // The largest system-exclusive message a send can carry; RtMidi drops larger ones silently.
  static constexpr std::size_t kMaxLongMessageBytes = 16 * 1024 - 8;

  int inputDeviceCount() override;
  int outputDeviceCount() override;
  MidiResult inputCaps(int id, MidiDeviceCaps& caps) override;
  MidiResult outputCaps(int id, MidiDeviceCaps& caps) override;

  MidiResult openInput(MidiHandle& handle, int id, std::uint8_t slot) override;
  MidiResult startInput(MidiHandle handle) override;
  MidiResult stopInput(MidiHandle handle) override;
  MidiResult closeInput(MidiHandle handle) override;

  MidiResult openOutput(MidiHandle& handle, int id) override;
  MidiResult closeOutput(MidiHandle handle) override;
  std::string openFailure(bool input, int id) override;
  std::uint64_t deviceArrival(bool input, int id) override;
  void watchDevices(std::function<void()> changed) override;
  void routeInCycle(CycleRouter* router) override;
  void setLongestCycleWait(std::chrono::microseconds wait) override;
  void wakeCycle() override;

 private:
  struct AlsaLister;
  struct Input;
  struct Output;

  // Opens the sequencer's listing clients; true when it answers.
  bool openSequencer();
  // Lists the ports again; true when one appeared or vanished.
  bool listPorts();
  // Lists, and tells the watcher when the lists changed; looks for the sequencer first while
  // there is none.
  void look();
  std::vector<std::string> currentPorts(bool input);
  bool isOwnPort(const std::string& identity) const;
  MidiResult setStarted(MidiHandle handle, bool started);
  // What a cycle sees of the outputs; on the cycle's thread.
  MidiCycle::PortState portState(MidiHandle port) override;
  bool send(MidiHandle port, std::span<const std::uint8_t> message) override;
  std::size_t largestMessage() const override { return kMaxLongMessageBytes; }
  Output* outputLocked(MidiHandle handle);
  // Opens device id for port (an Input or an Output), which then joins open under a new handle.
  template <typename Port>
  MidiResult openPort(bool input, int id, std::unique_ptr<Port> port,
                      std::map<MidiHandle, std::unique_ptr<Port>>& open, MidiHandle& handle);
  // Takes an open device out of its map, under mutex_; null for an unknown handle.
  template <typename Device>
  std::unique_ptr<Device> takeOpen(std::map<MidiHandle, std::unique_ptr<Device>>& open,
                                   MidiHandle handle);
  static constexpr bool kInput = true;
  static constexpr bool kOutput = false;
  std::string unavailable(bool input, int id) const;
  MidiResult openFailed(bool input, int id, MidiResult result, std::string reason);

  const std::string clientName_;
  std::unique_ptr<AlsaLister> alsa_;  // null while the sequencer cannot be opened
  // The devices by whole name, and the watch: the thread that opens and closes.
  DeviceList devices_;
  QObject watch_;                // context of the looks, gone with this object
  bool reportedAbsent_ = false;  // that the sequencer cannot be opened, once until it can
  bool looking_ = false;         // a look is under way
  bool lookAgain_ = false;       // and another was asked for meanwhile

  // Guards the open devices; never held while waiting for a MIDI thread, which may need it.
  RealTimeMutex mutex_;
  std::map<MidiHandle, std::unique_ptr<Input>> openInputs_;
  std::map<MidiHandle, std::unique_ptr<Output>> openOutputs_;

  // The cycles; the started inputs hand what they receive to them.
  MonotonicClock clock_;
  // Declared last, so destroyed first: its thread sends through the outputs above.
  ClockCycleSource cycles_{clock_, *this};
};

// The name under which a port is shown: its whole name without ALSA's trailing client:port
// numbers, which change when a device is plugged in again.
std::string portDisplayName(const std::string& identity);

}  // namespace tarvello
