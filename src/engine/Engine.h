#pragma once

#include <QObject>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Clock.h"
#include "MMTimer.h"
#include "MidiIO.h"
#include "Notify.h"
#include "OutputDev.h"
#include "Presets.h"
#include "Queue.h"
#include "RealTimeThread.h"
#include "Sounding.h"

namespace tarvello {

// What the engine works with; every part outlives the engine.
struct EngineEnvironment {
  MidiService& midi;
  TimerService& timers;
  const Clock& clock;
  const TDeviceCatalogue& catalogue;
  QString iniFileName;
};

// The router: every message the input delivers is queued with its due time and sent when it
// comes due. Holds the live routing state, loads it at Start, stores it at destruction, and
// reports every change through its eight notifications.
//
// Threads:
// - The input thread (the MIDI service's) queues each message as it arrives. One that is due
//   at once is sent there and then; for a later one it wakes the timer at its due time when it
//   is the first in the queue.
// - The timer's thread drains what is due on every periodic tick and every early wake.
// - The UI thread runs everything else: setters, presets, settings, port opens and closes,
//   and every notification. It is on no message's way: it holds guard_ only to change the
//   channel table or a delay, and never while a port opens or closes, a file is written or a
//   notification runs.
// guard_ keeps one insertion, one drain step and one change of the tables from overlapping;
// drainMutex_ lets one drain run at a time.
class TTarvelloEngine {
 public:
  static constexpr int kChannelCount = 16;
  static constexpr std::uint32_t kMaxDelayMs = 9999;
  // Settings files are read no further than this many delay entries.
  static constexpr int kMaxStoredDevices = 65536;

  explicit TTarvelloEngine(const EngineEnvironment& environment);
  ~TTarvelloEngine();
  TTarvelloEngine(const TTarvelloEngine&) = delete;
  TTarvelloEngine& operator=(const TTarvelloEngine&) = delete;

  // Loads the settings (opening the stored input and the outputs in use) and starts the timer.
  void Start();
  // Closes and opens again the input and every output in use, all closes before all opens.
  void Reopen();
  // After the catalogue's Refresh: takes in the devices it gained, closes the ports in use
  // whose device vanished and opens those whose device is there again, then notifies.
  void DevicesChanged(const TDeviceCatalogue::Changes& changes);
  // Silences everything at once: drops every short message not yet sent, then sends every
  // open output, on all 16 channels, a Note Off for each note still down there, Sustain Off,
  // All Sound Off and All Notes Off, and forgets what was sounding.
  void Panic();

  void LoadSettings();
  void SaveSettings();
  void LoadPresetMapping();
  void SavePresetMapping();

  void SetMidiInDevice(int index);
  void SetOutputDelay(int index, std::uint32_t milliseconds);
  void SetChannelDevice(int channel, int index);
  void SetTimerInterval(int interval);
  // The MIDI channel (1 to 16; 0 is off) on which a Program Change with number n selects the
  // preset at list position n, as choosing it in the main window does, instead of being
  // routed.
  void SetProgramChangeChannel(int channel);

  int MidiInDevice() const { return midiInDevice_; }
  std::uint32_t GetOutputDelay(int index) const;
  TDateTime GetOutputDelayTime(int index) const;
  int GetChannelDevice(int channel) const;
  TMidiIOState GetOutputState(int index) const;
  int TimerInterval() const { return timerInterval_; }
  int ProgramChangeChannel() const { return programChangeChannel_; }
  bool Busy() const { return busy_; }
  TDateTime Now() const { return clock_.Now(); }

  TPresets& Presets() { return *presets_; }
  TMidiInput& MidiIn() { return *midiIn_; }
  TMidiOutputDev& MidiOut(int index) { return *midiOuts_.at(static_cast<size_t>(index)); }
  int MidiOutCount() const { return static_cast<int>(midiOuts_.size()); }
  TMMTimer& Timer() { return *timer_; }
  const TMidiOutMessageList& OutQueue() const { return *outQueue_; }

  // Sends and frees every queued message that is due; waits for a drain under way on
  // another thread to end first. Timer or input thread.
  void ProcessDueMessages();

  // A message bound to the device its note began on has left, or been dropped. Called by the
  // drain, which holds the queue's guard.
  void SoundingMessageLeft(int device);

  // The eight notifications, all fired on the UI thread with the engine as sender.
  TNotify<TTarvelloEngine*, int> OnMidiInDeviceChanged;
  TNotify<TTarvelloEngine*, TMidiIOState> OnMidiInStateChanged;
  TNotify<TTarvelloEngine*, int, std::uint32_t> OnOutputDelayChanged;
  TNotify<TTarvelloEngine*, int, int> OnChannelDeviceChanged;  // channel, device
  TNotify<TTarvelloEngine*, int, TMidiIOState> OnOutputStateChanged;
  TNotify<TTarvelloEngine*, int> OnPresetIndexChanged;
  TNotify<TTarvelloEngine*, TPresets*> OnPresetsChanged;
  TNotify<TTarvelloEngine*, int> OnTimerIntervalChanged;
  TNotify<TTarvelloEngine*, int> OnProgramChangeChannelChanged;  // beside the eight
  TNotify<TTarvelloEngine*> OnDevicesChanged;  // the catalogue changed; after DevicesChanged

 private:
  void QueueShortMessage(std::uint32_t msg);
  // Queues one short message that arrived at `arrival` for a channel on `device`, where the
  // sounding record sends it. Under guard_; returns the earliest due time queued and whether
  // a message became first.
  void QueueRouted(std::uint32_t msg, TDateTime arrival, int device, TDateTime& due, bool& first);
  // A device that loses its last channel while notes or pedals still sound on it stays open
  // (the count keeps one hold) until the last of them has left. UI thread.
  void ReleaseOutput(int device);
  void ReleaseHeldOutput(int device);
  void QueueLongMessage(const std::uint8_t* data, std::uint32_t length);
  // After an insertion at `arrival`: sends at once what is due, or has the timer wake for a
  // new first. The clock is read once per message, on arrival.
  void Scheduled(TDateTime due, bool first, TDateTime arrival);
  // Asks the timer for a wake at `due`, as seen from `now`.
  void WakeAt(TDateTime due, TDateTime now);
  void SetRouting(bool routing);
  // Gives every output the catalogue lists a port and a place in the per-device tables.
  void AddOutputPorts();
  void QueueHeldMessages(int channel);

  struct HeldMessage {
    TDateTime arrival;
    std::uint32_t msg;
  };

  MidiService& midi_;
  const Clock& clock_;
  const TDeviceCatalogue& catalogue_;
  const QString iniFileName_;

  std::atomic<bool> busy_{false};
  // Between Start and destruction, and outside Reopen: messages may be sent from the input
  // thread and the timer be woken early.
  std::atomic<bool> routing_{false};
  // Presets being applied (nested when a handler selects another meanwhile), and a count of
  // applications begun, which tells an outer application that a newer one took over. UI thread.
  int applyingPreset_ = 0;
  std::uint64_t presetApplications_ = 0;
  int midiInDevice_ = -1;
  // The tables a message is routed by, and every table by device (these and midiOuts_ grow
  // when a device appears): written on the UI thread under guard_, read under guard_ on the
  // input and timer threads.
  std::vector<std::uint32_t> outputDelays_;
  std::array<int, kChannelCount> channelDevices_;
  std::vector<TDateTime> outputDelayTimes_;
  std::array<std::uint64_t, kChannelCount> channelChanges_{};  // changes begun; UI thread
  int timerInterval_ = 4;
  std::atomic<int> programChangeChannel_{0};  // read by the input thread
  bool started_ = false;

  std::vector<HeldMessage> held_;    // arrived before their channel had a device; guard_
  TSoundingRecord sounding_;         // guard_
  std::vector<int> soundingQueued_;  // messages queued for their note's device, by device; guard_
  std::vector<bool> keptSounding_;   // outputs held open for what sounds on them; guard_
  std::unique_ptr<QObject> uiContext_;  // where the MIDI threads hand the UI thread a release

  mutable RealTimeMutex guard_;  // the queue, the routing tables and held_
  RealTimeMutex drainMutex_;     // one drain at a time
  std::unique_ptr<TPresets> presets_;
  std::unique_ptr<TMidiInput> midiIn_;
  std::unique_ptr<TMidiOutMessageList> outQueue_;
  std::vector<std::unique_ptr<TMidiOutputDev>> midiOuts_;  // by device; grows under guard_
  std::unique_ptr<TMMTimer> timer_;
};

// The devices the settings file names: the stored input, the devices of the stored delays and
// those of every listed preset's channels; for the catalogue, which keeps a place for those
// that are absent.
TStoredDevices ReadStoredDevices(const QString& iniFileName);

// Keeps the catalogue and the engine up to date with the devices that appear and vanish, until
// the service's watch ends (watchDevices with no handler). UI thread.
void FollowDevices(MidiService& midi, TDeviceCatalogue& catalogue, TTarvelloEngine& engine);

// The process's single engine: created before the first window, destroyed after the last.
extern TTarvelloEngine* TheEngine;

}  // namespace tarvello
