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
constexpr std::uint8_t kRealTime = 0xF8;  // and above: timing clock, start, stop, ...
constexpr int kNotes = 128;

std::uint64_t frames(std::uint64_t milliseconds, std::uint32_t sampleRate) {
  return milliseconds * sampleRate / 1000;
}

// The message as it goes to a target: on its channel, a note on its key, a Note On at its
// velocity.
std::uint32_t sentMessage(std::uint32_t message, const Target& target) {
  const std::uint32_t status = message & 0xF0;
  std::uint32_t sent = (message & ~std::uint32_t{0x0F}) | target.channel;
  if (status == kNoteOff || status == kNoteOn || status == 0xA0)
    sent = (sent & ~std::uint32_t{0x7F00}) | std::uint32_t{target.key} << 8;
  if (status == kNoteOn && (message >> 16 & 0x7F) != 0)
    sent = (sent & ~std::uint32_t{0x7F0000}) | std::uint32_t{target.velocity} << 16;
  return sent;
}

}  // namespace

struct FrameRouter::Waiting {
  std::uint64_t due = 0;
  std::uint64_t sysExAt = 0;  // where its bytes start in the device's ring, counting on
  std::uint32_t message = 0;  // a short message, packed; 0 for system-exclusive
  std::uint32_t size = 0;
  bool bound = false;  // it goes where its note or pedal began, which it keeps sounding

  bool release() const { return message != 0 && isRelease(message); }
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
  // Whether a message can be queued: a release may take the last places, anything else
  // leaves them free.
  bool roomFor(bool release) const {
    return count < (release ? kQueueLength : kQueueLength - kReleaseRoom);
  }
  // Drops the oldest message that releases nothing, keeping the order of the rest; false when
  // every message waiting is a release.
  bool dropOldestNonRelease() {
    std::size_t index = 0;
    while (index < count && at(index).release())
      ++index;
    if (index == count) return false;
    if (at(index).bound) --boundWaiting;
    for (; index > 0; --index)
      at(index) = at(index - 1);
    head = (head + 1) % kQueueLength;
    --count;
    return true;
  }

  ZeroedArray<Waiting> queue;
  std::size_t head = 0;
  std::size_t count = 0;
  ZeroedArray<std::uint8_t> sysEx;
  std::uint64_t sysExWritten = 0;
  std::uint64_t sysExRead = 0;
  std::uint64_t lastDue = 0;  // of the message queued last: nothing is due before it
  // The last cycle's first frame in which the device was missing: a release's wait for its
  // port counts from there.
  std::uint64_t missingAt = 0;
  // The last cycle's first frame in which its port was connected: what a full port held back
  // has not waited for the port, so its wait counts from there.
  std::uint64_t connectedAt = 0;
  int boundWaiting = 0;
  // Notes whose Note On this device got and no Note Off since: Panic ends them even where the
  // record of what sounds has lost them, as when the key was struck again on another device.
  std::bitset<RoutingPlan::kChannels * kNotes> notesWritten;
  std::bitset<RoutingPlan::kChannels * kNotes> notesToEnd;  // Panic's
  std::atomic<std::uint32_t> traffic{0};
  std::atomic<int> sounding{0};
  std::atomic<bool> overflowed{false};
};

FrameRouter::FrameRouter() : sounding_(kMaxDevices), sysExPieces_(kSysExBytes) {
  windowThread_.check();  // the constructing thread
  plan_ = &plans_.front();
  routes_.fill(-1);
}

FrameRouter::~FrameRouter() = default;

void FrameRouter::addDevice(int id) {
  if (id < 0 || id >= kMaxDevices || device(id) != nullptr) return;
  owned_.push_back(std::make_unique<Device>());
  devices_[static_cast<std::size_t>(id)].store(owned_.back().get(), std::memory_order_release);
  const int count = withQueuesCount_.load(std::memory_order_relaxed);
  withQueues_[static_cast<std::size_t>(count)] = id;
  withQueuesCount_.store(count + 1, std::memory_order_release);
}

void FrameRouter::publish(const RoutingPlan& plan) {
  windowThread_.check();
  for (const int id : plan.routes)
    addDevice(id);
  for (const Routes& routes : plan.presetRoutes) {
    for (const int id : routes)
      addDevice(id);
  }
  for (const std::vector<Zone>& zones : plan.presetZones) {
    for (const Zone& zone : zones)
      addDevice(zone.device);
  }
  for (std::size_t id = 0; id < plan.ports.size(); ++id) {
    if (plan.ports[id] != 0) addDevice(static_cast<int>(id));
  }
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

bool FrameRouter::takeOverflow(int id) {
  windowThread_.check();
  Device* found = device(id);
  return found != nullptr && found->overflowed.exchange(false, std::memory_order_relaxed);
}

void FrameRouter::tooLarge(std::size_t size) {
  std::size_t none = 0;
  tooLarge_.compare_exchange_strong(none, size);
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
  const int withQueues = withQueuesCount_.load(std::memory_order_acquire);
  for (int index = 0; index < withQueues; ++index) {
    const int id = withQueues_[static_cast<std::size_t>(index)];
    Device& found = *device(id);
    send(id, cycle);
    found.sounding.store(sounding_.soundingOn(id) + found.boundWaiting, std::memory_order_relaxed);
  }
}

std::uint64_t FrameRouter::nextDue() const {
  processThread_.check();
  std::uint64_t next = kNothingWaits;
  const int withQueues = withQueuesCount_.load(std::memory_order_acquire);
  for (int index = 0; index < withQueues; ++index) {
    Device& found = *device(withQueues_[static_cast<std::size_t>(index)]);
    if (found.count > 0) next = std::min(next, found.front().due);
  }
  return next;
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
  // Pieces are joined for one input at a time; what another input plays meanwhile leaves
  // them be.
  const bool piecesHere = sysExPiecesSize_ > 0 && event.input == sysExPiecesInput_;
  if (piecesHere && status != kSysEx && status < kRealTime) {
    if (status < 0x80 || status == kEndOfExclusive) {
      continueSysEx(event, arrival, largest);
      return;
    }
    sysExPiecesSize_ = 0;  // a status byte before its end: the message is dropped whole
  }
  if (status == kSysEx) {
    if (event.data[event.size - 1] == kEndOfExclusive) {
      if (piecesHere) sysExPiecesSize_ = 0;
      routeSysEx(event.data, event.size, arrival, largest);
    } else if (sysExPiecesSize_ == 0 || piecesHere) {
      sysExPiecesSize_ = 0;
      sysExPiecesInput_ = event.input;
      sysExPiecesTooLarge_ = false;
      continueSysEx(event, arrival, largest);
    }
    // Else another input's message in pieces is under way: this one is dropped whole, its
    // later pieces as strays.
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
  routeShort(message, event.input, arrival, sampleRate);
}

void FrameRouter::routeSysEx(const std::uint8_t* data, std::size_t size, std::uint64_t arrival,
                             std::size_t largest) {
  if (largest > 0 && size > largest) {
    tooLarge(size);
    return;
  }
  for (std::size_t id = 0; id < plan_->ports.size(); ++id) {
    if (plan_->ports[id] != 0) queueSysEx(static_cast<int>(id), arrival, data, size);
  }
}

void FrameRouter::continueSysEx(const MidiCycle::Event& event, std::uint64_t arrival,
                                std::size_t largest) {
  // Data bytes up to the end; real-time bytes may stand among them. Any other status byte
  // leaves the message unfinished, and it is dropped whole.
  std::size_t length = 0;
  bool ended = false;
  for (std::size_t index = event.data[0] == kSysEx ? 1 : 0; index < event.size && !ended; ++index) {
    const std::uint8_t byte = event.data[index];
    ended = byte == kEndOfExclusive;
    if (byte >= 0x80 && byte < kRealTime && !ended) {
      sysExPiecesSize_ = 0;
      return;
    }
    length = index + 1;
  }
  if (event.data[0] == kSysEx) length = std::max<std::size_t>(length, 1);
  if (sysExPiecesSize_ + length > sysExPieces_.size()) {
    sysExPiecesTooLarge_ = true;
  } else if (!sysExPiecesTooLarge_) {
    std::memcpy(&sysExPieces_[sysExPiecesSize_], event.data, length);
  }
  sysExPiecesSize_ += length;
  if (!ended) return;
  const std::size_t size = sysExPiecesSize_;
  sysExPiecesSize_ = 0;
  if (sysExPiecesTooLarge_) {
    tooLarge(size);
  } else {
    routeSysEx(sysExPieces_.data(), size, arrival, largest);
  }
}

void FrameRouter::routeShort(std::uint32_t message, int input, std::uint64_t arrival,
                             std::uint32_t sampleRate) {
  if (const int position = selectedPreset(message, plan_->programChangeChannel); position >= 0) {
    switchToPreset(position, plan_->presetRoutes, routes_, routedPreset_);
    lastProgramChange_.store(position);
    programChanges_.store(++programChangesSeen_);
    return;
  }
  followKeys(message, input);
  std::array<Target, RoutingPlan::kMaxZones> targets;
  const std::span<const Target> now(targets.data(), targetsOf(message, input, targets));
  auto queueTo = [&](const Target& target, bool bound) {
    const auto index = static_cast<std::size_t>(target.device);
    const std::uint64_t due =
        arrival + (index < plan_->delayMs.size() ? frames(plan_->delayMs[index], sampleRate) : 0);
    queue(target.device, due, sentMessage(message, target), bound);
  };
  // Nowhere to go now still ends notes and pedals where they began.
  const bool followed =
      sounding_.route(message, input, now, [&](const Target& target) { queueTo(target, true); });
  if (followed) return;
  for (const Target& target : now)
    queueTo(target, false);
}

std::size_t FrameRouter::targetsOf(std::uint32_t message, int input,
                                   std::array<Target, RoutingPlan::kMaxZones>& targets) const {
  const int status = static_cast<int>(message & 0xF0);
  const int channel = static_cast<int>(message & 0x0F);
  const int key = static_cast<int>(message >> 8 & 0x7F);
  const int velocity = static_cast<int>(message >> 16 & 0x7F);
  const bool note = status == kNoteOff || status == kNoteOn || status == 0xA0;
  const bool noteOn = status == kNoteOn && velocity > 0;
  // A system message has no channel: it goes by its low bits' channel row, as it is.
  const bool system = status == 0xF0;
  std::size_t count = 0;
  bool zoned = false;
  const auto preset = static_cast<std::size_t>(routedPreset_);
  if (!system && routedPreset_ >= 0 && preset < plan_->presetZones.size()) {
    const std::vector<Zone>& zones = plan_->presetZones[preset];
    for (std::size_t index = 0; index < std::min(zones.size(), targets.size()); ++index) {
      const Zone& zone = zones[index];
      // A channel beyond 16 would write into the status byte's kind.
      if (zone.outChannel < 0 || zone.outChannel > kMidiChannels || !zone.takes(input, channel))
        continue;
      zoned = true;
      if (zone.device < 0 || zone.device >= kMaxDevices) continue;
      Target target{static_cast<std::int16_t>(zone.device),
                    static_cast<std::uint8_t>(zone.sentChannel(channel)), 0, 0};
      if (note) {
        const int sent = zone.sentKey(key);
        if (!zone.coversKey(key) || sent < 0 || (noteOn && !zone.coversVelocity(velocity)))
          continue;
        target.key = static_cast<std::uint8_t>(sent);
        target.velocity =
            noteOn ? zone.sentVelocity(velocity) : static_cast<std::uint8_t>(velocity);
      }
      const auto same = [&](const Target& other) {
        return note ? other.sameNote(target) : other.sameChannel(target);
      };
      if (std::none_of(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(count), same))
        targets[count++] = target;
    }
  }
  if (zoned) return count;
  const int routed = routes_[static_cast<std::size_t>(channel)];
  if (routed < 0 || routed >= kMaxDevices) return 0;
  targets[0] = {static_cast<std::int16_t>(routed), static_cast<std::uint8_t>(channel),
                static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(velocity)};
  return 1;
}

void FrameRouter::followKeys(std::uint32_t message, int input) {
  const std::uint32_t status = message & 0xF0;
  const bool on = status == kNoteOn && (message >> 16 & 0x7F) != 0;
  if (!on && status != kNoteOff && status != kNoteOn) return;
  if (on) {
    const std::uint64_t count = (lastNoteOn_.load(std::memory_order_relaxed) >> 7) + 1;
    lastNoteOn_.store(count << 7 | (message >> 8 & 0x7F), std::memory_order_relaxed);
  }
  const std::size_t key = (message & 0x0F) * kNotes + (message >> 8 & 0x7F);
  const std::size_t held =
      static_cast<std::size_t>(std::clamp(input, 0, SoundingRecord::kInputs - 1)) *
          inputsHolding_.size() +
      key;
  if (inputKeysDown_.test(held) == on) return;
  inputKeysDown_.set(held, on);
  std::uint8_t& inputs = inputsHolding_[key];
  inputs = static_cast<std::uint8_t>(on ? inputs + 1 : inputs - 1);
  const std::uint64_t bit = std::uint64_t{1} << (key % 64);
  if (inputs == 0) {
    keysDown_[key / 64].fetch_and(~bit, std::memory_order_relaxed);
  } else {
    keysDown_[key / 64].fetch_or(bit, std::memory_order_relaxed);
  }
}

void FrameRouter::queue(int id, std::uint64_t due, std::uint32_t message, bool bound) {
  Device* found = device(id);
  if (found == nullptr) return;
  const bool release = isRelease(message);
  if (!found->roomFor(release)) {
    found->overflowed.store(true, std::memory_order_relaxed);
    if (!release || !found->dropOldestNonRelease()) return;
  }
  found->lastDue = std::max(due, found->lastDue);
  Waiting& waiting = found->at(found->count++);
  waiting = {found->lastDue, 0, message,
             static_cast<std::uint32_t>(shortMessageLength(message & 0xFF)), bound};
  if (bound) ++found->boundWaiting;
}

void FrameRouter::queueSysEx(int id, std::uint64_t due, const std::uint8_t* data,
                             std::size_t size) {
  Device* found = device(id);
  if (found == nullptr || size > kSysExBytes) return;
  if (!found->roomFor(false)) {
    found->overflowed.store(true, std::memory_order_relaxed);
    return;
  }
  // A message is kept in one piece: one that would wrap round starts the ring again.
  const std::uint64_t offset = found->sysExWritten % kSysExBytes;
  const std::uint64_t skip = offset + size > kSysExBytes ? kSysExBytes - offset : 0;
  if (found->sysExWritten + skip + size - found->sysExRead > kSysExBytes) {
    found->overflowed.store(true, std::memory_order_relaxed);
    return;
  }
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
  if (state == MidiCycle::PortState::Connected) device.connectedAt = now_;
  const bool awaited =
      state == MidiCycle::PortState::Waiting ||
      awaitsPort(state != MidiCycle::PortState::None, plan_->programChanges < programChangesSeen_);
  const std::uint64_t maxLate =
      frames(static_cast<std::uint64_t>(kMaxLate.count()), cycle.sampleRate);
  const bool missing = index < plan_->missing.size() && plan_->missing[index];
  if (missing) device.missingAt = now_;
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
        tooLarge(waiting.size);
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
    const std::uint64_t since = std::max({waiting.due, device.missingAt, device.connectedAt});
    const std::uint64_t late = now_ > since ? now_ - since : 0;
    const bool release = waiting.release();
    if ((awaited || (missing && release)) &&
        late <= (release ? maxLate * kReleaseWaitFactor : maxLate))
      break;
    device.pop();  // nowhere to go
  }
}

void FrameRouter::panicAt(std::uint64_t now) {
  const int withQueues = withQueuesCount_.load(std::memory_order_acquire);
  for (int place = 0; place < withQueues; ++place) {
    Device* found = device(withQueues_[static_cast<std::size_t>(place)]);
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
  sounding_.forEachNote([&](const Target& note) {
    if (Device* found = device(note.device))
      found->notesToEnd.set(std::size_t{note.channel} * kNotes + note.key);
  });
  sounding_.clear();
  inputKeysDown_.reset();
  inputsHolding_.fill(0);
  for (auto& keys : keysDown_)
    keys.store(0, std::memory_order_relaxed);
  for (std::size_t id = 0; id < plan_->ports.size(); ++id) {
    Device* found = device(static_cast<int>(id));
    const bool missing = id < plan_->missing.size() && plan_->missing[id];
    if (found == nullptr || (plan_->ports[id] == 0 && !missing)) continue;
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
