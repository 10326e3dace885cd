#include "Engine.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <utility>

#include "ErrorReport.h"
#include "ProfileFile.h"
#include "ShortMessage.h"
#include "SysExMessage.h"

namespace tarvello {

Engine* TheEngine = nullptr;

namespace {

// How often the window thread looks at what the cycle hands back. The cycle has already acted
// on it: only the windows, the settings and ports kept open for sounding notes follow.
constexpr int kTakeBackMs = 100;

const QString kEngineSection = QStringLiteral("TarvelloEngine");
const QString kDelaysSection = QStringLiteral("MidiOutDelays");
const QString kPresetSectionPrefix = QStringLiteral("Preset_");
const QString kInputKey = QStringLiteral("MidiInDeviceName");
const QString kTimerKey = QStringLiteral("TimerInterval");
const QString kProgramChangeKey = QStringLiteral("ProgramChangeChannel");
const QString kPresetIndexKey = QStringLiteral("PresetIndex");
const QString kDeviceCountKey = QStringLiteral("MidiOutNumDevs");
const QString kDeviceKey = QStringLiteral("Device%1");
const QString kDelayKey = QStringLiteral("Delay%1");

}  // namespace

StoredDevices ReadStoredDevices(const QString& iniFileName) {
  const ProfileFile ini(iniFileName);
  StoredDevices stored;
  stored.inputs.push_back(ini.readString(kEngineSection, kInputKey, QString()));
  const int delays =
      std::min(ini.readInteger(kDelaysSection, kDeviceCountKey, 0), Engine::kMaxStoredDevices);
  for (int i = 0; i < delays; ++i)
    stored.outputs.push_back(ini.readString(kDelaysSection, kDeviceKey.arg(i), QString()));
  std::vector<QString> presets = PresetList::StoredNames(ini);
  presets.push_back(PresetList::kDefaultName);
  for (const QString& preset : presets) {
    if (preset.isEmpty()) continue;
    for (int channel = 0; channel < Engine::kChannelCount; ++channel) {
      stored.outputs.push_back(
          ini.readString(kPresetSectionPrefix + preset, kDeviceKey.arg(channel), QString()));
    }
  }
  return stored;
}

// A lamp that repaints while a port opens may let the service's next look run inside the
// engine's DevicesChanged: that look is taken up once the change under way is done, never
// nested in it.
void FollowDevices(MidiService& midi, DeviceCatalogue& catalogue, Engine& engine) {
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
      const DeviceCatalogue::Changes changes = catalogue.Refresh();
      if (changes.Any()) engine.DevicesChanged(changes);
    } while (following->lookedMeanwhile);
    following->changing = false;
  });
}

Engine::Engine(const EngineEnvironment& environment)
    : midi_(environment.midi),
      clock_(environment.clock),
      catalogue_(environment.catalogue),
      iniFileName_(environment.iniFileName),
      sounding_(0),
      uiContext_(std::make_unique<QObject>()) {
  channelDevices_.fill(-1);
  routes_.fill(-1);
  held_.reserve(kMaxHeld);
  releasing_.reserve(kMaxHeld);

  presets_ = std::make_unique<PresetList>(iniFileName_);
  // Every change of the list is followed by a selection, whose handler brings the preset
  // routes up to date.
  presets_->OnChange = [this](NameList*) { emit presetsChanged(); };
  presets_->OnIndexChanged = [this](PresetList* presets) {
    LoadPresetMapping();
    UpdatePresetRoutes();
    {
      std::lock_guard lock(guard_);
      if (programChangesOpening_ == 0) routedPreset_ = presets->ItemIndex();
    }
    PublishPlan();
    emit presetIndexChanged(presets->ItemIndex());
  };
  // While a preset is being applied the live assignment is a mix of two presets: a selection
  // made meanwhile (by a signal's receiver) must not store it.
  presets_->OnIndexChanging = [this](PresetList*) {
    if (applyingPreset_ == 0) StorePresetMapping();
  };

  midiIn_ = std::make_unique<MidiInput>(midi_, &catalogue_);
  midiIn_->OnShortData = [this](MidiInput*, std::uint32_t msg) { QueueShortMessage(msg); };
  midiIn_->OnLongData = [this](MidiInput*, std::span<const std::uint8_t> bytes) {
    QueueLongMessage(bytes);
  };
  midiIn_->OnStateChange = [this](MidiPort*, MidiPortState state) {
    emit midiInStateChanged(state);
  };

  outQueue_ = std::make_unique<OutgoingQueue>(clock_.Now());

  AddOutputPorts();

  timer_ = std::make_unique<PeriodicTimer>(environment.timers);
  timer_->SetInterval(static_cast<std::uint32_t>(timerInterval_));
  // A drain under way on the input thread is waited for, not skipped: a tick that returned
  // at once would leave what comes due meanwhile for the next one.
  timer_->OnTimer = [this](PeriodicTimer*) { ProcessDueMessages(); };

  frameRouter_ = std::make_unique<FrameRouter>();
  if (midi_.routeInCycle(frameRouter_.get())) {
    frameRouter_->AddDevices(MidiOutCount());
    takeBackTimer_.setInterval(kTakeBackMs);
    QObject::connect(&takeBackTimer_, &QTimer::timeout, uiContext_.get(),
                     [this] { TakeBackFromCycle(); });
  } else {
    frameRouter_.reset();
  }
}

Engine::~Engine() {
  // The input thread sends nothing more, and the timer is stopped once a running tick has
  // returned: nothing below is touched by one.
  SetRouting(false);
  if (RoutesInCycle()) midi_.routeInCycle(nullptr);  // the cycle no longer reaches the router
  StorePresetMapping();
  StoreReportingErrors([this] { SaveSettings(); });
  midiIn_.reset();
  uiContext_.reset();  // no MIDI thread hands anything over any more
  for (auto& port : midiOuts_)
    port.reset();
  outQueue_.reset();  // queued messages go unsent
  timer_.reset();
  presets_.reset();  // stores the preset list
}

void Engine::QueueShortMessage(std::uint32_t msg) {
  if ((msg & 0xF0) == 0xC0 && static_cast<int>(msg & 0x0F) + 1 == programChangeChannel_) {
    ProgramChange(static_cast<int>(msg >> 8 & 0x7F));
    return;
  }
  const Clock::time_point arrival = clock_.Now();
  Clock::time_point due = kNotDue;
  bool first = false;
  {
    std::lock_guard lock(guard_);
    RouteLocked(msg, arrival, routes_[msg & 0x0F], due, first);
  }
  Scheduled(due, first, arrival);
}

void Engine::ProgramChange(int position) {
  bool rerouted = false;
  {
    std::lock_guard lock(guard_);
    if (position < static_cast<int>(presetRoutes_.size()) && position != routedPreset_) {
      routes_ = presetRoutes_[static_cast<std::size_t>(position)];
      routedPreset_ = position;
      ++programChangesOpening_;
      rerouted = true;
    }
  }
  QMetaObject::invokeMethod(
      uiContext_.get(), [this, position, rerouted] { ApplyProgramChange(position, rerouted); },
      Qt::QueuedConnection);
}

// While a Program Change's routing waits for this thread, it stands: channel changes made
// meanwhile (the rest of a preset being applied, a choice in the window) reach the routing once
// the last such wait is over.
void Engine::ApplyProgramChange(int position, bool rerouted) {
  if (position < presets_->Count()) presets_->SetItemIndex(position);
  if (!rerouted) return;
  {
    std::lock_guard lock(guard_);
    if (--programChangesOpening_ == 0) {
      routes_ = channelDevices_;
      routedPreset_ = presets_->ItemIndex();
    }
  }
  ReleaseHeld();  // what waited for a port that did not open goes as any message to it does
}

void Engine::RouteLocked(std::uint32_t msg, Clock::time_point arrival, int device,
                         Clock::time_point& due, bool& first) {
  due = kNotDue;
  first = false;
  if (device < 0 && !started_) {
    // During start-up the channel gets its device in a moment.
    if (held_.size() < kMaxHeld) held_.push_back({arrival, msg, -1, false});
    return;
  }
  auto dispatch = [&](int target, bool bound) {
    Clock::time_point queuedDue = kNotDue;
    bool queuedFirst = false;
    DispatchLocked({arrival, msg, target, bound}, queuedDue, queuedFirst);
    if (queuedDue != kNotDue) due = due == kNotDue ? queuedDue : std::min(due, queuedDue);
    first = first || queuedFirst;
  };
  // A channel with no device still ends its notes and pedals where they began.
  if (!sounding_.Route(msg, device, [&](int target) { dispatch(target, true); }) && device >= 0)
    dispatch(device, false);
}

bool Engine::MustHoldLocked(int device) const {
  return heldFor_[static_cast<std::size_t>(device)] > 0 ||
         (programChangesOpening_ > 0 &&
          midiOuts_[static_cast<std::size_t>(device)]->State() != MidiPortState::Opened);
}

void Engine::DispatchLocked(const HeldMessage& message, Clock::time_point& due, bool& first) {
  if (!MustHoldLocked(message.device)) {
    QueueLocked(message, due, first);
    return;
  }
  if (held_.size() == kMaxHeld) return;
  held_.push_back(message);
  ++heldFor_[static_cast<std::size_t>(message.device)];
}

void Engine::QueueLocked(const HeldMessage& message, Clock::time_point& due, bool& first) {
  const auto device = static_cast<std::size_t>(message.device);
  Clock::time_point& last = lastDue_[device];
  last = std::max(message.arrival + outputDelayTimes_[device], last);
  auto* queued = new ShortMessage(*this, message.msg, last,
                                  message.bound ? message.device : ShortMessage::kByChannel);
  outQueue_->Insert(queued, outputDelays_[device]);
  if (message.bound) ++soundingQueued_[device];
  due = last;
  first = outQueue_->First() == queued;
}

void Engine::ReleaseHeldLocked(Clock::time_point now, Clock::time_point& due, bool& first) {
  due = kNotDue;
  first = false;
  if (held_.empty()) return;
  std::swap(held_, releasing_);  // what must wait on is held again, in its order
  std::fill(heldFor_.begin(), heldFor_.end(), 0);
  for (const HeldMessage& message : releasing_) {
    const int device = message.device >= 0 ? message.device : routes_[message.msg & 0x0F];
    const bool late =
        device >= 0 && !IsRelease(message.msg) &&
        now - (message.arrival + outputDelayTimes_[static_cast<size_t>(device)]) > kMaxLate;
    if (late) continue;
    Clock::time_point queuedDue = kNotDue;
    bool queuedFirst = false;
    if (message.device < 0) {
      RouteLocked(message.msg, message.arrival, device, queuedDue, queuedFirst);
    } else {
      DispatchLocked(message, queuedDue, queuedFirst);
    }
    if (queuedDue != kNotDue) due = due == kNotDue ? queuedDue : std::min(due, queuedDue);
    first = first || queuedFirst;
  }
  releasing_.clear();
}

void Engine::ReleaseHeld() {
  const Clock::time_point now = clock_.Now();
  Clock::time_point due = kNotDue;
  bool first = false;
  {
    std::lock_guard lock(guard_);
    ReleaseHeldLocked(now, due, first);
  }
  if (routing_ && due != kNotDue) ProcessDueMessages();
}

void Engine::SoundingMessageLeft(int device) {
  auto& queued = soundingQueued_[static_cast<size_t>(device)];
  if (--queued > 0 || !keptSounding_[static_cast<size_t>(device)] ||
      sounding_.SoundingOn(device) > 0) {
    return;
  }
  QMetaObject::invokeMethod(
      uiContext_.get(), [this, device] { ReleaseHeldOutput(device); }, Qt::QueuedConnection);
}

void Engine::ReleaseOutput(int device) {
  bool hold = false;
  {
    std::lock_guard lock(guard_);
    const int sounding = RoutesInCycle() ? frameRouter_->Sounding(device)
                                         : sounding_.SoundingOn(device) +
                                               soundingQueued_[static_cast<size_t>(device)];
    hold = MidiOut(device).RefCount() == 1 && sounding > 0;
    if (hold) keptSounding_[static_cast<size_t>(device)] = true;
  }
  if (!hold) MidiOut(device).Release();
}

void Engine::ReleaseHeldOutput(int device) {
  {
    std::lock_guard lock(guard_);
    const auto index = static_cast<size_t>(device);
    const int sounding = RoutesInCycle() ? frameRouter_->Sounding(device)
                                         : sounding_.SoundingOn(device) + soundingQueued_[index];
    if (!keptSounding_[index] || sounding > 0) return;
    keptSounding_[index] = false;
  }
  MidiOut(device).Release();
}

void Engine::QueueLongMessage(std::span<const std::uint8_t> bytes) {
  Clock::time_point due = kNotDue;
  {
    std::lock_guard lock(guard_);
    auto* message = new SysExMessage(*this, bytes);
    outQueue_->Insert(message, 0);
    due = message->DueTime;
  }
  Scheduled(due, false, due);  // due on arrival
}

void Engine::Scheduled(Clock::time_point due, bool first, Clock::time_point arrival) {
  if (!routing_ || due == kNotDue) return;
  if (due <= arrival) {
    ProcessDueMessages();  // here: a hop to the timer's thread would only add latency
  } else if (first) {
    WakeAt(due, arrival);
  }
}

void Engine::ProcessDueMessages() {
  const std::lock_guard drain(drainMutex_);
  busy_ = true;
  const Clock::time_point now = clock_.Now();
  Clock::time_point next = kNotDue;
  for (;;) {
    std::lock_guard lock(guard_);
    QueuedMessage* first = outQueue_->First();
    next = first == outQueue_->Tail() ? kNotDue : first->DueTime;
    if (now < first->DueTime) break;
    first->Send();
    first->Free();
  }
  busy_ = false;
  // The next message may come due before the next tick: a wake of its own was asked for only
  // if it was first in the queue when it came.
  if (next != kNotDue && routing_) WakeAt(next, now);
}

void Engine::WakeAt(Clock::time_point due, Clock::time_point now) {
  timer_->WakeAfter(std::max<Clock::duration>(due - now, Clock::duration::zero()));
}

void Engine::SetRouting(bool routing) {
  routing_ = routing;
  if (RoutesInCycle()) {
    if (routing) {
      PublishPlan();
      takeBackTimer_.start();
    } else {
      takeBackTimer_.stop();
    }
    return;
  }
  timer_->SetEnabled(routing);
  if (routing) timer_->WakeAfter({});  // what came due while the timer was off goes now
}

// The input path routes from the start of loading on: the input opens before the first preset
// is applied, and a peer may play as soon as it sees its ports connected. What comes for a
// channel without a device waits until the channel has one, and goes with that device's delay
// counted from its arrival; once everything is loaded, a channel without a device has none to
// wait for. The timer starts last.
void Engine::Start() {
  routing_ = true;
  LoadSettings();
  {
    std::lock_guard lock(guard_);
    started_ = true;
  }
  ReleaseHeld();
  SetRouting(true);
}

void Engine::Reopen() {
  SetRouting(false);
  const bool inputSelected = midiInDevice_ >= 0;
  std::vector<OutputDevice*> inUse;
  for (auto& port : midiOuts_) {
    if (port->RefCount() > 0) inUse.push_back(port.get());
  }
  if (inputSelected) midiIn_->Close();
  for (OutputDevice* port : inUse)
    port->Close();
  if (inputSelected) midiIn_->Open(midiInDevice_);
  for (OutputDevice* port : inUse)
    port->OpenFixed();
  SetRouting(true);
}

void Engine::AddOutputPorts() {
  while (MidiOutCount() < catalogue_.MidiOutDeviceCount) {
    const int id = MidiOutCount();
    auto port = std::make_unique<OutputDevice>(midi_, id, &catalogue_);
    port->OnStateChange = [this, id](MidiPort*, MidiPortState state) {
      if (state == MidiPortState::Opened || state == MidiPortState::Closing) PublishPlan();
      emit outputStateChanged(id, state);
    };
    std::lock_guard lock(guard_);
    midiOuts_.push_back(std::move(port));
    outputDelays_.push_back(0);
    outputDelayTimes_.push_back({});
    lastDue_.push_back({});
    heldFor_.push_back(0);
    forgottenOutputs_.push_back(false);
    sounding_.AddDevice();
    soundingQueued_.push_back(0);
    keptSounding_.push_back(false);
  }
  if (RoutesInCycle()) frameRouter_->AddDevices(MidiOutCount());
}

// A device that vanished takes its port down with it; once it is back (also after a JACK
// server came back) the ports in use open again and routing goes on without a click.
void Engine::DevicesChanged(const DeviceCatalogue::Changes& changes) {
  AddOutputPorts();
  if (midiInDevice_ >= 0 &&
      std::ranges::find(changes.inputs, midiInDevice_) != changes.inputs.end()) {
    midiIn_->Close();
    if (!catalogue_.MidiInMissing(midiInDevice_)) midiIn_->Open(midiInDevice_);
  }
  for (int device : changes.outputs) {
    if (!catalogue_.MidiOutMissing(device)) forgottenOutputs_[static_cast<size_t>(device)] = false;
    OutputDevice& port = MidiOut(device);
    if (port.RefCount() == 0) continue;
    port.Close();
    if (!catalogue_.MidiOutMissing(device)) port.OpenFixed();
  }
  // Started with no device at all: the first ones to come are taken as on a first run.
  if (started_ && midiInDevice_ < 0 && catalogue_.MidiInDeviceCount > 0) SetMidiInDevice(0);
  if (started_ && channelDevices_[0] < 0 && catalogue_.MidiOutDeviceCount > 0) LoadPresetMapping();
  UpdatePresetRoutes();  // stored names may stand for devices that have come
  emit devicesChanged();
}

// Silences everything at once: what waits is dropped, and each note that was sounding, or that
// a dropped message would have ended, gets its Note Off on the device it began on.
void Engine::Panic() {
  if (RoutesInCycle()) {
    frameRouter_->Panic();
    for (int device = 0; device < MidiOutCount(); ++device) {
      if (!keptSounding_[static_cast<size_t>(device)]) continue;
      keptSounding_[static_cast<size_t>(device)] = false;
      MidiOut(device).Release();
    }
    return;
  }
  constexpr std::uint32_t kNoteOff = 0x80, kControlChange = 0xB0;
  // The three pedals up, then All Sound Off and All Notes Off.
  constexpr std::uint32_t kSilencing[] = {64, 66, 67, 120, 123};
  std::vector<int> released;
  {
    const std::lock_guard drain(drainMutex_);
    std::lock_guard lock(guard_);
    std::vector<std::array<std::bitset<128>, kChannelCount>> ending(midiOuts_.size());
    auto ends = [&](std::uint32_t msg, int device) {
      const std::uint32_t status = msg & 0xF0;
      if (device >= 0 && (status == 0x80 || status == 0x90))
        ending[static_cast<size_t>(device)][msg & 0x0F].set(msg >> 8 & 0x7F);
    };
    for (QueuedMessage* node = outQueue_->First(); node != outQueue_->Tail();) {
      QueuedMessage* next = node->Next;
      if (const auto* message = dynamic_cast<ShortMessage*>(node)) {
        ends(message->Msg, message->Device == ShortMessage::kByChannel ? routes_[message->Channel]
                                                                       : message->Device);
        node->Free();
      }
      node = next;
    }
    for (const HeldMessage& message : held_)
      ends(message.msg, message.device >= 0 ? message.device : routes_[message.msg & 0x0F]);
    held_.clear();
    std::fill(heldFor_.begin(), heldFor_.end(), 0);
    for (int channel = 0; channel < kChannelCount; ++channel) {
      for (int note = 0; note < 128; ++note) {
        sounding_.ForEachNoteDevice(channel, note, [&](int device) {
          ending[static_cast<size_t>(device)][static_cast<size_t>(channel)].set(
              static_cast<size_t>(note));
        });
      }
    }
    for (int device = 0; device < MidiOutCount(); ++device) {
      OutputDevice& port = MidiOut(device);
      if (port.State() != MidiPortState::Opened) continue;
      for (int channel = 0; channel < kChannelCount; ++channel) {
        const auto on = static_cast<std::uint32_t>(channel);
        const auto& notes = ending[static_cast<size_t>(device)][static_cast<size_t>(channel)];
        for (std::uint32_t note = 0; note < 128; ++note) {
          if (notes.test(note)) port.SendShort(kNoteOff | on | note << 8);
        }
        for (std::uint32_t controller : kSilencing)
          port.SendShort(kControlChange | on | controller << 8);
      }
    }
    sounding_.Clear();
    std::fill(soundingQueued_.begin(), soundingQueued_.end(), 0);
    std::fill(lastDue_.begin(), lastDue_.end(), Clock::time_point{});
    for (int device = 0; device < MidiOutCount(); ++device) {
      if (keptSounding_[static_cast<size_t>(device)]) released.push_back(device);
      keptSounding_[static_cast<size_t>(device)] = false;
    }
  }
  for (int device : released)
    MidiOut(device).Release();
}

void Engine::SetMidiInDevice(int index) {
  if (index == midiInDevice_) return;
  midiInDevice_ = index;
  midiIn_->Open(index);
  emit midiInDeviceChanged(index);
}

void Engine::SetOutputDelay(int index, std::uint32_t milliseconds) {
  auto& delay = outputDelays_.at(static_cast<size_t>(index));
  if (milliseconds == delay) return;
  {
    std::lock_guard lock(guard_);
    delay = milliseconds;
    outputDelayTimes_[static_cast<size_t>(index)] = std::chrono::milliseconds(milliseconds);
  }
  PublishPlan();
  emit outputDelayChanged(index, milliseconds);
}

// The state signals of AddRef and Release repaint lamps, and so may run another call
// of this function. The new device is counted before the channel points at it, and the old
// one is read, and released, only once the channel no longer points at it: a nested call
// then finds the state as it is and never releases a device twice. A change begun while
// this one opened its port is the newer one, and stands.
void Engine::SetChannelDevice(int channel, int index) {
  auto& assigned = channelDevices_.at(static_cast<size_t>(channel));
  if (index == assigned) return;
  const std::uint64_t change = ++channelChanges_[static_cast<size_t>(channel)];
  // The channel's messages go on to the old device until the new one is open; from the
  // exchange on the drain finds the new one, and the old one closes only after that.
  MidiOut(index).AddRef();
  if (change != channelChanges_[static_cast<size_t>(channel)]) {
    MidiOut(index).Release();
    return;
  }
  int old = -1;
  const Clock::time_point now = clock_.Now();
  Clock::time_point due = kNotDue;
  bool first = false;
  {
    std::lock_guard lock(guard_);
    old = std::exchange(assigned, index);
    if (programChangesOpening_ == 0) routes_[static_cast<size_t>(channel)] = index;
    // In the same step, so that nothing arriving now overtakes what waited for the port.
    ReleaseHeldLocked(now, due, first);
  }
  if (routing_ && due != kNotDue) ProcessDueMessages();
  PublishPlan();
  if (old >= 0) ReleaseOutput(old);
  // What the channel holds now: a nested call may have moved it on meanwhile.
  emit channelDeviceChanged(channel, assigned);
}

void Engine::SetProgramChangeChannel(int channel) {
  if (channel == programChangeChannel_) return;
  programChangeChannel_ = channel;
  PublishPlan();
  emit programChangeChannelChanged(channel);
}

void Engine::SetTimerInterval(int interval) {
  if (interval == timerInterval_) return;
  timerInterval_ = interval;
  timer_->SetInterval(static_cast<std::uint32_t>(interval));
  emit timerIntervalChanged(interval);
}

std::uint32_t Engine::GetOutputDelay(int index) const {
  return outputDelays_.at(static_cast<size_t>(index));
}

int Engine::GetChannelDevice(int channel) const {
  return channelDevices_.at(static_cast<size_t>(channel));
}

MidiPortState Engine::GetOutputState(int index) const {
  return midiOuts_.at(static_cast<size_t>(index))->State();
}

void Engine::LoadSettings() {
  UpdatePresetRoutes();  // a Program Change may come as soon as the input is open
  const ProfileFile ini(iniFileName_);

  const int input =
      catalogue_.MidiInDeviceNames.IndexOf(ini.readString(kEngineSection, kInputKey, QString()));
  if (catalogue_.MidiInDeviceCount > 0) SetMidiInDevice(std::max(input, 0));

  const int stored =
      std::min(ini.readInteger(kDelaysSection, kDeviceCountKey, 0), kMaxStoredDevices);
  for (int i = 0; i < stored; ++i) {
    const int device = catalogue_.MidiOutDeviceNames.IndexOf(
        ini.readString(kDelaysSection, kDeviceKey.arg(i), {}));
    if (device < 0) continue;
    const int delay = ini.readInteger(kDelaysSection, kDelayKey.arg(i), 0);
    SetOutputDelay(device, static_cast<std::uint32_t>(std::clamp<int>(delay, 0, kMaxDelayMs)));
  }

  SetTimerInterval(ini.readInteger(kEngineSection, kTimerKey, 4));
  const int programChange = ini.readInteger(kEngineSection, kProgramChangeKey, 0);
  SetProgramChangeChannel(programChange >= 0 && programChange <= kChannelCount ? programChange : 0);
  presets_->SetItemIndex(ini.readInteger(kEngineSection, kPresetIndexKey, 0));
}

void Engine::SaveSettings() {
  if (!started_) return;  // nothing was loaded, so nothing stored may be overwritten
  ProfileFile ini(iniFileName_);
  // Without an input device the stored name is kept for the day the device is back.
  if (midiInDevice_ >= 0) {
    ini.writeString(kEngineSection, kInputKey, catalogue_.MidiInDeviceNames[midiInDevice_]);
  }
  std::vector<int> remembered;
  for (int i = 0; i < catalogue_.MidiOutDeviceCount; ++i) {
    if (i >= MidiOutCount() || !OutputForgotten(i)) remembered.push_back(i);
  }
  ini.writeInteger(kDelaysSection, kDeviceCountKey, static_cast<int>(remembered.size()));
  for (int stored = 0; stored < static_cast<int>(remembered.size()); ++stored) {
    const int i = remembered[static_cast<size_t>(stored)];
    ini.writeString(kDelaysSection, kDeviceKey.arg(stored), catalogue_.MidiOutDeviceNames[i]);
    ini.writeInteger(kDelaysSection, kDelayKey.arg(stored), static_cast<int>(GetOutputDelay(i)));
  }
  // Entries left behind the count by forgotten devices no longer name them.
  for (int stale = static_cast<int>(remembered.size()); stale < catalogue_.MidiOutDeviceCount;
       ++stale) {
    if (ini.readString(kDelaysSection, kDeviceKey.arg(stale), QString()).isEmpty()) continue;
    ini.writeString(kDelaysSection, kDeviceKey.arg(stale), QString());
    ini.writeString(kDelaysSection, kDelayKey.arg(stale), QString());
  }
  ini.writeInteger(kEngineSection, kTimerKey, timerInterval_);
  ini.writeInteger(kEngineSection, kProgramChangeKey, programChangeChannel_);
  ini.writeInteger(kEngineSection, kPresetIndexKey, presets_->ItemIndex());
  ini.commit();
}

const Engine::StoredMapping& Engine::PresetMapping(const QString& name) {
  const QString key = name.toCaseFolded();
  if (const auto found = presetMappings_.constFind(key); found != presetMappings_.cend())
    return *found;
  StoredMapping mapping;
  const ProfileFile ini(iniFileName_);
  for (int channel = 0; channel < kChannelCount; ++channel) {
    mapping[static_cast<size_t>(channel)] =
        ini.readString(kPresetSectionPrefix + name, kDeviceKey.arg(channel), QString());
  }
  return *presetMappings_.insert(key, mapping);
}

int Engine::FirstRememberedOutput() const {
  const auto found = std::ranges::find(forgottenOutputs_, false);
  return found == forgottenOutputs_.end() ? 0 : static_cast<int>(found - forgottenOutputs_.begin());
}

Engine::Routes Engine::ResolveMapping(const StoredMapping& mapping) const {
  Routes devices{};
  for (int channel = 0; channel < kChannelCount; ++channel) {
    const int device = catalogue_.MidiOutDeviceNames.IndexOf(mapping[static_cast<size_t>(channel)]);
    devices[static_cast<size_t>(channel)] =
        device < 0 || OutputForgotten(device) ? FirstRememberedOutput() : device;
  }
  return devices;
}

bool Engine::ForgetOutput(int device) {
  if (device < 0 || device >= MidiOutCount() || !catalogue_.MidiOutMissing(device) ||
      OutputForgotten(device)) {
    return false;
  }
  forgottenOutputs_[static_cast<size_t>(device)] = true;
  const int replacement = FirstRememberedOutput();
  if (replacement == device) {  // none is left
    forgottenOutputs_[static_cast<size_t>(device)] = false;
    return false;
  }
  for (int channel = 0; channel < kChannelCount; ++channel) {
    if (channelDevices_[static_cast<size_t>(channel)] == device)
      SetChannelDevice(channel, replacement);
  }
  // Every listed preset's channels on it move too, so that no stored name brings it back.
  const QString forgotten = catalogue_.MidiOutDeviceNames[device];
  const QString moved = catalogue_.MidiOutDeviceNames[replacement];
  StoreReportingErrors([&] {
    ProfileFile ini(iniFileName_);
    for (const QString& preset : presets_->Items()) {
      PresetMapping(preset);
      StoredMapping& mapping = presetMappings_[preset.toCaseFolded()];
      for (int channel = 0; channel < kChannelCount; ++channel) {
        QString& stored = mapping[static_cast<size_t>(channel)];
        if (stored.compare(forgotten, Qt::CaseInsensitive) != 0) continue;
        stored = moved;
        ini.writeString(kPresetSectionPrefix + preset, kDeviceKey.arg(channel), moved);
      }
    }
    ini.commit();
  });
  StoreReportingErrors([this] { SaveSettings(); });
  UpdatePresetRoutes();
  emit devicesChanged();
  return true;
}

void Engine::UpdatePresetRoutes() {
  std::vector<Routes> routes;
  if (catalogue_.MidiOutDeviceCount > 0) {
    for (int preset = 0; preset < presets_->Count(); ++preset)
      routes.push_back(ResolveMapping(PresetMapping((*presets_)[preset])));
  }
  {
    std::lock_guard lock(guard_);
    std::swap(presetRoutes_, routes);
  }
  PublishPlan();
}

void Engine::LoadPresetMapping() {
  const QString name = presets_->CurrentName();
  if (name.isEmpty() || catalogue_.MidiOutDeviceCount == 0) return;
  const Routes devices = ResolveMapping(PresetMapping(name));
  // A preset selected while this one is applied (by a signal's receiver) applies
  // itself whole; what is left of this one is then out of date.
  const std::uint64_t application = ++presetApplications_;
  ++applyingPreset_;
  for (int channel = 0; channel < kChannelCount && application == presetApplications_; ++channel)
    SetChannelDevice(channel, devices[static_cast<size_t>(channel)]);
  --applyingPreset_;
  PublishPlan();
}

// The assignment is kept in memory before the file is written: switching presets goes on as
// the user left them even while the file cannot be written.
void Engine::SavePresetMapping() {
  const int index = presets_->ItemIndex();
  if (index < 0 || index >= presets_->Count() || presets_->CurrentName().isEmpty()) return;
  const QString name = presets_->CurrentName();
  PresetMapping(name);
  StoredMapping& mapping = presetMappings_[name.toCaseFolded()];
  ProfileFile ini(iniFileName_);
  const QString section = kPresetSectionPrefix + name;
  for (int channel = 0; channel < kChannelCount; ++channel) {
    // A channel without a device keeps what is stored for it.
    const int device = channelDevices_[static_cast<size_t>(channel)];
    if (device < 0) continue;
    mapping[static_cast<size_t>(channel)] = catalogue_.MidiOutDeviceNames[device];
    ini.writeString(section, kDeviceKey.arg(channel), catalogue_.MidiOutDeviceNames[device]);
  }
  ini.commit();
}

std::uint32_t Engine::InputTraffic() const {
  return midiIn_->Traffic() + (RoutesInCycle() ? frameRouter_->InputTraffic() : 0);
}

std::uint32_t Engine::OutputTraffic(int device) const {
  return midiOuts_.at(static_cast<size_t>(device))->Traffic() +
         (RoutesInCycle() ? frameRouter_->OutputTraffic(device) : 0);
}

void Engine::PublishPlan() {
  if (!RoutesInCycle() || !routing_ || applyingPreset_ > 0) return;
  RoutingPlan plan;
  plan.routes = channelDevices_;
  {
    std::lock_guard lock(guard_);
    plan.presetRoutes = presetRoutes_;
  }
  plan.preset = presets_->ItemIndex();
  plan.programChangeChannel = programChangeChannel_;
  plan.programChanges = programChangesTaken_;
  plan.delayMs = outputDelays_;
  plan.ports.resize(midiOuts_.size(), 0);
  for (std::size_t device = 0; device < midiOuts_.size(); ++device) {
    const OutputDevice& port = *midiOuts_[device];
    if (port.State() != MidiPortState::Opened) continue;
    plan.ports[device] = port.Handle();
    midi_.reportOutputDelay(port.Handle(), outputDelays_[device]);
  }
  frameRouter_->Publish(plan);
}

void Engine::TakeBackFromCycle() {
  const std::uint64_t programChanges = frameRouter_->ProgramChanges();
  if (programChanges != programChangesTaken_) {
    // The router switched the routing at the Program Change's frame; here the window follows,
    // the ports open and the settings are stored. Only then does the router take this
    // thread's routes again.
    const int position = frameRouter_->LastProgramChange();
    if (position < presets_->Count()) presets_->SetItemIndex(position);
    programChangesTaken_ = programChanges;
    PublishPlan();
  }
  if (const std::size_t size = frameRouter_->TakeTooLarge(); size > 0 && !tooLargeTold_) {
    tooLargeTold_ = true;
    std::fprintf(stderr,
                 "tarvello: a system-exclusive message of %zu bytes is larger than a JACK port "
                 "carries, and was not sent\n",
                 size);
  }
  for (int device = 0; device < MidiOutCount(); ++device) {
    if (keptSounding_[static_cast<size_t>(device)]) ReleaseHeldOutput(device);
  }
}

void Engine::StorePresetMapping() {
  StoreReportingErrors([this] { SavePresetMapping(); });
}

}  // namespace tarvello
