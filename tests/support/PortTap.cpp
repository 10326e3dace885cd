#include "PortTap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tarvello::test {

namespace {

// Room for the longest stream a test or a benchmark plays through the tap.
constexpr std::size_t kLogMessages = std::size_t{1} << 19;
constexpr std::size_t kLogBytes = std::size_t{1} << 22;

std::uint32_t packed(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t message = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 3; ++i)
    message |= std::uint32_t{bytes[i]} << (8 * i);
  return message;
}

bool isSysEx(const std::vector<std::uint8_t>& bytes) {
  return !bytes.empty() && bytes.front() == 0xF0;
}

}  // namespace

// Messages written by one thread (the system's process thread) and read by any other: each
// entry and its bytes are complete before the count that publishes them is stored, and are
// never written again.
class PortTap::Log {
 public:
  struct Message {
    MidiHandle handle;
    std::uint64_t frame;
    std::vector<std::uint8_t> bytes;
  };

  Log() : entries_(kLogMessages), bytes_(kLogBytes) {}

  // The writing thread only.
  void add(MidiHandle handle, std::uint64_t frame, const std::uint8_t* data, std::size_t size) {
    const std::size_t count = count_.load(std::memory_order_relaxed);
    if (count == entries_.size() || used_ + size > bytes_.size()) {
      full_.store(true, std::memory_order_relaxed);
      return;
    }
    std::copy_n(data, size, bytes_.begin() + static_cast<std::ptrdiff_t>(used_));
    entries_[count] = {handle, frame, used_, size};
    used_ += size;
    count_.store(count + 1, std::memory_order_release);
  }

  std::size_t count() const { return count_.load(std::memory_order_acquire); }

  std::vector<Message> read() const {
    if (full_.load(std::memory_order_relaxed)) {
      std::fprintf(stderr, "PortTap: the storage for the records ran out; make it larger\n");
      std::abort();
    }
    const std::size_t count = count_.load(std::memory_order_acquire);
    std::vector<Message> messages;
    messages.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Entry& entry = entries_[i];
      const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(entry.offset);
      messages.push_back(
          {entry.handle, entry.frame, {from, from + static_cast<std::ptrdiff_t>(entry.size)}});
    }
    return messages;
  }

 private:
  struct Entry {
    MidiHandle handle;
    std::uint64_t frame;
    std::size_t offset;
    std::size_t size;
  };

  std::vector<Entry> entries_;
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;  // the writing thread's
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> full_{false};
};

// The frames between the cycles the router ran, where they did not follow on; written by the
// process thread only, read by any other as Log is.
class PortTap::SkipLog {
 public:
  SkipLog() : skipped_(kSkips) {}

  // The writing thread only.
  void ran(const MidiCycle& cycle) {
    if (ranBefore_ && cycle.startFrame > nextFrame_) {
      const std::size_t count = count_.load(std::memory_order_relaxed);
      if (count == skipped_.size()) {
        full_.store(true, std::memory_order_relaxed);
      } else {
        skipped_[count] = {nextFrame_, cycle.startFrame};
        count_.store(count + 1, std::memory_order_release);
      }
    }
    ranBefore_ = true;
    nextFrame_ = cycle.startFrame + cycle.frames;
  }

  std::vector<Skipped> read() const {
    if (full_.load(std::memory_order_relaxed)) {
      std::fprintf(stderr, "PortTap: the storage for skipped cycles ran out; make it larger\n");
      std::abort();
    }
    const auto end =
        skipped_.begin() + static_cast<std::ptrdiff_t>(count_.load(std::memory_order_acquire));
    return {skipped_.begin(), end};
  }

 private:
  static constexpr std::size_t kSkips = 4096;
  std::vector<Skipped> skipped_;
  bool ranBefore_ = false;       // the writing thread's
  std::uint64_t nextFrame_ = 0;  // the writing thread's
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> full_{false};
};

// The service's cycle as the program's router sees it, noting every input event as the router
// reads it and every write that succeeds. An input event is noted at the router's read, not
// read again for the tap: an upstream client that fell late may still be writing the buffer
// JACK hands over, so two reads of one event can differ.
class PortTap::TapCycle final : public MidiCycle {
 public:
  TapCycle(MidiCycle& cycle, Log& inputs, Log& outputs)
      : cycle_(cycle), inputs_(inputs), outputs_(outputs) {
    startFrame = cycle.startFrame;
    frames = cycle.frames;
    sampleRate = cycle.sampleRate;
  }

  std::uint32_t inputCount() const override { return cycle_.inputCount(); }
  Event input(std::uint32_t index) const override {
    const Event event = cycle_.input(index);
    if (event.data != nullptr) inputs_.add(0, startFrame + event.frame, event.data, event.size);
    return event;
  }
  PortState outputState(MidiHandle output) const override { return cycle_.outputState(output); }
  bool write(MidiHandle output, std::uint32_t frame, const std::uint8_t* data,
             std::size_t size) override {
    if (!cycle_.write(output, frame, data, size)) return false;
    outputs_.add(output, startFrame + frame, data, size);
    return true;
  }
  std::size_t largestMessage() const override { return cycle_.largestMessage(); }

 private:
  MidiCycle& cycle_;
  Log& inputs_;
  Log& outputs_;
};

// Runs the program's router on a cycle that notes what it reads and writes.
class PortTap::TapRouter final : public CycleRouter {
 public:
  TapRouter(Log& inputs, Log& outputs, SkipLog& skips)
      : inputs_(inputs), outputs_(outputs), skips_(skips) {}

  // Only while the service does not call this router.
  void setRouter(CycleRouter* router) { router_.store(router); }

  void process(MidiCycle& cycle) override {
    CycleRouter* router = router_.load();
    if (router == nullptr) return;
    skips_.ran(cycle);
    TapCycle tapped(cycle, inputs_, outputs_);
    router->process(tapped);
  }

 private:
  Log& inputs_;
  Log& outputs_;
  SkipLog& skips_;
  std::atomic<CycleRouter*> router_{nullptr};
};

PortTap::PortTap(MidiService& service)
    : service_(service),
      inputLog_(std::make_unique<Log>()),
      outputLog_(std::make_unique<Log>()),
      skipLog_(std::make_unique<SkipLog>()),
      router_(std::make_unique<TapRouter>(*inputLog_, *outputLog_, *skipLog_)) {}

PortTap::~PortTap() {
  service_.routeInCycle(nullptr);  // no cycle reaches the logs once they are gone
}

void PortTap::routeInCycle(CycleRouter* router) {
  // The service first lets go of the tap's router, waiting for a cycle under way, so that no
  // cycle runs the router being replaced.
  service_.routeInCycle(nullptr);
  if (router == nullptr) return;
  router_->setRouter(router);
  service_.routeInCycle(router_.get());
}

MidiResult PortTap::openOutput(MidiHandle& handle, int id) {
  const MidiResult result = service_.openOutput(handle, id);
  if (result != MidiResult::Ok) return result;
  const std::lock_guard lock(mutex_);
  outputs_[handle] = id;
  return result;
}

std::size_t PortTap::receivedCount() const {
  return inputLog_->count();
}

std::vector<std::uint32_t> PortTap::received() {
  std::vector<std::uint32_t> messages;
  for (const Log::Message& message : inputLog_->read())
    if (!isSysEx(message.bytes)) messages.push_back(packed(message.bytes));
  return messages;
}

std::vector<PortTap::Crossing> PortTap::receivedAt() {
  std::vector<Crossing> messages;
  for (const Log::Message& message : inputLog_->read())
    if (!isSysEx(message.bytes)) messages.push_back({packed(message.bytes), message.frame});
  return messages;
}

std::vector<std::vector<std::uint8_t>> PortTap::receivedLong() {
  std::vector<std::vector<std::uint8_t>> messages;
  for (Log::Message& message : inputLog_->read())
    if (isSysEx(message.bytes)) messages.push_back(std::move(message.bytes));
  return messages;
}

std::map<int, std::vector<PortTap::Written>> PortTap::writtenByDevice() {
  std::map<int, std::vector<Written>> messages;
  std::vector<Log::Message> written = outputLog_->read();
  const std::lock_guard lock(mutex_);
  for (Log::Message& message : written) {
    // Every write goes to a handle whose open has returned: the router learns of a port only
    // from the plan made after it.
    messages[outputs_.at(message.handle)].push_back({message.frame, std::move(message.bytes)});
  }
  return messages;
}

std::map<int, std::vector<std::uint32_t>> PortTap::sent() {
  std::map<int, std::vector<std::uint32_t>> messages;
  for (const auto& [device, written] : writtenByDevice()) {
    auto& shorts = messages[device];
    for (const Written& message : written)
      if (!isSysEx(message.bytes)) shorts.push_back(packed(message.bytes));
  }
  return messages;
}

std::map<int, std::vector<PortTap::Crossing>> PortTap::sentAt() {
  std::map<int, std::vector<Crossing>> messages;
  for (const auto& [device, written] : writtenByDevice()) {
    auto& shorts = messages[device];
    for (const Written& message : written)
      if (!isSysEx(message.bytes)) shorts.push_back({packed(message.bytes), message.frame});
  }
  return messages;
}

std::map<int, std::vector<std::vector<std::uint8_t>>> PortTap::sentLong() {
  std::map<int, std::vector<std::vector<std::uint8_t>>> messages;
  for (auto& [device, written] : writtenByDevice()) {
    for (Written& message : written)
      if (isSysEx(message.bytes)) messages[device].push_back(std::move(message.bytes));
  }
  return messages;
}

std::vector<PortTap::Skipped> PortTap::skipped() const {
  return skipLog_->read();
}

}  // namespace tarvello::test
