#include "platform/jack/JackClient.h"

#include <jack/metadata.h>
#include <jack/midiport.h>
#include <jack/uuid.h>

#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace tarvello {

namespace {

constexpr std::chrono::milliseconds kConnectionWait{1000};
constexpr const char* kInputPortName = "in";
// Named for what it is for, so that a patchbay shows where a synth's sound goes.
constexpr const char* kSoundPortName = "latency measure in";
// Set on our client, with its name as the value, so that every instance, whatever its name,
// knows the others' ports and never routes into them. The name guards against a property left
// by a client that has gone and whose UUID the server gave again (PipeWire keeps them).
constexpr const char* kRouterProperty = "https://tarvello.example/ns/jack/router";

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

}  // namespace

JackClient::JackClient(jack_client_t* client, QObject* context, std::function<void()> look,
                       std::uint64_t carriedFrame)
    : client_(client), context_(context), look_(std::move(look)), carriedFrame_(carriedFrame) {}

JackClient::~JackClient() {
  if (gone_) return;  // libjack crashes closing a client whose server has gone
  jack_uuid_t uuid{};
  if (clientUuid(client_, jack_get_client_name(client_), uuid))
    jack_remove_property(client_, uuid, kRouterProperty);
  jack_deactivate(client_);
  jack_client_close(client_);
}

bool JackClient::start() {
  if (!openInputPort(0)) return false;
  sound_ = jack_port_register(client_, kSoundPortName, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (sound_ == nullptr) return false;
  soundName_ = jack_port_name(sound_);
  sampleRate_ = jack_get_sample_rate(client_);
  jack_set_process_callback(client_, &JackClient::process, this);
  jack_set_sample_rate_callback(client_, &JackClient::sampleRateChanged, this);
  jack_set_port_registration_callback(client_, &JackClient::portRegistered, this);
  jack_set_port_connect_callback(client_, &JackClient::portConnected, this);
  jack_set_latency_callback(client_, &JackClient::latency, this);
  jack_set_xrun_callback(client_, &JackClient::xrun, this);
  jack_set_client_registration_callback(client_, &JackClient::clientRegistered, this);
  jack_on_info_shutdown(client_, &JackClient::shutdown, this);
  if (jack_activate(client_) != 0) return false;
  // Only once active: PipeWire gives a client its UUID on activation.
  const std::string name = jack_get_client_name(client_);
  jack_uuid_t uuid{};
  if (clientUuid(client_, name, uuid))
    jack_set_property(client_, uuid, kRouterProperty, name.c_str(), "text/plain");
  return true;
}

bool JackClient::heardWithin(std::chrono::milliseconds span) const {
  return std::chrono::steady_clock::now().time_since_epoch() - span <
         std::chrono::steady_clock::duration(lastHeard_.load());
}

std::vector<std::string> JackClient::ports(unsigned long flags, const char* type) const {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(client_, nullptr, type, flags);
  if (ports == nullptr) return names;
  for (const char** port = ports; *port != nullptr; ++port)
    names.emplace_back(*port);
  jack_free(ports);
  return names;
}

bool JackClient::isRouter(const std::string& clientName) const {
  jack_uuid_t uuid{};
  if (clientUuid(client_, clientName, uuid)) {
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
  const jack_port_t* port = jack_port_by_name(client_, soundPort.c_str());
  return port != nullptr && std::strcmp(jack_port_type(port), JACK_DEFAULT_AUDIO_TYPE) == 0;
}

bool JackClient::connectSound(const std::string& source) {
  if (gone_) return false;
  jack_connect(client_, source.c_str(), soundName_.c_str());  // EEXIST when it already is
  bool shown = false;
  awaitConnection([&] { return shown = jack_port_connected_to(sound_, source.c_str()) != 0; });
  return shown;
}

void JackClient::disconnectSound(const std::string& source) {
  if (!gone_) jack_disconnect(client_, source.c_str(), soundName_.c_str());
}

void JackClient::awaitCycle() const {
  if (gone_) return;
  const std::uint64_t seen = cycles_.load();
  const auto end = std::chrono::steady_clock::now() + kConnectionWait;
  while (inCycle_.load() && cycles_.load() == seen && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
}

MidiHandle JackClient::openOutput(const std::string& device) {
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

void JackClient::closeOutput(Output& output) {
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

bool JackClient::openInputPort(std::size_t input) {
  Input& opened = inputs_[input];
  if (opened.port != nullptr) return true;
  const std::string name =
      input == 0 ? std::string(kInputPortName) : kInputPortName + (" " + std::to_string(input + 1));
  opened.port =
      jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (opened.port == nullptr) return false;
  opened.ownName = jack_port_name(opened.port);
  return true;
}

void JackClient::closeInputPort(std::size_t input) {
  Input& closed = inputs_[input];
  if (input == 0 || closed.port == nullptr) return;
  // The cycle reads the port only while the input runs.
  closed.running.store(false);
  awaitCycle();
  jack_port_t* port = std::exchange(closed.port, nullptr);
  if (!gone_) jack_port_unregister(client_, port);
}

std::string JackClient::connectInput(std::size_t input, const std::string& device) {
  const int refused = jack_connect(client_, device.c_str(), inputs_[input].ownName.c_str());
  awaitConnection([&] { return inputLinkedTo(input, device); });
  return inputLinkedTo(input, device) ? std::string() : connectFault(refused);
}

bool JackClient::inputLinkedTo(std::size_t input, const std::string& device) const {
  const jack_port_t* port = inputs_[input].port;
  return !gone_ && port != nullptr && jack_port_connected_to(port, device.c_str()) != 0;
}

void JackClient::disconnectInput(std::size_t input, const std::string& device) {
  if (!gone_ && inputs_[input].port != nullptr)
    jack_disconnect(client_, device.c_str(), inputs_[input].ownName.c_str());
}

std::vector<std::string> JackClient::takeRegistered() {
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

bool JackClient::followConnections() {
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

void JackClient::updateLatencies() {
  if (gone_) return;
  const std::uint64_t rate = sampleRate_.load();
  auto delayFrames = [rate](const Output& output) {
    return static_cast<jack_nframes_t>(output.delayMs.load() * rate / 1000);
  };
  auto set = [](jack_port_t* port, jack_latency_callback_mode_t mode, jack_latency_range_t range) {
    jack_latency_range_t now{};
    jack_port_get_latency_range(port, mode, &now);
    if (now.min == range.min && now.max == range.max) return false;
    jack_port_set_latency_range(port, mode, &range);
    return true;
  };
  bool changed = false;
  // What reaches our inputs, the least and the most of them.
  jack_latency_range_t upstream{};
  bool anyInput = false;
  for (const Input& input : inputs_) {
    if (input.port == nullptr) continue;
    jack_latency_range_t range{};
    jack_port_get_latency_range(input.port, JackCaptureLatency, &range);
    upstream = anyInput ? jack_latency_range_t{std::min(upstream.min, range.min),
                                               std::max(upstream.max, range.max)}
                        : range;
    anyInput = true;
  }
  jack_latency_range_t total{};
  bool any = false;
  for (Output& output : outputs_) {
    if (output.handle.load() == 0) continue;
    const jack_nframes_t delay = delayFrames(output);
    changed = set(output.port, JackCaptureLatency, {upstream.min + delay, upstream.max + delay}) ||
              changed;
    jack_latency_range_t downstream{};
    jack_port_get_latency_range(output.port, JackPlaybackLatency, &downstream);
    const jack_latency_range_t through{downstream.min + delay, downstream.max + delay};
    total = any ? jack_latency_range_t{std::min(total.min, through.min),
                                       std::max(total.max, through.max)}
                : through;
    any = true;
  }
  for (const Input& input : inputs_) {
    if (input.port != nullptr) changed = set(input.port, JackPlaybackLatency, total) || changed;
  }
  if (changed) jack_recompute_total_latencies(client_);
}

// One cycle as the router sees it: the input's events and our output ports' buffers.
class JackClient::Cycle final : public MidiCycle {
 public:
  // soleInput: the one input with events this cycle, or kMaxInputs when there are several.
  Cycle(JackClient& client, std::uint32_t inputEvents, std::size_t soleInput, const float* sound,
        std::size_t largest)
      : client_(client),
        inputEvents_(inputEvents),
        soleInput_(soleInput),
        sound_(sound),
        largest_(largest) {}

  std::uint32_t inputCount() const override { return inputEvents_; }
  // The inputs' events merged in frame order, the first input's first among equal frames. The
  // router reads them in order; one read out of order starts the merge again. With one input
  // playing, its events are read as they stand.
  Event input(std::uint32_t index) const override {
    if (soleInput_ < kMaxInputs) {
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, client_.inputs_[soleInput_].buffer, index) != 0)
        return {0, nullptr, 0};
      return {event.time, event.buffer, event.size, static_cast<std::uint8_t>(soleInput_)};
    }
    if (index < handed_) restart();
    Event event{0, nullptr, 0};
    while (handed_ <= index) {
      event = next();
      ++handed_;
    }
    return event;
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
  void restart() const {
    for (Input& input : client_.inputs_)
      input.taken = 0;
    handed_ = 0;
  }
  Event next() const {
    Input* earliest = nullptr;
    std::size_t from = 0;
    jack_midi_event_t found{};
    for (std::size_t place = 0; place < kMaxInputs; ++place) {
      Input& input = client_.inputs_[place];
      if (input.taken >= input.count) continue;
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, input.buffer, input.taken) != 0) {
        input.taken = input.count;  // unreadable: the rest of this input is left out
        continue;
      }
      if (earliest == nullptr || event.time < found.time) {
        earliest = &input;
        from = place;
        found = event;
      }
    }
    if (earliest == nullptr) return {0, nullptr, 0};
    ++earliest->taken;
    return {found.time, found.buffer, found.size, static_cast<std::uint8_t>(from)};
  }

  JackClient& client_;
  const std::uint32_t inputEvents_;
  const std::size_t soleInput_;
  mutable std::uint32_t handed_ = 0;
  const float* sound_;
  std::size_t largest_;
};

int JackClient::process(jack_nframes_t frames, void* self) {
  static_cast<JackClient*>(self)->process(frames);
  return 0;
}

void JackClient::process(jack_nframes_t frames) {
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
    std::uint32_t inputEvents = 0;
    std::size_t soleInput = kMaxInputs;
    int playing = 0;
    for (std::size_t place = 0; place < kMaxInputs; ++place) {
      Input& input = inputs_[place];
      input.count = 0;
      input.taken = 0;
      if (router == nullptr || !input.running.load(std::memory_order_acquire)) continue;
      input.buffer = jack_port_get_buffer(input.port, frames);
      input.count = jack_midi_get_event_count(input.buffer);
      inputEvents += input.count;
      if (input.count > 0 && playing++ == 0) soleInput = place;
    }
    if (playing > 1) soleInput = kMaxInputs;
    const float* sound = probe != nullptr
                             ? static_cast<const float*>(jack_port_get_buffer(sound_, frames))
                             : nullptr;
    Cycle cycle(*this, inputEvents, soleInput, sound, largest);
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

int JackClient::sampleRateChanged(jack_nframes_t rate, void* self) {
  static_cast<JackClient*>(self)->sampleRate_.store(rate);
  return 0;
}

// The callbacks below call nothing of libjack: PipeWire's runs them on the thread that an
// open or a connect on the owner's thread waits for. They note, wake and queue a look.

// A port that vanishes and comes back between two looks is a new port, which has none of
// the old one's connections: its registration is noted, so the look sees it came back.
void JackClient::portRegistered(jack_port_id_t id, int registered, void* self) {
  auto& client = *static_cast<JackClient*>(self);
  if (registered != 0) {
    const std::lock_guard lock(client.registeredMutex_);
    client.registered_.push_back(id);
  }
  client.tellOwner();
}

// Of no interest but as a sign of life of libjack's notification thread, which reports the
// other clients' going as the server stops.
void JackClient::clientRegistered(const char*, int, void* self) {
  static_cast<JackClient*>(self)->noteHeard();
}

void JackClient::portConnected(jack_port_id_t, jack_port_id_t, int, void* self) {
  auto& client = *static_cast<JackClient*>(self);
  client.connectionChanges_.fetch_add(1);
  client.connectionChanged_.notify_all();
  client.tellOwner();
}

// Latencies are set on the owner's thread, not here: PipeWire's libjack deadlocks when a
// port's latency is set from this callback while the owner's thread connects.
void JackClient::latency(jack_latency_callback_mode_t, void* self) {
  static_cast<JackClient*>(self)->tellOwner();
}

int JackClient::xrun(void* self) {
  static_cast<JackClient*>(self)->xruns_.fetch_add(1);
  return 0;
}

void JackClient::shutdown(jack_status_t, const char*, void* self) {
  auto& client = *static_cast<JackClient*>(self);
  client.gone_ = true;
  client.connectionChanges_.fetch_add(1);
  client.connectionChanged_.notify_all();
  client.tellOwner();
}

void JackClient::noteHeard() {
  lastHeard_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void JackClient::tellOwner() {
  noteHeard();
  if (lookPending_.exchange(true)) return;
  QMetaObject::invokeMethod(
      context_,
      [this] {
        lookPending_ = false;
        look_();
      },
      Qt::QueuedConnection);
}

template <typename Shown>
void JackClient::awaitConnection(Shown shown) {
  const auto end = std::chrono::steady_clock::now() + kConnectionWait;
  for (;;) {
    const std::uint64_t changes = connectionChanges_.load();
    if (gone_ || shown() || std::chrono::steady_clock::now() >= end) return;
    std::unique_lock lock(waitMutex_);
    connectionChanged_.wait_until(lock, end, [&] { return connectionChanges_.load() != changes; });
  }
}

}  // namespace tarvello
