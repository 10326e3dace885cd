#include "platform/ClockCycleSource.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

#include "platform/RealTimeThread.h"

namespace tarvello {

namespace {

// A received record: its frame, its size, the input it came from, then its bytes.
constexpr std::size_t kRecordHeader = sizeof(std::uint64_t) + sizeof(std::uint32_t) + 1;
// A cycle longer than this (after an hour without input) starts late, so that its frames fit
// a cycle's count: nothing can be due in the part left out, or a cycle would have run there.
constexpr std::uint64_t kLongestCycle = std::uint64_t{1} << 31;

}  // namespace

// One cycle: the messages taken in, each at its frame, and the ports, written at once.
class ClockCycleSource::Cycle final : public MidiCycle {
 public:
  Cycle(Ports& ports, std::vector<Event>& events) : ports_(ports), events_(events) {}

  std::uint32_t inputCount() const override { return static_cast<std::uint32_t>(events_.size()); }
  Event input(std::uint32_t index) const override { return events_[index]; }
  PortState outputState(MidiHandle output) const override { return ports_.portState(output); }
  bool write(MidiHandle output, std::uint32_t, const std::uint8_t* data,
             std::size_t size) override {
    return size <= largestMessage() && ports_.send(output, {data, size});
  }
  std::size_t largestMessage() const override {
    return std::min(ports_.largestMessage(), kLargestMessage);
  }

 private:
  Ports& ports_;
  std::vector<Event>& events_;
};

ClockCycleSource::ClockCycleSource(const Clock& clock, Ports& ports)
    : clock_(clock), ports_(ports), epoch_(clock.now()) {
  received_.reserve(kLargestMessage);
  taken_.reserve(kLargestMessage);
}

ClockCycleSource::~ClockCycleSource() {
  stop();
}

void ClockCycleSource::setRouter(CycleRouter* router) {
  const std::lock_guard lock(cycleMutex_);
  router_ = router;
}

void ClockCycleSource::setLongestWait(std::chrono::microseconds wait) {
  {
    const std::lock_guard lock(cycleMutex_);
    longestWait_ = std::max(wait, std::chrono::microseconds(1));
  }
  wake();
}

std::uint64_t ClockCycleSource::frameAt(Clock::time_point time) const {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(time - epoch_);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(since.count(), 0));
}

void ClockCycleSource::receive(std::span<const std::uint8_t> message, std::uint8_t input) {
  if (message.empty() || message.size() > kLargestMessage) return;
  {
    const std::lock_guard lock(inputMutex_);
    // Stamped under the lock that the cycle takes its input under: every stamp falls after
    // the cycle that took the last record, and no later than the one that takes this one.
    const std::uint64_t frame = frameAt(clock_.now());
    const auto size = static_cast<std::uint32_t>(message.size());
    const std::size_t at = received_.size();
    received_.resize(at + kRecordHeader + message.size());
    std::memcpy(&received_[at], &frame, sizeof frame);
    std::memcpy(&received_[at + sizeof frame], &size, sizeof size);
    received_[at + kRecordHeader - 1] = input;
    std::memcpy(&received_[at + kRecordHeader], message.data(), message.size());
    ++receivedCount_;
  }
  arrived_.notify_one();
}

void ClockCycleSource::wake() {
  {
    const std::lock_guard lock(inputMutex_);
    woken_ = true;
  }
  arrived_.notify_one();
}

Clock::time_point ClockCycleSource::runCycle() {
  const std::lock_guard cycleLock(cycleMutex_);
  std::uint64_t now = 0;
  std::uint64_t taking = 0;
  {
    const std::lock_guard lock(inputMutex_);
    now = frameAt(clock_.now());
    taking = receivedCount_;
    taken_.swap(received_);
    received_.clear();
    woken_ = false;
  }
  // The frames since the last cycle, up to now. A clock that has not moved on since (a test's,
  // or two cycles within a microsecond) gets its last frame again, so that what arrived meanwhile
  // has a frame, and what is due keeps its time.
  const std::uint64_t end = std::max(now + 1, nextFrame_);
  const std::uint64_t start =
      std::max(std::min(nextFrame_, end - 1), end - std::min(end, kLongestCycle));
  events_.clear();
  for (std::size_t at = 0; at < taken_.size();) {
    std::uint64_t frame = 0;
    std::uint32_t size = 0;
    std::memcpy(&frame, &taken_[at], sizeof frame);
    std::memcpy(&size, &taken_[at + sizeof frame], sizeof size);
    events_.push_back({static_cast<std::uint32_t>(std::clamp(frame, start, end - 1) - start),
                       &taken_[at + kRecordHeader], size, taken_[at + kRecordHeader - 1]});
    at += kRecordHeader + size;
  }
  nextFrame_ = end;
  if (router_ != nullptr) {
    Cycle cycle(ports_, events_);
    cycle.startFrame = start;
    cycle.frames = static_cast<std::uint32_t>(end - start);
    cycle.sampleRate = kFramesPerSecond;
    router_->process(cycle);
  }
  if (taking != routedCount_.load(std::memory_order_relaxed)) {
    routedCount_.store(taking, std::memory_order_release);
    routedCount_.notify_all();
  }
  if (router_ == nullptr) return Clock::time_point::max();
  const std::uint64_t due = router_->nextDue();
  if (due == CycleRouter::kNothingWaits) return Clock::time_point::max();
  // Held for its port: looked at again after the longest wait.
  if (due < end) return clock_.now() + longestWait_;
  return epoch_ + std::chrono::microseconds(due);
}

void ClockCycleSource::waitUntilRouted() const {
  std::uint64_t target = 0;
  {
    const std::lock_guard lock(inputMutex_);
    target = receivedCount_;
  }
  for (std::uint64_t routed = routedCount_.load(std::memory_order_acquire); routed < target;
       routed = routedCount_.load(std::memory_order_acquire)) {
    routedCount_.wait(routed, std::memory_order_acquire);
  }
}

void ClockCycleSource::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void ClockCycleSource::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  arrived_.notify_all();
  thread_.join();
}

void ClockCycleSource::run(std::stop_token stop) {
  raiseToRealTimePriority();  // it carries live MIDI
  // The system may wake a sleeper up to 50 us late to gather wake-ups; a message due is not
  // to wait for that.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  while (!stop.stop_requested()) {
    const Clock::time_point next = runCycle();
    std::unique_lock lock(inputMutex_);
    const auto ready = [this] { return woken_ || !received_.empty(); };
    if (next == Clock::time_point::max()) {
      arrived_.wait(lock, stop, ready);
    } else {
      // The clock is the steady clock in the program; a test's clock drives runCycle itself.
      arrived_.wait_until(lock, stop, std::chrono::steady_clock::time_point(next), ready);
    }
  }
}

}  // namespace tarvello
