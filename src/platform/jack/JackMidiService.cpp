#include "platform/jack/JackMidiService.h"

#include <jack/jack.h>
#include <jack/metadata.h>
#include <jack/midiport.h>
#include <jack/uuid.h>

#include <QMetaObject>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "platform/jack/JackMessages.h"

namespace tarvello {

namespace {

constexpr std::chrono::milliseconds kConnectionWait{1000};
constexpr std::chrono::milliseconds kLookInterval{1000};
// How long libjack must have been quiet on a client whose server went away before another
// client opens. The open has JACK 2's libjack close the dead client, killing its notification
// thread; killed while it handles a notification of the dying server, that thread leaves a
// mutex of the library locked, and this open and every later one wait forever
// (jackaudio/jack2#395).
constexpr std::chrono::milliseconds kQuietBeforeReopen{1000};
constexpr const char* kInputPortName = "in";
// Named for what it is for, so that a patchbay shows where a synth's sound goes.
constexpr const char* kSoundPortName = "latency measure in";
// Set on our client, with its name as the value, so that every instance, whatever its name,
// knows the others' ports and never routes into them. The name guards against a property left
// by a client that has gone and whose UUID the server gave again (PipeWire keeps them).
constexpr const char* kRouterProperty = "https://tarvello.example/ns/jack/router";

std::vector<std::string> portsOf(jack_client_t* client, unsigned long flags,
                                 const char* type = JACK_DEFAULT_MIDI_TYPE) {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(client, nullptr, type, flags);
  if (ports == nullptr) return names;
  for (const char** port = ports; *port != nullptr; ++port)
    names.emplace_back(*port);
  jack_free(ports);
  return names;
}

// "client:port" becomes the name of the output port that feeds it: a patchbay then shows
// "tarvello:to synth.midi_in" beside "synth:midi_in".
std::string outputPortName(const std::string& device) {
  std::string name = "to " + device;
  std::replace(name.begin(), name.end(), ':', '.');
  const auto longest = static_cast<std::size_t>(jack_port_name_size()) / 2;
  if (name.size() > longest) name.resize(longest);
  return name;
}

// Why jack_connect's link is missing, from what it returned: JACK 2 answers -1 for every
// refusal, PipeWire an error number. Nothing when it did not refuse (the link may still show).
std::string connectFault(int result) {
  if (result == 0 || result == EEXIST) return {};
  std::string why = "JACK refused the connection";
  const int error = std::abs(result);
  if (error > 1) why += std::string(" (") + std::strerror(error) + ")";
  return why;
}

// The client's UUID, which the server gives to every client: the key of its properties.
bool clientUuid(jack_client_t* client, const std::string& clientName, jack_uuid_t& uuid) {
  char* text = jack_get_uuid_for_client_name(client, clientName.c_str());
  if (text == nullptr) return false;
  const bool parsed = jack_uuid_parse(text, &uuid) == 0;
  jack_free(text);
  return parsed;
}

// Whether the client is an instance of ours: by its property, or, where the server keeps no
// properties (PipeWire without a session manager's metadata), by the audio input only we have.
bool isRouterClient(jack_client_t* client, const std::string& clientName) {
  jack_uuid_t uuid{};
  if (clientUuid(client, clientName, uuid)) {
    char* value = nullptr;
    char* type = nullptr;
    if (jack_get_property(uuid, kRouterProperty, &value, &type) == 0) {
      const bool ours = value != nullptr && clientName == value;
      jack_free(value);
      jack_free(type);
      if (ours) return true;
    }
  }
  const std::string soundPort = clientName + ":" + kSoundPortName;
  const jack_port_t* port = jack_port_by_name(client, soundPort.c_str());
  return port != nullptr && std::strcmp(jack_port_type(port), JACK_DEFAULT_AUDIO_TYPE) == 0;
}

}  // namespace

// One client on one server run, with its ports. Its callbacks come from JACK's threads: the
// process callback routes, the others only set flags, wake a waiting open and queue calls to
// the owner's thread.
class JackMidiService::Client {
 public:
  static constexpr std::size_t kMaxOutputs = 256;

  struct Output {
    std::atomic<MidiHandle> handle{0};  // 0: free; set last, cleared first
    jack_port_t* port = nullptr;        // owner's thread, while handle is 0
    std::string device;                 // the device's port; owner's thread
    std::string ownName;                // our port's whole name; owner's thread
    std::atomic<bool> connected{false};
    std::string linkFault;  // why the link is missing, where JACK said; owner's thread
    std::atomic<std::uint32_t> delayMs{0};
    void* buffer = nullptr;  // process thread, during a cycle
  };

  // Frames go on from carriedFrame, where an earlier client's ended: a server started again
  // counts from 0, while what the router holds is due by the old count.
  Client(jack_client_t* client, JackMidiService& owner, std::uint64_t carriedFrame)
      : client_(client), owner_(owner), carriedFrame_(carriedFrame) {}

  // Where the last cycle ended, on our count.
  std::uint64_t endFrame() const { return endFrame_.load(); }

  ~Client() {
    if (gone_) return;  // libjack crashes closing a client whose server has gone
    jack_uuid_t uuid{};
    if (clientUuid(client_, jack_get_client_name(client_), uuid))
      jack_remove_property(client_, uuid, kRouterProperty);
    jack_deactivate(client_);
    jack_client_close(client_);
  }

  bool start() {
    input_ =
        jack_port_register(client_, kInputPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (input_ == nullptr) return false;
    inputName_ = jack_port_name(input_);
    sound_ =
        jack_port_register(client_, kSoundPortName, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (sound_ == nullptr) return false;
    soundName_ = jack_port_name(sound_);
    sampleRate_ = jack_get_sample_rate(client_);
    jack_set_process_callback(client_, &Client::process, this);
    jack_set_sample_rate_callback(client_, &Client::sampleRateChanged, this);
    jack_set_port_registration_callback(client_, &Client::portRegistered, this);
    jack_set_port_connect_callback(client_, &Client::portConnected, this);
    jack_set_latency_callback(client_, &Client::latency, this);
    jack_set_xrun_callback(client_, &Client::xrun, this);
    jack_set_client_registration_callback(client_, &Client::clientRegistered, this);
    jack_on_info_shutdown(client_, &Client::shutdown, this);
    if (jack_activate(client_) != 0) return false;
    // Only once active: PipeWire gives a client its UUID on activation.
    const std::string name = jack_get_client_name(client_);
    jack_uuid_t uuid{};
    if (clientUuid(client_, name, uuid))
      jack_set_property(client_, uuid, kRouterProperty, name.c_str(), "text/plain");
    return true;
  }

  jack_client_t* handle() const { return client_; }
  bool gone() const { return gone_; }
  // Whether libjack has called us within the last while.
  bool heardWithin(std::chrono::milliseconds span) const {
    return std::chrono::steady_clock::now().time_since_epoch() - span <
           std::chrono::steady_clock::duration(lastHeard_.load());
  }

  const std::string& inputName() const { return inputName_; }
  jack_port_t* soundPort() const { return sound_; }
  const std::string& soundName() const { return soundName_; }
  std::uint64_t xruns() const { return xruns_.load(); }

  void setRouter(CycleRouter* router) { router_.store(router); }
  void setProbe(CycleRouter* probe) { probe_.store(probe); }

  // Connects an audio output to our audio input, waiting for the connection as an open does.
  bool connectSound(const std::string& source) {
    if (gone_) return false;
    jack_connect(client_, source.c_str(), soundName_.c_str());  // EEXIST when it already is
    bool shown = false;
    awaitConnection([&] { return shown = jack_port_connected_to(sound_, source.c_str()) != 0; });
    return shown;
  }
  void disconnectSound(const std::string& source) {
    if (!gone_) jack_disconnect(client_, source.c_str(), soundName_.c_str());
  }

  // Waits until no cycle runs that may still use what was just taken away: a cycle that
  // starts after this reads the new state.
  void awaitCycle() const {
    if (gone_) return;
    const std::uint64_t seen = cycles_.load();
    const auto end = std::chrono::steady_clock::now() + kConnectionWait;
    while (inCycle_.load() && cycles_.load() == seen && std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
  }

  // A handle names its output's place: handle % kMaxOutputs. Found without a search, on
  // every message the cycle writes.
  Output* output(MidiHandle handle) {
    Output& output = outputs_[handle % kMaxOutputs];
    return handle != 0 && output.handle.load(std::memory_order_acquire) == handle ? &output
                                                                                  : nullptr;
  }

  // Registers a port for the device and connects it; the handle of the output, or 0 when the
  // server refused the port.
  MidiHandle openOutput(const std::string& device) {
    const auto found = std::find_if(outputs_.begin(), outputs_.end(), [](const Output& output) {
      return output.handle.load() == 0 && output.port == nullptr;
    });
    if (found == outputs_.end()) return 0;
    const auto place = static_cast<std::size_t>(found - outputs_.begin());
    const MidiHandle handle = newMidiHandle() * kMaxOutputs + place;
    Output* free = &*found;
    free->port = jack_port_register(client_, outputPortName(device).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                    JackPortIsOutput, 0);
    if (free->port == nullptr) return 0;
    free->device = device;
    free->ownName = jack_port_name(free->port);
    free->connected = false;
    free->delayMs = 0;
    outputsInUse_.store(std::max(outputsInUse_.load(), place + 1));
    free->handle.store(handle, std::memory_order_release);
    const int refused = jack_connect(client_, free->ownName.c_str(), device.c_str());
    awaitConnection([free] {
      free->connected = jack_port_connected_to(free->port, free->device.c_str()) != 0;
      return free->connected.load();
    });
    free->linkFault = free->connected ? std::string() : connectFault(refused);
    return handle;
  }

  void closeOutput(Output& output) {
    output.handle.store(0);
    awaitCycle();
    if (!gone_) jack_port_unregister(client_, output.port);
    output.port = nullptr;
    output.connected = false;
    std::size_t inUse = outputsInUse_.load();
    while (inUse > 0 && outputs_[inUse - 1].port == nullptr)
      --inUse;
    outputsInUse_.store(inUse);
  }

  // Connects the device's port to our input; the connection may show only later. Why it did
  // not show, where JACK said; empty once it has.
  std::string connectInput(const std::string& device) {
    const int refused = jack_connect(client_, device.c_str(), inputName_.c_str());
    awaitConnection([this, &device] { return inputLinkedTo(device); });
    return inputLinkedTo(device) ? std::string() : connectFault(refused);
  }
  bool inputLinkedTo(const std::string& device) const {
    return !gone_ && jack_port_connected_to(input_, device.c_str()) != 0;
  }
  void disconnectInput(const std::string& device) {
    if (!gone_) jack_disconnect(client_, device.c_str(), inputName_.c_str());
  }
  void setInputRunning(bool running) { inputRunning_.store(running); }

  // The names of the ports registered since the last call, those that are still there.
  std::vector<std::string> takeRegistered() {
    std::vector<jack_port_id_t> ids;
    {
      const std::lock_guard lock(registeredMutex_);
      ids = std::exchange(registered_, {});
    }
    std::vector<std::string> names;
    for (const jack_port_id_t id : ids) {
      const jack_port_t* port = jack_port_by_id(client_, id);  // null once it has gone again
      if (port != nullptr) names.emplace_back(jack_port_name(port));
    }
    return names;
  }

  // Whether each output's connection to its device shows now; true when one came or went.
  bool followConnections() {
    bool changed = false;
    for (Output& output : outputs_) {
      if (output.handle.load() == 0) continue;
      const bool connected = jack_port_connected_to(output.port, output.device.c_str()) != 0;
      if (output.connected.exchange(connected) == connected) continue;
      output.linkFault.clear();  // what JACK said of an earlier attempt no longer holds
      changed = true;
    }
    return changed;
  }

  // Each output port carries its delay on top of what reaches our input; our input, on top
  // of what the outputs' downstream adds, the smallest and largest of their delays. Has the
  // server pass a change on.
  void updateLatencies() {
    if (gone_) return;
    const std::uint64_t rate = sampleRate_.load();
    auto delayFrames = [rate](const Output& output) {
      return static_cast<jack_nframes_t>(output.delayMs.load() * rate / 1000);
    };
    auto set = [](jack_port_t* port, jack_latency_callback_mode_t mode,
                  jack_latency_range_t range) {
      jack_latency_range_t now{};
      jack_port_get_latency_range(port, mode, &now);
      if (now.min == range.min && now.max == range.max) return false;
      jack_port_set_latency_range(port, mode, &range);
      return true;
    };
    bool changed = false;
    jack_latency_range_t upstream{};
    jack_port_get_latency_range(input_, JackCaptureLatency, &upstream);
    jack_latency_range_t total{};
    bool any = false;
    for (Output& output : outputs_) {
      if (output.handle.load() == 0) continue;
      const jack_nframes_t delay = delayFrames(output);
      changed =
          set(output.port, JackCaptureLatency, {upstream.min + delay, upstream.max + delay}) ||
          changed;
      jack_latency_range_t downstream{};
      jack_port_get_latency_range(output.port, JackPlaybackLatency, &downstream);
      const jack_latency_range_t through{downstream.min + delay, downstream.max + delay};
      total = any ? jack_latency_range_t{std::min(total.min, through.min),
                                         std::max(total.max, through.max)}
                  : through;
      any = true;
    }
    changed = set(input_, JackPlaybackLatency, total) || changed;
    if (changed) jack_recompute_total_latencies(client_);
  }

 private:
  // One cycle as the router sees it: the input's events and our output ports' buffers.
  class Cycle final : public MidiCycle {
   public:
    Cycle(Client& client, void* input, const float* sound, std::size_t largest)
        : client_(client), input_(input), sound_(sound), largest_(largest) {}

    std::uint32_t inputCount() const override {
      return input_ == nullptr ? 0 : jack_midi_get_event_count(input_);
    }
    Event input(std::uint32_t index) const override {
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, input_, index) != 0) return {0, nullptr, 0};
      return {event.time, event.buffer, event.size};
    }
    PortState outputState(MidiHandle handle) const override {
      const Output* output = client_.output(handle);
      if (output == nullptr || output->buffer == nullptr) return PortState::None;
      return output->connected.load(std::memory_order_relaxed) ? PortState::Connected
                                                               : PortState::Waiting;
    }
    bool write(MidiHandle handle, std::uint32_t frame, const std::uint8_t* data,
               std::size_t size) override {
      Output* output = client_.output(handle);
      if (output == nullptr || output->buffer == nullptr || frame >= frames) return false;
      return jack_midi_event_write(output->buffer, frame, data, size) == 0;
    }
    std::size_t largestMessage() const override { return largest_; }
    const float* sound() const override { return sound_; }

   private:
    Client& client_;
    void* input_;
    const float* sound_;
    std::size_t largest_;
  };

  static int process(jack_nframes_t frames, void* self) {
    static_cast<Client*>(self)->process(frames);
    return 0;
  }

  void process(jack_nframes_t frames) {
    inCycle_.store(true);
    std::size_t largest = 0;
    // Only the places up to the last in use (and those the last cycle used, whose buffers
    // must not outlive it): an idle cycle touches the ports there are.
    const std::size_t inUse = outputsInUse_.load();
    const std::size_t visited = std::max(inUse, lastInUse_);
    lastInUse_ = inUse;
    for (std::size_t place = 0; place < visited; ++place) {
      Output& output = outputs_[place];
      output.buffer = nullptr;
      if (output.handle.load() == 0) continue;  // ordered with closeOutput's clearing
      output.buffer = jack_port_get_buffer(output.port, frames);
      jack_midi_clear_buffer(output.buffer);
      largest = jack_midi_max_event_size(output.buffer);
    }
    // The server's frame counter wraps at 32 bits: carried on in 64.
    const jack_nframes_t start = jack_last_frame_time(client_);
    if (cycles_.load(std::memory_order_relaxed) == 0) {
      wraps_ = start < carriedFrame_ ? carriedFrame_ - start : 0;
    } else if (start < lastStart_) {
      wraps_ += std::uint64_t{1} << 32;
    }
    lastStart_ = start;
    CycleRouter* router = router_.load();
    CycleRouter* probe = probe_.load();
    if (router != nullptr || probe != nullptr) {
      void* input = router != nullptr && inputRunning_.load() ? jack_port_get_buffer(input_, frames)
                                                              : nullptr;
      const float* sound = probe != nullptr
                               ? static_cast<const float*>(jack_port_get_buffer(sound_, frames))
                               : nullptr;
      Cycle cycle(*this, input, sound, largest);
      cycle.startFrame = wraps_ + start;
      cycle.frames = frames;
      cycle.sampleRate = sampleRate_.load(std::memory_order_relaxed);
      // The probe writes at the cycle's first frame, so before the router.
      if (probe != nullptr) probe->process(cycle);
      if (router != nullptr) router->process(cycle);
    }
    endFrame_.store(wraps_ + start + frames);
    cycles_.fetch_add(1);
    inCycle_.store(false);
  }

  static int sampleRateChanged(jack_nframes_t rate, void* self) {
    static_cast<Client*>(self)->sampleRate_.store(rate);
    return 0;
  }

  // The callbacks below call nothing of libjack: PipeWire's runs them on the thread that an
  // open or a connect on the owner's thread waits for. They note, wake and queue a look.

  // A port that vanishes and comes back between two looks is a new port, which has none of
  // the old one's connections: its registration is noted, so the look sees it came back.
  static void portRegistered(jack_port_id_t id, int registered, void* self) {
    auto& client = *static_cast<Client*>(self);
    if (registered != 0) {
      const std::lock_guard lock(client.registeredMutex_);
      client.registered_.push_back(id);
    }
    client.tellOwner();
  }

  // Of no interest but as a sign of life of libjack's notification thread, which reports the
  // other clients' going as the server stops.
  static void clientRegistered(const char*, int, void* self) {
    static_cast<Client*>(self)->noteHeard();
  }

  static void portConnected(jack_port_id_t, jack_port_id_t, int, void* self) {
    auto& client = *static_cast<Client*>(self);
    client.connectionChanges_.fetch_add(1);
    client.connectionChanged_.notify_all();
    client.tellOwner();
  }

  // Latencies are set on the owner's thread, not here: PipeWire's libjack deadlocks when a
  // port's latency is set from this callback while the owner's thread connects.
  static void latency(jack_latency_callback_mode_t, void* self) {
    static_cast<Client*>(self)->tellOwner();
  }

  static int xrun(void* self) {
    static_cast<Client*>(self)->xruns_.fetch_add(1);
    return 0;
  }

  static void shutdown(jack_status_t, const char*, void* self) {
    auto& client = *static_cast<Client*>(self);
    client.gone_ = true;
    client.connectionChanges_.fetch_add(1);
    client.connectionChanged_.notify_all();
    client.tellOwner();
  }

  void noteHeard() {
    lastHeard_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  // Has the owner's thread look at the lists (or notice the server's going) soon.
  void tellOwner() {
    noteHeard();
    if (lookPending_.exchange(true)) return;
    QMetaObject::invokeMethod(
        owner_.context_.get(),
        [this] {
          lookPending_ = false;
          owner_.look();
        },
        Qt::QueuedConnection);
  }

  // Waits a moment for a connection to show, looking again at every change of connections.
  template <typename Shown>
  void awaitConnection(Shown shown) {
    const auto end = std::chrono::steady_clock::now() + kConnectionWait;
    for (;;) {
      const std::uint64_t changes = connectionChanges_.load();
      if (gone_ || shown() || std::chrono::steady_clock::now() >= end) return;
      std::unique_lock lock(waitMutex_);
      connectionChanged_.wait_until(lock, end,
                                    [&] { return connectionChanges_.load() != changes; });
    }
  }

  jack_client_t* const client_;
  JackMidiService& owner_;
  jack_port_t* input_ = nullptr;
  std::string inputName_;
  jack_port_t* sound_ = nullptr;
  std::string soundName_;
  std::array<Output, kMaxOutputs> outputs_;
  // One past the last place of outputs_ whose port is registered; set on the owner's thread.
  std::atomic<std::size_t> outputsInUse_{0};
  std::atomic<CycleRouter*> router_{nullptr};
  std::atomic<CycleRouter*> probe_{nullptr};
  std::atomic<bool> inputRunning_{false};
  std::atomic<std::uint32_t> sampleRate_{48000};
  std::atomic<bool> inCycle_{false};
  std::atomic<std::uint64_t> xruns_{0};
  std::atomic<std::uint64_t> cycles_{0};
  const std::uint64_t carriedFrame_;
  jack_nframes_t lastStart_ = 0;  // process thread
  std::size_t lastInUse_ = 0;     // process thread: outputsInUse_ in the last cycle
  // Added to the server's 32-bit count: its wraps, and the frames carried on. Process thread.
  std::uint64_t wraps_ = 0;
  std::atomic<std::uint64_t> endFrame_{0};
  std::atomic<bool> gone_{false};
  std::atomic<bool> lookPending_{false};
  std::atomic<std::chrono::steady_clock::rep> lastHeard_{0};  // steady clock, any thread
  // An open waiting for its connection, woken by the connect callback.
  std::atomic<std::uint64_t> connectionChanges_{0};
  std::mutex waitMutex_;
  std::condition_variable connectionChanged_;
  std::mutex registeredMutex_;
  std::vector<jack_port_id_t> registered_;  // registeredMutex_
};

bool JackMidiService::serverAnswers() {
  silenceJackUnlessVerbose();
  jack_status_t status{};
  jack_client_t* client = jack_client_open("tarvello-probe", JackNoStartServer, &status);
  if (client == nullptr) return false;
  jack_client_close(client);
  return true;
}

JackMidiService::JackMidiService(std::string clientName)
    : clientName_(std::move(clientName)), context_(std::make_unique<QObject>()) {
  silenceJackUnlessVerbose();
  lookTimer_.setInterval(kLookInterval);
  QObject::connect(&lookTimer_, &QTimer::timeout, context_.get(), [this] { look(); });
  if (connect()) {
    listPorts();
  } else {
    tellAbsent();
  }
}

void JackMidiService::tellAbsent() {
  std::fprintf(stderr,
               "tarvello: no MIDI system answers (no JACK server); looking for it once a second\n");
}

JackMidiService::~JackMidiService() {
  lookTimer_.stop();
  client_.reset();
}

std::string JackMidiService::clientName() const {
  return client_ == nullptr || client_->gone() ? std::string()
                                               : jack_get_client_name(client_->handle());
}

bool JackMidiService::connect() {
  jack_status_t status{};
  jack_client_t* client = jack_client_open(clientName_.c_str(), JackNoStartServer, &status);
  if (client == nullptr) return false;
  client_ = std::make_unique<Client>(client, *this, carriedFrame_);
  client_->setRouter(router_.load());
  client_->setProbe(probe_.load());
  if (!client_->start()) {
    client_.reset();
    return false;
  }
  return true;
}

void JackMidiService::serverGone() {
  for (ListedPort& port : inputs_)
    port.arrival = 0;
  for (ListedPort& port : outputs_)
    port.arrival = 0;
  // The dead client is left behind with its ports: closing them would crash libjack. Open
  // handles now find no port, and their closes have nothing left to do.
  static std::vector<std::unique_ptr<Client>> leftBehind;
  carriedFrame_ = client_->endFrame();
  goneClient_ = client_.get();
  leftBehind.push_back(std::move(client_));
  openInput_ = 0;
}

bool JackMidiService::listPorts() {
  if (client_ == nullptr) return false;
  bool changed = false;
  const std::vector<std::string> registered = client_->takeRegistered();
  auto update = [&](std::vector<ListedPort>& listed, std::vector<std::string>& failures,
                    unsigned long flags) {
    std::vector<std::string> present = portsOf(client_->handle(), flags);
    // The ports of every instance of ours, this one's included: one router feeding another
    // would double or loop what is played. Known by their client, never by a client name alone:
    // a copy runs under another name, and PipeWire gives a second client of a name that name too.
    std::map<std::string, bool> routers;
    std::erase_if(present, [this, &routers](const std::string& name) {
      const jack_port_t* port = jack_port_by_name(client_->handle(), name.c_str());
      if (port == nullptr || jack_port_is_mine(client_->handle(), port) != 0) return true;
      const std::string client = name.substr(0, name.find(':'));
      const auto known = routers.find(client);
      if (known != routers.end()) return known->second;
      return routers[client] = isRouterClient(client_->handle(), client);
    });
    for (ListedPort& port : listed) {
      const bool there = std::find(present.begin(), present.end(), port.name) != present.end();
      const bool cameBack =
          there && port.arrival != 0 &&
          std::find(registered.begin(), registered.end(), port.name) != registered.end();
      if (there == (port.arrival != 0) && !cameBack) continue;
      port.arrival = there ? ++arrivals_ : 0;
      changed = true;
    }
    for (const std::string& name : present) {
      const bool known = std::any_of(listed.begin(), listed.end(),
                                     [&name](const ListedPort& port) { return port.name == name; });
      if (known) continue;
      listed.push_back({name, ++arrivals_});
      failures.emplace_back();
      changed = true;
    }
  };
  update(inputs_, inputFailures_, JackPortIsOutput);
  update(outputs_, outputFailures_, JackPortIsInput);
  return changed;
}

void JackMidiService::look() {
  bool changed = false;
  if (client_ != nullptr && client_->gone()) {
    serverGone();
    tellAbsent();
    changed = true;
  }
  if (client_ == nullptr) {
    const bool quiet = goneClient_ == nullptr || !goneClient_->heardWithin(kQuietBeforeReopen);
    if (quiet && connect()) {
      std::fprintf(stderr, "tarvello: found a JACK server\n");
      lookTimer_.stop();
    } else if (changed_ && !lookTimer_.isActive()) {
      lookTimer_.start();
    }
  }
  changed = listPorts() || changed;
  bool linksChanged = false;
  if (client_ != nullptr) {
    linksChanged = client_->followConnections();
    if (openInput_ != 0 && client_->inputLinkedTo(inputSource_) != inputLinked_) {
      inputLinked_ = !inputLinked_;
      inputLinkFault_.clear();
      linksChanged = true;
    }
    client_->updateLatencies();
  }
  if (changed && changed_) changed_();
  if (linksChanged && linksChanged_) linksChanged_();
}

bool JackMidiService::linked(MidiHandle handle, std::string& why) {
  if (handle != 0 && handle == openInput_) {
    why = inputLinkFault_;
    return inputLinked_;
  }
  const Client::Output* output = client_ == nullptr ? nullptr : client_->output(handle);
  if (output == nullptr) return true;  // not open here: nothing to link
  why = output->linkFault;
  return output->connected.load();
}

void JackMidiService::watchLinks(std::function<void()> changed) {
  linksChanged_ = std::move(changed);
}

void JackMidiService::watchDevices(std::function<void()> changed) {
  changed_ = std::move(changed);
  if (!changed_) {
    lookTimer_.stop();
    return;
  }
  if (client_ == nullptr) lookTimer_.start();
}

int JackMidiService::inputDeviceCount() {
  return static_cast<int>(inputs_.size());
}
int JackMidiService::outputDeviceCount() {
  return static_cast<int>(outputs_.size());
}

MidiResult JackMidiService::inputCaps(int id, MidiDeviceCaps& caps) {
  if (id < 0 || id >= inputDeviceCount()) return MidiResult::BadDeviceId;
  caps = {inputs_[static_cast<std::size_t>(id)].name, 0x0100};
  return MidiResult::Ok;
}

MidiResult JackMidiService::outputCaps(int id, MidiDeviceCaps& caps) {
  if (id < 0 || id >= outputDeviceCount()) return MidiResult::BadDeviceId;
  caps = {outputs_[static_cast<std::size_t>(id)].name, 0x0100};
  return MidiResult::Ok;
}

MidiResult JackMidiService::openFailed(bool input, int id, MidiResult result, std::string reason) {
  auto& failures = input ? inputFailures_ : outputFailures_;
  if (id >= 0 && static_cast<std::size_t>(id) < failures.size())
    failures[static_cast<std::size_t>(id)] = std::move(reason);
  return result;
}

std::string JackMidiService::openFailure(bool input, int id) {
  const auto& failures = input ? inputFailures_ : outputFailures_;
  if (id < 0 || static_cast<std::size_t>(id) >= failures.size()) return {};
  return failures[static_cast<std::size_t>(id)];
}

std::uint64_t JackMidiService::deviceArrival(bool input, int id) {
  const auto& listed = input ? inputs_ : outputs_;
  if (id < 0 || static_cast<std::size_t>(id) >= listed.size()) return 0;
  return listed[static_cast<std::size_t>(id)].arrival;
}

MidiResult JackMidiService::openInput(MidiHandle& handle, int id, MidiInputReceiver&) {
  if (id < 0 || id >= inputDeviceCount()) return MidiResult::BadDeviceId;
  const ListedPort& port = inputs_[static_cast<std::size_t>(id)];
  if (client_ == nullptr || client_->gone())
    return openFailed(true, id, MidiResult::NotReady, "no JACK server");
  if (port.arrival == 0 || jack_port_by_name(client_->handle(), port.name.c_str()) == nullptr)
    return openFailed(true, id, MidiResult::NotReady, "the device has gone");
  if (openInput_ != 0) return openFailed(true, id, MidiResult::NotReady, "another input is open");
  inputLinkFault_ = client_->connectInput(port.name);
  openInput_ = handle = newMidiHandle();
  inputSource_ = port.name;
  inputLinked_ = client_->inputLinkedTo(port.name);
  openFailed(true, id, MidiResult::Ok, {});
  return MidiResult::Ok;
}

MidiResult JackMidiService::queueReceiveBuffer(MidiHandle handle, SysExBuffer* buffer) {
  if (buffer == nullptr || buffer->data == nullptr) return MidiResult::InvalidParam;
  // System-exclusive data goes through the router as well: the buffer is never filled.
  return handle == openInput_ && handle != 0 ? MidiResult::Ok : MidiResult::InvalidHandle;
}

MidiResult JackMidiService::startInput(MidiHandle handle) {
  if (handle != openInput_ || handle == 0) return MidiResult::InvalidHandle;
  client_->setInputRunning(true);
  return MidiResult::Ok;
}

MidiResult JackMidiService::stopInput(MidiHandle handle) {
  if (handle != openInput_ || handle == 0) return MidiResult::InvalidHandle;
  client_->setInputRunning(false);
  return MidiResult::Ok;
}

MidiResult JackMidiService::resetInput(MidiHandle handle) {
  return handle != openInput_ || handle == 0 ? MidiResult::InvalidHandle : MidiResult::Ok;
}

MidiResult JackMidiService::closeInput(MidiHandle handle) {
  if (handle == 0) return MidiResult::InvalidHandle;
  if (handle != openInput_) return MidiResult::Ok;  // its server has gone, and the port with it
  client_->setInputRunning(false);
  client_->disconnectInput(inputSource_);
  openInput_ = 0;
  return MidiResult::Ok;
}

MidiResult JackMidiService::openOutput(MidiHandle& handle, int id, QObject*) {
  if (id < 0 || id >= outputDeviceCount()) return MidiResult::BadDeviceId;
  const ListedPort& port = outputs_[static_cast<std::size_t>(id)];
  if (client_ == nullptr || client_->gone())
    return openFailed(false, id, MidiResult::NotReady, "no JACK server");
  if (port.arrival == 0 || jack_port_by_name(client_->handle(), port.name.c_str()) == nullptr)
    return openFailed(false, id, MidiResult::NotReady, "the device has gone");
  const MidiHandle opening = client_->openOutput(port.name);
  if (opening == 0)
    return openFailed(false, id, MidiResult::Error, "the JACK server refused a port for it");
  handle = opening;
  openFailed(false, id, MidiResult::Ok, {});
  return MidiResult::Ok;
}

MidiResult JackMidiService::sendShort(MidiHandle, std::uint32_t) {
  return MidiResult::NotEnabled;
}
MidiResult JackMidiService::sendLong(MidiHandle, SysExBuffer*) {
  return MidiResult::NotEnabled;
}

MidiResult JackMidiService::resetOutput(MidiHandle handle) {
  return client_ != nullptr && client_->output(handle) != nullptr ? MidiResult::Ok
                                                                  : MidiResult::InvalidHandle;
}

MidiResult JackMidiService::closeOutput(MidiHandle handle) {
  if (handle == 0) return MidiResult::InvalidHandle;
  Client::Output* output = client_ == nullptr ? nullptr : client_->output(handle);
  if (output == nullptr) return MidiResult::Ok;  // its server has gone, and the port with it
  client_->closeOutput(*output);
  return MidiResult::Ok;
}

bool JackMidiService::routeInCycle(CycleRouter* router) {
  router_.store(router);
  if (client_ != nullptr) {
    client_->setRouter(router);
    client_->awaitCycle();
  }
  return true;
}

void JackMidiService::reportOutputDelay(MidiHandle handle, std::uint32_t milliseconds) {
  Client::Output* output = client_ == nullptr ? nullptr : client_->output(handle);
  if (output == nullptr || output->delayMs.exchange(milliseconds) == milliseconds) return;
  client_->updateLatencies();
}

SoundInput* JackMidiService::soundInput() {
  return this;
}

std::string JackMidiService::soundPortName() const {
  return client_ == nullptr || client_->gone() ? std::string() : client_->soundName();
}

std::vector<std::string> JackMidiService::soundSources() const {
  if (client_ == nullptr || client_->gone()) return {};
  std::vector<std::string> sources =
      portsOf(client_->handle(), JackPortIsOutput, JACK_DEFAULT_AUDIO_TYPE);
  std::erase_if(sources, [this](const std::string& name) {
    const jack_port_t* port = jack_port_by_name(client_->handle(), name.c_str());
    return port == nullptr || jack_port_is_mine(client_->handle(), port) != 0;
  });
  return sources;
}

std::vector<std::string> JackMidiService::connectedSoundSources() const {
  std::vector<std::string> sources;
  if (client_ == nullptr || client_->gone()) return sources;
  const char** connected = jack_port_get_connections(client_->soundPort());
  if (connected == nullptr) return sources;
  for (const char** port = connected; *port != nullptr; ++port)
    sources.emplace_back(*port);
  jack_free(connected);
  return sources;
}

bool JackMidiService::connectSoundSource(const std::string& port) {
  return client_ != nullptr && client_->connectSound(port);
}

void JackMidiService::disconnectSoundSource(const std::string& port) {
  if (client_ != nullptr) client_->disconnectSound(port);
}

bool JackMidiService::isPhysicalPort(const std::string& port) const {
  if (client_ == nullptr || client_->gone()) return false;
  const jack_port_t* found = jack_port_by_name(client_->handle(), port.c_str());
  return found != nullptr && (jack_port_flags(found) & JackPortIsPhysical) != 0;
}

std::uint32_t JackMidiService::outputLatencyFrames(MidiHandle handle) const {
  Client::Output* output =
      client_ == nullptr || client_->gone() ? nullptr : client_->output(handle);
  if (output == nullptr) return 0;
  jack_latency_range_t range{};
  jack_port_get_latency_range(output->port, JackPlaybackLatency, &range);
  return range.max;
}

std::uint32_t JackMidiService::soundLatencyFrames() const {
  if (client_ == nullptr || client_->gone()) return 0;
  jack_latency_range_t range{};
  jack_port_get_latency_range(client_->soundPort(), JackCaptureLatency, &range);
  return range.max;
}

std::uint32_t JackMidiService::periodFrames() const {
  return client_ == nullptr || client_->gone() ? 0 : jack_get_buffer_size(client_->handle());
}

std::uint32_t JackMidiService::sampleRate() const {
  return client_ == nullptr || client_->gone() ? 0 : jack_get_sample_rate(client_->handle());
}

std::uint64_t JackMidiService::lateCycles() const {
  return client_ == nullptr ? 0 : client_->xruns();
}

void JackMidiService::probeInCycle(CycleRouter* probe) {
  probe_.store(probe);
  if (client_ != nullptr) {
    client_->setProbe(probe);
    client_->awaitCycle();
  }
}

}  // namespace tarvello
