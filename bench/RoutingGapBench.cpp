// The gap a routing change leaves in a live stream. A keyboard plays 1,000 messages a second
// on all 16 channels into the engine while the active preset moves every channel from synth A
// to synth B and back every 250 ms. Prints, over the whole stream, the median latency from the
// keyboard's port to a synth's, the largest extra latency of any message over that median
// (target: no more than one JACK period plus 1 ms), the same for the messages played while a
// change was under way or within 50 ms after it, and the messages lost or doubled, counted
// both at the peers and at the program's own ports (target: none). The extra latency is also
// given without the messages that crossed a server xrun, which no router can help. With --steady
// the same stream runs without changes, which shows what the machine and the server add by
// themselves.
//
// With --delay MS both synths have that delay; the median then shows how exactly a delay is
// kept, on the system's clock (JACK's microseconds), which the latency tester does not use.
//
// Usage: routing_gap_bench [--steady] [--delay MS] [SECONDS]; needs a running JACK server
// (JACK_DEFAULT_SERVER).
#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "JackPeer.h"
#include "TappedJack.h"
#include "engine/Engine.h"
#include "platform/ProfileFile.h"

namespace {

using namespace tarvello;
using namespace std::chrono_literals;

constexpr int kChannels = 16;

std::vector<std::uint8_t> noteOf(int n) {
  return {static_cast<std::uint8_t>(0x90 | (n % kChannels)), static_cast<std::uint8_t>(n & 0x7F),
          static_cast<std::uint8_t>(n >> 7 & 0x7F)};
}

int numberOf(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() == 3 ? bytes[1] | bytes[2] << 7 : -1;
}

int numberOf(std::uint32_t packed) {
  return static_cast<int>((packed >> 8 & 0x7F) | (packed >> 16 & 0x7F) << 7);
}

void runEvents(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    std::this_thread::sleep_for(1ms);
  }
}

// How often each number appears in a list of them, and how many of 0..count-1 are missing.
struct Tally {
  int missing = 0;
  int doubled = 0;
};

Tally tally(const std::vector<int>& numbers, int count) {
  std::vector<int> times(static_cast<size_t>(count), 0);
  for (int n : numbers) {
    if (n >= 0 && n < count) ++times[static_cast<size_t>(n)];
  }
  Tally result;
  for (int t : times) {
    result.missing += t == 0 ? 1 : 0;
    result.doubled += t > 1 ? 1 : 0;
  }
  return result;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QStringList arguments = QCoreApplication::arguments().mid(1);
  const bool steady = arguments.removeAll(QStringLiteral("--steady")) > 0;
  int delay = 0;
  if (const qsizetype at = arguments.indexOf(QStringLiteral("--delay")); at >= 0) {
    delay = arguments.value(at + 1).toInt();
    arguments.remove(at, std::min<qsizetype>(2, arguments.size() - at));
  }
  const int seconds = arguments.isEmpty() ? 10 : std::max(1, arguments.first().toInt());
  const int messages = seconds * 1000;

  test::JackPeer keys("keys");
  test::JackPeer synthA("synthA");
  test::JackPeer synthB("synthB");
  if (!keys.ok() || !synthA.ok() || !synthB.ok()) {
    std::fprintf(stderr, "routing_gap_bench: no JACK server answers\n");
    return 1;
  }
  QTemporaryDir config;
  const QString settings = config.filePath("tarvello.ini");
  {
    ProfileFile ini(settings);
    ini.writeString("TarvelloEngine", "MidiInDeviceName", keys.outDevice());
    ini.writeInteger("MidiOutDelays", "MidiOutNumDevs", 2);
    for (int i = 0; i < 2; ++i) {
      ini.writeString("MidiOutDelays", QStringLiteral("Device%1").arg(i),
                      (i == 0 ? synthA : synthB).inDevice());
      ini.writeInteger("MidiOutDelays", QStringLiteral("Delay%1").arg(i), delay);
    }
    ini.writeInteger("Presets", "PresetsCount", 1);
    ini.writeString("Presets", "PresetName1", "B");
    for (int c = 0; c < kChannels; ++c) {
      ini.writeString("Preset_default", QStringLiteral("Device%1").arg(c), synthA.inDevice());
      ini.writeString("Preset_B", QStringLiteral("Device%1").arg(c), synthB.inDevice());
    }
    ini.commit();
  }

  test::TappedJack tapped;
  auto& [jack, midi, clock] = tapped;
  const DeviceCatalogue catalogue(midi);
  int changes = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> changeTimes;  // JACK's clock
  {
    Engine engine({midi, catalogue, settings});
    engine.start();
    runEvents(500ms);

    std::thread keyboard([&] {
      auto next = std::chrono::steady_clock::now();
      for (int n = 0; n < messages; ++n) {
        keys.send(noteOf(n));
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() + 250ms < end) {
      runEvents(250ms);
      if (steady) continue;
      const std::uint64_t started = test::JackPeer::now();
      engine.presets().setItemIndex(++changes % 2);
      changeTimes.emplace_back(started, test::JackPeer::now());
    }
    keyboard.join();
    runEvents(500ms);
  }

  std::map<int, std::uint64_t> playedAt;
  for (const auto& p : keys.played())
    playedAt.emplace(numberOf(p.bytes), p.microseconds);
  auto nearChange = [&](std::uint64_t played) {
    return std::any_of(changeTimes.begin(), changeTimes.end(), [&](const auto& change) {
      return played >= change.first && played <= change.second + 50'000;
    });
  };
  // A period the server did not finish in time delays whatever crosses it, routed or not.
  const std::vector<std::uint64_t> xruns = keys.xruns();
  const auto periodUs = static_cast<std::uint64_t>(keys.periodMs() * 1000.0);
  auto crossesXrun = [&](std::uint64_t played, std::uint64_t arrivedAt) {
    return std::any_of(xruns.begin(), xruns.end(), [&](std::uint64_t xrun) {
      return xrun + periodUs >= played && xrun <= arrivedAt + periodUs;
    });
  };
  std::vector<double> latencies;
  double worstNearChange = 0;
  double worstClear = 0, worstClearNearChange = 0;
  std::vector<int> arrived;
  for (test::JackPeer* synth : {&synthA, &synthB}) {
    for (const auto& r : synth->received()) {
      const int n = numberOf(r.bytes);
      arrived.push_back(n);
      if (const auto found = playedAt.find(n); found != playedAt.end()) {
        const double latency = static_cast<double>(r.microseconds - found->second) / 1000.0;
        latencies.push_back(latency);
        const bool near = nearChange(found->second);
        if (near) worstNearChange = std::max(worstNearChange, latency);
        if (!crossesXrun(found->second, r.microseconds)) {
          worstClear = std::max(worstClear, latency);
          if (near) worstClearNearChange = std::max(worstClearNearChange, latency);
        }
      }
    }
  }
  std::vector<int> tookIn, sentOn;
  for (std::uint32_t m : midi.received())
    tookIn.push_back(numberOf(m));
  for (const auto& [device, sent] : midi.sent()) {
    for (std::uint32_t m : sent)
      sentOn.push_back(numberOf(m));
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  const double worst = latencies.empty() ? 0 : latencies.back();
  const double period = keys.periodMs();
  const Tally atPeers = tally(arrived, messages);
  const Tally atInput = tally(tookIn, messages);
  // What the program took in and did not send on, or sent more often than it took in.
  int programLost = 0, programDoubled = 0;
  {
    std::map<int, int> in, out;
    for (int n : tookIn)
      ++in[n];
    for (int n : sentOn)
      ++out[n];
    for (const auto& [n, times] : in) {
      programLost += times > out[n] ? times - out[n] : 0;
      programDoubled += out[n] > times ? out[n] - times : 0;
    }
  }

  const double p999 = latencies.empty() ? 0 : latencies[latencies.size() * 999 / 1000];
  std::printf(
      "%s: %d messages, %d preset changes moving all 16 channels, delay %d ms, JACK "
      "period %.2f ms\n",
      steady ? "Steady stream" : "Stream with routing changes", messages, changes, delay, period);
  std::printf("median latency %.2f ms, 99.9th percentile %.2f ms, largest %.2f ms\n", median, p999,
              worst);
  std::printf(
      "largest extra over the median: %.2f ms overall, %.2f ms within a change or 50 ms "
      "after it (target <= %.2f ms)\n",
      worst - median, steady ? 0.0 : worstNearChange - median, period + 1.0);
  std::printf(
      "the same without the messages that crossed one of the server's %zu xruns: %.2f ms overall, "
      "%.2f ms within a change or 50 ms after it\n",
      xruns.size(), worstClear - median, steady ? 0.0 : worstClearNearChange - median);
  std::printf("at the synths: %d lost, %d doubled\n", atPeers.missing, atPeers.doubled);
  std::printf("at the program's input: %d not taken in, %d taken in twice (JACK's side)\n",
              atInput.missing, atInput.doubled);
  std::printf("in the program: %d taken in and not sent, %d sent more often than taken in\n",
              programLost, programDoubled);
  return 0;
}
