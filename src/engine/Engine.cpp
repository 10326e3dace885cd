#include "Engine.h"

#include <algorithm>
#include <utility>

#include "ErrorReport.h"
#include "Messages.h"
#include "ProfileFile.h"

namespace tarvello {

TTarvelloEngine* TheEngine = nullptr;

namespace {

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

TStoredDevices ReadStoredDevices(const QString& iniFileName) {
  const ProfileFile ini(iniFileName);
  TStoredDevices stored;
  stored.inputs.push_back(ini.readString(kEngineSection, kInputKey, QString()));
  const int delays = std::min(ini.readInteger(kDelaysSection, kDeviceCountKey, 0),
                              TTarvelloEngine::kMaxStoredDevices);
  for (int i = 0; i < delays; ++i)
    stored.outputs.push_back(ini.readString(kDelaysSection, kDeviceKey.arg(i), QString()));
  std::vector<QString> presets = TPresets::StoredNames(ini);
  presets.push_back(TPresets::kDefaultName);
  for (const QString& preset : presets) {
    if (preset.isEmpty()) continue;
    for (int channel = 0; channel < TTarvelloEngine::kChannelCount; ++channel) {
      stored.outputs.push_back(
          ini.readString(kPresetSectionPrefix + preset, kDeviceKey.arg(channel), QString()));
    }
  }
  return stored;
}

void FollowDevices(MidiService& midi, TDeviceCatalogue& catalogue, TTarvelloEngine& engine) {
  midi.watchDevices([&catalogue, &engine] {
    const TDeviceCatalogue::Changes changes = catalogue.Refresh();
    if (changes.Any()) engine.DevicesChanged(changes);
  });
}

TTarvelloEngine::TTarvelloEngine(const EngineEnvironment& environment)
    : midi_(environment.midi),
      clock_(environment.clock),
      catalogue_(environment.catalogue),
      iniFileName_(environment.iniFileName),
      sounding_(0),
      uiContext_(std::make_unique<QObject>()) {
  channelDevices_.fill(-1);

  presets_ = std::make_unique<TPresets>(iniFileName_);
  presets_->OnChange = [this](TNameList*) { OnPresetsChanged(this, presets_.get()); };
  presets_->OnIndexChanged = [this](TPresets* presets) {
    LoadPresetMapping();
    OnPresetIndexChanged(this, presets->ItemIndex());
  };
  // While a preset is being applied the live assignment is a mix of two presets: a selection
  // made meanwhile (from a notification handler) must not store it.
  presets_->OnIndexChanging = [this](TPresets*) {
    if (applyingPreset_ == 0) SavePresetMapping();
  };

  midiIn_ = std::make_unique<TMidiInput>(midi_, &catalogue_);
  midiIn_->OnShortData = [this](TMidiInput*, std::uint32_t msg) { QueueShortMessage(msg); };
  midiIn_->OnLongData = [this](TMidiInput*, const std::uint8_t* data, std::uint32_t length) {
    QueueLongMessage(data, length);
  };
  midiIn_->OnStateChange = [this](TMidiIOBase*, TMidiIOState state) {
    OnMidiInStateChanged(this, state);
  };

  outQueue_ = std::make_unique<TMidiOutMessageList>(clock_.Now());

  AddOutputPorts();

  timer_ = std::make_unique<TMMTimer>(environment.timers);
  timer_->SetInterval(static_cast<std::uint32_t>(timerInterval_));
  // A drain under way on the input thread is waited for, not skipped: a tick that returned
  // at once would leave what comes due meanwhile for the next one.
  timer_->OnTimer = [this](TMMTimer*) { ProcessDueMessages(); };
}

TTarvelloEngine::~TTarvelloEngine() {
  // The input thread sends nothing more, and the timer is stopped once a running tick has
  // returned: nothing below is touched by one.
  SetRouting(false);
  StoreReportingErrors([this] { SavePresetMapping(); });
  StoreReportingErrors([this] { SaveSettings(); });
  midiIn_.reset();
  uiContext_.reset();  // no MIDI thread hands anything over any more
  for (auto& port : midiOuts_)
    port.reset();
  outQueue_.reset();  // queued messages go unsent
  timer_.reset();
  presets_.reset();  // stores the preset list
}

void TTarvelloEngine::QueueShortMessage(std::uint32_t msg) {
  if ((msg & 0xF0) == 0xC0 && static_cast<int>(msg & 0x0F) + 1 == programChangeChannel_) {
    const int position = static_cast<int>(msg >> 8 & 0x7F);
    QMetaObject::invokeMethod(
        uiContext_.get(),
        [this, position] {
          if (position < presets_->Count()) presets_->SetItemIndex(position);
        },
        Qt::QueuedConnection);
    return;
  }
  const TDateTime arrival = clock_.Now();
  TDateTime due = 0;
  bool first = false;
  {
    std::lock_guard lock(guard_);
    const int device = channelDevices_[msg & 0x0F];
    if (device < 0) {
      held_.push_back({arrival, msg});
      return;
    }
    QueueRouted(msg, arrival, device, due, first);
  }
  Scheduled(due, first, arrival);
}

void TTarvelloEngine::QueueRouted(std::uint32_t msg, TDateTime arrival, int device, TDateTime& due,
                                  bool& first) {
  due = 0;
  first = false;
  auto queue = [&](int target) {
    auto* message = new TMidiOutShortMessage(*this, msg, arrival, target);
    const int delayed = target == TMidiOutShortMessage::kByChannel ? device : target;
    outQueue_->Insert(message, outputDelays_[static_cast<size_t>(delayed)]);
    if (target != TMidiOutShortMessage::kByChannel) ++soundingQueued_[static_cast<size_t>(target)];
    due = due == 0 ? message->DueTime : std::min(due, message->DueTime);
    first = first || outQueue_->First() == message;
  };
  if (!sounding_.Route(msg, device, queue)) queue(TMidiOutShortMessage::kByChannel);
}

void TTarvelloEngine::SoundingMessageLeft(int device) {
  auto& queued = soundingQueued_[static_cast<size_t>(device)];
  if (--queued > 0 || !keptSounding_[static_cast<size_t>(device)] ||
      sounding_.SoundingOn(device) > 0) {
    return;
  }
  QMetaObject::invokeMethod(
      uiContext_.get(), [this, device] { ReleaseHeldOutput(device); }, Qt::QueuedConnection);
}

void TTarvelloEngine::ReleaseOutput(int device) {
  bool hold = false;
  {
    std::lock_guard lock(guard_);
    hold = MidiOut(device).RefCount() == 1 &&
           (sounding_.SoundingOn(device) > 0 || soundingQueued_[static_cast<size_t>(device)] > 0);
    if (hold) keptSounding_[static_cast<size_t>(device)] = true;
  }
  if (!hold) MidiOut(device).Release();
}

void TTarvelloEngine::ReleaseHeldOutput(int device) {
  {
    std::lock_guard lock(guard_);
    const auto index = static_cast<size_t>(device);
    if (!keptSounding_[index] || sounding_.SoundingOn(device) > 0 || soundingQueued_[index] > 0) {
      return;
    }
    keptSounding_[index] = false;
  }
  MidiOut(device).Release();
}

void TTarvelloEngine::QueueLongMessage(const std::uint8_t* data, std::uint32_t length) {
  TDateTime due = 0;
  {
    std::lock_guard lock(guard_);
    auto* message = new TMidiOutLongMessage(*this, data, static_cast<std::int32_t>(length));
    outQueue_->Insert(message, 0);
    due = message->DueTime;
  }
  Scheduled(due, false, due);  // due on arrival
}

void TTarvelloEngine::Scheduled(TDateTime due, bool first, TDateTime arrival) {
  if (!routing_) return;
  if (due <= arrival) {
    ProcessDueMessages();  // here: a hop to the timer's thread would only add latency
  } else if (first) {
    WakeAt(due, arrival);
  }
}

void TTarvelloEngine::ProcessDueMessages() {
  const std::lock_guard drain(drainMutex_);
  busy_ = true;
  const TDateTime now = clock_.Now();
  TDateTime next = 0;
  for (;;) {
    std::lock_guard lock(guard_);
    TMidiOutMessage* first = outQueue_->First();
    next = first == outQueue_->Tail() ? 0 : first->DueTime;
    if (now < first->DueTime) break;
    first->Send();
    first->Free();
  }
  busy_ = false;
  // The next message may come due before the next tick: a wake of its own was asked for only
  // if it was first in the queue when it came.
  if (next > 0 && routing_) WakeAt(next, now);
}

void TTarvelloEngine::WakeAt(TDateTime due, TDateTime now) {
  const double milliseconds = (due - now) * kMillisecondsPerDay;
  timer_->WakeAfter(
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(milliseconds, 0.0) * 1e6)));
}

void TTarvelloEngine::SetRouting(bool routing) {
  routing_ = routing;
  timer_->SetEnabled(routing);
  if (!routing) return;
  {
    std::lock_guard lock(guard_);
    held_.clear();  // for channels that never got a device: nowhere to go
  }
  timer_->WakeAfter({});  // what came due while the timer was off goes now
}

// The input opens before the first preset is applied, and a peer may play as soon as it sees
// its ports connected: what came for a channel without a device goes on once the channel has
// one, with that device's delay counted from its arrival.
void TTarvelloEngine::QueueHeldMessages(int channel) {
  {
    std::lock_guard lock(guard_);
    const int device = channelDevices_[static_cast<size_t>(channel)];
    std::erase_if(held_, [&](const HeldMessage& held) {
      if (static_cast<int>(held.msg & 0x0F) != channel) return false;
      TDateTime due = 0;
      bool first = false;
      QueueRouted(held.msg, held.arrival, device, due, first);
      return true;
    });
  }
  if (routing_) ProcessDueMessages();
}

// The input path routes from the start of loading on, so that what a peer plays as soon as
// the first ports are connected goes as soon as its channel has a device; the timer starts
// once everything is loaded.
void TTarvelloEngine::Start() {
  routing_ = true;
  LoadSettings();
  started_ = true;
  SetRouting(true);
}

void TTarvelloEngine::Reopen() {
  SetRouting(false);
  const bool inputSelected = midiInDevice_ >= 0;
  std::vector<TMidiOutputDev*> inUse;
  for (auto& port : midiOuts_) {
    if (port->RefCount() > 0) inUse.push_back(port.get());
  }
  if (inputSelected) midiIn_->Close();
  for (TMidiOutputDev* port : inUse)
    port->Close();
  if (inputSelected) midiIn_->Open(midiInDevice_);
  for (TMidiOutputDev* port : inUse)
    port->OpenFixed();
  SetRouting(true);
}

void TTarvelloEngine::AddOutputPorts() {
  while (MidiOutCount() < catalogue_.MidiOutDeviceCount) {
    const int id = MidiOutCount();
    auto port = std::make_unique<TMidiOutputDev>(midi_, id, &catalogue_);
    port->OnStateChange = [this, id](TMidiIOBase*, TMidiIOState state) {
      OnOutputStateChanged(this, id, state);
    };
    std::lock_guard lock(guard_);
    midiOuts_.push_back(std::move(port));
    outputDelays_.push_back(0);
    outputDelayTimes_.push_back(0.0);
    sounding_.AddDevice();
    soundingQueued_.push_back(0);
    keptSounding_.push_back(false);
  }
}

// A device that vanished takes its port down with it; once it is back (also after a JACK
// server came back) the ports in use open again and routing goes on without a click.
void TTarvelloEngine::DevicesChanged(const TDeviceCatalogue::Changes& changes) {
  AddOutputPorts();
  if (midiInDevice_ >= 0 &&
      std::ranges::find(changes.inputs, midiInDevice_) != changes.inputs.end()) {
    midiIn_->Close();
    if (!catalogue_.MidiInMissing(midiInDevice_)) midiIn_->Open(midiInDevice_);
  }
  for (int device : changes.outputs) {
    TMidiOutputDev& port = MidiOut(device);
    if (port.RefCount() == 0) continue;
    port.Close();
    if (!catalogue_.MidiOutMissing(device)) port.OpenFixed();
  }
  // Started with no device at all: the first ones to come are taken as on a first run.
  if (started_ && midiInDevice_ < 0 && catalogue_.MidiInDeviceCount > 0) SetMidiInDevice(0);
  if (started_ && channelDevices_[0] < 0 && catalogue_.MidiOutDeviceCount > 0) LoadPresetMapping();
  OnDevicesChanged(this);
}

void TTarvelloEngine::Panic() {
  constexpr std::uint32_t kNoteOff = 0x80, kControlChange = 0xB0;
  constexpr std::uint32_t kSustain = 64, kAllSoundOff = 120, kAllNotesOff = 123;
  std::vector<int> released;
  {
    const std::lock_guard drain(drainMutex_);
    std::lock_guard lock(guard_);
    for (TMidiOutMessage* node = outQueue_->First(); node != outQueue_->Tail();) {
      TMidiOutMessage* next = node->Next;
      if (dynamic_cast<TMidiOutShortMessage*>(node) != nullptr) node->Free();
      node = next;
    }
    for (int device = 0; device < MidiOutCount(); ++device) {
      TMidiOutputDev& port = MidiOut(device);
      if (port.State() != msOpened) continue;
      for (int channel = 0; channel < kChannelCount; ++channel) {
        const auto on = static_cast<std::uint32_t>(channel);
        for (int note = 0; note < 128; ++note) {
          if (sounding_.NoteDevice(channel, note) == device) {
            port.SendShort(kNoteOff | on | static_cast<std::uint32_t>(note) << 8);
          }
        }
        for (std::uint32_t controller : {kSustain, kAllSoundOff, kAllNotesOff})
          port.SendShort(kControlChange | on | controller << 8);
      }
    }
    sounding_.Clear();
    std::fill(soundingQueued_.begin(), soundingQueued_.end(), 0);
    for (int device = 0; device < MidiOutCount(); ++device) {
      if (keptSounding_[static_cast<size_t>(device)]) released.push_back(device);
      keptSounding_[static_cast<size_t>(device)] = false;
    }
  }
  for (int device : released)
    MidiOut(device).Release();
}

void TTarvelloEngine::SetMidiInDevice(int index) {
  if (index == midiInDevice_) return;
  midiInDevice_ = index;
  midiIn_->Open(index);
  OnMidiInDeviceChanged(this, index);
}

void TTarvelloEngine::SetOutputDelay(int index, std::uint32_t milliseconds) {
  auto& delay = outputDelays_.at(static_cast<size_t>(index));
  if (milliseconds == delay) return;
  {
    std::lock_guard lock(guard_);
    delay = milliseconds;
    outputDelayTimes_[static_cast<size_t>(index)] = milliseconds / kMillisecondsPerDay;
  }
  OnOutputDelayChanged(this, index, milliseconds);
}

// The state notifications of AddRef and Release repaint lamps, and so may run another call
// of this function. The new device is counted before the channel points at it, and the old
// one is read, and released, only once the channel no longer points at it: a nested call
// then finds the state as it is and never releases a device twice. A change begun while
// this one opened its port is the newer one, and stands.
void TTarvelloEngine::SetChannelDevice(int channel, int index) {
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
  {
    std::lock_guard lock(guard_);
    old = std::exchange(assigned, index);
  }
  if (old >= 0) {
    ReleaseOutput(old);
  } else {
    QueueHeldMessages(channel);
  }
  // What the channel holds now: a nested call may have moved it on meanwhile.
  OnChannelDeviceChanged(this, channel, assigned);
}

void TTarvelloEngine::SetProgramChangeChannel(int channel) {
  if (channel == programChangeChannel_) return;
  programChangeChannel_ = channel;
  OnProgramChangeChannelChanged(this, channel);
}

void TTarvelloEngine::SetTimerInterval(int interval) {
  if (interval == timerInterval_) return;
  timerInterval_ = interval;
  timer_->SetInterval(static_cast<std::uint32_t>(interval));
  OnTimerIntervalChanged(this, interval);
}

std::uint32_t TTarvelloEngine::GetOutputDelay(int index) const {
  return outputDelays_.at(static_cast<size_t>(index));
}

TDateTime TTarvelloEngine::GetOutputDelayTime(int index) const {
  return outputDelayTimes_.at(static_cast<size_t>(index));
}

int TTarvelloEngine::GetChannelDevice(int channel) const {
  return channelDevices_.at(static_cast<size_t>(channel));
}

TMidiIOState TTarvelloEngine::GetOutputState(int index) const {
  return midiOuts_.at(static_cast<size_t>(index))->State();
}

void TTarvelloEngine::LoadSettings() {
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

void TTarvelloEngine::SaveSettings() {
  if (!started_) return;  // nothing was loaded, so nothing stored may be overwritten
  ProfileFile ini(iniFileName_);
  // Without an input device the stored name is kept for the day the device is back.
  if (midiInDevice_ >= 0) {
    ini.writeString(kEngineSection, kInputKey, catalogue_.MidiInDeviceNames[midiInDevice_]);
  }
  ini.writeInteger(kDelaysSection, kDeviceCountKey, catalogue_.MidiOutDeviceCount);
  for (int i = 0; i < catalogue_.MidiOutDeviceCount; ++i) {
    ini.writeString(kDelaysSection, kDeviceKey.arg(i), catalogue_.MidiOutDeviceNames[i]);
    ini.writeInteger(kDelaysSection, kDelayKey.arg(i), static_cast<int>(GetOutputDelay(i)));
  }
  ini.writeInteger(kEngineSection, kTimerKey, timerInterval_);
  ini.writeInteger(kEngineSection, kProgramChangeKey, programChangeChannel_);
  ini.writeInteger(kEngineSection, kPresetIndexKey, presets_->ItemIndex());
  ini.commit();
}

void TTarvelloEngine::LoadPresetMapping() {
  const QString name = presets_->CurrentName();
  if (name.isEmpty() || catalogue_.MidiOutDeviceCount == 0) return;
  std::array<int, kChannelCount> devices{};
  {
    const ProfileFile ini(iniFileName_);
    const QString section = kPresetSectionPrefix + name;
    for (int channel = 0; channel < kChannelCount; ++channel) {
      devices[static_cast<size_t>(channel)] =
          std::max(catalogue_.MidiOutDeviceNames.IndexOf(
                       ini.readString(section, kDeviceKey.arg(channel), QString())),
                   0);
    }
  }
  // A preset selected while this one is applied (from a notification handler) applies
  // itself whole; what is left of this one is then out of date.
  const std::uint64_t application = ++presetApplications_;
  ++applyingPreset_;
  for (int channel = 0; channel < kChannelCount && application == presetApplications_; ++channel)
    SetChannelDevice(channel, devices[static_cast<size_t>(channel)]);
  --applyingPreset_;
}

void TTarvelloEngine::SavePresetMapping() {
  const int index = presets_->ItemIndex();
  if (index < 0 || index >= presets_->Count() || presets_->CurrentName().isEmpty()) return;
  ProfileFile ini(iniFileName_);
  const QString section = kPresetSectionPrefix + presets_->CurrentName();
  for (int channel = 0; channel < kChannelCount; ++channel) {
    // A channel without a device keeps what is stored for it.
    const int device = channelDevices_[static_cast<size_t>(channel)];
    if (device >= 0) {
      ini.writeString(section, kDeviceKey.arg(channel), catalogue_.MidiOutDeviceNames[device]);
    }
  }
  ini.commit();
}

}  // namespace tarvello
