/*
 * Runs the MIDI service on one JACK client at a time and replaces that client when its server goes
 * away. look() is the centre: it retires a dead client, tries to open a new one, lists the ports
 * again, compares the recorded links with the real ones and then calls the watchers. Input handles
 * are found in the slots of inputs_, output handles in the client itself. Both lose their meaning
 * with the client, so closing an old handle succeeds without doing anything.
 */
#include "platform/jack/JackMidiService.h"

#include <jack/jack.h>

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/jack/JackClient.h"
#include "platform/jack/JackMessages.h"
#include "platform/jack/JackPortListing.h"

namespace tarvello {

namespace {

// How long libjack must have been quiet on a client whose server went away before another
// client opens. The open has JACK 2's libjack close the dead client, killing its notification
// thread; killed while it handles a notification of the dying server, that thread leaves a
// mutex of the library locked, and this open and every later one wait forever
// (jackaudio/jack2#395).
constexpr std::chrono::milliseconds kQuietBeforeReopen{1000};

}  // namespace

// Opens a client only to close it again. JackNoStartServer keeps the question from starting a
// server itself.
bool JackMidiService::serverAnswers() {
  silenceJackUnlessVerbose();
  jack_status_t status{};
  jack_client_t* client = jack_client_open("tarvello-probe", JackNoStartServer, &status);
  if (client == nullptr) return false;
  jack_client_close(client);
  return true;
}

// Succeeds without a server too: client_ then stays null and opens answer NotReady. context_ has
// to exist before connect(), which hands it to the client.
JackMidiService::JackMidiService(std::string clientName)
    : clientName_(std::move(clientName)),
      devices_([this] { look(); }),
      context_(std::make_unique<QObject>()) {
  silenceJackUnlessVerbose();
  if (connect()) {
    listJackPorts(*client_, devices_);
  } else {
    tellAbsent();
  }
}

void JackMidiService::tellAbsent() {
  std::fprintf(stderr,
               "tarvello: no MIDI system answers (no JACK server); looking for it once a second\n");
}

// The look is stopped and sound_ let go of the client before the client is destroyed, so neither
// can reach it afterwards.
JackMidiService::~JackMidiService() {
  devices_.stopLooking();
  sound_.use(nullptr);
  client_.reset();
}

// Asks JACK rather than returning clientName_, since the server may give the client another name
// when the wanted one is taken.
std::string JackMidiService::clientName() const {
  return client_ == nullptr || client_->gone() ? std::string()
                                               : jack_get_client_name(client_->handle());
}

// Called only while client_ is null. A client that opens but does not start is dropped again, so
// the caller sees the same false as without a server.
bool JackMidiService::connect() {
  jack_status_t status{};
  jack_client_t* client = jack_client_open(clientName_.c_str(), JackNoStartServer, &status);
  if (client == nullptr) return false;
  client_ = std::make_unique<JackClient>(
      client, context_.get(), [this] { look(); }, carriedFrame_);
  // Set before start(), so that the client already has the router when its first cycle runs.
  client_->setRouter(router_.load());
  sound_.use(client_.get());
  if (!client_->start()) {
    sound_.use(nullptr);
    client_.reset();
    return false;
  }
  return true;
}

// Needs a client that is gone. The frame count and the plain pointer are taken before client_ is
// moved away; goneClient_ stays valid because leftBehind keeps the object.
void JackMidiService::serverGone() {
  devices_.allAbsent();
  // The dead client is left behind with its ports: closing them would crash libjack. Open
  // handles now find no port, and their closes have nothing left to do.
  static std::vector<std::unique_ptr<JackClient>> leftBehind;
  carriedFrame_ = client_->endFrame();
  goneClient_ = client_.get();
  sound_.use(nullptr);
  leftBehind.push_back(std::move(client_));
  // Frees every slot, so the old input handles are no longer found and no slot is in use without a
  // client.
  inputs_.fill({});
}

void JackMidiService::look() {
  bool changed = false;
  if (client_ != nullptr && client_->gone()) {
    serverGone();
    tellAbsent();
    changed = true;
  }
  // Not an else: a client retired just above leads straight to an attempt at a new one, if libjack
  // has been quiet long enough. With no client lost before, there is nothing to wait for.
  if (client_ == nullptr) {
    const bool quiet = goneClient_ == nullptr || !goneClient_->heardWithin(kQuietBeforeReopen);
    if (quiet && connect()) {
      std::fprintf(stderr, "tarvello: found a JACK server\n");
      devices_.stopLooking();
    } else {
      devices_.startLooking();
    }
  }
  // The listing stands left of the || so that it runs even when changed is already true.
  if (client_ != nullptr) changed = listJackPorts(*client_, devices_) || changed;
  bool linksChanged = false;
  if (client_ != nullptr) {
    linksChanged = client_->followConnections();
    for (std::size_t slot = 0; slot < inputs_.size(); ++slot) {
      OpenInput& input = inputs_[slot];
      // Free slots are skipped, and so are those whose record agrees with JACK. What remains
      // differs, so flipping linked makes it right, and the reason noted at the open no longer
      // holds.
      if (input.handle == 0 || client_->inputLinkedTo(slot, input.source) == input.linked) continue;
      input.linked = !input.linked;
      input.linkFault.clear();
      linksChanged = true;
    }
    client_->updateLatencies();
  }
  // The watchers are called last, so what they ask of the service already shows the new state.
  if (changed) devices_.tellChanged();
  if (linksChanged && linksChanged_) linksChanged_();
}

// Looks among the inputs first, then the outputs. For a handle found in neither, why is left as it
// was.
bool JackMidiService::linked(MidiHandle handle, std::string& why) {
  if (const std::size_t slot = inputSlot(handle); slot < inputs_.size()) {
    why = inputs_[slot].linkFault;
    return inputs_[slot].linked;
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
  devices_.watch(std::move(changed));
  // The constructor does not start the look, so a service built while no server answers begins it
  // here.
  if (client_ == nullptr) devices_.startLooking();
}

int JackMidiService::inputDeviceCount() {
  return devices_.count(true);
}
int JackMidiService::outputDeviceCount() {
  return devices_.count(false);
}

MidiResult JackMidiService::inputCaps(int id, MidiDeviceCaps& caps) {
  return devices_.caps(true, id, caps);
}

MidiResult JackMidiService::outputCaps(int id, MidiDeviceCaps& caps) {
  return devices_.caps(false, id, caps);
}

std::string JackMidiService::openFailure(bool input, int id) {
  return devices_.openFailure(input, id);
}

std::uint64_t JackMidiService::deviceArrival(bool input, int id) {
  return devices_.arrival(input, id);
}

std::size_t JackMidiService::inputSlot(MidiHandle handle) const {
  // 0 marks a free slot, so searching for it would find one and take it for an open input.
  if (handle == 0) return inputs_.size();
  const auto found = std::find_if(inputs_.begin(), inputs_.end(), [handle](const OpenInput& input) {
    return input.handle == handle;
  });
  // The place of the match, or inputs_.size() when there is none, which callers test for before
  // indexing.
  return static_cast<std::size_t>(found - inputs_.begin());
}

// The slot gets its handle only after the port is registered, so each earlier return leaves it
// free and the caller's handle untouched. A bad id or slot returns without noting a reason; the
// later failures note one.
MidiResult JackMidiService::openInput(MidiHandle& handle, int id, std::uint8_t slot) {
  const DeviceList::Device* port = devices_.device(true, id);
  if (port == nullptr) return MidiResult::BadDeviceId;
  if (slot >= inputs_.size()) return MidiResult::Error;
  if (client_ == nullptr || client_->gone())
    return devices_.openFailed(true, id, MidiResult::NotReady, "no JACK server");
  // The list may lag behind the server, so the port is also looked up by name now.
  if (port->arrival == 0 || jack_port_by_name(client_->handle(), port->name.c_str()) == nullptr)
    return devices_.openFailed(true, id, MidiResult::NotReady, "the device has gone");
  OpenInput& input = inputs_[slot];
  if (input.handle != 0)
    return devices_.openFailed(true, id, MidiResult::NotReady, "another input is open");
  if (!client_->openInputPort(slot))
    return devices_.openFailed(true, id, MidiResult::Error, "JACK refused our port");
  // A missing link does not fail the open. If the connection shows late, linked is false here and
  // linkFault may say why; a later look finds it, sets linked to true and tells the link watcher.
  input.linkFault = client_->connectInput(slot, port->name);
  input.handle = handle = newMidiHandle();
  input.source = port->name;
  input.linked = client_->inputLinkedTo(slot, port->name);
  devices_.openFailed(true, id, MidiResult::Ok, {});
  return MidiResult::Ok;
}

MidiResult JackMidiService::startInput(MidiHandle handle) {
  const std::size_t slot = inputSlot(handle);
  // A slot found here implies a client, since slots are filled only with one and cleared when it
  // goes.
  if (slot >= inputs_.size()) return MidiResult::InvalidHandle;
  client_->setInputRunning(slot, true);
  return MidiResult::Ok;
}

MidiResult JackMidiService::stopInput(MidiHandle handle) {
  const std::size_t slot = inputSlot(handle);
  if (slot >= inputs_.size()) return MidiResult::InvalidHandle;
  client_->setInputRunning(slot, false);
  return MidiResult::Ok;
}

MidiResult JackMidiService::closeInput(MidiHandle handle) {
  if (handle == 0) return MidiResult::InvalidHandle;
  const std::size_t slot = inputSlot(handle);
  if (slot >= inputs_.size()) return MidiResult::Ok;  // its server has gone, and the port with it
  // Stopped first, then disconnected, then unregistered. The record is cleared last because the
  // disconnect needs its source.
  client_->setInputRunning(slot, false);
  client_->disconnectInput(slot, inputs_[slot].source);
  client_->closeInputPort(slot);
  inputs_[slot] = {};
  return MidiResult::Ok;
}

MidiResult JackMidiService::openOutput(MidiHandle& handle, int id) {
  const DeviceList::Device* port = devices_.device(false, id);
  if (port == nullptr) return MidiResult::BadDeviceId;
  if (client_ == nullptr || client_->gone())
    return devices_.openFailed(false, id, MidiResult::NotReady, "no JACK server");
  if (port->arrival == 0 || jack_port_by_name(client_->handle(), port->name.c_str()) == nullptr)
    return devices_.openFailed(false, id, MidiResult::NotReady, "the device has gone");
  const MidiHandle opening = client_->openOutput(port->name);
  if (opening == 0)
    return devices_.openFailed(false, id, MidiResult::Error,
                               "the JACK server refused a port for it");
  // Written only on success; after a refusal the caller's handle keeps its value.
  handle = opening;
  devices_.openFailed(false, id, MidiResult::Ok, {});
  return MidiResult::Ok;
}

MidiResult JackMidiService::closeOutput(MidiHandle handle) {
  if (handle == 0) return MidiResult::InvalidHandle;
  JackClient::Output* output = client_ == nullptr ? nullptr : client_->output(handle);
  if (output == nullptr) return MidiResult::Ok;  // its server has gone, and the port with it
  client_->closeOutput(*output);
  return MidiResult::Ok;
}

// The router is kept for clients opened later as well. After the wait no cycle still uses the
// previous router, so the caller may then destroy it.
void JackMidiService::routeInCycle(CycleRouter* router) {
  router_.store(router);
  if (client_ != nullptr) {
    client_->setRouter(router);
    client_->awaitCycle();
  }
}

void JackMidiService::reportOutputDelay(MidiHandle handle, std::uint32_t milliseconds) {
  JackClient::Output* output = client_ == nullptr ? nullptr : client_->output(handle);
  // exchange returns the old delay: a report of 20 over 20 ends here, while 35 over 20 is stored
  // and has the latencies worked out again.
  if (output == nullptr || output->delayMs.exchange(milliseconds) == milliseconds) return;
  client_->updateLatencies();
}

// The same object serves every client, as connect() and serverGone() only point it elsewhere, so
// the pointer holds for the service's whole life.
SoundInput* JackMidiService::soundInput() {
  return &sound_;
}

}  // namespace tarvello
