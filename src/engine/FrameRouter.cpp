#include "engine/FrameRouter.h"

#include <algorithm>
#include <bitset>
#include <cstring>

namespace tarvello {

namespace {

constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kControlChange = 0xB0;
constexpr std::uint8_t kSysEx = 0xF0;
constexpr std::uint8_t kEndOfExclusive = 0xF7;
constexpr int kNotes = 128;

std::uint64_t frames(std::uint64_t milliseconds, std::uint32_t sampleRate) {
  return milliseconds * sampleRate / 1000;
}

}  // namespace

struct FrameRouter::Waiting {
  std::uint64_t due = 0;
  std::uint64_t sysExAt = 0;  // where its bytes start in the device's ring, counting on
  std::uint32_t message = 0;  // a short message, packed; 0 for system-exclusive
  std::uint32_t size = 0;
  bool bound = false;  // it goes where its note or pedal began, which it keeps sounding
};

// A device's queue (a ring of messages in due order) and the ring of system-exclusive bytes
// they point into. The process thread's, except the published counts.
struct FrameRouter::Device {
  Device() : queue(kQueueLength), sysEx(kSysExBytes) {}

  Waiting& front() { return queue[head]; }
  Waiting& at(std::size_t index) { return queue[(head + index) % kQueueLength]; }
  void pop() {
    const Waiting& gone = front();
    if (gone.bound) --boundWaiting;
    if (gone.message == 0) sysExRead = gone.sysExAt + gone.size;
    head = (head + 1) % kQueueLength;
    --count;
  }
  void clear() {
    count = 0;
    boundWaiting = 0;
    sysExRead = sysExWritten;
  }

  std::vector<Waiting> queue;
  std::size_t head = 0;
  std::size_t count = 0;
  std::vector<std::uint8_t> sysEx;
  std::uint64_t sysExWritten = 0;
  std::uint64_t sysExRead = 0;
  std::uint64_t lastDue = 0;  // of the message queued last: nothing is due before it
  int boundWaiting = 0;
  // Notes whose Note On this device got and no Note Off since: Panic ends them even where the
  // record of what sounds has lost them, as when the key was struck again on another device.
  std::bitset<RoutingPlan::kChannels * kNotes> notesWritten;
  std::bitset<RoutingPlan::kChannels * kNotes> notesToEnd;  // Panic's
  std::atomic<std::uint32_t> traffic{0};
  std::atomic<int> sounding{0};
};

FrameRouter::FrameRouter() : sounding_(kMaxDevices) {
  windowThread_.check();  // the constructing thread
  plan_ = &plans_.front();
  routes_.fill(-1);
}

FrameRouter::~FrameRouter() = default;

void FrameRouter::addDevices(int count) {
  windowThread_.check();
  count = std::min(count, kMaxDevices);
  for (auto id = static_cast<int>(owned_.size()); id < count; ++id) {
    owned_.push_back(std::make_unique<Device>());
    devices_[static_cast<std::size_t>(id)].store(owned_.back().get(), std::memory_order_release);
  }
}

void FrameRouter::publish(const RoutingPlan& plan) {
  windowThread_.check();
  plans_.back() = plan;
  plans_.publish();
}

void FrameRouter::panic() {
  windowThread_.check();
  panics_.fetch_add(1);
}

std::uint64_t FrameRouter::programChanges() const {
  windowThread_.check();
  return programChanges_.load();
}

int FrameRouter::lastProgramChange() const {
  windowThread_.check();
  return lastProgramChange_.load();
}

std::size_t FrameRouter::takeTooLarge() {
  windowThread_.check();
  return tooLarge_.exchange(0);
}

FrameRouter::Device* FrameRouter::device(int id) const {
  if (id < 0 || id >= kMaxDevices) return nullptr;
  return devices_[static_cast<std::size_t>(id)].load(std::memory_order_acquire);
}

std::uint32_t FrameRouter::outputTraffic(int id) const {
  const Device* found = device(id);
  return found == nullptr ? 0 : found->traffic.load(std::memory_order_relaxed);
}

int FrameRouter::sounding(int id) const {
  windowThread_.check();
  const Device* found = device(id);
  return found == nullptr ? 0 : found->sounding.load(std::memory_order_relaxed);
}

void FrameRouter::process(MidiCycle& cycle) {
  processThread_.check();
  takePlan();
  now_ = cycle.startFrame;
  const std::uint64_t panics = panics_.load();
  if (panics != panicsDone_) {
    panicsDone_ = panics;
    panicAt(now_);
  }
  const std::size_t largest = cycle.largestMessage();
  const std::uint32_t events = cycle.inputCount();
  for (std::uint32_t index = 0; index < events; ++index) {
    const MidiCycle::Event event = cycle.input(index);
    inputTraffic_.fetch_add(1, std::memory_order_relaxed);
    route(event, now_ + event.frame, cycle.sampleRate, largest);
  }
  for (int id = 0; id < kMaxDevices; ++id) {
    Device* found = device(id);
    if (found == nullptr) break;
    send(id, cycle);
    found->sounding.store(sounding_.soundingOn(id) + found->boundWaiting,
                          std::memory_order_relaxed);
  }
}

void FrameRouter::takePlan() {
  if (!plans_.take()) return;
  plan_ = &plans_.front();
  // A Program Change the window thread has not taken in yet keeps the routes it chose.
  if (plan_->programChanges >= programChangesSeen_) {
    routes_ = plan_->routes;
    routedPreset_ = plan_->preset;
  }
}

void FrameRouter::route(const MidiCycle::Event& event, std::uint64_t arrival,
                        std::uint32_t sampleRate, std::size_t largest) {
  if (event.size == 0 || event.data == nullptr) return;
  const std::uint8_t status = event.data[0];
  if (status == kSysEx) {
    if (largest > 0 && event.size > largest) {
      std::size_t none = 0;
      tooLarge_.compare_exchange_strong(none, event.size);
      return;
    }
    for (std::size_t id = 0; id < plan_->ports.size(); ++id) {
      if (plan_->ports[id] != 0) queueSysEx(static_cast<int>(id), arrival, event.data, event.size);
    }
    return;
  }
  // An end of exclusive without its start is a stray piece, not a message of its own: routed
  // by its low bits it would reach some device as a lone F7.
  if (status == kEndOfExclusive) return;
  const int length = shortMessageLength(status);
  if (length == 0 || event.size < static_cast<std::size_t>(length)) return;
  std::uint32_t message = 0;
  for (int byte = 0; byte < length; ++byte)
    message |= static_cast<std::uint32_t>(event.data[byte]) << (8 * byte);
  routeShort(message, arrival, sampleRate);
}

void FrameRouter::routeShort(std::uint32_t message, std::uint64_t arrival,
                             std::uint32_t sampleRate) {
  if (const int position = selectedPreset(message, plan_->programChangeChannel); position >= 0) {
    switchToPreset(position, plan_->presetRoutes, routes_, routedPreset_);
    lastProgramChange_.store(position);
    programChanges_.store(++programChangesSeen_);
    return;
  }
  // A channel routed nowhere still ends its notes and pedals where they began.
  const int routed = routes_[message & 0x0F];
  const int current = routed >= 0 && routed < kMaxDevices ? routed : -1;
  auto due = [&](int id) {
    const auto index = static_cast<std::size_t>(id);
    return arrival +
           (index < plan_->delayMs.size() ? frames(plan_->delayMs[index], sampleRate) : 0);
  };
  const bool followed = sounding_.route(
      message, current, [&](int target) { queue(target, due(target), message, true); });
  if (!followed && current >= 0) queue(current, due(current), message, false);
}

void FrameRouter::queue(int id, std::uint64_t due, std::uint32_t message, bool bound) {
  Device* found = device(id);
  if (found == nullptr || found->count == kQueueLength) return;
  found->lastDue = std::max(due, found->lastDue);
  Waiting& waiting = found->at(found->count++);
  waiting = {found->lastDue, 0, message,
             static_cast<std::uint32_t>(shortMessageLength(message & 0xFF)), bound};
  if (bound) ++found->boundWaiting;
}

void FrameRouter::queueSysEx(int id, std::uint64_t due, const std::uint8_t* data,
                             std::size_t size) {
  Device* found = device(id);
  if (found == nullptr || found->count == kQueueLength || size > kSysExBytes) return;
  // A message is kept in one piece: one that would wrap round starts the ring again.
  const std::uint64_t offset = found->sysExWritten % kSysExBytes;
  const std::uint64_t skip = offset + size > kSysExBytes ? kSysExBytes - offset : 0;
  if (found->sysExWritten + skip + size - found->sysExRead > kSysExBytes) return;
  found->sysExWritten += skip;
  const std::uint64_t at = found->sysExWritten;
  std::memcpy(&found->sysEx[at % kSysExBytes], data, size);
  found->sysExWritten += size;
  found->lastDue = std::max(due, found->lastDue);
  found->at(found->count++) = {found->lastDue, at, 0, static_cast<std::uint32_t>(size), false};
}

void FrameRouter::send(int id, MidiCycle& cycle) {
  Device& device = *devices_[static_cast<std::size_t>(id)].load(std::memory_order_relaxed);
  if (device.count == 0) return;
  const auto index = static_cast<std::size_t>(id);
  const MidiHandle port = index < plan_->ports.size() ? plan_->ports[index] : 0;
  const MidiCycle::PortState state =
      port == 0 ? MidiCycle::PortState::None : cycle.outputState(port);
  const bool awaited =
      state == MidiCycle::PortState::Waiting ||
      awaitsPort(state != MidiCycle::PortState::None, plan_->programChanges < programChangesSeen_);
  const std::uint64_t maxLate =
      frames(static_cast<std::uint64_t>(kMaxLate.count()), cycle.sampleRate);
  const std::uint64_t end = now_ + cycle.frames;
  std::uint32_t frame = 0;
  while (device.count > 0) {
    Waiting& waiting = device.front();
    if (waiting.due >= end) break;
    if (state == MidiCycle::PortState::Connected) {
      frame = std::max(frame, waiting.due > now_ ? static_cast<std::uint32_t>(waiting.due - now_)
                                                 : std::uint32_t{0});
      const std::array<std::uint8_t, 3> packed{static_cast<std::uint8_t>(waiting.message),
                                               static_cast<std::uint8_t>(waiting.message >> 8),
                                               static_cast<std::uint8_t>(waiting.message >> 16)};
      const std::uint8_t* bytes =
          waiting.message == 0 ? &device.sysEx[waiting.sysExAt % kSysExBytes] : packed.data();
      if (!cycle.write(port, frame, bytes, waiting.size)) {
        if (waiting.size <= cycle.largestMessage()) break;  // the port is full: next cycle
        std::size_t none = 0;
        tooLarge_.compare_exchange_strong(none, waiting.size);
      } else {
        device.traffic.fetch_add(1, std::memory_order_relaxed);
        const std::uint32_t status = waiting.message & 0xF0;
        if (status == kNoteOn || status == kNoteOff) {
          const std::size_t key = (waiting.message & 0x0F) * kNotes + (waiting.message >> 8 & 0x7F);
          device.notesWritten.set(key, status == kNoteOn && (waiting.message >> 16 & 0x7F) != 0);
        }
      }
      device.pop();
      continue;
    }
    const std::uint64_t late = now_ > waiting.due ? now_ - waiting.due : 0;
    const bool release = waiting.message != 0 && isRelease(waiting.message);
    if (awaited && late <= (release ? maxLate * kReleaseWaitFactor : maxLate)) break;
    device.pop();  // nowhere to go
  }
}

void FrameRouter::panicAt(std::uint64_t now) {
  for (int id = 0; id < kMaxDevices; ++id) {
    Device* found = device(id);
    if (found == nullptr) break;
    found->notesToEnd = found->notesWritten;
    found->notesWritten.reset();
    for (std::size_t index = 0; index < found->count; ++index) {
      const std::uint32_t message = found->at(index).message;
      const std::uint32_t status = message & 0xF0;
      if (status == kNoteOn || status == kNoteOff)
        found->notesToEnd.set((message & 0x0F) * kNotes + (message >> 8 & 0x7F));
    }
    found->clear();
    found->lastDue = now;
  }
  for (int channel = 0; channel < RoutingPlan::kChannels; ++channel) {
    for (int note = 0; note < kNotes; ++note) {
      sounding_.forEachNoteDevice(channel, note, [&](int id) {
        if (Device* found = device(id))
          found->notesToEnd.set(static_cast<std::size_t>(channel * kNotes + note));
      });
    }
  }
  sounding_.clear();
  for (std::size_t id = 0; id < plan_->ports.size(); ++id) {
    Device* found = device(static_cast<int>(id));
    if (found == nullptr || plan_->ports[id] == 0) continue;
    for (std::size_t bit = 0; bit < found->notesToEnd.size(); ++bit) {
      if (!found->notesToEnd.test(bit)) continue;
      const auto channel = static_cast<std::uint32_t>(bit / kNotes);
      const auto note = static_cast<std::uint32_t>(bit % kNotes);
      queue(static_cast<int>(id), now, kNoteOff | channel | note << 8, false);
    }
    for (std::uint32_t channel = 0; channel < RoutingPlan::kChannels; ++channel) {
      for (const std::uint8_t controller : kPanicControllers)
        queue(static_cast<int>(id), now, kControlChange | channel | controller << 8, false);
    }
  }
}

}  // namespace tarvello
