#include "RtMidiService.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QScopedValueRollback>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>
#include <utility>

#include "InputDelivery.h"
#include "MidiEvents.h"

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
std::unique_ptr<RtMidiPort> makeRtMidiPort(int api, const std::string& clientName,
                                           RtMidiErrors& errors) {
  try {
    auto port = std::make_unique<RtMidiPort>(static_cast<RtMidi::Api>(api), clientName);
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

std::atomic<bool> verboseJack{false};

void jackMessage(const char* message) {
  if (verboseJack) std::fprintf(stderr, "jack: %s\n", message);
}

// Why the JACK library could not open a client, from the status it gave.
std::string jackStatusText(jack_status_t status) {
  if ((status & JackServerFailed) != 0) return "no server is running under that name";
  if ((status & JackVersionError) != 0) return "the server's protocol version differs";
  if ((status & JackShmFailure) != 0) return "its shared memory cannot be reached";
  if ((status & JackServerError) != 0) return "the server refused the client";
  return "status " + std::to_string(static_cast<int>(status));
}

}  // namespace

// One client on a JACK server. It outlives the server: its outputs close after a shutdown.
struct RtMidiService::JackConnection {
  // libjack crashes closing a client whose server has gone: such a client is left behind.
  ~JackConnection() {
    if (client != nullptr && !gone) jack_client_close(client);
  }

  // JACK's notification threads: only flags and posts.
  static void shutdown(void* self) {
    auto& connection = *static_cast<JackConnection*>(self);
    connection.gone = true;
    connection.changed();
  }
  static void portRegistered(jack_port_id_t, int, void* self) {
    static_cast<JackConnection*>(self)->changed();
  }

  // A server's clock stands still only when it no longer runs. Its shutdown notification
  // does not always arrive (it is lost when the server cannot write to the client in time),
  // so the clock is read once a second as well; standing still for two readings running, a
  // server counts as gone. The watching thread only.
  void checkClock() {
    const jack_nframes_t frames = jack_frame_time(client);
    stillReadings = frames == lastFrames ? stillReadings + 1 : 0;
    lastFrames = frames;
    if (stillReadings >= 2) gone = true;
  }

  jack_client_t* client = nullptr;
  std::atomic<bool> gone{false};
  std::function<void()> changed;  // set before activation; callable from any thread
  jack_nframes_t lastFrames = 0;
  int stillReadings = 0;
};

// Persistent clients that list ALSA's ports: ALSA enumerates the live ports on every call.
struct RtMidiService::AlsaLister {
  RtMidiErrors errors;
  std::unique_ptr<RtMidiIn> inputs;
  std::unique_ptr<RtMidiOut> outputs;
};

std::string PortDisplayName(const std::string& identity) {
  static const std::regex alsaAddress(R"( [0-9]+:[0-9]+$)");
  return std::regex_replace(identity, alsaAddress, "");
}

struct RtMidiService::Input {
  // RtMidi closes its JACK client on destruction, which crashes once the server has gone: the
  // client is then left behind (a few kilobytes per open port and server stop).
  ~Input() {
    if (jack == nullptr || !jack->gone || !midi) return;
    // Should the server still run after all, what it delivers stays in RtMidi's own queue.
    midi->cancelCallback();
    (void)midi.release();
  }

  std::shared_ptr<JackConnection> jack;  // set for JACK inputs
  std::string identity;                  // the device's port
  std::string ownPort;                   // this client's port, connected to it
  RtMidiErrors errors;
  std::unique_ptr<InputDelivery> delivery;
  std::unique_ptr<RtMidiIn> midi;  // declared last, so destroyed first: its callback uses delivery

  // Runs on RtMidi's thread, JACK's real-time one: only copies the bytes for the reader.
  static void onMessage(double, std::vector<unsigned char>* message, void* self) {
    if (message == nullptr || message->empty()) return;
    InputDelivery& delivery = *static_cast<Input*>(self)->delivery;
    const std::vector<unsigned char>& bytes = *message;
    if (bytes[0] == 0xF0 || bytes.size() > 3) {
      delivery.receiveSysEx(bytes.data(), bytes.size());
      return;
    }
    std::uint32_t packed = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
      packed |= std::uint32_t{bytes[i]} << (8 * i);
    delivery.receiveShort(packed);
  }
};

namespace {

// Waits until done holds or the server has begun this many more periods (200 ms at most,
// should it stall); returns done. Counted in periods begun, not in time: a loaded server is
// late.
bool waitPeriods(jack_client_t* watch, jack_nframes_t periods, const std::function<bool()>& done) {
  const jack_nframes_t frames = periods * jack_get_buffer_size(watch);
  const jack_nframes_t start = jack_last_frame_time(watch);
  for (int waited = 0; waited < 200 && jack_last_frame_time(watch) - start < frames; ++waited) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// RtMidi's JACK output frees its message rings before it closes its client, whose process
// callback may still be reading them. With the port closed first the callback does nothing,
// and once two periods have passed none is still under way.
void closeJackOutputSafely(RtMidiOut& midi, jack_client_t* watch) {
  try {
    midi.closePort();
  } catch (const std::exception&) {
  }
  waitPeriods(watch, 2, [] { return false; });
}

}  // namespace

struct RtMidiService::Output {
  ~Output() {
    if (dead()) {
      (void)midi.release();  // as for an input
    } else if (midi && jack != nullptr) {
      closeJackOutputSafely(*midi, jack->client);
    }
  }
  bool dead() const { return jack != nullptr && jack->gone; }

  std::shared_ptr<JackConnection> jack;  // set for JACK outputs
  RtMidiErrors errors;
  QObject* receiver = nullptr;
  std::string identity;  // the device's port
  std::string ownPort;   // this client's port, connected to it
  std::unique_ptr<RtMidiOut> midi;
  // A system-exclusive message arrives in pieces; it is sent whole when its last piece comes.
  std::vector<std::uint8_t> gathered;
  bool gathering = false;
};

RtMidiService::RtMidiService(std::string clientName, Api allowed)
    : clientName_(std::move(clientName)), allowed_(allowed) {
  jack_set_error_function(&jackMessage);
  jack_set_info_function(&jackMessage);
  chooseApi();
  listPorts();
}

RtMidiService::~RtMidiService() {
  // Ended outside mutex_: an input's reader may need it to finish a send before it is joined.
  std::map<MidiHandle, std::unique_ptr<Input>> inputs;
  std::map<MidiHandle, std::unique_ptr<Output>> outputs;
  {
    std::lock_guard lock(mutex_);
    inputs = std::exchange(openInputs_, {});
    outputs = std::exchange(openOutputs_, {});
  }
  inputs.clear();
  outputs.clear();
  idleOutputs_.clear();
  jack_.reset();  // no notification posts to watch_ any more
}

void RtMidiService::chooseApi() {
  std::vector<RtMidi::Api> compiled;
  RtMidi::getCompiledApi(compiled);
  auto has = [&](RtMidi::Api api) {
    return std::find(compiled.begin(), compiled.end(), api) != compiled.end();
  };
  // Without the sequencer device ALSA would only print complaints: go straight to JACK.
  if (has(RtMidi::LINUX_ALSA) && ::access("/dev/snd/seq", R_OK | W_OK) == 0) {
    auto lister = std::make_unique<AlsaLister>();
    lister->inputs = makeRtMidiPort<RtMidiIn>(RtMidi::LINUX_ALSA, clientName_, lister->errors);
    lister->outputs = makeRtMidiPort<RtMidiOut>(RtMidi::LINUX_ALSA, clientName_, lister->errors);
    if (lister->inputs && lister->outputs && !lister->errors.failed) {
      alsa_ = std::move(lister);
      api_ = RtMidi::LINUX_ALSA;
      return;
    }
  }
  if (allowed_ == Api::Any && has(RtMidi::UNIX_JACK) && connectJack()) api_ = RtMidi::UNIX_JACK;
}

// RtMidi would start a server of its own accord; only one that already runs is used.
bool RtMidiService::connectJack() {
  auto connection = std::make_shared<JackConnection>();
  const std::string watchName = clientName_ + "-watch";
  jack_status_t status{};
  connection->client = jack_client_open(watchName.c_str(), JackNoStartServer, &status);
  if (connection->client == nullptr) {
    jackRefusal_ = jackStatusText(status);
    return false;
  }
  jackRefusal_.clear();
  connection->changed = [this] { postLook(); };
  jack_on_shutdown(connection->client, &JackConnection::shutdown, connection.get());
  jack_set_port_registration_callback(connection->client, &JackConnection::portRegistered,
                                      connection.get());
  if (jack_activate(connection->client) != 0) return false;
  jack_ = std::move(connection);
  return true;
}

bool RtMidiService::jackGone() const {
  return api_ == RtMidi::UNIX_JACK && jack_->gone;
}

void RtMidiService::watchDevices(std::function<void()> changed) {
  devicesChanged_ = std::move(changed);
  if (!devicesChanged_) {
    lookTimer_.stop();
    return;
  }
  if (!lookTimer_.isActive()) {
    QObject::connect(&lookTimer_, &QTimer::timeout, &watch_, [this] {
      if (api_ == RtMidi::UNIX_JACK && !jackGone()) jack_->checkClock();
      look();
    });
    lookTimer_.start(kLookInterval);
  }
  postLook();
}

void RtMidiService::postLook() {
  if (lookPosted_.exchange(true)) return;
  QMetaObject::invokeMethod(
      &watch_,
      [this] {
        lookPosted_ = false;
        look();
      },
      Qt::QueuedConnection);
}

// The watcher opens and closes ports, and may let posted events run meanwhile (the lamps
// repaint at once): a look that comes then is held until this one has ended, or it would
// open or close a port in the middle of another open or close.
void RtMidiService::look() {
  if (!devicesChanged_) return;
  if (looking_) {
    lookAgain_ = true;
    return;
  }
  const QScopedValueRollback<bool> looking(looking_, true);
  do {
    lookAgain_ = false;
    const bool absent = api_ == 0 || jackGone();
    if (absent && !reportedAbsent_) {
      std::fprintf(stderr, "tarvello: %s; looking for it once a second\n",
                   unavailable(kInput, 0).c_str());
    }
    reportedAbsent_ = absent;
    if (api_ == 0) {
      chooseApi();
    } else if (jackGone()) {
      idleOutputs_.clear();  // clients of the server that stopped
      connectJack();
    }
    if (absent && api_ != 0 && !jackGone()) {
      std::fprintf(stderr, "tarvello: found %s\n",
                   api_ == RtMidi::LINUX_ALSA ? "the ALSA sequencer" : "a JACK server");
      reportedAbsent_ = false;
    }
    if (listPorts()) devicesChanged_();
  } while (lookAgain_ && devicesChanged_);
}

void RtMidiService::SetVerbose(bool verbose) {
  verboseJack = verbose;
}

std::string RtMidiService::apiName() const {
  switch (api_) {
    case RtMidi::LINUX_ALSA:
      return "ALSA";
    case RtMidi::UNIX_JACK:
      return "JACK";
    default:
      return "none";
  }
}

bool RtMidiService::isOwnPort(const std::string& identity) const {
  if (identity.compare(0, clientName_.size(), clientName_) != 0) return false;
  const char next = identity.size() > clientName_.size() ? identity[clientName_.size()] : '\0';
  return next == ':' || next == '-';
}

std::vector<std::string> RtMidiService::currentPorts(bool input) {
  std::vector<std::string> identities;
  auto keep = [&](const std::string& identity) {
    if (!identity.empty() && !isOwnPort(identity)) identities.push_back(identity);
  };
  if (api_ == RtMidi::UNIX_JACK && !jackGone()) {
    // The ports RtMidi lists: an input reads from a port that is a JACK output.
    const char** ports = jack_get_ports(jack_->client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        input ? JackPortIsOutput : JackPortIsInput);
    for (const char** port = ports; port != nullptr && *port != nullptr; ++port)
      keep(*port);
    if (ports != nullptr) jack_free(ports);
  } else if (api_ == RtMidi::LINUX_ALSA) {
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
  bool changed = false;
  auto update = [&](bool input, std::vector<ListedPort>& ports) {
    const std::vector<std::string> present = currentPorts(input);
    for (ListedPort& port : ports) {
      const bool there = std::find(present.begin(), present.end(), port.identity) != present.end();
      if (there == (port.arrival != 0)) continue;
      port.arrival = there ? ++arrivals_ : 0;
      changed = true;
    }
    for (const std::string& identity : present) {
      const bool listed = std::any_of(ports.begin(), ports.end(), [&](const ListedPort& port) {
        return port.identity == identity;
      });
      if (listed) continue;
      ports.push_back({identity, {PortDisplayName(identity), 0x0100}, ++arrivals_});
      changed = true;
    }
  };
  update(kInput, inputs_);
  update(kOutput, outputs_);

  // A JACK port that went and came back between two looks took this program's connection to
  // it along: the device is there again, but on a new arrival.
  if (api_ != RtMidi::UNIX_JACK || jackGone()) return changed;
  std::vector<std::tuple<bool, std::string, std::string>> connections;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, input] : openInputs_)
      connections.emplace_back(kInput, input->identity, input->ownPort);
    for (const auto& [handle, output] : openOutputs_)
      connections.emplace_back(kOutput, output->identity, output->ownPort);
  }
  for (const auto& [input, identity, ownPort] : connections) {
    if (verifyConnected(ownPort, identity)) continue;
    for (ListedPort& port : input ? inputs_ : outputs_) {
      if (port.identity != identity || port.arrival == 0) continue;
      port.arrival = ++arrivals_;
      changed = true;
    }
  }
  return changed;
}

std::uint64_t RtMidiService::deviceArrival(bool input, int id) {
  const std::vector<ListedPort>& ports = input ? inputs_ : outputs_;
  return id >= 0 && id < static_cast<int>(ports.size()) ? ports[static_cast<size_t>(id)].arrival
                                                        : 0;
}

int RtMidiService::inputDeviceCount() {
  return static_cast<int>(inputs_.size());
}
int RtMidiService::outputDeviceCount() {
  return static_cast<int>(outputs_.size());
}

MidiResult RtMidiService::inputCaps(int id, MidiDeviceCaps& caps) {
  if (id < 0 || id >= inputDeviceCount()) return kMidiBadDeviceId;
  caps = inputs_[static_cast<size_t>(id)].caps;
  return kMidiOk;
}

MidiResult RtMidiService::outputCaps(int id, MidiDeviceCaps& caps) {
  if (id < 0 || id >= outputDeviceCount()) return kMidiBadDeviceId;
  caps = outputs_[static_cast<size_t>(id)].caps;
  return kMidiOk;
}

int RtMidiService::resolve(int id, const std::vector<ListedPort>& ports) {
  const int device = id == kMidiMapper ? 0 : id;
  return device >= 0 && device < static_cast<int>(ports.size()) &&
                 ports[static_cast<size_t>(device)].arrival != 0
             ? device
             : -1;
}

// RtMidi's JACK open reports success for a port that has gone; the connection tells the truth.
bool RtMidiService::verifyConnected(const std::string& ownPort, const std::string& identity) const {
  if (api_ != RtMidi::UNIX_JACK) return true;
  if (jackGone()) return false;
  jack_port_t* port = jack_port_by_name(jack_->client, identity.c_str());
  if (port == nullptr) return false;
  const char** connections = jack_port_get_all_connections(jack_->client, port);
  bool connected = false;
  for (const char** name = connections; name != nullptr && *name != nullptr; ++name) {
    const std::string connection = *name;
    const std::string suffix = ":" + ownPort;
    connected = connected || (isOwnPort(connection) && connection.size() > suffix.size() &&
                              connection.ends_with(suffix));
  }
  if (connections != nullptr) jack_free(connections);
  return connected;
}

// JACK 2 shows a new connection once a period's graph takes it in, which a loaded server puts
// off by several periods.
bool RtMidiService::awaitConnected(const std::string& ownPort, const std::string& identity) const {
  if (api_ != RtMidi::UNIX_JACK || jackGone()) return verifyConnected(ownPort, identity);
  return waitPeriods(jack_->client, 32, [&] { return verifyConnected(ownPort, identity); });
}

// The action runs outside mutex_: stop waits for the reader to leave the receiver, where it
// may need mutex_ to send at once or to queue the buffer again. The delivery outlives the
// action all the same: it is destroyed only by the thread that closes inputs, and only once
// its reader, the one other caller, has been joined.
MidiResult RtMidiService::onInput(MidiHandle handle,
                                  const std::function<void(InputDelivery&)>& action) {
  InputDelivery* delivery = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto found = openInputs_.find(handle);
    if (found == openInputs_.end()) return kMidiInvalidHandle;
    delivery = found->second->delivery.get();
  }
  action(*delivery);
  return kMidiOk;
}

RtMidiService::Output* RtMidiService::outputLocked(MidiHandle handle) {
  auto found = openOutputs_.find(handle);
  return found == openOutputs_.end() ? nullptr : found->second.get();
}

MidiResult RtMidiService::openInput(MidiHandle& handle, int id, MidiInputReceiver& receiver) {
  const int device = resolve(id, inputs_);
  if (device < 0 || jackGone()) {
    return openFailed(kInput, id, kMidiBadDeviceId, unavailable(kInput, id));
  }
  const std::string& identity = inputs_[static_cast<size_t>(device)].identity;
  const MidiHandle newHandle = NewMidiHandle();
  const std::string ownPort = "in-" + std::to_string(newHandle);

  auto input = std::make_unique<Input>();
  if (api_ == RtMidi::UNIX_JACK) input->jack = jack_;
  input->identity = identity;
  input->ownPort = ownPort;
  input->delivery = std::make_unique<InputDelivery>(receiver, newHandle);
  input->midi = makeRtMidiPort<RtMidiIn>(api_, clientName_, input->errors);
  if (!input->midi) return openFailed(kInput, device, kMidiError, input->errors.take());
  try {
    input->midi->ignoreTypes(false, false, false);
    input->midi->setCallback(&Input::onMessage, input.get());
    unsigned index = 0;
    if (!findPort(*input->midi, identity, index)) {
      return openFailed(kInput, device, kMidiBadDeviceId, "the port " + identity + " has gone");
    }
    input->midi->openPort(index, ownPort);
  } catch (const std::exception& error) {
    return openFailed(kInput, device, kMidiError, error.what());
  }
  if (input->errors.failed) {
    return openFailed(kInput, device, kMidiBadDeviceId, input->errors.take());
  }
  if (!awaitConnected(ownPort, identity)) {
    return openFailed(kInput, device, kMidiBadDeviceId, "no connection to " + identity);
  }
  retired_.clear();  // the server runs on

  std::lock_guard lock(mutex_);
  openInputs_[newHandle] = std::move(input);
  openFailures_.erase({kInput, device});
  handle = newHandle;
  return kMidiOk;
}

MidiResult RtMidiService::addInputBuffer(MidiHandle handle, MidiHeader* header) {
  if (header == nullptr || header->data == nullptr) return kMidiInvalidParam;
  return onInput(handle, [header](InputDelivery& delivery) { delivery.addBuffer(header); });
}

MidiResult RtMidiService::startInput(MidiHandle handle) {
  return onInput(handle, [](InputDelivery& delivery) { delivery.start(); });
}

MidiResult RtMidiService::stopInput(MidiHandle handle) {
  return onInput(handle, [](InputDelivery& delivery) { delivery.stop(); });
}

MidiResult RtMidiService::resetInput(MidiHandle handle) {
  return onInput(handle, [](InputDelivery& delivery) { delivery.reset(); });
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
  std::unique_ptr<Input> closing = takeOpen(openInputs_, handle);
  if (closing == nullptr) return kMidiInvalidHandle;
  if (api_ == RtMidi::UNIX_JACK && !jackGone() &&
      !verifyConnected(closing->ownPort, closing->identity)) {
    closing->delivery->stop();  // nothing reaches the receiver from here on
    retire(std::move(closing));
  }
  return kMidiOk;  // closing the RtMidi client waits for its callback to return
}

template <typename Port>
void RtMidiService::retire(std::unique_ptr<Port> port) {
  const std::uint64_t number = ++retirements_;
  retired_.emplace(number, std::shared_ptr<Port>(std::move(port)));
  QTimer::singleShot(kRetireDelay, &idleReaper_, [this, number] { retired_.erase(number); });
}

MidiResult RtMidiService::openOutput(MidiHandle& handle, int id, QObject* receiver) {
  const int device = resolve(id, outputs_);
  if (device < 0 || jackGone()) {
    return openFailed(kOutput, id, kMidiBadDeviceId, unavailable(kOutput, id));
  }
  const std::string& identity = outputs_[static_cast<size_t>(device)].identity;
  const MidiHandle newHandle = NewMidiHandle();

  std::unique_ptr<Output> output = takeIdleOutput(identity);
  if (output == nullptr) {
    output = std::make_unique<Output>();
    if (api_ == RtMidi::UNIX_JACK) output->jack = jack_;
    output->identity = identity;
    output->ownPort = "out-" + std::to_string(newHandle);
    output->midi = makeRtMidiPort<RtMidiOut>(api_, clientName_, output->errors);
    if (!output->midi) return openFailed(kOutput, device, kMidiError, output->errors.take());
    try {
      unsigned index = 0;
      if (!findPort(*output->midi, identity, index)) {
        return openFailed(kOutput, device, kMidiBadDeviceId, "the port " + identity + " has gone");
      }
      output->midi->openPort(index, output->ownPort);
    } catch (const std::exception& error) {
      return openFailed(kOutput, device, kMidiError, error.what());
    }
    if (output->errors.failed) {
      return openFailed(kOutput, device, kMidiBadDeviceId, output->errors.take());
    }
    if (!awaitConnected(output->ownPort, identity)) {
      return openFailed(kOutput, device, kMidiBadDeviceId, "no connection to " + identity);
    }
    retired_.clear();  // the server runs on
  }
  output->receiver = receiver;

  std::lock_guard lock(mutex_);
  openOutputs_[newHandle] = std::move(output);
  openFailures_.erase({kOutput, device});
  handle = newHandle;
  return kMidiOk;
}

std::string RtMidiService::unavailable(bool input, int id) const {
  if (api_ == 0 && allowed_ == Api::Alsa) {
    return "no MIDI system answers (the ALSA sequencer cannot be opened)";
  }
  if (api_ == 0) {
    return "no MIDI system answers (neither the ALSA sequencer nor a JACK server" +
           (jackRefusal_.empty() ? std::string() : "; JACK: " + jackRefusal_) + ")";
  }
  if (jackGone()) return "the JACK server has stopped";
  const std::vector<ListedPort>& ports = input ? inputs_ : outputs_;
  if (id >= 0 && id < static_cast<int>(ports.size()))
    return "the port " + ports[static_cast<size_t>(id)].identity + " has gone";
  return "no device " + std::to_string(id);
}

// The reason is written to standard error once per failure and kept for the lamps.
MidiResult RtMidiService::openFailed(bool input, int id, MidiResult result, std::string reason) {
  if (reason.empty()) reason = "error " + std::to_string(result);
  std::fprintf(stderr, "tarvello: cannot open MIDI %s %d: %s\n", input ? "input" : "output", id,
               reason.c_str());
  std::lock_guard lock(mutex_);
  openFailures_[{input, id}] = std::move(reason);
  return result;
}

std::string RtMidiService::openFailure(bool input, int id) {
  std::lock_guard lock(mutex_);
  const auto found = openFailures_.find({input, id});
  return found == openFailures_.end() ? std::string() : found->second;
}

// A closed output's client stays connected for a while: a preset switched away and back
// again reuses it instead of making the server add and drop a client, which holds up the
// period of every client on it. Unused, it goes after kIdleOutputLifetime.
std::unique_ptr<RtMidiService::Output> RtMidiService::takeIdleOutput(const std::string& identity) {
  const auto found = idleOutputs_.find(identity);
  if (found == idleOutputs_.end()) return nullptr;
  std::unique_ptr<Output> output = std::move(found->second);
  idleOutputs_.erase(found);
  if (output->dead()) return nullptr;
  if (!verifyConnected(output->ownPort, identity)) {
    retire(std::move(output));
    return nullptr;
  }
  output->gathered.clear();
  output->gathering = false;
  output->errors.failed = false;
  return output;
}

void RtMidiService::keepIdle(std::unique_ptr<Output> output) {
  const std::string identity = output->identity;
  std::unique_ptr<Output>& idle = idleOutputs_[identity];
  if (idle != nullptr) retire(std::move(idle));  // one that was idle for it already goes
  idle = std::move(output);
  QTimer::singleShot(kIdleOutputLifetime, &idleReaper_,
                     [this, identity, kept = idleOutputs_[identity].get()] {
                       const auto found = idleOutputs_.find(identity);
                       if (found == idleOutputs_.end() || found->second.get() != kept) return;
                       std::unique_ptr<Output> expired = std::move(found->second);
                       idleOutputs_.erase(found);
                       if (!expired->dead() && !verifyConnected(expired->ownPort, identity))
                         retire(std::move(expired));
                     });
}

MidiResult RtMidiService::sendShort(MidiHandle handle, std::uint32_t message) {
  const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(message),
                                 static_cast<std::uint8_t>(message >> 8),
                                 static_cast<std::uint8_t>(message >> 16)};
  const int length = ShortMessageLength(bytes[0]);
  if (length == 0) return kMidiInvalidParam;
  std::lock_guard lock(mutex_);
  Output* output = outputLocked(handle);
  if (output == nullptr) return kMidiInvalidHandle;
  if (output->dead()) return kMidiNotReady;
  try {
    output->midi->sendMessage(bytes, static_cast<size_t>(length));
  } catch (const std::exception&) {
    return kMidiError;
  }
  return output->errors.failed.exchange(false) ? kMidiError : kMidiOk;
}

MidiResult RtMidiService::sendLong(MidiHandle handle, MidiHeader* header) {
  if (header == nullptr || header->data == nullptr || header->bufferLength == 0) {
    return kMidiInvalidParam;
  }
  std::lock_guard lock(mutex_);
  Output* output = outputLocked(handle);
  if (output == nullptr) return kMidiInvalidHandle;
  if (output->dead()) return kMidiNotReady;

  const std::uint8_t* bytes = header->data;
  const std::size_t length = header->bufferLength;
  if (bytes[0] == 0xF0) {
    output->gathered.clear();
    output->gathering = true;
  }
  if (!output->gathering) return kMidiInvalidParam;  // a piece with no start
  if (output->gathered.size() + length > kMaxLongMessageBytes) {
    output->gathered.clear();
    output->gathering = false;
    return kMidiInvalidParam;
  }
  output->gathered.insert(output->gathered.end(), bytes, bytes + length);

  MidiResult result = kMidiOk;
  if (output->gathered.back() == 0xF7) {
    try {
      output->midi->sendMessage(output->gathered.data(), output->gathered.size());
    } catch (const std::exception&) {
      result = kMidiError;
    }
    if (output->errors.failed.exchange(false)) result = kMidiError;
    output->gathered.clear();
    output->gathering = false;
  }
  if (result == kMidiOk) {
    QCoreApplication::postEvent(output->receiver,
                                new HeaderEvent(MidiEvent::DoneType(), handle, header));
  }
  return result;
}

MidiResult RtMidiService::resetOutput(MidiHandle handle) {
  std::lock_guard lock(mutex_);
  Output* output = outputLocked(handle);
  if (output == nullptr) return kMidiInvalidHandle;
  output->gathered.clear();
  output->gathering = false;
  return kMidiOk;  // sends complete at once, so none is under way
}

MidiResult RtMidiService::closeOutput(MidiHandle handle) {
  std::unique_ptr<Output> closing = takeOpen(openOutputs_, handle);
  if (closing == nullptr) return kMidiInvalidHandle;
  if (!closing->dead()) keepIdle(std::move(closing));
  return kMidiOk;
}

}  // namespace tarvello
