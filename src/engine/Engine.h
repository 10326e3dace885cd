#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/FrameRouter.h"
#include "engine/OutputDevice.h"
#include "engine/PresetList.h"
#include "engine/RoutingRules.h"
#include "engine/SettingsStore.h"
#include "midi/DeviceCatalogue.h"
#include "midi/MidiInput.h"
#include "midi/MidiOutput.h"

namespace tarvello {

// What the engine works with; every part outlives the engine.
struct EngineEnvironment {
  MidiService& midi;
  const DeviceCatalogue& catalogue;
  QString iniFileName;
};

// The routing as the user sets it: the input, the outputs and their delays, the channels'
// devices, the presets and the Program Change channel. Holds it live, loads it at start, stores
// it at destruction, and reports every change through its signals. The message's way is the
// FrameRouter, which the MIDI service runs in its cycle: JACK's process cycle, or on a system
// without one, a cycle on the monotonic clock (see ClockCycleSource).
//
// Everything here runs on the UI thread: setters, presets, settings, port opens and closes,
// and every signal. It is on no message's way: it hands the router whole plans, lock-free, and
// takes back what the router reports on a timer. A Program Change that selects a preset
// switches the router's routing at once, so that the very next message follows the new preset;
// the UI thread then opens its ports and stores the settings, while messages for a port not open
// yet wait.
class Engine : public QObject {
  Q_OBJECT

 public:
  static constexpr int kChannelCount = kMidiChannels;
  static constexpr std::uint32_t kMaxDelayMs = 9999;

  explicit Engine(const EngineEnvironment& environment);
  ~Engine() override;

  // Loads the settings (opening the stored input and the outputs in use) and starts the timer.
  void start();
  // Closes and opens again the input and every output in use, all closes before all opens.
  void reopen();
  // After the catalogue's Refresh: takes in the devices it gained, closes the ports in use
  // whose device vanished and opens those whose device is there again, then emits devicesChanged.
  void applyDeviceChanges(const DeviceCatalogue::Changes& changes);
  // Silences everything at once: drops every message not yet sent, then sends every open
  // output, on all 16 channels, a Note Off for each note still down there, Sustain Off, All
  // Sound Off and All Notes Off, and forgets what was sounding.
  void panic();

  // Forgets an output that is missing: the channels on it move to the first output still
  // remembered, and it is no longer listed, given a delay or named in the settings file (the
  // file is written at once). It is remembered again when it comes back. False, with nothing
  // changed, for a device that is present, already forgotten, or the last one remembered.
  bool forgetOutput(int device);
  bool outputForgotten(int device) const {
    return forgottenOutputs_.at(static_cast<std::size_t>(device));
  }

  // Whether the engine writes the settings file: as presets and devices change, and at its end
  // (on unless set off). A measurement that is not applied only reads it.
  void setStoring(bool storing);

  void loadSettings();
  void saveSettings();
  void loadPresetMapping();
  void savePresetMapping();

  void setMidiInDevice(int index);
  // The inputs open beside the chosen one (more keyboards), each merged through the channel
  // rows and named by zones; by catalogue id, -1 for a stored name the catalogue does not
  // list. Set: opens these (at most SettingsStore::kMaxMoreInputs, the chosen one left out),
  // closes the rest and stores the choice at once.
  std::vector<int> moreInputs() const;
  void setMoreInputs(const std::vector<int>& devices);
  void setOutputDelay(int index, std::uint32_t milliseconds);
  void setChannelDevice(int channel, int index);
  // The timer period of the options, in ms: the longest a cycle on the monotonic clock waits
  // to look again at messages held for their port. JACK's cycles run on its own period.
  void setTimerInterval(int interval);
  // The MIDI channel (1 to 16; 0 is off) on which a Program Change with number n selects the
  // preset at list position n, as choosing it in the main window does, instead of being
  // routed.
  void setProgramChangeChannel(int channel);

  int midiInDevice() const { return midiInDevice_; }
  std::uint32_t outputDelay(int index) const;
  // The device the window shows and stores for a channel; the port it holds open.
  int channelDevice(int channel) const;
  MidiPortState outputState(int index) const;
  int timerInterval() const { return timerInterval_; }
  int programChangeChannel() const { return plan_.programChangeChannel; }

  PresetList& presets() { return *presets_; }
  MidiInput& midiIn() { return *midiIn_; }
  OutputDevice& midiOut(int index) { return *midiOuts_.at(static_cast<size_t>(index)); }
  int midiOutCount() const { return static_cast<int>(midiOuts_.size()); }

  // The zones of the active preset, as the router has them.
  std::vector<Zone> activeZones() const;
  // The active preset's zones as stored, with their devices' and inputs' names; and a preset's
  // zones in place of those it had, stored at once and routed once their synths' ports are
  // open.
  std::vector<SettingsStore::StoredZone> activeStoredZones();
  void setPresetZones(const QString& preset, const std::vector<SettingsStore::StoredZone>& zones);
  const QString& outputName(int device) const { return catalogue_.outputNames[device]; }
  const QString& inputName(int device) const { return catalogue_.inputNames[device]; }
  // The last Note On played (see FrameRouter::lastNoteOn).
  std::uint64_t lastNoteOn() const { return router_.lastNoteOn(); }
  FrameRouter::KeysDown keysDown() const { return router_.keysDown(); }

  // Messages received, and sent per device, counting on.
  std::uint32_t inputTraffic() const { return router_.inputTraffic(); }
  std::uint32_t outputTraffic(int device) const { return router_.outputTraffic(device); }
  // Whether the device's queue was full at some moment of this run, so that messages for it
  // were dropped (never a release).
  bool outputOverflowed(int device) const {
    return overflowTold_.at(static_cast<std::size_t>(device));
  }

  // What the router hands back: a preset chosen by Program Change, a message too large for a
  // port, outputs kept open for notes that have ended since. Runs on a timer while routing;
  // a test that moves time by hand calls it after its cycles.
  void takeBackFromCycle();

  // All emitted on the UI thread, at the moment of the change. The windows connect with
  // Qt::DirectConnection: a receiver may call the engine again, and sees the change at once.
 signals:
  void midiInDeviceChanged(int device);
  void midiInStateChanged(tarvello::MidiPortState state);
  void outputDelayChanged(int device, std::uint32_t milliseconds);
  void channelDeviceChanged(int channel, int device);
  void outputStateChanged(int device, tarvello::MidiPortState state);
  // The link of an open port to its device came or went (see MidiPort::linked): a patchbay
  // removed it, or the MIDI system showed it late. The engine never makes it again by itself.
  void linksChanged();
  void presetIndexChanged(int index);
  void presetsChanged();  // the list of preset names
  void timerIntervalChanged(int interval);
  void programChangeChannelChanged(int channel);
  void zonesChanged();  // a preset's, by setPresetZones
  void moreInputsChanged();
  // The catalogue changed, or an output was forgotten; after applyDeviceChanges and forgetOutput.
  void devicesChanged();

 private:
  // A device that loses its last channel while notes or pedals still sound on it stays open
  // (the count keeps one hold) until the last of them has left.
  void releaseOutput(int device);
  void releaseHeldOutput(int device);
  void setRouting(bool routing);
  // Closes the inputs beside the chosen one and opens them again by their names, each on the
  // slot of its place.
  void reopenMoreInputs();
  // Gives every output the catalogue lists a port and a place in the per-device tables.
  void addOutputPorts();
  // Stores the live assignment under the active preset, reporting a failed write: playing
  // never depends on one.
  void storePresetMapping();
  // The devices of a preset's stored assignment, by channel.
  Routes resolveMapping(const SettingsStore::Mapping& mapping) const;
  // Where a channel goes whose stored device is unknown or forgotten: the first one remembered.
  int firstRememberedOutput() const;
  // Every preset's routes and zones by list position, for the router's Program Changes; then
  // the ports of the active preset's zones held and the plan handed over.
  void updatePresetRoutes();
  // Only the routes and zones by list position.
  void resolvePresetPlans();
  // A preset's stored zones, with their devices and inputs as the catalogue and the input
  // chosen now have them.
  std::vector<Zone> resolveZones(const std::vector<SettingsStore::StoredZone>& stored) const;
  // Holds open the ports of the devices the active preset's zones route to; returns the holds
  // it replaced, for the caller to let go of (releaseOutput) once the plan no longer routes
  // there.
  std::vector<int> holdZoneDevices();
  // Hands the routing as it now stands to the router, and has a cycle run soon for what waited
  // for it. Not while a preset is being applied: the router then gets it whole, once applied.
  void publishPlan();

  MidiService& midi_;
  const DeviceCatalogue& catalogue_;
  SettingsStore settings_;

  // Between start and destruction, and outside reopen: the router gets plans.
  bool routing_ = false;
  // Presets being applied (nested when a signal's receiver selects another meanwhile), and a count
  // of applications begun, which tells an outer application that a newer one took over.
  int applyingPreset_ = 0;
  // While above 0, the zones' ports are opening: the plan waits for them, as for a preset.
  int openingZonePorts_ = 0;
  std::uint64_t presetApplications_ = 0;
  int midiInDevice_ = -1;
  // The routing as the router gets it, and the only copy this thread keeps: the channels'
  // devices as the windows show and store them (each holding its port open), the delays,
  // every preset's routes, the Program Change channel and the Program Changes taken in. Its
  // tables by device grow with midiOuts_ when a device appears.
  RoutingPlan plan_;
  std::array<std::uint64_t, kChannelCount> channelChanges_{};  // changes begun
  std::vector<bool> forgottenOutputs_;                         // by device
  std::vector<bool> keptSounding_;     // outputs held open for what sounds on them
  std::vector<int> zoneHolds_;         // the devices holdZoneDevices holds open, one hold each
  std::uint64_t zoneHoldChanges_ = 0;  // holdZoneDevices begun
  std::vector<bool> overflowTold_;     // by device
  int timerInterval_ = 4;
  bool started_ = false;
  bool storing_ = true;

  std::unique_ptr<PresetList> presets_;
  std::unique_ptr<MidiInput> midiIn_;
  // The inputs beside it, by name as stored (an absent one is kept for the day it is back);
  // the router's input slot of each is its place here plus one.
  std::vector<QString> moreInputNames_;
  std::vector<std::unique_ptr<MidiInput>> moreIns_;
  std::vector<std::unique_ptr<OutputDevice>> midiOuts_;  // by device
  // The router, and the timer that looks at what it hands back.
  FrameRouter router_;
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
