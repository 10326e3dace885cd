/*
 * Simulates MIDI inputs and outputs in memory, together with the ports opened on them. A message
 * played into an input is handed to cycles_ for each matching port that is started; the cycle
 * routes it and comes back through portState and send, which records the bytes until takeSent
 * collects them. Devices, ports and records are shared under mutex_, which send takes for itself,
 * so a cycle must be run with the mutex released. The choice of clock and thread has to be made
 * before routeInCycle builds the cycles.
 */
#include "platform/virtual/VirtualMidiService.h"

#include <QObject>
#include <algorithm>
#include <utility>

namespace tarvello {

VirtualMidiService::VirtualMidiService() = default;

// The cycles end before the devices they send to.
VirtualMidiService::~VirtualMidiService() {
  cycles_.reset();
}

// Keeps a pointer to the clock, so the clock must outlive the cycles. A cycle source that already
// exists is not rebuilt for it.
void VirtualMidiService::runCyclesByHand(const Clock& clock) {
  cycleClock_ = &clock;
  cyclesByHand_ = true;
}

void VirtualMidiService::runCycle() {
  if (cycles_) cycles_->runCycle();
}

// The first call makes the cycle source and later calls reuse it. A null router leaves the source
// in place but clears routing_, and play then hands it nothing.
void VirtualMidiService::routeInCycle(CycleRouter* router) {
  if (!cycles_) {
    // Ports is a private base, so the conversion has to be written here: make_unique could not
    // reach it.
    cycles_ = std::make_unique<ClockCycleSource>(*cycleClock_, static_cast<Ports&>(*this));
    cycles_->setLongestWait(longestWait_);
  }
  cycles_->setRouter(router);
  routing_ = router != nullptr;
  // The router is set before the thread starts, so the first cycle already finds it.
  if (router != nullptr && !cyclesByHand_) cycles_->start();
}

void VirtualMidiService::setLongestCycleWait(std::chrono::microseconds wait) {
  longestWait_ = wait;
  if (cycles_) cycles_->setLongestWait(wait);
}

void VirtualMidiService::wakeCycle() {
  if (!cycles_) return;
  if (cyclesByHand_) {
    cycles_->runCycle();
  } else {
    cycles_->wake();
  }
}

// Absence outranks a pending link: an open port of a vanished device is None even while
// connectionPending is set.
MidiCycle::PortState VirtualMidiService::portState(MidiHandle port) {
  std::lock_guard lock(mutex_);
  const auto found = openOutputs_.find(port);
  if (found == openOutputs_.end()) return MidiCycle::PortState::None;
  const Device& device = outputs_[static_cast<size_t>(found->second)];
  if (device.arrival == 0) return MidiCycle::PortState::None;
  return device.faults.connectionPending ? MidiCycle::PortState::Waiting
                                         : MidiCycle::PortState::Connected;
}

// The message must hold at least one byte, since the first one decides how it is recorded. False
// means that nothing was recorded: the port is not open, or its device refuses or is absent.
bool VirtualMidiService::send(MidiHandle port, std::span<const std::uint8_t> message) {
  std::lock_guard lock(mutex_);
  const auto found = openOutputs_.find(port);
  if (found == openOutputs_.end()) return false;
  const int id = found->second;
  const Device& device = outputs_[static_cast<size_t>(id)];
  if (device.faults.sendRefused || device.arrival == 0) return false;
  Sent sent{message[0] == 0xF0, 0, {}, std::chrono::steady_clock::now()};
  // A message of more than three bytes that does not begin with 0xF0 also lands in bytes, with
  // isLong false and shortMessage 0.
  if (sent.isLong || message.size() > 3) {
    sent.bytes.assign(message.begin(), message.end());
  } else {
    // The first byte goes lowest: 90 3C 40 becomes 0x00403C90, the same packing that playShort
    // takes apart.
    for (std::size_t i = 0; i < message.size(); ++i)
      sent.shortMessage |= std::uint32_t{message[i]} << (8 * i);
  }
  sent_[id].push_back(std::move(sent));
  return true;
}

int VirtualMidiService::add(std::vector<Device>& devices, std::string productName,
                            std::uint16_t driverVersion) {
  // Counting up before use makes the first arrival 1, so 0 stays free to mean absent. Entries are
  // not removed, so the index returned remains the device's id. The caller holds mutex_.
  devices.push_back({std::move(productName), driverVersion, {}, ++arrivals_});
  devicesChangedLocked();
  return static_cast<int>(devices.size()) - 1;
}

int VirtualMidiService::addInput(std::string productName, std::uint16_t driverVersion) {
  std::lock_guard lock(mutex_);
  return add(inputs_, std::move(productName), driverVersion);
}

int VirtualMidiService::addOutput(std::string productName, std::uint16_t driverVersion) {
  std::lock_guard lock(mutex_);
  return add(outputs_, std::move(productName), driverVersion);
}

void VirtualMidiService::setPresent(std::vector<Device>& devices, int id, bool present) {
  std::uint64_t& arrival = devices.at(static_cast<size_t>(id)).arrival;
  // Repeating the present state neither draws a new arrival number nor tells the watcher.
  if ((arrival != 0) == present) return;
  // A device that returns gets a fresh number. With two devices added as 1 and 2, the first goes
  // to 0 and comes back as 3, so a caller comparing numbers notices even if it missed the absence.
  arrival = present ? ++arrivals_ : 0;
  devicesChangedLocked();
}

void VirtualMidiService::setInputPresent(int id, bool present) {
  std::lock_guard lock(mutex_);
  setPresent(inputs_, id, present);
}

void VirtualMidiService::setOutputPresent(int id, bool present) {
  std::lock_guard lock(mutex_);
  setPresent(outputs_, id, present);
}

void VirtualMidiService::devicesChangedLocked() {
  if (!devicesChanged_) return;
  // Queued, so the callback runs later from the event loop of the context's thread, not here under
  // mutex_, and may call this service again.
  QMetaObject::invokeMethod(watcherContext_.get(), devicesChanged_, Qt::QueuedConnection);
}

std::uint64_t VirtualMidiService::deviceArrival(bool input, int id) {
  std::lock_guard lock(mutex_);
  const auto& devices = input ? inputs_ : outputs_;
  return id >= 0 && id < static_cast<int>(devices.size()) ? devices[static_cast<size_t>(id)].arrival
                                                          : 0;
}

void VirtualMidiService::watchDevices(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  // The QObject belongs to the thread that calls this, which makes that thread the one the
  // callbacks run on. Replacing it drops calls still queued for the previous watcher.
  watcherContext_ = std::make_unique<QObject>();
  devicesChanged_ = std::move(changed);
}

// The lock covers the lookup alone. The reference points into the vector, so fetch it again after
// adding an input, which may move the devices. An unknown id throws.
VirtualMidiService::Faults& VirtualMidiService::inputFaults(int id) {
  std::lock_guard lock(mutex_);
  return inputs_.at(static_cast<size_t>(id)).faults;
}

VirtualMidiService::Faults& VirtualMidiService::outputFaults(int id) {
  std::lock_guard lock(mutex_);
  return outputs_.at(static_cast<size_t>(id)).faults;
}

void VirtualMidiService::play(int inputId, std::span<const std::uint8_t> bytes) {
  bool received = false;
  {
    std::lock_guard lock(mutex_);
    const auto device = static_cast<size_t>(inputId == kDefaultDevice ? 0 : inputId);
    const bool present = device < inputs_.size() && inputs_[device].arrival != 0;
    for (const auto& [handle, input] : openInputs_) {
      if (input.id != inputId || !present || !input.started || !routing_) continue;
      // Two started ports on one device each get the message, told apart by slot. cycles_ needs no
      // null check, as routing_ turns true only once it has been made.
      cycles_->receive(bytes, input.slot);
      received = true;
    }
  }
  // Outside the lock: a cycle sends through this service.
  if (!received) return;
  if (cyclesByHand_) {
    cycles_->runCycle();
  } else {
    cycles_->waitUntilRouted();
  }
}

void VirtualMidiService::playShort(int inputId, std::uint32_t message) {
  const auto status = static_cast<std::uint8_t>(message);
  const std::uint8_t bytes[3] = {status, static_cast<std::uint8_t>(message >> 8),
                                 static_cast<std::uint8_t>(message >> 16)};
  // At least the status byte is played, whatever length is reported for it, so send's need for a
  // first byte is met.
  const int length = std::max(shortMessageLength(status), 1);
  play(inputId, {bytes, static_cast<std::size_t>(length)});
}

void VirtualMidiService::playSysEx(int inputId, const std::vector<std::uint8_t>& bytes) {
  play(inputId, bytes);
}

std::vector<VirtualMidiService::Sent> VirtualMidiService::takeSent(int outputId) {
  std::lock_guard lock(mutex_);
  return std::exchange(sent_[outputId], {});
}

void VirtualMidiService::holdOpens(int outputId, bool hold) {
  {
    std::lock_guard lock(mutex_);
    holdOpens_[outputId] = hold;
  }
  // Opens waiting for release and waitForHeldOpen share this condition variable, so all are woken:
  // a single wake-up could go to the wrong one.
  holdsChanged_.notify_all();
}

bool VirtualMidiService::waitForHeldOpen(int outputId) {
  std::unique_lock lock(mutex_);
  // The count is tested before waiting, so an open that is already held answers at once.
  return holdsChanged_.wait_for(lock, std::chrono::seconds(1),
                                [&] { return heldOpens_[outputId] > 0; });
}

std::vector<std::string> VirtualMidiService::takeLog() {
  std::lock_guard lock(mutex_);
  return std::exchange(log_, {});
}

int VirtualMidiService::lastOpenedInputId() const {
  std::lock_guard lock(mutex_);
  return lastInputId_;
}

int VirtualMidiService::lastOpenedOutputId() const {
  std::lock_guard lock(mutex_);
  return lastOutputId_;
}

int VirtualMidiService::inputDeviceCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(inputs_.size());
}

int VirtualMidiService::outputDeviceCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(outputs_.size());
}

namespace {

// An absent device can still be read, since its entry stays in the list. On failure caps is left
// untouched.
MidiResult readCaps(int id, const auto& devices, MidiDeviceCaps& caps) {
  if (id < 0 || id >= static_cast<int>(devices.size())) return MidiResult::BadDeviceId;
  const auto& device = devices[static_cast<size_t>(id)];
  if (device.faults.capsUnreadable) return MidiResult::Error;
  caps.productName = device.productName;
  caps.driverVersion = device.driverVersion;
  return MidiResult::Ok;
}

}  // namespace

MidiResult VirtualMidiService::inputCaps(int id, MidiDeviceCaps& caps) {
  std::lock_guard lock(mutex_);
  return readCaps(id, inputs_, caps);
}

MidiResult VirtualMidiService::outputCaps(int id, MidiDeviceCaps& caps) {
  std::lock_guard lock(mutex_);
  return readCaps(id, outputs_, caps);
}

// Turns a requested id into a list index, or -1 if it is out of range, refused or absent. The
// caller holds mutex_.
int VirtualMidiService::resolve(int id, const std::vector<Device>& devices) {
  const int device = id == kDefaultDevice ? 0 : id;
  if (device < 0 || device >= static_cast<int>(devices.size())) return -1;
  const Device& found = devices[static_cast<size_t>(device)];
  if (found.faults.openRefused || found.arrival == 0) return -1;
  return device;
}

MidiResult VirtualMidiService::openInput(MidiHandle& handle, int id, std::uint8_t slot) {
  std::lock_guard lock(mutex_);
  // Noted before the id is checked, so failed opens show up too. The log has the id as asked for,
  // while closeInput logs the resolved device.
  lastInputId_ = id;
  log_.push_back("in open " + std::to_string(id));
  const int device = resolve(id, inputs_);
  if (device < 0) return MidiResult::BadDeviceId;
  handle = newMidiHandle();
  // The port begins stopped, and play passes it over until startInput.
  openInputs_[handle] = {device, slot};
  return MidiResult::Ok;
}

MidiResult VirtualMidiService::startInput(MidiHandle handle) {
  return setStarted(handle, true);
}

MidiResult VirtualMidiService::stopInput(MidiHandle handle) {
  return setStarted(handle, false);
}

MidiResult VirtualMidiService::setStarted(MidiHandle handle, bool started) {
  std::lock_guard lock(mutex_);
  const auto found = openInputs_.find(handle);
  if (found == openInputs_.end()) return MidiResult::InvalidHandle;
  found->second.started = started;
  return MidiResult::Ok;
}

MidiResult VirtualMidiService::closeInput(MidiHandle handle) {
  std::lock_guard lock(mutex_);
  auto found = openInputs_.find(handle);
  if (found == openInputs_.end()) return MidiResult::InvalidHandle;
  log_.push_back("in close " + std::to_string(found->second.id));
  openInputs_.erase(found);
  return MidiResult::Ok;
}

MidiResult VirtualMidiService::openOutput(MidiHandle& handle, int id) {
  std::unique_lock lock(mutex_);
  lastOutputId_ = id;
  log_.push_back("out open " + std::to_string(id));
  if (holdOpens_[id]) {
    ++heldOpens_[id];
    holdsChanged_.notify_all();
    // Waiting releases mutex_, which lets holdOpens and waitForHeldOpen get in. The count was
    // raised beforehand, so a woken waiter sees it.
    holdsChanged_.wait(lock, [&] { return !holdOpens_[id]; });
    --heldOpens_[id];
  }
  // Resolved after the hold, so a device that vanished meanwhile makes the open fail.
  const int device = resolve(id, outputs_);
  if (device < 0) return MidiResult::BadDeviceId;
  handle = newMidiHandle();
  openOutputs_[handle] = device;
  return MidiResult::Ok;
}

MidiResult VirtualMidiService::closeOutput(MidiHandle handle) {
  std::lock_guard lock(mutex_);
  auto found = openOutputs_.find(handle);
  if (found == openOutputs_.end()) return MidiResult::InvalidHandle;
  log_.push_back("out close " + std::to_string(found->second));
  // Records are kept by device id, not by handle, so takeSent still returns them after the close.
  openOutputs_.erase(found);
  return MidiResult::Ok;
}

std::string VirtualMidiService::openFailure(bool input, int id) {
  std::lock_guard lock(mutex_);
  const auto& devices = input ? inputs_ : outputs_;
  if (id < 0 || id >= static_cast<int>(devices.size())) return "no device " + std::to_string(id);
  const Device& device = devices[static_cast<size_t>(id)];
  // Tested before refusal, so a device that is both absent and refusing is reported as gone.
  if (device.arrival == 0) return "the device has gone";
  return device.faults.openRefused ? "open refused" : std::string();
}

}  // namespace tarvello
