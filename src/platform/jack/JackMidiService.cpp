#include "platform/jack/JackMidiService.h"

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "platform/jack/JackClient.h"
#include "platform/jack/JackMessages.h"

namespace tarvello {

namespace {

constexpr std::chrono::milliseconds kLookInterval{1000};
// How long libjack must have been quiet on a client whose server went away before another
// client opens. The open has JACK 2's libjack close the dead client, killing its notification
// thread; killed while it handles a notification of the dying server, that thread leaves a
// mutex of the library locked, and this open and every later one wait forever
// (jackaudio/jack2#395).
constexpr std::chrono::milliseconds kQuietBeforeReopen{1000};

}  // namespace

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
  client_ = std::make_unique<JackClient>(
      client, context_.get(), [this] { look(); }, carriedFrame_);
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
  static std::vector<std::unique_ptr<JackClient>> leftBehind;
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
    std::vector<std::string> present = client_->ports(flags);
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
      return routers[client] = client_->isRouter(client);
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
  const JackClient::Output* output = client_ == nullptr ? nullptr : client_->output(handle);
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
  JackClient::Output* output = client_ == nullptr ? nullptr : client_->output(handle);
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
  JackClient::Output* output = client_ == nullptr ? nullptr : client_->output(handle);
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
  std::vector<std::string> sources = client_->ports(JackPortIsOutput, JACK_DEFAULT_AUDIO_TYPE);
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
  JackClient::Output* output =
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
