#pragma once

#include <QObject>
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
//
// The ports are listed once, at construction, and a device id keeps meaning the port listed
// under it: an open looks that port up again by its whole name and fails when it has gone.
// Ports of this program's own clients are never listed. No exception leaves this class.
class RtMidiService : public MidiService {
 public:
  explicit RtMidiService(std::string clientName);
  ~RtMidiService() override;
  RtMidiService(const RtMidiService&) = delete;
  RtMidiService& operator=(const RtMidiService&) = delete;

  // "ALSA", "JACK" or "none".
  std::string apiName() const;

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

 private:
  struct ListedPort {
    std::string identity;  // the whole name as the API reports it
    MidiDeviceCaps caps;
  };
  struct Input;
  struct Output;

  void chooseApi();
  void listPorts();
  bool isOwnPort(const std::string& identity) const;
  bool verifyConnected(const std::string& ownPort, const std::string& identity) const;
  static int resolve(int id, const std::vector<ListedPort>& ports);
  // Runs action on the open input's delivery; an unknown handle is an invalid handle.
  MidiResult onInput(MidiHandle handle, const std::function<void(InputDelivery&)>& action);
  Output* outputLocked(MidiHandle handle);
  static constexpr bool kInput = true;
  static constexpr bool kOutput = false;
  std::string unavailable(int id) const;
  MidiResult openFailed(bool input, int id, MidiResult result, std::string reason);
  std::unique_ptr<Output> takeIdleOutput(const std::string& identity);
  void keepIdle(std::unique_ptr<Output> output);

  static constexpr std::chrono::milliseconds kIdleOutputLifetime{3000};

  const std::string clientName_;
  int api_ = 0;                         // RtMidi::Api
  jack_client_t* jackWatch_ = nullptr;  // notices a server shutdown and checks connections
  std::atomic<bool> serverGone_{false};
  std::vector<ListedPort> inputs_;
  std::vector<ListedPort> outputs_;

  RealTimeMutex mutex_;  // guards the open devices
  std::map<MidiHandle, std::unique_ptr<Input>> openInputs_;
  std::map<MidiHandle, std::unique_ptr<Output>> openOutputs_;
  std::map<std::pair<bool, int>, std::string> openFailures_;  // (input?, id) -> why

  // Closed outputs kept for a while, by port; the thread that opens and closes only.
  std::map<std::string, std::unique_ptr<Output>> idleOutputs_;
  QObject idleReaper_;  // context of the timers that drop them, gone with this object
};

// The name under which a port is shown: its whole name without ALSA's trailing client:port
// numbers, which change when a device is plugged in again.
std::string PortDisplayName(const std::string& identity);

}  // namespace tarvello
