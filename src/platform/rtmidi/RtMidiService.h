#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MidiService.h"
#include "RealTimeThread.h"

typedef struct _jack_client jack_client_t;

namespace tarvello {

class InputDelivery;

// The system's MIDI ports through RtMidi: the ALSA sequencer when it can be opened, otherwise
// a JACK server that is already running (one is never started); with neither, no device.
// Restricted to ALSA, it never turns to JACK: without the sequencer it has no device.
//
// A device id keeps meaning the port first listed under it (by its whole name): an open looks
// that port up again and fails when it has gone. Once watched, the lists follow the ports that
// appear and vanish: on JACK from the server's port registration notifications, on ALSA (for
// which RtMidi has none) by looking once a second; a JACK server that stops leaves every port
// absent and is looked for again once a second. Ports of this program's own clients are never
// listed. No exception leaves this class.
//
// An input's calls come from the thread that opens and closes it, or from inside its receiver
// (the receive buffer queued again), never from a third thread while it closes.
class RtMidiService : public MidiService {
 public:
  // Which of RtMidi's systems it may use: Any tries the ALSA sequencer, then JACK.
  enum class Api { Any, Alsa };

  explicit RtMidiService(std::string clientName, Api allowed = Api::Any);
  ~RtMidiService() override;
  RtMidiService(const RtMidiService&) = delete;
  RtMidiService& operator=(const RtMidiService&) = delete;

  // "ALSA", "JACK" or "none".
  std::string apiName() const;

  // With true, the JACK library's own messages go to standard error; without, they are
  // dropped: while a server is away, every look for it would print several lines a second.
  // What matters reaches the user in this program's own words (openFailure, the server's
  // going and coming back). Before the first service is made.
  static void SetVerbose(bool verbose);

  // The largest system-exclusive message a send can carry; RtMidi drops larger ones silently.
  static constexpr std::size_t kMaxLongMessageBytes = 16 * 1024 - 8;

  int inputDeviceCount() override;
  int outputDeviceCount() override;
  MidiResult inputCaps(int id, MidiDeviceCaps& caps) override;
  MidiResult outputCaps(int id, MidiDeviceCaps& caps) override;

  MidiResult openInput(MidiHandle& handle, int id, MidiInputReceiver& receiver) override;
  MidiResult addInputBuffer(MidiHandle handle, MidiHeader* header) override;
  MidiResult startInput(MidiHandle handle) override;
  MidiResult stopInput(MidiHandle handle) override;
  MidiResult resetInput(MidiHandle handle) override;
  MidiResult closeInput(MidiHandle handle) override;

  MidiResult openOutput(MidiHandle& handle, int id, QObject* receiver) override;
  MidiResult sendShort(MidiHandle handle, std::uint32_t message) override;
  MidiResult sendLong(MidiHandle handle, MidiHeader* header) override;
  MidiResult resetOutput(MidiHandle handle) override;
  MidiResult closeOutput(MidiHandle handle) override;
  std::string openFailure(bool input, int id) override;
  std::uint64_t deviceArrival(bool input, int id) override;
  void watchDevices(std::function<void()> changed) override;

 private:
  struct ListedPort {
    std::string identity;  // the whole name as the API reports it
    MidiDeviceCaps caps;
    std::uint64_t arrival = 0;  // 0 while absent
  };
  struct JackConnection;
  struct AlsaLister;
  struct Input;
  struct Output;

  void chooseApi();
  bool connectJack();
  bool jackGone() const;
  // Lists the ports again; true when one appeared, vanished or came back.
  bool listPorts();
  // Lists, and tells the watcher when the lists changed; looks for the MIDI system first
  // while there is none.
  void look();
  void postLook();
  std::vector<std::string> currentPorts(bool input);
  bool isOwnPort(const std::string& identity) const;
  bool verifyConnected(const std::string& ownPort, const std::string& identity) const;
  // The same just after a port opened, giving the connection time to show.
  bool awaitConnected(const std::string& ownPort, const std::string& identity) const;
  static int resolve(int id, const std::vector<ListedPort>& ports);
  // Runs action on the open input's delivery, outside mutex_; an unknown handle is an invalid
  // handle.
  MidiResult onInput(MidiHandle handle, const std::function<void(InputDelivery&)>& action);
  Output* outputLocked(MidiHandle handle);
  // Takes an open device out of its map, under mutex_; null for an unknown handle.
  template <typename Device>
  std::unique_ptr<Device> takeOpen(std::map<MidiHandle, std::unique_ptr<Device>>& open,
                                   MidiHandle handle);
  static constexpr bool kInput = true;
  static constexpr bool kOutput = false;
  std::string unavailable(bool input, int id) const;
  MidiResult openFailed(bool input, int id, MidiResult result, std::string reason);
  std::unique_ptr<Output> takeIdleOutput(const std::string& identity);
  void keepIdle(std::unique_ptr<Output> output);
  // Ends a port whose connection has gone only once its server has had time to finish
  // stopping, if that is why, or has taken in the connection of a port opened since: libjack
  // crashes when a port is closed while its server stops. One whose server has gone by then is
  // left behind (see Input).
  template <typename Port>
  void retire(std::unique_ptr<Port> port);

  static constexpr std::chrono::milliseconds kIdleOutputLifetime{3000};
  static constexpr std::chrono::milliseconds kRetireDelay{10000};

  static constexpr std::chrono::milliseconds kLookInterval{1000};

  const std::string clientName_;
  const Api allowed_;
  int api_ = 0;  // RtMidi::Api
  // Notices ports, connections and a server shutdown; shared with the outputs opened on it.
  std::shared_ptr<JackConnection> jack_;
  std::string
      jackRefusal_;  // why the last connection failed, in words; empty after one that did not
  std::unique_ptr<AlsaLister> alsa_;
  // The lists, their arrivals and the watch: the thread that opens and closes.
  std::vector<ListedPort> inputs_;
  std::vector<ListedPort> outputs_;
  std::uint64_t arrivals_ = 0;
  std::function<void()> devicesChanged_;
  QObject watch_;  // context of the looks, gone with this object
  QTimer lookTimer_;
  std::atomic<bool> lookPosted_{false};
  bool reportedAbsent_ = false;  // that no MIDI system answers, once until one does
  bool looking_ = false;         // a look is under way
  bool lookAgain_ = false;       // and another was asked for meanwhile

  // Guards the open devices; never held while waiting for a MIDI thread, which may need it.
  RealTimeMutex mutex_;
  std::map<MidiHandle, std::unique_ptr<Input>> openInputs_;
  std::map<MidiHandle, std::unique_ptr<Output>> openOutputs_;
  std::map<std::pair<bool, int>, std::string> openFailures_;  // (input?, id) -> why

  // Closed outputs kept for a while, by port; the thread that opens and closes only.
  std::map<std::string, std::unique_ptr<Output>> idleOutputs_;
  // Ports retired, by number: the thread that opens and closes only. A port that vanishes and
  // comes back again and again would otherwise gather a JACK client per return.
  std::map<std::uint64_t, std::shared_ptr<void>> retired_;
  std::uint64_t retirements_ = 0;
  QObject idleReaper_;  // context of the timers that drop them, gone with this object
};

// The name under which a port is shown: its whole name without ALSA's trailing client:port
// numbers, which change when a device is plugged in again.
std::string PortDisplayName(const std::string& identity);

}  // namespace tarvello
