#include "JackPeer.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace tarvello::test {

namespace {

// libjack opens its sockets without close-on-exec, so that a program the test starts would
// hold the client's notification socket: were the test to crash, the server would wait for
// ever to hand a notification to a client that no one reads for, and hang every test after.
void keepDescriptorsFromChildren() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int descriptor = std::atoi(entry.path().filename().c_str());
    const int flags = descriptor > 2 ? ::fcntl(descriptor, F_GETFD) : -1;
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::string clientName(const std::string& name) {
  return name + "-" + std::to_string(::getpid());
}

}  // namespace

JackPeer::JackPeer(const std::string& name) {
  const std::string unique = clientName(name);
  client_ = jack_client_open(unique.c_str(), JackNoStartServer, nullptr);
  if (client_ == nullptr) return;
  in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(client_, &JackPeer::process, this);
  jack_set_xrun_callback(client_, &JackPeer::xrun, this);
  jack_set_port_connect_callback(client_, &JackPeer::portConnect, this);
  if (in_ == nullptr || out_ == nullptr || jack_activate(client_) != 0) {
    jack_client_close(client_);
    client_ = nullptr;
    return;
  }
  keepDescriptorsFromChildren();
}

JackPeer::~JackPeer() {
  if (client_ != nullptr) jack_client_close(client_);
}

std::string JackPeer::inName() const {
  return jack_port_name(in_);
}
std::string JackPeer::outName() const {
  return jack_port_name(out_);
}

QString JackPeer::inDevice() const {
  return QString::fromStdString(inName()) + " (1.0)";
}
QString JackPeer::outDevice() const {
  return QString::fromStdString(outName()) + " (1.0)";
}

QString JackPeer::inDeviceOf(const std::string& name) {
  return QString::fromStdString(clientName(name)) + ":in (1.0)";
}
QString JackPeer::outDeviceOf(const std::string& name) {
  return QString::fromStdString(clientName(name)) + ":out (1.0)";
}

void JackPeer::send(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  toSend_.push_back(bytes);
}

void JackPeer::sendTogether(const std::vector<std::vector<std::uint8_t>>& messages) {
  std::lock_guard lock(mutex_);
  toSend_.insert(toSend_.end(), messages.begin(), messages.end());
}

// The old port is unregistered while the client is inactive: libjack frees the port's entry in
// the client's list of ports then, while its own thread may be walking that list for a latency
// callback, which only active clients get. The new port is registered once the client is
// active again, so that the program can connect to it at once. Not under mutex_ while the
// server is asked: it may wait for the process callback.
void JackPeer::replaceOut() {
  jack_port_t* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(out_, nullptr);
  }
  jack_deactivate(client_);
  jack_port_unregister(client_, old);
  jack_activate(client_);
  jack_port_t* port =
      jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  std::lock_guard lock(mutex_);
  out_ = port;
}

std::vector<std::string> JackPeer::outConnections() {
  std::vector<std::string> names;
  const char** connections = jack_port_get_connections(out_);
  for (const char** name = connections; name != nullptr && *name != nullptr; ++name)
    names.emplace_back(*name);
  if (connections != nullptr) jack_free(connections);
  return names;
}

// JACK 2 has the link carrying MIDI when jack_connect returns. PipeWire makes it afterwards:
// what is played before the server reports the connection is lost.
void JackPeer::connectOut(const std::string& port) {
  {
    std::lock_guard lock(mutex_);
    awaitedIn_ = port;
    awaitedLinked_ = false;
  }
  // Not under mutex_: the server may wait for the process callback. A port that is already
  // connected, or absent, is reported by no callback.
  const bool made = jack_connect(client_, outName().c_str(), port.c_str()) == 0;
  std::unique_lock lock(mutex_);
  if (made) linked_.wait_for(lock, std::chrono::seconds(2), [this] { return awaitedLinked_; });
  awaitedIn_.clear();
}

void JackPeer::portConnect(std::uint32_t a, std::uint32_t b, int connect, void* self) {
  auto& peer = *static_cast<JackPeer*>(self);
  if (connect == 0) return;
  jack_port_t* const ports[] = {jack_port_by_id(peer.client_, a), jack_port_by_id(peer.client_, b)};
  if (ports[0] == nullptr || ports[1] == nullptr) return;
  const std::lock_guard lock(peer.mutex_);
  if (peer.out_ == nullptr || peer.awaitedIn_.empty()) return;
  for (int i = 0; i < 2; ++i) {
    if (ports[i] == peer.out_ && peer.awaitedIn_ == jack_port_name(ports[1 - i])) {
      peer.awaitedLinked_ = true;
      peer.linked_.notify_all();
    }
  }
}

void JackPeer::collect() {
  {
    std::lock_guard lock(mutex_);
    arrived_.swap(spareArrived_);
    left_.swap(spareLeft_);
  }
  received_.insert(received_.end(), spareArrived_.begin(), spareArrived_.end());
  played_.insert(played_.end(), spareLeft_.begin(), spareLeft_.end());
  spareArrived_.clear();
  spareLeft_.clear();
}

std::vector<JackPeer::Received> JackPeer::received() {
  std::lock_guard lock(historyMutex_);
  collect();
  return received_;
}

std::vector<JackPeer::Received> JackPeer::played() {
  std::lock_guard lock(historyMutex_);
  collect();
  return played_;
}

bool JackPeer::got(const std::vector<std::uint8_t>& bytes) {
  const std::lock_guard lock(historyMutex_);
  collect();
  return std::any_of(received_.begin(), received_.end(),
                     [&](const Received& message) { return message.bytes == bytes; });
}

std::size_t JackPeer::receivedCount() {
  std::lock_guard lock(historyMutex_);
  collect();
  return received_.size();
}

int JackPeer::xrun(void* self) {
  auto* peer = static_cast<JackPeer*>(self);
  const std::lock_guard lock(peer->mutex_);
  peer->xruns_.push_back(jack_get_time());
  return 0;
}

std::vector<std::uint64_t> JackPeer::xruns() {
  const std::lock_guard lock(mutex_);
  return xruns_;
}

std::uint64_t JackPeer::now() {
  return jack_get_time();
}

double JackPeer::periodMs() const {
  return jack_get_buffer_size(client_) * 1000.0 / jack_get_sample_rate(client_);
}

int JackPeer::process(std::uint32_t frames, void* self) {
  auto& peer = *static_cast<JackPeer*>(self);
  std::lock_guard lock(peer.mutex_);

  void* inBuffer = jack_port_get_buffer(peer.in_, frames);
  const std::uint32_t count = jack_midi_get_event_count(inBuffer);
  for (std::uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, inBuffer, i) != 0) continue;
    peer.arrived_.push_back({{event.buffer, event.buffer + event.size}, jack_get_time()});
  }

  if (peer.out_ == nullptr) return 0;
  void* outBuffer = jack_port_get_buffer(peer.out_, frames);
  jack_midi_clear_buffer(outBuffer);
  size_t sent = 0;
  for (const auto& message : peer.toSend_) {
    // The rest waits for the next period. Asked for more room than is left, libjack would
    // also print a complaint for every message.
    if (jack_midi_max_event_size(outBuffer) < message.size()) break;
    jack_midi_data_t* space = jack_midi_event_reserve(outBuffer, 0, message.size());
    if (space == nullptr) break;
    std::memcpy(space, message.data(), message.size());
    peer.left_.push_back({message, jack_get_time()});
    ++sent;
  }
  peer.toSend_.erase(peer.toSend_.begin(), peer.toSend_.begin() + static_cast<long>(sent));
  return 0;
}

}  // namespace tarvello::test
