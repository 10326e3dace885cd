#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/FrameRouter.h"
#include "engine/OutgoingQueue.h"
#include "engine/OutputDevice.h"
#include "engine/PresetList.h"
#include "engine/SoundingRecord.h"
#include "midi/DeviceCatalogue.h"
#include "midi/MidiInput.h"
#include "midi/MidiOutput.h"
#include "midi/PeriodicTimer.h"
#include "platform/Clock.h"
#include "platform/RealTimeThread.h"

namespace tarvello {

// What the engine works with; every part outlives the engine.
struct EngineEnvironment {
  MidiService& midi;
  TimerService& timers;
  const Clock& clock;
  const DeviceCatalogue& catalogue;
  QString iniFileName;
};

// The router: every message the input delivers is queued with its due time and sent when it
// comes due. Holds the live routing state, loads it at Start, stores it at destruction, and
// reports every change through its signals.
//
// Threads:
// - The input thread (the MIDI service's) routes and queues each message as it arrives. One
//   that is due at once is sent there and then; for a later one it wakes the timer at its due
//   time when it is the first in the queue. A Program Change that selects a preset switches the
//   routing there too, so that the very next message follows the new preset; the window thread
//   then opens its ports and stores the settings, while messages for a port not open yet wait.
// - The timer's thread drains what is due on every periodic tick and every early wake.
// - The UI thread runs everything else: setters, presets, settings, port opens and closes,
//   and every signal. It is on no message's way: it holds guard_ only to change the routing
//   tables or a delay, and never while a port opens or closes, a file is written or a signal
//   is emitted.
// guard_ keeps one insertion, one drain step and one change of the tables from overlapping;
// drainMutex_ lets one drain run at a time.
//
// Per device, messages leave in the order they arrived: a message is never due before the one
// queued for its device last, even when the device's delay was lowered in between.
class Engine : public QObject {
  Q_OBJECT

 public:
  static constexpr int kChannelCount = 16;
  static constexpr std::uint32_t kMaxDelayMs = 9999;
  // Settings files are read no further than this many delay entries.
  static constexpr int kMaxStoredDevices = 65536;

  explicit Engine(const EngineEnvironment& environment);
  ~Engine() override;

  // Loads the settings (opening the stored input and the outputs in use) and starts the timer.
  void start();
  // Closes and opens again the input and every output in use, all closes before all opens.
  void reopen();
  // After the catalogue's Refresh: takes in the devices it gained, closes the ports in use
  // whose device vanished and opens those whose device is there again, then emits devicesChanged.
  void applyDeviceChanges(const DeviceCatalogue::Changes& changes);
  // Silences everything at once: drops every short message not yet sent, then sends every
  // open output, on all 16 channels, a Note Off for each note still down there, Sustain Off,
  // All Sound Off and All Notes Off, and forgets what was sounding.
  void panic();

  // Forgets an output that is missing: the channels on it move to the first output still
  // remembered, and it is no longer listed, given a delay or named in the settings file (the
  // file is written at once). It is remembered again when it comes back. False, with nothing
  // changed, for a device that is present, already forgotten, or the last one remembered.
  bool forgetOutput(int device);
  bool outputForgotten(int device) const {
    return forgottenOutputs_.at(static_cast<std::size_t>(device));
  }

  void loadSettings();
  void saveSettings();
  void loadPresetMapping();
  void savePresetMapping();

  void setMidiInDevice(int index);
  void setOutputDelay(int index, std::uint32_t milliseconds);
  void setChannelDevice(int channel, int index);
  void setTimerInterval(int interval);
  // The MIDI channel (1 to 16; 0 is off) on which a Program Change with number n selects the
  // preset at list position n, as choosing it in the main window does, instead of being
  // routed.
  void setProgramChangeChannel(int channel);

  int midiInDevice() const { return midiInDevice_; }
  std::uint32_t outputDelay(int index) const;
  // The device the window shows and stores for a channel; the port it holds open.
  int channelDevice(int channel) const;
  // The device a channel's messages are routed to now. Under guard_ (the drain's Send).
  int routedDevice(int channel) const { return routes_[static_cast<std::size_t>(channel)]; }
  MidiPortState outputState(int index) const;
  int timerInterval() const { return timerInterval_; }
  int programChangeChannel() const { return programChangeChannel_; }
  bool busy() const { return busy_; }
  Clock::time_point now() const { return clock_.now(); }

  PresetList& presets() { return *presets_; }
  MidiInput& midiIn() { return *midiIn_; }
  OutputDevice& midiOut(int index) { return *midiOuts_.at(static_cast<size_t>(index)); }
  int midiOutCount() const { return static_cast<int>(midiOuts_.size()); }
  PeriodicTimer& timer() { return *timer_; }
  const OutgoingQueue& outQueue() const { return *outQueue_; }

  // Sends and frees every queued message that is due; waits for a drain under way on
  // another thread to end first. Timer or input thread.
  void processDueMessages();

  // True when the MIDI service routes inside its own cycle (JACK): the engine then hands the
  // routing to a FrameRouter, and neither its queue nor its timer carries messages.
  bool routesInCycle() const { return frameRouter_ != nullptr; }
  // Messages received, and sent per device, counting on, whichever path they took.
  std::uint32_t inputTraffic() const;
  std::uint32_t outputTraffic(int device) const;

  // A message bound to the device its note began on has left, or been dropped. Called by the
  // drain, which holds the queue's guard.
  void soundingMessageLeft(int device);

  // All emitted on the UI thread, at the moment of the change. The windows connect with
  // Qt::DirectConnection: a receiver may call the engine again, and sees the change at once.
 signals:
  void midiInDeviceChanged(int device);
  void midiInStateChanged(tarvello::MidiPortState state);
  void outputDelayChanged(int device, std::uint32_t milliseconds);
  void channelDeviceChanged(int channel, int device);
  void outputStateChanged(int device, tarvello::MidiPortState state);
  void presetIndexChanged(int index);
  void presetsChanged();  // the list of preset names
  void timerIntervalChanged(int interval);
  void programChangeChannelChanged(int channel);
  // The catalogue changed, or an output was forgotten; after applyDeviceChanges and forgetOutput.
  void devicesChanged();

 private:
  // A message that cannot be queued yet: it arrived during start-up before its channel had a
  // device, or its device's port is still opening after a Program Change switched the routing.
  // It goes on, with its delay counted from its arrival, once the port is open.
  struct HeldMessage {
    Clock::time_point arrival;
    std::uint32_t msg;
    int device;  // where it goes; -1 while its channel has no device yet
    bool bound;  // to the device its note or pedal began on, rather than by its channel
  };
  // At most this many wait (reserved up front: holding allocates nothing on the input thread).
  static constexpr std::size_t kMaxHeld = 4096;
  // A held message that would sound later than this after its due time is dropped; a release
  // (Note Off, a pedal lifted) still goes, so that nothing is left sounding.
  static constexpr std::chrono::milliseconds kMaxLate{500};
  // The due time of nothing queued: the clock's epoch, which no message is due at.
  static constexpr Clock::time_point kNotDue{};
  using Routes = std::array<int, kChannelCount>;
  using StoredMapping = std::array<QString, kChannelCount>;  // device names, as stored

  void queueShortMessage(std::uint32_t msg);
  // Switches the routing to the preset at position for the very next message, and has the UI
  // thread select it. Input thread.
  void programChange(int position);
  // Selects the preset a Program Change switched the routing to, opening its ports and storing
  // the settings. UI thread.
  void applyProgramChange(int position, bool rerouted);
  // Routes one short message that arrived at `arrival` on its way to `device` (the channel's
  // now) through the sounding record, and queues or holds what it sends. Under guard_;
  // returns the earliest due time queued and whether a message became first.
  void routeLocked(std::uint32_t msg, Clock::time_point arrival, int device, Clock::time_point& due,
                   bool& first);
  // Queues, or holds while its port cannot take it yet. Under guard_.
  void dispatchLocked(const HeldMessage& message, Clock::time_point& due, bool& first);
  void queueLocked(const HeldMessage& message, Clock::time_point& due, bool& first);
  bool mustHoldLocked(int device) const;
  // Queues what was held and can go now, in arrival order; drops what is late. Under guard_.
  void releaseHeldLocked(Clock::time_point now, Clock::time_point& due, bool& first);
  void releaseHeld();
  // A device that loses its last channel while notes or pedals still sound on it stays open
  // (the count keeps one hold) until the last of them has left. UI thread.
  void releaseOutput(int device);
  void releaseHeldOutput(int device);
  void queueLongMessage(std::span<const std::uint8_t> bytes);
  // After an insertion at `arrival`: sends at once what is due, or has the timer wake for a
  // new first. The clock is read once per message, on arrival.
  void scheduled(Clock::time_point due, bool first, Clock::time_point arrival);
  // Asks the timer for a wake at `due`, as seen from `now`.
  void wakeAt(Clock::time_point due, Clock::time_point now);
  void setRouting(bool routing);
  // Gives every output the catalogue lists a port and a place in the per-device tables.
  void addOutputPorts();
  // Stores the live assignment under the active preset, reporting a failed write: playing
  // never depends on one.
  void storePresetMapping();
  // The stored assignment of a preset, from memory once it has been read or stored.
  const StoredMapping& presetMapping(const QString& name);
  Routes resolveMapping(const StoredMapping& mapping) const;
  // Where a channel goes whose stored device is unknown or forgotten: the first one remembered.
  int firstRememberedOutput() const;
  // Every preset's routes by list position, for the input thread's Program Changes.
  void updatePresetRoutes();
  // Hands the routing as it now stands to the router in the cycle. Not while a preset is
  // being applied: the router then gets it whole, once applied. UI thread.
  void publishPlan();
  // What the cycle hands back: a preset chosen by Program Change, a message too large for a
  // port, outputs kept open for notes that have ended since. UI thread, on a timer.
  void takeBackFromCycle();

  MidiService& midi_;
  const Clock& clock_;
  const DeviceCatalogue& catalogue_;
  const QString iniFileName_;

  std::atomic<bool> busy_{false};
  // Between Start and destruction, and outside Reopen: messages may be sent from the input
  // thread and the timer be woken early.
  std::atomic<bool> routing_{false};
  // Presets being applied (nested when a signal's receiver selects another meanwhile), and a count
  // of applications begun, which tells an outer application that a newer one took over. UI thread.
  int applyingPreset_ = 0;
  std::uint64_t presetApplications_ = 0;
  int midiInDevice_ = -1;
  // The tables by device (these and midiOuts_ grow when a device appears): written on the UI
  // thread under guard_, read under guard_ on the input and timer threads.
  std::vector<std::uint32_t> outputDelays_;
  std::vector<std::chrono::milliseconds> outputDelayTimes_;
  std::vector<Clock::time_point> lastDue_;  // the due time of the message queued last, by device
  // The channels' devices as the windows show and store them, each holding its port open
  // (UI thread; written under guard_), and the devices messages are routed to now (guard_),
  // which a Program Change switches ahead of the window thread.
  std::array<int, kChannelCount> channelDevices_;
  Routes routes_;
  std::vector<Routes> presetRoutes_;  // every preset's, by list position; guard_
  int routedPreset_ = -1;             // the preset routes_ follows; guard_
  int programChangesOpening_ = 0;     // rerouted, ports not yet opened by the UI thread; guard_
  std::array<std::uint64_t, kChannelCount> channelChanges_{};  // changes begun; UI thread
  QHash<QString, StoredMapping> presetMappings_;  // by case-folded preset name; UI thread
  std::vector<bool> forgottenOutputs_;            // by device; UI thread
  int timerInterval_ = 4;
  std::atomic<int> programChangeChannel_{0};  // read by the input thread
  bool started_ = false;                      // written under guard_

  std::vector<HeldMessage> held_;       // guard_
  std::vector<HeldMessage> releasing_;  // held_ while it is released; guard_
  std::vector<int> heldFor_;            // messages held, by device; guard_
  SoundingRecord sounding_;             // guard_
  std::vector<int> soundingQueued_;  // messages queued for their note's device, by device; guard_
  std::vector<bool> keptSounding_;   // outputs held open for what sounds on them; guard_
  std::unique_ptr<QObject> uiContext_;  // where the MIDI threads hand the UI thread a release

  mutable RealTimeMutex guard_;  // the queue, the routing tables and held_
  RealTimeMutex drainMutex_;     // one drain at a time
  std::unique_ptr<PresetList> presets_;
  std::unique_ptr<MidiInput> midiIn_;
  std::unique_ptr<OutgoingQueue> outQueue_;
  std::vector<std::unique_ptr<OutputDevice>> midiOuts_;  // by device; grows under guard_
  std::unique_ptr<PeriodicTimer> timer_;
  // Only where the service routes in its cycle: the router, the Program Changes it reported
  // that this thread has taken in, and the timer that looks at what it hands back. UI thread.
  std::unique_ptr<FrameRouter> frameRouter_;
  std::uint64_t programChangesTaken_ = 0;
  bool tooLargeTold_ = false;
  QTimer takeBackTimer_;
};

// The devices the settings file names: the stored input, the devices of the stored delays and
// those of every listed preset's channels; for the catalogue, which keeps a place for those
// that are absent.
StoredDevices readStoredDevices(const QString& iniFileName);

// Keeps the catalogue and the engine up to date with the devices that appear and vanish, until
// the service's watch ends (watchDevices with no handler). UI thread.
void followDevices(MidiService& midi, DeviceCatalogue& catalogue, Engine& engine);

// The process's single engine: created before the first window, destroyed after the last.
extern Engine* TheEngine;

}  // namespace tarvello
