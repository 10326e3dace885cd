// The cost of one insertion and of one drain step with 10^2 to 10^5 messages queued, for
// messages arriving in time order over four outputs with delays of 0, 10, 1,000 and 9,999 ms.
// Both insertions are measured: the walk from the front and the walk from the mark of the
// message's delay.
#include <benchmark/benchmark.h>

#include <chrono>

#include "engine/OutgoingQueue.h"
#include "engine/SoundingRecord.h"

namespace tarvello {
namespace {

constexpr std::uint32_t kDelays[] = {0, 10, 1000, 9999};
constexpr double kDelaySum = 0 + 10 + 1000 + 9999;

// The time this many milliseconds after the clock's epoch.
Clock::time_point atMs(double milliseconds) {
  return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::milli>(milliseconds));
}

class BenchMessage : public QueuedMessage {
 public:
  explicit BenchMessage(Clock::time_point due) { dueTime = due; }
  void send() override { benchmark::DoNotOptimize(this); }
};

// The arrivals of a steady stream whose rate keeps about `queued` messages in the queue.
class Stream {
 public:
  explicit Stream(std::int64_t queued) : spacingMs_(kDelaySum / 4 / static_cast<double>(queued)) {}

  double nowMs() const { return static_cast<double>(arrivals_) * spacingMs_; }
  std::uint32_t delay() const { return kDelays[arrivals_ % 4]; }
  Clock::time_point due() const { return atMs(nowMs() + delay()); }
  void next() { ++arrivals_; }

  // Inserts one arrival, from the mark of its delay or from the front, and drains what is due.
  void arrive(OutgoingQueue& queue, bool fromMark) {
    insert(queue, fromMark);
    drainDue(queue);
  }

  void insert(OutgoingQueue& queue, bool fromMark) {
    auto* message = new BenchMessage(due());
    fromMark ? queue.insert(message, std::chrono::milliseconds(delay())) : queue.insert(message);
    next();
  }

  void drainDue(OutgoingQueue& queue) const {
    const Clock::time_point now = atMs(nowMs());
    while (now >= queue.first()->dueTime) {
      queue.first()->send();
      queue.first()->free();
    }
  }

 private:
  double spacingMs_;
  std::int64_t arrivals_ = 0;
};

// Fills a queue to its steady state: longer than the longest delay.
void fill(OutgoingQueue& queue, Stream& stream, bool fromMark, std::int64_t queued) {
  for (std::int64_t i = 0; i < queued * 5; ++i)
    stream.arrive(queue, fromMark);
}

std::int64_t queueLength(const OutgoingQueue& queue) {
  std::int64_t length = 0;
  for (QueuedMessage* node = queue.first(); node != queue.tail(); node = node->next)
    ++length;
  return length;
}

void insertion(benchmark::State& state, bool fromMark) {
  const std::int64_t queued = state.range(0);
  OutgoingQueue queue(atMs(0));
  Stream stream(queued);
  fill(queue, stream, fromMark, queued);
  state.counters["queued"] = static_cast<double>(queueLength(queue));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    stream.insert(queue, fromMark);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    stream.drainDue(queue);
  }
}

void BM_InsertFromFront(benchmark::State& state) {
  insertion(state, false);
}
void BM_InsertFromMark(benchmark::State& state) {
  insertion(state, true);
}

// One drain step: look at the first message, send it, free it.
void BM_DrainStep(benchmark::State& state) {
  const std::int64_t queued = state.range(0);
  OutgoingQueue queue(atMs(0));
  Stream stream(queued);
  fill(queue, stream, true, queued);
  for (auto _ : state) {
    stream.insert(queue, true);  // keeps the queue at its length
    const auto start = std::chrono::steady_clock::now();
    QueuedMessage* first = queue.first();
    first->send();
    first->free();
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

// What the sounding record adds to each message on its way into the queue: Note Ons and Note
// Offs over all channels and notes, alternately, on four devices.
void BM_SoundingRecordRoute(benchmark::State& state) {
  SoundingRecord record(4);
  std::uint32_t n = 0;
  int targets = 0;
  for (auto _ : state) {
    const std::uint32_t status = (n & 1) != 0 ? 0x80 : 0x90;
    const std::uint32_t msg = status | (n >> 1 & 0x0F) | (n >> 5 & 0x7F) << 8 | 0x40 << 16;
    record.route(msg, static_cast<int>(n & 3), [&](int device) { targets += device; });
    ++n;
  }
  benchmark::DoNotOptimize(targets);
}

BENCHMARK(BM_SoundingRecordRoute);
BENCHMARK(BM_InsertFromFront)->RangeMultiplier(10)->Range(100, 100000)->UseManualTime();
BENCHMARK(BM_InsertFromMark)->RangeMultiplier(10)->Range(100, 100000)->UseManualTime();
BENCHMARK(BM_DrainStep)->RangeMultiplier(10)->Range(100, 100000)->UseManualTime();

}  // namespace
}  // namespace tarvello

BENCHMARK_MAIN();
