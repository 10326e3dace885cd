#include "platform/rtmidi/RtMidiService.h"

#include <rtmidi/RtMidi.h>

#include <unistd.h>

#include <QScopedValueRollback>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <type_traits>
#include <utility>

namespace tarvello {
namespace {

// What RtMidi reported last for one of its objects: it calls back instead of throwing, on the
// thread of the call that failed.
struct RtMidiErrors {
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards message
  std::string message;

  std::string take() {
    std::lock_guard lock(mutex);
    return std::exchange(message, {});
  }
};

void recordRtMidiError(RtMidiError::Type type, const std::string& message, void* errors) {
  if (type == RtMidiError::DEBUG_WARNING) return;
  auto& record = *static_cast<RtMidiErrors*>(errors);
  {
    std::lock_guard lock(record.mutex);
    record.message = message;
  }
  record.failed = true;
}

template <typename RtMidiPort>
std::unique_ptr<RtMidiPort> makeRtMidiPort(const std::string& clientName, RtMidiErrors& errors) {
  try {
    auto port = std::make_unique<RtMidiPort>(RtMidi::LINUX_ALSA, clientName);
    port->setErrorCallback(&recordRtMidiError, &errors);
    return port;
  } catch (const std::exception& error) {
    std::lock_guard lock(errors.mutex);
    errors.message = error.what();
    return nullptr;
  }
}

template <typename RtMidiPort>
bool findPort(RtMidiPort& midi, const std::string& identity, unsigned& index) {
  const unsigned count = midi.getPortCount();
  for (unsigned i = 0; i < count; ++i) {
    if (midi.getPortName(i) == identity) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

// Persistent clients that list ALSA's ports: ALSA enumerates the live ports on every call.
struct RtMidiService::AlsaLister {
  RtMidiErrors errors;
  std::unique_ptr<RtMidiIn> inputs;
  std::unique_ptr<RtMidiOut> outputs;
};

std::string portDisplayName(const std::string& identity) {
  static const std::regex alsaAddress(R"( [0-9]+:[0-9]+$)");
  return std::regex_replace(identity, alsaAddress, "");
}

struct RtMidiService::Input {
  Input(ClockCycleSource& cycleSource, std::uint8_t inputSlot)
      : cycles(cycleSource), slot(inputSlot) {}

  RtMidiErrors errors;
  ClockCycleSource& cycles;
  const std::uint8_t slot;
  std::atomic<bool> started{false};
  std::unique_ptr<RtMidiIn> midi;  // declared last, so destroyed first: its callback uses the rest

  // Runs on RtMidi's thread: hands the bytes, stamped as they arrive, to the cycles.
  static void onMessage(double, std::vector<unsigned char>* message, void* self) {
    if (message == nullptr || message->empty()) return;
    Input& input = *static_cast<Input*>(self);
    if (input.started.load(std::memory_order_relaxed)) input.cycles.receive(*message, input.slot);
  }
};

struct RtMidiService::Output {
  RtMidiErrors errors;
  std::unique_ptr<RtMidiOut> midi;
};

RtMidiService::RtMidiService(std::string clientName)
    : clientName_(std::move(clientName)), devices_([this] { look(); }) {
  openSequencer();
  listPorts();
}

RtMidiService::~RtMidiService() {
  // The cycles end before the outputs they send to: the source is declared last.
  std::map<MidiHandle, std::unique_ptr<Input>> inputs;
  {
    std::lock_guard lock(mutex_);
    inputs = std::exchange(openInputs_, {});
  }
  inputs.clear();  // each waits for its RtMidi callback to return
}

bool RtMidiService::openSequencer() {
  std::vector<RtMidi::Api> compiled;
  RtMidi::getCompiledApi(compiled);
  // Without the sequencer device RtMidi would only print complaints.
  if (std::find(compiled.begin(), compiled.end(), RtMidi::LINUX_ALSA) == compiled.end() ||
      ::access("/dev/snd/seq", R_OK | W_OK) != 0)
    return false;
  auto lister = std::make_unique<AlsaLister>();
  lister->inputs = makeRtMidiPort<RtMidiIn>(clientName_, lister->errors);
  lister->outputs = makeRtMidiPort<RtMidiOut>(clientName_, lister->errors);
  if (!lister->inputs || !lister->outputs || lister->errors.failed) return false;
  alsa_ = std::move(lister);
  return true;
}

// RtMidi gives no notice of ports that come and go: they are looked for once a second.
void RtMidiService::watchDevices(std::function<void()> changed) {
  devices_.watch(std::move(changed));
  if (!devices_.watched()) return;
  devices_.startLooking();
  QMetaObject::invokeMethod(
      &watch_, [this] { look(); }, Qt::QueuedConnection);
}

// The watcher opens and closes ports, and may let posted events run meanwhile (the lamps
// repaint at once): a look that comes then is held until this one has ended, or it would
// open or close a port in the middle of another open or close.
void RtMidiService::look() {
  if (!devices_.watched()) return;
  if (looking_) {
    lookAgain_ = true;
    return;
  }
  const QScopedValueRollback<bool> looking(looking_, true);
  do {
    lookAgain_ = false;
    if (!hasSequencer()) {
      if (!reportedAbsent_) {
        std::fprintf(stderr, "tarvello: %s; looking for it once a second\n",
                     unavailable(kInput, 0).c_str());
      }
      reportedAbsent_ = true;
      if (openSequencer()) {
        std::fprintf(stderr, "tarvello: found the ALSA sequencer\n");
        reportedAbsent_ = false;
      }
    }
    if (listPorts()) devices_.tellChanged();
  } while (lookAgain_ && devices_.watched());
}

// The program's clients are named after it; ALSA lets several share a name. The sequencer
// keeps no properties, so another instance's ports, under whatever name it runs, are known by
// the names its opens give them (see openInput and openOutput): "client:in-7 128:0".
bool RtMidiService::isOwnPort(const std::string& identity) const {
  static const std::regex openedPort(R"(^[^:]*:(in|out)-[0-9]+ [0-9]+:[0-9]+$)");
  return identity.starts_with(clientName_ + ":") || std::regex_match(identity, openedPort);
}

std::vector<std::string> RtMidiService::currentPorts(bool input) {
  std::vector<std::string> identities;
  auto keep = [&](const std::string& identity) {
    if (!identity.empty() && !isOwnPort(identity)) identities.push_back(identity);
  };
  if (hasSequencer()) {
    auto list = [&](auto& midi) {
      try {
        const unsigned count = midi.getPortCount();
        for (unsigned i = 0; i < count; ++i)
          keep(midi.getPortName(i));
      } catch (const std::exception&) {
      }
    };
    if (input) {
      list(*alsa_->inputs);
    } else {
      list(*alsa_->outputs);
    }
  }
  return identities;
}

bool RtMidiService::listPorts() {
  const auto capsOf = [](const std::string& identity) {
    return MidiDeviceCaps{portDisplayName(identity), 0x0100};
  };
  const bool inputs = devices_.update(kInput, currentPorts(kInput), capsOf);
  const bool outputs = devices_.update(kOutput, currentPorts(kOutput), capsOf);
  return inputs || outputs;
}

std::uint64_t RtMidiService::deviceArrival(bool input, int id) {
  return devices_.arrival(input, id);
}

int RtMidiService::inputDeviceCount() {
  return devices_.count(kInput);
}
int RtMidiService::outputDeviceCount() {
  return devices_.count(kOutput);
}

MidiResult RtMidiService::inputCaps(int id, MidiDeviceCaps& caps) {
  return devices_.caps(kInput, id, caps);
}

MidiResult RtMidiService::outputCaps(int id, MidiDeviceCaps& caps) {
  return devices_.caps(kOutput, id, caps);
}

RtMidiService::Output* RtMidiService::outputLocked(MidiHandle handle) {
  auto found = openOutputs_.find(handle);
  return found == openOutputs_.end() ? nullptr : found->second.get();
}

// A port's RtMidi client is made for it alone, and its port opens under the name "in-<handle>"
// or "out-<handle>", by which another instance of the program knows it as ours.
template <typename Port>
MidiResult RtMidiService::openPort(bool input, int id, std::unique_ptr<Port> port,
                                   std::map<MidiHandle, std::unique_ptr<Port>>& open,
                                   MidiHandle& handle) {
  using RtMidiPort = typename decltype(port->midi)::element_type;
  const int device = devices_.resolve(input, id);
  if (device < 0) return openFailed(input, id, MidiResult::BadDeviceId, unavailable(input, id));
  const std::string identity = devices_.device(input, device)->name;
  const MidiHandle newHandle = newMidiHandle();

  port->midi = makeRtMidiPort<RtMidiPort>(clientName_, port->errors);
  if (!port->midi) return openFailed(input, device, MidiResult::Error, port->errors.take());
  try {
    if constexpr (std::is_same_v<Port, Input>) {
      port->midi->ignoreTypes(false, false, false);
      port->midi->setCallback(&Input::onMessage, port.get());
    }
    unsigned index = 0;
    if (!findPort(*port->midi, identity, index)) {
      return openFailed(input, device, MidiResult::BadDeviceId,
                        "the port " + identity + " has gone");
    }
    port->midi->openPort(index, (input ? "in-" : "out-") + std::to_string(newHandle));
  } catch (const std::exception& error) {
    return openFailed(input, device, MidiResult::Error, error.what());
  }
  if (port->errors.failed) {
    return openFailed(input, device, MidiResult::BadDeviceId, port->errors.take());
  }

  devices_.openFailed(input, device, MidiResult::Ok, {});
  std::lock_guard lock(mutex_);
  open[newHandle] = std::move(port);
  handle = newHandle;
  return MidiResult::Ok;
}

MidiResult RtMidiService::openInput(MidiHandle& handle, int id, std::uint8_t slot) {
  return openPort(kInput, id, std::make_unique<Input>(cycles_, slot), openInputs_, handle);
}

MidiResult RtMidiService::startInput(MidiHandle handle) {
  return setStarted(handle, true);
}

MidiResult RtMidiService::stopInput(MidiHandle handle) {
  return setStarted(handle, false);
}

MidiResult RtMidiService::setStarted(MidiHandle handle, bool started) {
  std::lock_guard lock(mutex_);
  const auto found = openInputs_.find(handle);
  if (found == openInputs_.end()) return MidiResult::InvalidHandle;
  found->second->started = started;
  return MidiResult::Ok;
}

template <typename Device>
std::unique_ptr<Device> RtMidiService::takeOpen(std::map<MidiHandle, std::unique_ptr<Device>>& open,
                                                MidiHandle handle) {
  std::lock_guard lock(mutex_);
  auto found = open.find(handle);
  if (found == open.end()) return nullptr;
  std::unique_ptr<Device> taken = std::move(found->second);
  open.erase(found);
  return taken;
}

MidiResult RtMidiService::closeInput(MidiHandle handle) {
  // Closing the RtMidi client waits for its callback to return.
  return takeOpen(openInputs_, handle) == nullptr ? MidiResult::InvalidHandle : MidiResult::Ok;
}

MidiResult RtMidiService::openOutput(MidiHandle& handle, int id) {
  return openPort(kOutput, id, std::make_unique<Output>(), openOutputs_, handle);
}

std::string RtMidiService::unavailable(bool input, int id) const {
  if (!hasSequencer()) return "no MIDI system answers (the ALSA sequencer cannot be opened)";
  if (const DeviceList::Device* listed = devices_.device(input, id))
    return "the port " + listed->name + " has gone";
  return "no device " + std::to_string(id);
}

// The reason is written to standard error once per failure and kept for the lamps.
MidiResult RtMidiService::openFailed(bool input, int id, MidiResult result, std::string reason) {
  // Where RtMidi gave no reason, the words the program has always written for these failures.
  if (reason.empty()) reason = result == MidiResult::BadDeviceId ? "error 2" : "error 1";
  std::fprintf(stderr, "tarvello: cannot open MIDI %s %d: %s\n", input ? "input" : "output", id,
               reason.c_str());
  return devices_.openFailed(input, id, result, std::move(reason));
}

std::string RtMidiService::openFailure(bool input, int id) {
  return devices_.openFailure(input, id);
}

MidiResult RtMidiService::closeOutput(MidiHandle handle) {
  return takeOpen(openOutputs_, handle) == nullptr ? MidiResult::InvalidHandle : MidiResult::Ok;
}

void RtMidiService::routeInCycle(CycleRouter* router) {
  cycles_.setRouter(router);
  if (router != nullptr) cycles_.start();
}

void RtMidiService::setLongestCycleWait(std::chrono::microseconds wait) {
  cycles_.setLongestWait(wait);
}

void RtMidiService::wakeCycle() {
  cycles_.wake();
}

MidiCycle::PortState RtMidiService::portState(MidiHandle port) {
  std::lock_guard lock(mutex_);
  return outputLocked(port) != nullptr ? MidiCycle::PortState::Connected
                                       : MidiCycle::PortState::None;
}

bool RtMidiService::send(MidiHandle port, std::span<const std::uint8_t> message) {
  std::lock_guard lock(mutex_);
  Output* output = outputLocked(port);
  if (output == nullptr) return false;
  try {
    output->midi->sendMessage(message.data(), message.size());
  } catch (const std::exception&) {
    return false;
  }
  return !output->errors.failed.exchange(false);
}

}  // namespace tarvello
