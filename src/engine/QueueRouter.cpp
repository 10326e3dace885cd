#include "engine/QueueRouter.h"

#include <algorithm>
#include <bitset>
#include <mutex>
#include <utility>

#include "engine/ShortMessage.h"
#include "engine/SysExMessage.h"

namespace tarvello {

QueueRouter::QueueRouter(TimerService& timers, const Clock& clock)
    : clock_(clock),
      sounding_(0),
      queue_(std::make_unique<OutgoingQueue>(clock.now())),
      timer_(timers) {
  windowThread_.check();  // the owner's thread
  routes_.fill(-1);
  held_.reserve(kMaxHeld);
  releasing_.reserve(kMaxHeld);
  // A drain under way on the input thread is waited for, not skipped: a tick that returned
  // at once would leave what comes due meanwhile for the next one.
  timer_.onTimer = [this](PeriodicTimer*) { processDueMessages(); };
}

QueueRouter::~QueueRouter() {
  // Once a running tick has returned, no drain hands the window thread anything more.
  timer_.setEnabled(false);
}

void QueueRouter::routeShort(std::uint32_t msg) {
  inputThread_.check();
  if (const int position = selectedPreset(msg, programChangeChannel_); position >= 0) {
    bool rerouted = false;
    {
      std::lock_guard lock(guard_);
      rerouted = switchToPreset(position, presetRoutes_, routes_, routedPreset_);
      if (rerouted) ++programChangesOpening_;
    }
    QMetaObject::invokeMethod(
        &windowContext_, [this, position, rerouted] { onProgramChange(this, position, rerouted); },
        Qt::QueuedConnection);
    return;
  }
  const Clock::time_point arrival = clock_.now();
  Clock::time_point due = kNotDue;
  bool first = false;
  {
    std::lock_guard lock(guard_);
    routeLocked(msg, arrival, routes_[msg & 0x0F], due, first);
  }
  scheduled(due, first, arrival);
}

void QueueRouter::routeLong(std::span<const std::uint8_t> bytes) {
  inputThread_.check();
  Clock::time_point due = kNotDue;
  {
    std::lock_guard lock(guard_);
    auto* message = new SysExMessage(*this, bytes);
    queue_->insert(message, std::chrono::milliseconds::zero());
    due = message->dueTime;
  }
  scheduled(due, false, due);  // due on arrival
}

void QueueRouter::processDueMessages() {
  timerThread_.check();
  drain();
}

void QueueRouter::addOutput(OutputDevice& port) {
  windowThread_.check();
  std::lock_guard lock(guard_);
  outputs_.push_back(&port);
  delays_.push_back({});
  lastDue_.push_back({});
  heldFor_.push_back(0);
  sounding_.addDevice();
  soundingQueued_.push_back(0);
  watched_.push_back(false);
}

void QueueRouter::setOutputDelay(int device, std::uint32_t milliseconds) {
  windowThread_.check();
  std::lock_guard lock(guard_);
  delays_.at(static_cast<std::size_t>(device)) = std::chrono::milliseconds(milliseconds);
}

void QueueRouter::setChannelDevice(int channel, int device) {
  windowThread_.check();
  const Clock::time_point now = clock_.now();
  Clock::time_point due = kNotDue;
  bool first = false;
  {
    std::lock_guard lock(guard_);
    if (programChangesOpening_ == 0) routes_.at(static_cast<std::size_t>(channel)) = device;
    // In the same step, so that nothing arriving now overtakes what waited for the port.
    releaseHeldLocked(now, due, first);
  }
  if (routing_ && due != kNotDue) drain();
}

void QueueRouter::setPresetRoutes(std::vector<Routes> presetRoutes) {
  windowThread_.check();
  std::lock_guard lock(guard_);
  std::swap(presetRoutes_, presetRoutes);  // the old ones are freed once the guard is let go
}

void QueueRouter::setSelectedPreset(int position) {
  windowThread_.check();
  std::lock_guard lock(guard_);
  if (programChangesOpening_ == 0) routedPreset_ = position;
}

void QueueRouter::setProgramChangeChannel(int channel) {
  windowThread_.check();
  programChangeChannel_ = channel;
}

// While a Program Change's routing waits for the window thread, it stands: channel changes made
// meanwhile (the rest of a preset being applied, a choice in the window) reach the routing once
// the last such wait is over.
void QueueRouter::programChangeApplied(const Routes& routes, int position) {
  windowThread_.check();
  {
    std::lock_guard lock(guard_);
    if (--programChangesOpening_ == 0) {
      routes_ = routes;
      routedPreset_ = position;
    }
  }
  releaseHeld();
}

void QueueRouter::finishStart() {
  windowThread_.check();
  {
    std::lock_guard lock(guard_);
    started_ = true;
  }
  releaseHeld();
}

void QueueRouter::beginSending() {
  windowThread_.check();
  routing_ = true;
}

void QueueRouter::setRouting(bool routing) {
  windowThread_.check();
  routing_ = routing;
  timer_.setEnabled(routing);
  if (routing) timer_.wakeAfter({});  // what came due while the timer was off goes now
}

void QueueRouter::setTimerInterval(int milliseconds) {
  windowThread_.check();
  timer_.setInterval(static_cast<std::uint32_t>(milliseconds));
}

bool QueueRouter::watchUntilSilent(int device) {
  windowThread_.check();
  std::lock_guard lock(guard_);
  if (soundingLocked(device) == 0) return false;
  watched_[static_cast<std::size_t>(device)] = true;
  return true;
}

bool QueueRouter::endWatchIfSilent(int device) {
  windowThread_.check();
  std::lock_guard lock(guard_);
  const auto index = static_cast<std::size_t>(device);
  if (!watched_[index] || soundingLocked(device) > 0) return false;
  watched_[index] = false;
  return true;
}

// What waits is dropped, and each note that was sounding, or that a dropped message would have
// ended, gets its Note Off on the device it began on.
void QueueRouter::panic() {
  windowThread_.check();
  constexpr std::uint32_t kNoteOff = 0x80, kControlChange = 0xB0;
  const std::lock_guard drain(drainMutex_);
  std::lock_guard lock(guard_);
  std::vector<std::array<std::bitset<128>, kMidiChannels>> ending(outputs_.size());
  auto ends = [&](std::uint32_t msg, int device) {
    const std::uint32_t status = msg & 0xF0;
    if (device >= 0 && (status == 0x80 || status == 0x90))
      ending[static_cast<size_t>(device)][msg & 0x0F].set(msg >> 8 & 0x7F);
  };
  for (QueuedMessage* node = queue_->first(); node != queue_->tail();) {
    QueuedMessage* next = node->next;
    if (const auto* message = dynamic_cast<ShortMessage*>(node)) {
      ends(message->msg, message->device == ShortMessage::kByChannel ? routes_[message->channel]
                                                                     : message->device);
      node->free();
    }
    node = next;
  }
  for (const HeldMessage& message : held_)
    ends(message.msg, message.device >= 0 ? message.device : routes_[message.msg & 0x0F]);
  held_.clear();
  std::fill(heldFor_.begin(), heldFor_.end(), 0);
  for (int channel = 0; channel < kMidiChannels; ++channel) {
    for (int note = 0; note < 128; ++note) {
      sounding_.forEachNoteDevice(channel, note, [&](int device) {
        ending[static_cast<size_t>(device)][static_cast<size_t>(channel)].set(
            static_cast<size_t>(note));
      });
    }
  }
  for (int device = 0; device < outputCount(); ++device) {
    OutputDevice& port = output(device);
    if (port.state() != MidiPortState::Opened) continue;
    for (int channel = 0; channel < kMidiChannels; ++channel) {
      const auto on = static_cast<std::uint32_t>(channel);
      const auto& notes = ending[static_cast<size_t>(device)][static_cast<size_t>(channel)];
      for (std::uint32_t note = 0; note < 128; ++note) {
        if (notes.test(note)) port.sendShort(kNoteOff | on | note << 8);
      }
      for (const std::uint32_t controller : kPanicControllers)
        port.sendShort(kControlChange | on | controller << 8);
    }
  }
  sounding_.clear();
  std::fill(soundingQueued_.begin(), soundingQueued_.end(), 0);
  std::fill(lastDue_.begin(), lastDue_.end(), Clock::time_point{});
  std::fill(watched_.begin(), watched_.end(), false);
}

void QueueRouter::routeLocked(std::uint32_t msg, Clock::time_point arrival, int device,
                              Clock::time_point& due, bool& first) {
  due = kNotDue;
  first = false;
  if (device < 0 && !started_) {
    // During start-up the channel gets its device in a moment.
    if (held_.size() < kMaxHeld) held_.push_back({arrival, msg, -1, false});
    return;
  }
  auto dispatch = [&](int target, bool bound) {
    Clock::time_point queuedDue = kNotDue;
    bool queuedFirst = false;
    dispatchLocked({arrival, msg, target, bound}, queuedDue, queuedFirst);
    if (queuedDue != kNotDue) due = due == kNotDue ? queuedDue : std::min(due, queuedDue);
    first = first || queuedFirst;
  };
  // A channel with no device still ends its notes and pedals where they began.
  if (!sounding_.route(msg, device, [&](int target) { dispatch(target, true); }) && device >= 0)
    dispatch(device, false);
}

bool QueueRouter::mustHoldLocked(int device) const {
  const bool open = output(device).state() == MidiPortState::Opened;
  return heldFor_[static_cast<std::size_t>(device)] > 0 ||
         awaitsPort(open, programChangesOpening_ > 0);
}

void QueueRouter::dispatchLocked(const HeldMessage& message, Clock::time_point& due, bool& first) {
  if (!mustHoldLocked(message.device)) {
    queueLocked(message, due, first);
    return;
  }
  if (held_.size() == kMaxHeld) return;
  held_.push_back(message);
  ++heldFor_[static_cast<std::size_t>(message.device)];
}

void QueueRouter::queueLocked(const HeldMessage& message, Clock::time_point& due, bool& first) {
  const auto device = static_cast<std::size_t>(message.device);
  Clock::time_point& last = lastDue_[device];
  last = std::max(message.arrival + delays_[device], last);
  auto* queued = new ShortMessage(*this, message.msg, last,
                                  message.bound ? message.device : ShortMessage::kByChannel);
  queue_->insert(queued, delays_[device]);
  if (message.bound) ++soundingQueued_[device];
  due = last;
  first = queue_->first() == queued;
}

void QueueRouter::releaseHeldLocked(Clock::time_point now, Clock::time_point& due, bool& first) {
  due = kNotDue;
  first = false;
  if (held_.empty()) return;
  std::swap(held_, releasing_);  // what must wait on is held again, in its order
  std::fill(heldFor_.begin(), heldFor_.end(), 0);
  for (const HeldMessage& message : releasing_) {
    const int device = message.device >= 0 ? message.device : routes_[message.msg & 0x0F];
    const bool late = device >= 0 && !isRelease(message.msg) &&
                      now - (message.arrival + delays_[static_cast<size_t>(device)]) > kMaxLate;
    if (late) continue;
    Clock::time_point queuedDue = kNotDue;
    bool queuedFirst = false;
    if (message.device < 0) {
      routeLocked(message.msg, message.arrival, device, queuedDue, queuedFirst);
    } else {
      dispatchLocked(message, queuedDue, queuedFirst);
    }
    if (queuedDue != kNotDue) due = due == kNotDue ? queuedDue : std::min(due, queuedDue);
    first = first || queuedFirst;
  }
  releasing_.clear();
}

void QueueRouter::releaseHeld() {
  const Clock::time_point now = clock_.now();
  Clock::time_point due = kNotDue;
  bool first = false;
  {
    std::lock_guard lock(guard_);
    releaseHeldLocked(now, due, first);
  }
  if (routing_ && due != kNotDue) drain();
}

void QueueRouter::scheduled(Clock::time_point due, bool first, Clock::time_point arrival) {
  if (!routing_ || due == kNotDue) return;
  if (due <= arrival) {
    drain();  // here: a hop to the timer's thread would only add latency
  } else if (first) {
    wakeAt(due, arrival);
  }
}

void QueueRouter::drain() {
  const std::lock_guard drain(drainMutex_);
  const Clock::time_point now = clock_.now();
  Clock::time_point next = kNotDue;
  for (;;) {
    std::lock_guard lock(guard_);
    QueuedMessage* first = queue_->first();
    next = first == queue_->tail() ? kNotDue : first->dueTime;
    if (now < first->dueTime) break;
    first->send();
    first->free();
  }
  // The next message may come due before the next tick: a wake of its own was asked for only
  // if it was first in the queue when it came.
  if (next != kNotDue && routing_) wakeAt(next, now);
}

void QueueRouter::wakeAt(Clock::time_point due, Clock::time_point now) {
  timer_.wakeAfter(std::max<Clock::duration>(due - now, Clock::duration::zero()));
}

int QueueRouter::soundingLocked(int device) const {
  return sounding_.soundingOn(device) + soundingQueued_[static_cast<std::size_t>(device)];
}

void QueueRouter::soundingMessageLeft(int device) {
  auto& queued = soundingQueued_[static_cast<size_t>(device)];
  if (--queued > 0 || !watched_[static_cast<size_t>(device)] || sounding_.soundingOn(device) > 0) {
    return;
  }
  QMetaObject::invokeMethod(
      &windowContext_, [this, device] { onSilent(this, device); }, Qt::QueuedConnection);
}

}  // namespace tarvello
