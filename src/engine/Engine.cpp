#include "engine/Engine.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/ErrorReport.h"

namespace tarvello {

Engine* TheEngine = nullptr;

namespace {

// How often the window thread looks at what the cycle hands back. The cycle has already acted
// on it: only the windows, the settings and ports kept open for sounding notes follow.
constexpr int kTakeBackMs = 100;

}  // namespace

StoredDevices readStoredDevices(const QString& iniFileName) {
  return SettingsStore::storedDevices(iniFileName);
}

// A lamp that repaints while a port opens may let the service's next look run inside the
// engine's applyDeviceChanges: that look is taken up once the change under way is done, never
// nested in it.
void followDevices(MidiService& midi, DeviceCatalogue& catalogue, Engine& engine) {
  struct Following {
    bool changing = false;
    bool lookedMeanwhile = false;
  };
  midi.watchDevices([&catalogue, &engine, following = std::make_shared<Following>()] {
    if (following->changing) {
      following->lookedMeanwhile = true;
      return;
    }
    following->changing = true;
    do {
      following->lookedMeanwhile = false;
      const DeviceCatalogue::Changes changes = catalogue.refresh();
      if (changes.any()) engine.applyDeviceChanges(changes);
    } while (following->lookedMeanwhile);
    following->changing = false;
  });
}

Engine::Engine(const EngineEnvironment& environment)
    : midi_(environment.midi),
      catalogue_(environment.catalogue),
      settings_(environment.iniFileName) {
  presets_ = std::make_unique<PresetList>(settings_.fileName());
  // Every change of the list is followed by a selection, whose handler brings the preset
  // routes up to date.
  presets_->onChange = [this](NameList*) { emit presetsChanged(); };
  presets_->onRenamed = [this](PresetList*, const QString& from, const QString& to) {
    storeReportingErrors([&] { settings_.carryZones(from, to, storing_); });
  };
  presets_->onIndexChanged = [this](PresetList* presets) {
    // The list may have changed order: the routes and zones by position first.
    resolvePresetPlans();
    loadPresetMapping();
    updatePresetRoutes();
    emit presetIndexChanged(presets->itemIndex());
  };
  // While a preset is being applied the live assignment is a mix of two presets: a selection
  // made meanwhile (by a signal's receiver) must not store it.
  presets_->onIndexChanging = [this](PresetList*) {
    if (applyingPreset_ == 0) storePresetMapping();
  };

  // What the input receives goes to the router in the service's cycle, never to the port.
  midiIn_ = std::make_unique<MidiInput>(midi_, &catalogue_);
  midiIn_->onStateChange = [this](MidiPort*, MidiPortState state) {
    emit midiInStateChanged(state);
  };

  addOutputPorts();
  midi_.watchLinks([this] { emit linksChanged(); });

  midi_.setLongestCycleWait(std::chrono::milliseconds(timerInterval_));
  midi_.routeInCycle(&router_);
  takeBackTimer_.setInterval(kTakeBackMs);
  QObject::connect(&takeBackTimer_, &QTimer::timeout, this, [this] { takeBackFromCycle(); });
}

Engine::~Engine() {
  setRouting(false);
  midi_.watchLinks({});
  // No cycle reaches the router once this has returned: what waits goes unsent.
  midi_.routeInCycle(nullptr);
  storePresetMapping();
  if (storing_) storeReportingErrors([this] { saveSettings(); });
  moreIns_.clear();
  midiIn_.reset();
  for (auto& port : midiOuts_)
    port.reset();
  presets_.reset();  // stores the preset list
}

void Engine::releaseOutput(int device) {
  if (midiOut(device).refCount() == 1 && router_.sounding(device) > 0) {
    keptSounding_[static_cast<size_t>(device)] = true;
  } else {
    midiOut(device).release();
  }
}

void Engine::releaseHeldOutput(int device) {
  const auto index = static_cast<size_t>(device);
  if (!keptSounding_[index]) return;
  if (router_.sounding(device) > 0) return;
  keptSounding_[index] = false;
  midiOut(device).release();
}

void Engine::setRouting(bool routing) {
  routing_ = routing;
  if (routing) {
    publishPlan();
    takeBackTimer_.start();
  } else {
    takeBackTimer_.stop();
  }
}

// The input path routes from the start of loading on: the input opens before the first preset
// is applied, and a peer may play as soon as it sees its ports connected. What comes for a
// channel without a device waits until the channel has one, and goes with that device's delay
// counted from its arrival; once everything is loaded, a channel without a device has none to
// wait for.
void Engine::start() {
  routing_ = true;
  loadSettings();
  started_ = true;
  setRouting(true);
}

void Engine::reopen() {
  setRouting(false);
  const bool inputSelected = midiInDevice_ >= 0;
  std::vector<OutputDevice*> inUse;
  for (auto& port : midiOuts_) {
    if (port->refCount() > 0) inUse.push_back(port.get());
  }
  if (inputSelected) midiIn_->close();
  for (auto& input : moreIns_)
    input->close();
  for (OutputDevice* port : inUse)
    port->close();
  if (inputSelected) midiIn_->open(midiInDevice_);
  reopenMoreInputs();
  for (OutputDevice* port : inUse)
    port->openFixed();
  setRouting(true);
}

void Engine::addOutputPorts() {
  while (midiOutCount() < catalogue_.outputCount) {
    const int id = midiOutCount();
    auto port = std::make_unique<OutputDevice>(midi_, id, &catalogue_);
    port->onStateChange = [this, id](MidiPort*, MidiPortState state) {
      if (state == MidiPortState::Opened || state == MidiPortState::Closing) publishPlan();
      emit outputStateChanged(id, state);
    };
    midiOuts_.push_back(std::move(port));
    plan_.delayMs.push_back(0);
    forgottenOutputs_.push_back(false);
    keptSounding_.push_back(false);
    overflowTold_.push_back(false);
  }
}

// A device that vanished takes its port down with it; once it is back (also after a JACK
// server came back) the ports in use open again and routing goes on without a click.
void Engine::applyDeviceChanges(const DeviceCatalogue::Changes& changes) {
  addOutputPorts();
  if (midiInDevice_ >= 0 &&
      std::ranges::find(changes.inputs, midiInDevice_) != changes.inputs.end()) {
    midiIn_->close();
    if (!catalogue_.inputMissing(midiInDevice_)) midiIn_->open(midiInDevice_);
  }
  // Only the keyboards whose device came or went: the others play on undisturbed.
  for (std::size_t place = 0; place < moreIns_.size(); ++place) {
    const int device = catalogue_.inputNames.indexOf(moreInputNames_[place]);
    if (device < 0 || std::ranges::find(changes.inputs, device) == changes.inputs.end()) continue;
    moreIns_[place]->close();
    if (!catalogue_.inputMissing(device)) moreIns_[place]->open(device);
  }
  for (int device : changes.outputs) {
    if (!catalogue_.outputMissing(device)) forgottenOutputs_[static_cast<size_t>(device)] = false;
    OutputDevice& port = midiOut(device);
    if (port.refCount() == 0) continue;
    port.close();
    if (!catalogue_.outputMissing(device)) port.openFixed();
  }
  // Started with no device at all: the first ones to come are taken as on a first run.
  if (started_ && midiInDevice_ < 0 && catalogue_.inputCount > 0) setMidiInDevice(0);
  if (started_ && plan_.routes[0] < 0 && catalogue_.outputCount > 0) loadPresetMapping();
  updatePresetRoutes();  // stored names may stand for devices that have come
  emit devicesChanged();
}

// Silences everything at once; the outputs kept open for what sounded close once nothing does.
void Engine::panic() {
  router_.panic();
  midi_.wakeCycle();
  for (int device = 0; device < midiOutCount(); ++device) {
    if (!keptSounding_[static_cast<size_t>(device)]) continue;
    keptSounding_[static_cast<size_t>(device)] = false;
    midiOut(device).release();
  }
}

void Engine::setMidiInDevice(int index) {
  if (index == midiInDevice_) return;
  midiInDevice_ = index;
  midiIn_->open(index);
  // The chosen input is not open twice.
  const QString& chosen = catalogue_.inputNames[index];
  if (std::erase_if(moreInputNames_, [&](const QString& name) {
        return name.compare(chosen, Qt::CaseInsensitive) == 0;
      }) > 0) {
    reopenMoreInputs();
    emit moreInputsChanged();
  }
  updatePresetRoutes();  // zones may name the input
  emit midiInDeviceChanged(index);
}

std::vector<int> Engine::moreInputs() const {
  std::vector<int> devices;
  for (const QString& name : moreInputNames_)
    devices.push_back(catalogue_.inputNames.indexOf(name));
  return devices;
}

void Engine::setMoreInputs(const std::vector<int>& devices) {
  std::vector<QString> names;
  for (const int device : devices) {
    if (device < 0 || device >= catalogue_.inputCount || device == midiInDevice_) continue;
    const QString& name = catalogue_.inputNames[device];
    if (std::ranges::find(names, name) == names.end() &&
        names.size() < static_cast<std::size_t>(SettingsStore::kMaxMoreInputs))
      names.push_back(name);
  }
  if (names == moreInputNames_) return;
  moreInputNames_ = std::move(names);
  reopenMoreInputs();
  updatePresetRoutes();  // zones may name them
  if (storing_) storeReportingErrors([this] { saveSettings(); });
  emit moreInputsChanged();
}

void Engine::reopenMoreInputs() {
  for (auto& input : moreIns_)
    input->close();
  moreIns_.clear();
  for (std::size_t place = 0; place < moreInputNames_.size(); ++place) {
    moreIns_.push_back(
        std::make_unique<MidiInput>(midi_, &catalogue_, static_cast<std::uint8_t>(place + 1)));
    const int device = catalogue_.inputNames.indexOf(moreInputNames_[place]);
    if (device >= 0 && !catalogue_.inputMissing(device)) moreIns_.back()->open(device);
  }
}

void Engine::setOutputDelay(int index, std::uint32_t milliseconds) {
  auto& delay = plan_.delayMs.at(static_cast<size_t>(index));
  if (milliseconds == delay) return;
  delay = milliseconds;
  publishPlan();
  emit outputDelayChanged(index, milliseconds);
}

// The state signals of addRef and Release repaint lamps, and so may run another call
// of this function. The new device is counted before the channel points at it, and the old
// one is read, and released, only once the channel no longer points at it: a nested call
// then finds the state as it is and never releases a device twice. A change begun while
// this one opened its port is the newer one, and stands.
void Engine::setChannelDevice(int channel, int index) {
  auto& assigned = plan_.routes.at(static_cast<size_t>(channel));
  if (index == assigned) return;
  const std::uint64_t change = ++channelChanges_[static_cast<size_t>(channel)];
  // The channel's messages go on to the old device until the new one is open; from the
  // exchange on the drain finds the new one, and the old one closes only after that.
  midiOut(index).addRef();
  if (change != channelChanges_[static_cast<size_t>(channel)]) {
    midiOut(index).release();
    return;
  }
  const int old = std::exchange(assigned, index);
  publishPlan();
  if (old >= 0) releaseOutput(old);
  // What the channel holds now: a nested call may have moved it on meanwhile.
  emit channelDeviceChanged(channel, assigned);
}

void Engine::setProgramChangeChannel(int channel) {
  if (channel == plan_.programChangeChannel) return;
  plan_.programChangeChannel = channel;
  publishPlan();
  emit programChangeChannelChanged(channel);
}

void Engine::setTimerInterval(int interval) {
  if (interval == timerInterval_) return;
  timerInterval_ = interval;
  midi_.setLongestCycleWait(std::chrono::milliseconds(interval));
  emit timerIntervalChanged(interval);
}

std::uint32_t Engine::outputDelay(int index) const {
  return plan_.delayMs.at(static_cast<size_t>(index));
}

int Engine::channelDevice(int channel) const {
  return plan_.routes.at(static_cast<size_t>(channel));
}

MidiPortState Engine::outputState(int index) const {
  return midiOuts_.at(static_cast<size_t>(index))->state();
}

void Engine::loadSettings() {
  updatePresetRoutes();  // a Program Change may come as soon as the input is open
  const SettingsStore::Stored stored = settings_.read(static_cast<int>(kMaxDelayMs));
  const int input = catalogue_.inputNames.indexOf(stored.input);
  if (catalogue_.inputCount > 0) setMidiInDevice(std::max(input, 0));
  const QString chosen = midiInDevice_ >= 0 ? catalogue_.inputNames[midiInDevice_] : stored.input;
  for (const QString& name : stored.moreInputs) {
    if (name.compare(chosen, Qt::CaseInsensitive) != 0 &&
        std::ranges::find(moreInputNames_, name) == moreInputNames_.end())
      moreInputNames_.push_back(name);
  }
  reopenMoreInputs();
  for (const auto& [name, delay] : stored.delays) {
    const int device = catalogue_.outputNames.indexOf(name);
    if (device >= 0) setOutputDelay(device, static_cast<std::uint32_t>(delay));
  }
  setTimerInterval(stored.timerInterval);
  setProgramChangeChannel(stored.programChangeChannel);
  presets_->setItemIndex(stored.presetIndex);
}

void Engine::saveSettings() {
  if (!started_) return;  // nothing was loaded, so nothing stored may be overwritten
  SettingsStore::Current current;
  if (midiInDevice_ >= 0) current.input = catalogue_.inputNames[midiInDevice_];
  current.moreInputs = moreInputNames_;
  for (int i = 0; i < catalogue_.outputCount; ++i) {
    if (i < midiOutCount() && outputForgotten(i)) continue;
    current.delays.emplace_back(catalogue_.outputNames[i], static_cast<int>(outputDelay(i)));
  }
  current.listedDevices = catalogue_.outputCount;
  current.timerInterval = timerInterval_;
  current.programChangeChannel = plan_.programChangeChannel;
  current.presetIndex = presets_->itemIndex();
  settings_.write(current);
}

int Engine::firstRememberedOutput() const {
  const auto found = std::ranges::find(forgottenOutputs_, false);
  return found == forgottenOutputs_.end() ? 0 : static_cast<int>(found - forgottenOutputs_.begin());
}

Routes Engine::resolveMapping(const SettingsStore::Mapping& mapping) const {
  Routes devices{};
  for (int channel = 0; channel < kChannelCount; ++channel) {
    const int device = catalogue_.outputNames.indexOf(mapping[static_cast<size_t>(channel)]);
    devices[static_cast<size_t>(channel)] =
        device < 0 || outputForgotten(device) ? firstRememberedOutput() : device;
  }
  return devices;
}

bool Engine::forgetOutput(int device) {
  if (device < 0 || device >= midiOutCount() || !catalogue_.outputMissing(device) ||
      outputForgotten(device)) {
    return false;
  }
  forgottenOutputs_[static_cast<size_t>(device)] = true;
  const int replacement = firstRememberedOutput();
  if (replacement == device) {  // none is left
    forgottenOutputs_[static_cast<size_t>(device)] = false;
    return false;
  }
  for (int channel = 0; channel < kChannelCount; ++channel) {
    if (plan_.routes[static_cast<size_t>(channel)] == device)
      setChannelDevice(channel, replacement);
  }
  // Every listed preset's channels on it move too, so that no stored name brings it back.
  const QString forgotten = catalogue_.outputNames[device];
  const QString moved = catalogue_.outputNames[replacement];
  if (storing_)
    storeReportingErrors([&] { settings_.moveDevice(presets_->items(), forgotten, moved); });
  if (storing_) storeReportingErrors([this] { saveSettings(); });
  updatePresetRoutes();
  emit devicesChanged();
  return true;
}

void Engine::updatePresetRoutes() {
  resolvePresetPlans();
  // The plan goes once the ports of the active preset's zones are open.
  ++openingZonePorts_;
  const std::vector<int> replaced = holdZoneDevices();
  --openingZonePorts_;
  publishPlan();
  for (const int device : replaced)
    releaseOutput(device);
}

void Engine::resolvePresetPlans() {
  std::vector<Routes> routes;
  std::vector<std::vector<Zone>> zones;
  if (catalogue_.outputCount > 0) {
    for (int preset = 0; preset < presets_->count(); ++preset) {
      routes.push_back(resolveMapping(settings_.presetMapping((*presets_)[preset])));
      zones.push_back(resolveZones(settings_.presetZones((*presets_)[preset])));
    }
  }
  plan_.presetRoutes = std::move(routes);
  plan_.presetZones = std::move(zones);
}

std::vector<Zone> Engine::resolveZones(const std::vector<SettingsStore::StoredZone>& stored) const {
  const QString input = midiInDevice_ >= 0 ? catalogue_.inputNames[midiInDevice_] : QString();
  std::vector<Zone> zones;
  const auto slotOf = [&](const QString& name) {
    if (name.isEmpty()) return Zone::kEveryInput;
    if (name.compare(input, Qt::CaseInsensitive) == 0) return 0;
    for (std::size_t place = 0; place < moreInputNames_.size(); ++place) {
      if (name.compare(moreInputNames_[place], Qt::CaseInsensitive) == 0)
        return static_cast<int>(place + 1);
    }
    return Zone::kAbsentInput;
  };
  for (const SettingsStore::StoredZone& each : stored) {
    Zone zone = each.zone;
    // A zone whose device is unknown or forgotten still takes its keys: they go nowhere.
    const int device = catalogue_.outputNames.indexOf(each.device);
    zone.device = device >= 0 && !outputForgotten(device) ? device : -1;
    zone.input = slotOf(each.input);
    zones.push_back(zone);
  }
  return zones;
}

std::vector<Zone> Engine::activeZones() const {
  const int preset = presets_->itemIndex();
  if (preset < 0 || static_cast<std::size_t>(preset) >= plan_.presetZones.size()) return {};
  return plan_.presetZones[static_cast<std::size_t>(preset)];
}

std::vector<SettingsStore::StoredZone> Engine::activeStoredZones() {
  const QString name = presets_->currentName();
  return name.isEmpty() ? std::vector<SettingsStore::StoredZone>{} : settings_.presetZones(name);
}

void Engine::setPresetZones(const QString& name,
                            const std::vector<SettingsStore::StoredZone>& zones) {
  if (name.isEmpty() || presets_->indexOf(name) < 0) return;
  // In memory whatever the file does: playing never depends on a write.
  storeReportingErrors([&] { settings_.storePresetZones(name, zones, storing_); });
  updatePresetRoutes();
  emit zonesChanged();
}

std::vector<int> Engine::holdZoneDevices() {
  std::vector<int> wanted;
  for (const Zone& zone : activeZones()) {
    if (zone.device >= 0 && zone.device < midiOutCount() &&
        std::ranges::find(wanted, zone.device) == wanted.end())
      wanted.push_back(zone.device);
  }
  if (wanted == zoneHolds_) return {};
  // Every new hold first, so that a device in both sets stays open. An open's signal may
  // select another preset, whose holds then stand: these are let go again.
  const std::uint64_t change = ++zoneHoldChanges_;
  for (const int device : wanted)
    midiOut(device).addRef();
  if (change != zoneHoldChanges_) return wanted;
  return std::exchange(zoneHolds_, std::move(wanted));
}

void Engine::loadPresetMapping() {
  const QString name = presets_->currentName();
  if (name.isEmpty() || catalogue_.outputCount == 0) return;
  const Routes devices = resolveMapping(settings_.presetMapping(name));
  // A preset selected while this one is applied (by a signal's receiver) applies
  // itself whole; what is left of this one is then out of date.
  const std::uint64_t application = ++presetApplications_;
  ++applyingPreset_;
  // The zones' ports open before the plan routes to them, as a channel's do.
  const std::vector<int> replaced = holdZoneDevices();
  for (int channel = 0; channel < kChannelCount && application == presetApplications_; ++channel)
    setChannelDevice(channel, devices[static_cast<size_t>(channel)]);
  --applyingPreset_;
  publishPlan();
  for (const int device : replaced)
    releaseOutput(device);
}

void Engine::savePresetMapping() {
  const int index = presets_->itemIndex();
  if (index < 0 || index >= presets_->count() || presets_->currentName().isEmpty()) return;
  // A channel without a device keeps what is stored for it.
  SettingsStore::Mapping mapping;
  for (int channel = 0; channel < kChannelCount; ++channel) {
    const int device = plan_.routes[static_cast<size_t>(channel)];
    if (device >= 0) mapping[static_cast<size_t>(channel)] = catalogue_.outputNames[device];
  }
  settings_.storePresetMapping(presets_->currentName(), mapping);
}

void Engine::publishPlan() {
  if (!routing_ || applyingPreset_ > 0 || openingZonePorts_ > 0) return;
  plan_.preset = presets_->itemIndex();
  plan_.ports.assign(midiOuts_.size(), 0);
  plan_.missing.assign(midiOuts_.size(), false);
  for (std::size_t device = 0; device < midiOuts_.size(); ++device) {
    plan_.missing[device] = catalogue_.outputMissing(static_cast<int>(device));
    const OutputDevice& port = *midiOuts_[device];
    if (port.state() != MidiPortState::Opened) continue;
    plan_.ports[device] = port.handle();
    midi_.reportOutputDelay(port.handle(), plan_.delayMs[device]);
  }
  router_.publish(plan_);
  midi_.wakeCycle();
}

void Engine::takeBackFromCycle() {
  const std::uint64_t programChanges = router_.programChanges();
  if (programChanges != plan_.programChanges) {
    // The router switched the routing at the Program Change's frame; here the window follows,
    // the ports open and the settings are stored. Only then does the router take this
    // thread's routes again.
    const int position = router_.lastProgramChange();
    if (position < presets_->count()) presets_->setItemIndex(position);
    plan_.programChanges = programChanges;
    publishPlan();
  }
  if (const std::size_t size = router_.takeTooLarge(); size > 0 && !tooLargeTold_) {
    tooLargeTold_ = true;
    std::fprintf(stderr,
                 "tarvello: a system-exclusive message of %zu bytes is larger than a port of the "
                 "MIDI system carries, and was not sent\n",
                 size);
  }
  for (int device = 0; device < midiOutCount(); ++device) {
    if (keptSounding_[static_cast<size_t>(device)]) releaseHeldOutput(device);
    if (router_.takeOverflow(device) && !overflowTold_[static_cast<size_t>(device)]) {
      overflowTold_[static_cast<size_t>(device)] = true;
      std::fprintf(stderr,
                   "tarvello: too many messages waited for %s at once: some were dropped (never "
                   "a Note Off or a pedal's release)\n",
                   catalogue_.outputNames[device].toLocal8Bit().constData());
      emit outputStateChanged(device, midiOut(device).state());
    }
  }
}

void Engine::setStoring(bool storing) {
  storing_ = storing;
  presets_->setStoring(storing);
}

void Engine::storePresetMapping() {
  if (!storing_) return;
  storeReportingErrors([this] { savePresetMapping(); });
}

}  // namespace tarvello
