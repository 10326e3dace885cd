// Latency and loss of Tarvello counted in JACK frames, against a straight connection, in one
// run. The bench is two JACK clients: "keys" plays from its port "out", "synths" listens on
// "a", "b" and "loop". keys:out goes straight to synths:loop (the reference); Tarvello, started
// here as a user starts it (--headless, with a settings file of the bench's own in a
// temporary XDG_CONFIG_HOME), routes keys:out to synths:a (channel 1) and synths:b (channel 2).
// Two clients, not one: a client's output that came back to its own input through a router
// would arrive one period late, as JACK breaks the loop.
//
// Every message played is stamped with its absolute frame (the cycle's first frame plus its
// offset, extended to 64 bits) and found again, by a sequence number in its data bytes, at
// every port that receives it, stamped the same way; so latency is exact to the frame and
// loss, doubling, reordering and misrouting are counted message by message.
//
// Cases (each with a Tarvello of its own, started with the case's settings and stopped with
// SIGTERM):
//   1  delay 0: frames Tarvello adds over the straight connection
//   2  delays of 10 and 1,000 ms: received - sent - delay, in frames
//   3  Program Changes switching presets every 250 ms while keys plays 1,000 messages a second
//   4  bursts of 16,000 messages at 5 and at 20 a millisecond
//   5  idle: Tarvello's CPU time and wake-ups while nothing plays
//   6  private memory with the bench's ports, and with 64 more MIDI ports in the graph that
//      Tarvello does not route (appearing while it runs, and present when it starts)
//   7  100,000 messages a second for 5 s: Tarvello's CPU time a message over its idle time
//
// Cases 5 to 7 give the same figures for a bare pass-through client beside Tarvello's: this
// program run as `frame_bench --pass-through NAME`, a process of its own that copies its input
// port "in" to its output port "out" and does nothing else.
//
// Usage: frame_bench [--cases 1234567] [--work DIR] [--program-arg ARG]... TARVELLO
// Needs a running JACK server (JACK_DEFAULT_SERVER; also PipeWire's libjack). Tarvello's own
// port names are never used: its ports are found, where needed, by what is connected to the
// bench's.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "JackBenchClients.h"

namespace {

using namespace std::chrono_literals;
using benchjack::connectionsOf;
using benchjack::joined;
using benchjack::lastLines;
using benchjack::Program;
using Clock = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM: every wait below gives up, and the bench stops what it started.
volatile std::sig_atomic_t interrupted = 0;
// Set by JACK's shutdown callback: the server went away under the bench.
std::atomic<bool> serverGone{false};

bool stopping() {
  return interrupted != 0 || serverGone.load();
}

// Polls until condition holds, the timeout passes or the bench is stopping.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!stopping()) {
    if (condition()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void pause(std::chrono::milliseconds time) {
  waitFor([] { return false; }, time);
}

enum Port { kA, kB, kLoop, kPorts };
const char* const kPortNames[kPorts] = {"a", "b", "loop"};
const char* const kSinkName = "bare";  // the bare client's output, never read

struct Event {
  std::uint64_t frame = 0;
  std::array<std::uint8_t, 3> bytes{};
  std::uint8_t size = 0;
};

// Messages that carry a number in their data bytes: Pitch Bend, which Tarvello routes by its
// channel alone (a Note Off would follow its note to the synth that started it), with 14 bits
// for the number; longer streams wrap it (see Unwrapped).
constexpr int kNumbered = 0xE0;
constexpr int kNumbers = 1 << 14;
constexpr int kProgramChange = 0xC0;
// Probes (Channel Pressure) show that a route works before a case; the cases never count them.
constexpr int kProbe = 0xD0;

Event numbered(std::uint64_t frame, int channel, int number) {
  return {frame,
          {static_cast<std::uint8_t>(kNumbered | channel), static_cast<std::uint8_t>(number & 0x7F),
           static_cast<std::uint8_t>(number >> 7 & 0x7F)},
          3};
}

// The number a received message carries, or -1 for any other message.
int numberOf(const Event& e) {
  if (e.size != 3 || (e.bytes[0] & 0xF0) != kNumbered) return -1;
  return e.bytes[1] | e.bytes[2] << 7;
}

// A stream's numbers past 14 bits: each wrapped one is taken as the full number nearest to the
// one before it in the same stream, which holds while no stream skips 8,192 numbers at once.
class Unwrapped {
 public:
  std::int64_t operator()(int wrapped) {
    const std::int64_t step =
        ((wrapped - last_) % kNumbers + kNumbers + kNumbers / 2) % kNumbers - kNumbers / 2;
    last_ += step;
    return last_;
  }

 private:
  std::int64_t last_ = 0;
};

int channelOf(const Event& e) {
  return e.bytes[0] & 0x0F;
}

// Events appended by one process callback and read by the main thread, without a lock: the
// callback writes an entry, then publishes the count (release); the reader takes the count
// (acquire) and reads only below it. Preallocated: the callback never allocates.
class Record {
 public:
  explicit Record(std::size_t capacity) : events_(capacity) {}
  void push(const Event& e) {
    const std::size_t n = count_.load(std::memory_order_relaxed);
    if (n == events_.size()) {
      overflow_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    events_[n] = e;
    count_.store(n + 1, std::memory_order_release);
  }
  std::size_t size() const { return count_.load(std::memory_order_acquire); }
  std::vector<Event> since(std::size_t start) const {
    const std::size_t end = size();
    return {events_.begin() + static_cast<long>(std::min(start, end)),
            events_.begin() + static_cast<long>(end)};
  }
  std::size_t overflow() const { return overflow_.load(std::memory_order_relaxed); }

 private:
  std::vector<Event> events_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> overflow_{0};
};

// JACK's frame times are 32 bits wide and wrap after a day at 48 kHz. Both clients extend
// them from the same anchor, each step by the signed difference, so their 64-bit frames agree.
class FrameExtender {
 public:
  explicit FrameExtender(std::uint64_t anchor) : last_(anchor) {}
  std::uint64_t extend(jack_nframes_t frame) {
    last_ += static_cast<std::int64_t>(
        static_cast<std::int32_t>(frame - static_cast<std::uint32_t>(last_)));
    return last_;
  }

 private:
  std::uint64_t last_;
};

// Notes the cycles that came late: one that began more than half a period after it was due
// (on the system's clock) or that skipped frames. Late cycles delay or drop what crosses them
// whatever routes it; PipeWire's libjack reports no xruns for them. Process thread only.
class CycleWatch {
 public:
  void check(std::uint64_t start, jack_nframes_t frames, Record& late) {
    const jack_time_t now = jack_get_time();
    if (lastUs_ != 0) {
      const auto dueUs = static_cast<double>(lastFrames_) * 1e6 / sampleRate_;
      if (start != lastStart_ + lastFrames_ || static_cast<double>(now - lastUs_) > 1.5 * dueUs)
        late.push({start, {}, 0});
    }
    lastStart_ = start;
    lastFrames_ = frames;
    lastUs_ = now;
  }
  void setSampleRate(double rate) { sampleRate_ = rate; }

 private:
  std::uint64_t lastStart_ = 0;
  jack_nframes_t lastFrames_ = 0;
  jack_time_t lastUs_ = 0;
  double sampleRate_ = 48000;
};

// The keyboard: plays a plan of events, each at its frame. The plan belongs to the main thread
// while state_ is idle and to the process callback while it is playing; the state's release and
// acquire hand it over, so neither side ever locks.
class Keys {
 public:
  bool open(const std::string& name, std::uint64_t anchor) {
    client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (client_ == nullptr) return false;
    frames_.emplace(anchor);
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &Keys::process, this);
    jack_on_shutdown(
        client_, [](void*) { serverGone = true; }, nullptr);
    watch_.setSampleRate(jack_get_sample_rate(client_));
    return out_ != nullptr && jack_activate(client_) == 0;
  }
  ~Keys() {
    if (client_ != nullptr) jack_client_close(client_);
  }

  jack_client_t* client() const { return client_; }
  std::string outName() const { return jack_port_name(out_); }
  jack_port_t* out() const { return out_; }

  // The frame now, on the 64-bit scale of the callbacks.
  std::uint64_t now() const {
    const std::uint64_t cycle = cycleStart_.load(std::memory_order_acquire);
    const jack_nframes_t frame = jack_frame_time(client_);
    return cycle + static_cast<std::int64_t>(
                       static_cast<std::int32_t>(frame - static_cast<std::uint32_t>(cycle)));
  }
  bool running() const { return cycleStart_.load(std::memory_order_acquire) != 0; }

  // Plays plan (sorted by frame) and returns once its last event is out, or false when that
  // took longer than timeout (the rest is then given up).
  bool play(std::vector<Event> plan, std::chrono::milliseconds timeout) {
    if (!waitFor([this] { return state_.load(std::memory_order_acquire) == kIdle; }, 1s))
      return false;
    plan_ = std::move(plan);
    cursor_ = 0;
    giveUp_.store(false);
    state_.store(kPlaying, std::memory_order_release);
    if (waitFor([this] { return state_.load(std::memory_order_acquire) == kIdle; }, timeout))
      return true;
    giveUp_.store(true);
    waitFor([this] { return state_.load(std::memory_order_acquire) == kIdle; }, 1s);
    return false;
  }
  // Every event as it went out, with the frame it went out at, in order.
  const Record& sent() const { return sent_; }
  // The first frames of the cycles that came late for keys.
  const Record& late() const { return late_; }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto& keys = *static_cast<Keys*>(self);
    const std::uint64_t start = keys.frames_->extend(jack_last_frame_time(keys.client_));
    keys.cycleStart_.store(start, std::memory_order_release);
    keys.watch_.check(start, frames, keys.late_);
    void* buffer = jack_port_get_buffer(keys.out_, frames);
    jack_midi_clear_buffer(buffer);
    if (keys.state_.load(std::memory_order_acquire) != kPlaying) return 0;
    if (keys.giveUp_.load()) {
      keys.state_.store(kIdle, std::memory_order_release);
      return 0;
    }
    std::uint32_t lastOffset = 0;
    while (keys.cursor_ < keys.plan_.size()) {
      const Event& e = keys.plan_[keys.cursor_];
      if (e.frame >= start + frames) break;
      // One planned for a frame already past (the plan came late, or an xrun) goes at once.
      const auto offset =
          std::max(lastOffset, e.frame < start ? 0u : static_cast<std::uint32_t>(e.frame - start));
      // A full buffer leaves the rest for the next cycle, where it is recorded as sent later.
      if (jack_midi_event_write(buffer, offset, e.bytes.data(), e.size) != 0) break;
      Event out = e;
      out.frame = start + offset;
      keys.sent_.push(out);
      lastOffset = offset;
      ++keys.cursor_;
    }
    if (keys.cursor_ == keys.plan_.size()) keys.state_.store(kIdle, std::memory_order_release);
    return 0;
  }

  enum State { kIdle, kPlaying };
  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  std::optional<FrameExtender> frames_;  // the process callback's own
  std::atomic<std::uint64_t> cycleStart_{0};
  std::atomic<int> state_{kIdle};
  std::atomic<bool> giveUp_{false};
  std::vector<Event> plan_;
  std::size_t cursor_ = 0;
  Record sent_{1 << 20};  // case 7 alone plays 500,000
  CycleWatch watch_;
  Record late_{1 << 14};
};

// The synthesizers: records every event at each of its ports with its absolute frame, and
// counts the server's xruns.
class Synths {
 public:
  bool open(const std::string& name, std::uint64_t anchor) {
    client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (client_ == nullptr) return false;
    frames_.emplace(anchor);
    for (int p = 0; p < kPorts; ++p) {
      ports_[p] =
          jack_port_register(client_, kPortNames[p], JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
      if (ports_[p] == nullptr) return false;
    }
    // Where the bare client's output goes, unread: it then has a client to wake after its
    // cycle, as Tarvello has this one.
    sink_ = jack_port_register(client_, kSinkName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (sink_ == nullptr) return false;
    jack_set_process_callback(client_, &Synths::process, this);
    jack_set_xrun_callback(client_, &Synths::xrun, this);
    jack_on_shutdown(
        client_, [](void*) { serverGone = true; }, nullptr);
    watch_.setSampleRate(jack_get_sample_rate(client_));
    return jack_activate(client_) == 0;
  }
  ~Synths() {
    if (client_ != nullptr) jack_client_close(client_);
  }

  jack_client_t* client() const { return client_; }
  jack_port_t* port(int p) const { return ports_[p]; }
  std::string portName(int p) const { return jack_port_name(ports_[p]); }
  std::string sinkName() const { return jack_port_name(sink_); }
  const Record& received(int p) const { return received_[p]; }
  // The frames at which the server reported xruns (cycles it did not finish in time), as
  // near as the report comes: it arrives on another thread, a little after the cycle.
  const Record& xruns() const { return xruns_; }
  // The first frames of the cycles that came late for synths.
  const Record& late() const { return late_; }
  // The thread its process callback runs on: a bare JACK client's, for comparison.
  pid_t thread() const { return thread_.load(std::memory_order_relaxed); }

 private:
  static int xrun(void* self) {
    auto& synths = *static_cast<Synths*>(self);
    const std::uint64_t cycle = synths.cycleStart_.load(std::memory_order_acquire);
    const jack_nframes_t now = jack_frame_time(synths.client_);
    Event e;
    e.frame = cycle + static_cast<std::int64_t>(
                          static_cast<std::int32_t>(now - static_cast<std::uint32_t>(cycle)));
    synths.xruns_.push(e);
    return 0;
  }

  static int process(jack_nframes_t frames, void* self) {
    auto& synths = *static_cast<Synths*>(self);
    const std::uint64_t start = synths.frames_->extend(jack_last_frame_time(synths.client_));
    synths.cycleStart_.store(start, std::memory_order_release);
    synths.watch_.check(start, frames, synths.late_);
    if (synths.thread_.load(std::memory_order_relaxed) == 0)
      synths.thread_.store(::gettid(), std::memory_order_relaxed);
    for (int p = 0; p < kPorts; ++p) {
      void* buffer = jack_port_get_buffer(synths.ports_[p], frames);
      const std::uint32_t count = jack_midi_get_event_count(buffer);
      for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0) continue;
        Event e;
        e.frame = start + event.time;
        e.size = static_cast<std::uint8_t>(std::min<std::size_t>(event.size, 3));
        std::memcpy(e.bytes.data(), event.buffer, e.size);
        synths.received_[p].push(e);
      }
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  std::array<jack_port_t*, kPorts> ports_{};
  jack_port_t* sink_ = nullptr;
  std::optional<FrameExtender> frames_;
  std::array<Record, kPorts> received_{Record(1 << 20), Record(1 << 20), Record(1 << 20)};
  std::atomic<std::uint64_t> cycleStart_{0};
  Record xruns_{1 << 12};
  CycleWatch watch_;
  Record late_{1 << 14};
  std::atomic<pid_t> thread_{0};
};

// What a case asks of Tarvello's settings.
struct Settings {
  int delayA = 0;  // ms
  int delayB = 0;
  int programChangeChannel = 0;  // 1 to 16; 0 is off
};

// Nearest rank: a value that some message really had.
std::int64_t percentile(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The value farthest from 0, with its sign.
std::int64_t worstOf(const std::vector<std::int64_t>& values) {
  std::int64_t worst = 0;
  for (std::int64_t v : values) {
    if (std::llabs(v) > std::llabs(worst)) worst = v;
  }
  return worst;
}

std::string text(std::int64_t n) {
  return std::to_string(n);
}

// One numbered message of a case, matched with what the ports received.
struct Played {
  bool sent = false;
  int expected = kA;                 // the synth it should reach, by its channel and the preset
  std::uint64_t frame = 0;           // when it went out
  std::uint64_t changed = 0;         // when the last Program Change before it went out; 0: none
  std::uint64_t loop = 0;            // when it came through synths:loop; 0: it did not
  std::vector<std::uint64_t> at[2];  // when it reached synths:a and synths:b
  bool overtaken = false;            // it reached a synth after a message numbered later
  // No xrun or late cycle came near its going out or its arrival: what happened to it is the
  // router's doing, not the server's.
  bool clear = true;

  // Frames Tarvello added over the straight connection (over the send frame where the straight
  // connection lost it), at the synth it should reach.
  std::optional<std::int64_t> added() const {
    if (at[expected].empty()) return std::nullopt;
    const std::uint64_t reference = loop != 0 ? loop : frame;
    return static_cast<std::int64_t>(at[expected].front() - reference);
  }
};

// Counted by the synth each message should reach.
struct Counts {
  std::array<int, 2> lost{};       // reached neither synth
  std::array<int, 2> doubled{};    // reached the synths more than once
  std::array<int, 2> misrouted{};  // reached the other synth
  std::array<int, 2> reordered{};  // reached a synth after one numbered later
  int messages = 0;

  static int both(const std::array<int, 2>& n) { return n[0] + n[1]; }
  // Lost to the synth it should reach, whether or not it went elsewhere.
  int missing(int port) const {
    return lost[static_cast<std::size_t>(port)] + misrouted[static_cast<std::size_t>(port)];
  }
};

struct Outcome {
  std::vector<Played> played;
  int loopLost = 0;     // messages the straight connection lost too
  int loopDoubled = 0;  // and brought twice
  int crossed = 0;      // messages not clear of xruns and late cycles

  // Over every message, or only over those clear of xruns and late cycles.
  Counts count(bool clearOnly) const {
    Counts c;
    for (const Played& p : played) {
      if (clearOnly && !p.clear) continue;
      const auto e = static_cast<std::size_t>(p.expected);
      const auto total = p.at[kA].size() + p.at[kB].size();
      ++c.messages;
      c.lost[e] += !p.sent || total == 0 ? 1 : 0;
      c.doubled[e] += total > 1 ? 1 : 0;
      c.misrouted[e] += p.at[1 - p.expected].empty() ? 0 : 1;
      c.reordered[e] += p.overtaken ? 1 : 0;
    }
    return c;
  }
  std::vector<std::int64_t> added(bool clearOnly) const {
    std::vector<std::int64_t> frames;
    for (const Played& p : played) {
      if (clearOnly && !p.clear) continue;
      if (const auto a = p.added()) frames.push_back(*a);
    }
    return frames;
  }
};

// A target is met or not only where some message was measured for it.
std::optional<bool> judged(bool measured, bool met) {
  return measured ? std::optional(met) : std::nullopt;
}

std::string triple(int a, int b, int c) {
  return std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c);
}

// CPU time and context switches of a process (/proc/PID), summed over its threads, or of one
// thread (/proc/PID/task/TID).
struct Usage {
  // To the nanosecond where the kernel keeps schedstat (the threads running now), else in
  // clock ticks of 10 ms: too coarse for case 7's figure.
  double cpuSeconds = 0;
  long switches = 0;  // voluntary and involuntary
  long voluntary = 0;
  int threads = 0;
};

std::optional<Usage> usageOf(const std::string& folder) {
  std::ifstream stat(folder + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces; the fields after it are counted from its ')'.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> field;
  for (std::string f; fields >> f;)
    field.push_back(f);
  if (field.size() < 13) return std::nullopt;
  Usage usage;
  usage.cpuSeconds = static_cast<double>(std::stoull(field[11]) + std::stoull(field[12])) /
                     static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<std::filesystem::path> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(folder + "/task", error))
    threads.push_back(task.path());
  if (threads.empty()) threads.emplace_back(folder);
  std::uint64_t runNs = 0;
  bool everyRunNs = true;
  for (const std::filesystem::path& thread : threads) {
    std::uint64_t ns = 0;
    std::ifstream schedstat(thread / "schedstat");
    if (schedstat >> ns) {
      runNs += ns;
    } else {
      everyRunNs = false;
    }
    std::ifstream status(thread / "status");
    ++usage.threads;
    for (std::string entry; std::getline(status, entry);) {
      const bool voluntary = entry.starts_with("voluntary_ctxt_switches:");
      if (voluntary || entry.starts_with("nonvoluntary_ctxt_switches:")) {
        const long n = std::stol(entry.substr(entry.find(':') + 1));
        usage.switches += n;
        usage.voluntary += voluntary ? n : 0;
      }
    }
  }
  if (everyRunNs) usage.cpuSeconds = static_cast<double>(runNs) / 1e9;
  return usage;
}

// A process's private memory in bytes: the pages no other process maps (Private_Clean +
// Private_Dirty), what it costs the machine beyond what it shares. Clean ones are mostly
// libraries' code that no other process here happens to use (Qt's, where no other Qt program
// runs); dirty ones are its own: heap, stacks, written data.
struct PrivateMemory {
  double clean = 0;
  double dirty = 0;
  double total() const { return clean + dirty; }
};

std::optional<PrivateMemory> privateMemory(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  for (const char* file : {"/smaps_rollup", "/smaps"}) {
    std::ifstream in(folder + file);
    PrivateMemory memory;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
      const bool clean = line.starts_with("Private_Clean:");
      if (clean || line.starts_with("Private_Dirty:")) {
        (clean ? memory.clean : memory.dirty) += std::stod(line.substr(line.find(':') + 1)) * 1024;
        found = true;
      }
    }
    if (found) return memory;
  }
  return std::nullopt;
}

// A bare JACK client, for comparison: copies each cycle's messages from "in" to "out" and does
// nothing else. Runs as `frame_bench --pass-through NAME` until SIGTERM.
int passThrough(const std::string& name) {
  // Under its exact name, which the bench looks for.
  jack_client_t* client =
      jack_client_open(name.c_str(), JackOptions(JackNoStartServer | JackUseExactName), nullptr);
  if (client == nullptr) {
    std::fprintf(stderr, "frame_bench --pass-through: could not open a JACK client %s\n",
                 name.c_str());
    return 1;
  }
  static jack_port_t* in = nullptr;
  static jack_port_t* out = nullptr;
  in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(
      client,
      [](jack_nframes_t frames, void*) {
        void* from = jack_port_get_buffer(in, frames);
        void* to = jack_port_get_buffer(out, frames);
        jack_midi_clear_buffer(to);
        const std::uint32_t count = jack_midi_get_event_count(from);
        for (std::uint32_t i = 0; i < count; ++i) {
          jack_midi_event_t event;
          if (jack_midi_event_get(&event, from, i) == 0)
            jack_midi_event_write(to, event.time, event.buffer, event.size);
        }
        return 0;
      },
      nullptr);
  jack_on_shutdown(
      client, [](void*) { serverGone = true; }, nullptr);
  if (in == nullptr || out == nullptr || jack_activate(client) != 0) {
    jack_client_close(client);
    return 1;
  }
  while (!stopping())
    std::this_thread::sleep_for(50ms);
  jack_client_close(client);
  return 0;
}

// The bare client's process, started by the bench: SIGTERM at its stop, as for Tarvello.
class BareClient {
 public:
  ~BareClient() { stop(); }
  bool start(const std::string& name, const std::string& log) {
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return false;
    pid_ = benchjack::spawnWithLog({self, "--pass-through", name}, nullptr, log, false);
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + 10s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class Bench {
 public:
  Bench(std::string executable, std::vector<std::string> programArguments, std::string work)
      : program_(std::move(executable), std::move(programArguments)), work_(std::move(work)) {}

  // Runs the cases named by their digits; 0 when all ran (whether or not they met their
  // targets), 1 when one could not run, 130 when interrupted.
  int run(const std::string& cases);

 private:
  // Where each record stood when a case began: the case reads only what came after.
  struct Marks {
    std::size_t sent = 0;
    std::array<std::size_t, kPorts> received{};
  };

  bool openClients();
  bool startProgram(int number, const Settings& settings);
  void stopProgram();
  bool startBare();
  void writeSettings(const std::string& file, const Settings& settings) const;
  Marks mark() const;
  bool probe(int maxDelayMs);
  std::optional<Outcome> play(std::vector<Event> plan, int messages,
                              std::array<int, 2> delayMs = {0, 0},
                              const std::function<void()>& played = {});
  void row(const std::string& number, const std::string& what, const std::string& figure,
           const std::string& target, std::optional<bool> met);
  void lossRow(const std::string& number, const std::string& what, const Outcome& outcome,
               bool misrouted);
  std::int64_t framesOf(double ms) const {
    return static_cast<std::int64_t>(std::llround(ms * sampleRate_ / 1000.0));
  }
  // A plan's first frame: a few periods ahead, so that it is handed over before it is due.
  std::uint64_t planStart() const { return keys_.now() + 4 * period_; }
  std::uniform_int_distribution<std::uint64_t> within(std::uint64_t frames) {
    return std::uniform_int_distribution<std::uint64_t>(0, frames - 1);
  }

  bool caseDelay0();
  bool caseDelays();
  bool casePresets();
  bool caseBursts();
  bool caseIdle();
  bool caseMemory();
  bool caseLoad();

  Keys keys_;
  Synths synths_;
  Program program_;
  BareClient bare_;
  std::string barePort_;  // its input, which keys:out feeds as it feeds Tarvello's
  int bares_ = 0;         // started so far
  std::string work_;
  std::string log_;
  double sampleRate_ = 48000;
  std::uint32_t period_ = 128;
  std::mt19937_64 random_{20261215};
  std::optional<std::int64_t> delay0Median_;
  std::vector<std::int64_t> loopLatency_;  // of every message, on the straight connection
  int loopLost_ = 0;                       // by the straight connection, over all cases
  int loopDoubled_ = 0;
  bool anyCrossed_ = false;         // some figures are given for the messages clear of late cycles
  std::vector<std::string> notes_;  // told under the table
  std::string failure_;             // why a case could not run
};

bool Bench::openClients() {
  const std::string suffix = "-" + std::to_string(::getpid());
  // The two clients extend JACK's frame times from one anchor, taken before either runs.
  jack_client_t* first =
      jack_client_open(("frame-bench" + suffix).c_str(), JackNoStartServer, nullptr);
  if (first == nullptr) {
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    failure_ = "no JACK server answers (JACK_DEFAULT_SERVER=" +
               std::string(server != nullptr ? server : "") + ")";
    return false;
  }
  const std::uint64_t anchor = (std::uint64_t{1} << 32) + jack_frame_time(first);
  jack_client_close(first);
  if (!keys_.open("keys" + suffix, anchor) || !synths_.open("synths" + suffix, anchor)) {
    failure_ = "the bench's JACK clients could not be opened";
    return false;
  }
  sampleRate_ = jack_get_sample_rate(synths_.client());
  period_ = jack_get_buffer_size(synths_.client());
  const std::string loop = synths_.portName(kLoop);
  jack_connect(keys_.client(), keys_.outName().c_str(), loop.c_str());
  // PipeWire's libjack links asynchronously: a link exists once the port says so.
  if (!waitFor([&] { return jack_port_connected(synths_.port(kLoop)) > 0 && keys_.running(); },
               5s)) {
    failure_ = "the bench could not connect " + keys_.outName() + " to " + loop;
    return false;
  }
  return true;
}

void Bench::writeSettings(const std::string& file, const Settings& settings) const {
  const std::string a = synths_.portName(kA) + " (1.0)";
  const std::string b = synths_.portName(kB) + " (1.0)";
  std::ofstream ini(file);
  ini << "[TarvelloEngine]\nMidiInDeviceName=" << keys_.outName() << " (1.0)"
      << "\nProgramChangeChannel=" << settings.programChangeChannel << "\nPresetIndex=0\n";
  ini << "[MidiOutDelays]\nMidiOutNumDevs=2\nDevice0=" << a << "\nDelay0=" << settings.delayA
      << "\nDevice1=" << b << "\nDelay1=" << settings.delayB << "\n";
  // Program Change 0 selects "default", 1 "swap", which sends channels 1 and 2 the other way.
  ini << "[Presets]\nPresetsCount=1\nPresetName1=swap\n";
  // Every channel is named: one left open would go to the first device listed, which may be
  // synths:loop, the reference.
  for (const auto& [preset, first, second] :
       {std::tuple{"default", a, b}, std::tuple{"swap", b, a}}) {
    ini << "[Preset_" << preset << "]\n";
    for (int channel = 0; channel < 16; ++channel)
      ini << "Device" << channel << "=" << (channel == 1 ? second : first) << "\n";
  }
}

// Starts Tarvello with the case's settings and returns once it routes both channels; false,
// with the reason in failure_, when it does not within its time.
bool Bench::startProgram(int number, const Settings& settings) {
  const std::string config = work_ + "/case" + std::to_string(number);
  std::filesystem::create_directories(config);
  const std::string name = std::filesystem::path(program_.executable()).filename().string();
  writeSettings(config + "/" + name + ".ini", settings);
  log_ = config + "/" + name + ".log";
  if (!program_.start(config, log_)) {
    failure_ = "could not start " + program_.executable();
    return false;
  }
  const std::string loop = synths_.portName(kLoop);
  auto connected = [&] {
    const std::vector<std::string> in = connectionsOf(keys_.client(), keys_.out());
    return std::any_of(in.begin(), in.end(),
                       [&](const std::string& n) { return n != loop && n != barePort_; }) &&
           jack_port_connected(synths_.port(kA)) > 0 && jack_port_connected(synths_.port(kB)) > 0;
  };
  constexpr auto kConnectTime = 20s;
  if (!waitFor([&] { return connected() || !program_.running(); }, kConnectTime) ||
      !program_.running()) {
    if (stopping()) return false;
    std::vector<std::string> in = connectionsOf(keys_.client(), keys_.out());
    std::erase(in, loop);
    std::erase(in, barePort_);
    const bool ended = !program_.running();
    failure_ = "Tarvello " +
               (ended ? "ended (" + program_.exitNote() + ") before it connected"
                      : "did not connect to the bench's ports within 20 s") +
               ": " + keys_.outName() + " -> " + joined(in) + "; " + synths_.portName(kA) + " <- " +
               joined(connectionsOf(synths_.client(), synths_.port(kA))) + "; " +
               synths_.portName(kB) + " <- " +
               joined(connectionsOf(synths_.client(), synths_.port(kB))) + ". Its log (" + log_ +
               ") ends:\n" + lastLines(log_, 15);
    stopProgram();
    return false;
  }
  if (!probe(std::max(settings.delayA, settings.delayB))) {
    if (stopping()) return false;
    failure_ = "Tarvello connected but routed no probe to " + synths_.portName(kA) + " and " +
               synths_.portName(kB) + ". Its log (" + log_ + ") ends:\n" + lastLines(log_, 15);
    stopProgram();
    return false;
  }
  return true;
}

void Bench::stopProgram() {
  if (const std::string note = program_.stop(); !note.empty())
    notes_.push_back("Tarvello at its stop: " + note + " (log: " + log_ + ")");
}

// Starts the bare client with keys:out connected to its input, as to Tarvello's, and its
// output to the synths client, as Tarvello's outputs are. When it does not come, the case goes
// on without it, with a note.
bool Bench::startBare() {
  // A name of its own each time: the server may not yet have let the last one go.
  const std::string name = "bare-" + std::to_string(::getpid()) + "-" + std::to_string(++bares_);
  barePort_ = name + ":in";
  const std::string log = work_ + "/bare.log";
  const bool started =
      bare_.start(name, log) &&
      waitFor([&] { return jack_port_by_name(keys_.client(), barePort_.c_str()) != nullptr; },
              10s) &&
      waitFor(
          [&] {
            const std::vector<std::string> in = connectionsOf(keys_.client(), keys_.out());
            if (std::find(in.begin(), in.end(), barePort_) != in.end()) return true;
            // Again until it holds: JACK 2 refuses a port of a client not yet active.
            jack_connect(keys_.client(), keys_.outName().c_str(), barePort_.c_str());
            return false;
          },
          10s) &&
      waitFor(
          [&] {
            const std::string out = name + ":out";
            const jack_port_t* port = jack_port_by_name(synths_.client(), out.c_str());
            if (port != nullptr && jack_port_connected_to(port, synths_.sinkName().c_str()) != 0)
              return true;
            jack_connect(keys_.client(), out.c_str(), synths_.sinkName().c_str());
            return false;
          },
          10s);
  if (!started && !stopping()) {
    notes_.push_back("the bare client did not come (log: " + log + "):\n" + lastLines(log, 5));
    bare_.stop();
  }
  return started;
}

Bench::Marks Bench::mark() const {
  Marks marks;
  marks.sent = keys_.sent().size();
  for (int p = 0; p < kPorts; ++p)
    marks.received[static_cast<std::size_t>(p)] = synths_.received(p).size();
  return marks;
}

// A connection does not yet say that messages go through: a probe on each channel, again
// every 200 ms, until each has reached its synth.
bool Bench::probe(int maxDelayMs) {
  const Marks marks = mark();
  auto reached = [&](int port) {
    for (const Event& e : synths_.received(port).since(marks.received[port])) {
      if ((e.bytes[0] & 0xF0) == kProbe && channelOf(e) == port) return true;
    }
    return false;
  };
  const auto until = Clock::now() + 10s + std::chrono::milliseconds(maxDelayMs);
  while (!stopping() && Clock::now() < until && program_.running()) {
    const std::uint64_t at = planStart();
    std::vector<Event> plan;
    for (int channel : {kA, kB}) {
      if (!reached(channel))
        plan.push_back({at, {static_cast<std::uint8_t>(kProbe | channel), 0x40, 0}, 2});
    }
    if (plan.empty()) return true;
    if (!keys_.play(plan, 2s)) return false;
    waitFor([&] { return reached(kA) && reached(kB); }, 200ms);
  }
  return reached(kA) && reached(kB);
}

// Plays plan, waits until its messages numbered 0 to messages - 1 have come through (or could
// no longer: the longer delay and some time after the last went out), and matches what each
// port received with what was played. delayMs: synth a's and b's. played, if given, is called
// as soon as the last message has gone out.
std::optional<Outcome> Bench::play(std::vector<Event> plan, int messages,
                                   std::array<int, 2> delayMs,
                                   const std::function<void()>& played) {
  const int maxDelayMs = std::max(delayMs[kA], delayMs[kB]);
  const Marks marks = mark();
  const auto ahead = static_cast<std::int64_t>(plan.back().frame - keys_.now());
  const auto length = std::chrono::milliseconds(static_cast<std::int64_t>(
      static_cast<double>(std::max<std::int64_t>(ahead, 0)) * 1000.0 / sampleRate_));
  if (!keys_.play(std::move(plan), length + 5s)) {
    if (!stopping()) failure_ = "keys could not play its messages in time";
    return std::nullopt;
  }
  if (played) played();
  auto arrived = [&] {
    std::size_t n = 0;
    for (int p : {kA, kB})
      n += synths_.received(p).size() - marks.received[static_cast<std::size_t>(p)];
    return n;
  };
  waitFor([&] { return arrived() >= static_cast<std::size_t>(messages); },
          std::chrono::milliseconds(maxDelayMs) + 3s);
  // Time for a message that comes twice.
  pause(std::chrono::milliseconds(std::min(maxDelayMs, 1000)) + 300ms);
  if (stopping()) return std::nullopt;

  Outcome outcome;
  outcome.played.resize(static_cast<std::size_t>(messages));
  // The preset a Program Change chose routes every message after it, by its position in the
  // stream: 0 "default" (channel 1 to a, 2 to b), 1 "swap".
  int preset = 0;
  std::uint64_t changed = 0;
  Unwrapped sentNumber;
  for (const Event& e : keys_.sent().since(marks.sent)) {
    if ((e.bytes[0] & 0xF0) == kProgramChange) {
      preset = e.bytes[1];
      changed = e.frame;
    }
    if (numberOf(e) < 0) continue;
    const std::int64_t n = sentNumber(numberOf(e));
    if (n < 0 || n >= messages) continue;
    Played& p = outcome.played[static_cast<std::size_t>(n)];
    p.sent = true;
    p.frame = e.frame;
    p.changed = changed;
    p.expected = (channelOf(e) ^ (preset == 1 ? 1 : 0)) == 0 ? kA : kB;
  }
  for (int port = 0; port < kPorts; ++port) {
    std::int64_t highest = -1;
    Unwrapped number;
    for (const Event& e : synths_.received(port).since(marks.received[port])) {
      if (numberOf(e) < 0) continue;
      const std::int64_t n = number(numberOf(e));
      if (n < 0 || n >= messages) continue;
      Played& p = outcome.played[static_cast<std::size_t>(n)];
      if (port == kLoop) {
        if (p.loop != 0) ++outcome.loopDoubled;
        if (p.loop == 0) p.loop = e.frame;
        continue;
      }
      p.at[port].push_back(e.frame);
      if (n < highest) p.overtaken = true;
      highest = std::max(highest, n);
    }
  }
  // An xrun or a late cycle delays or drops whatever crosses it, routed or not: one near the
  // frame a message went out at, or near the frames it arrived at (or was due at, if it never
  // came). One between does not matter to a router that counts frames. An xrun's report comes
  // a little after it, so each window reaches a few periods further.
  std::vector<std::uint64_t> xruns;
  for (const Record* record : {&synths_.xruns(), &keys_.late(), &synths_.late()}) {
    for (const Event& x : record->since(0))
      xruns.push_back(x.frame);
  }
  std::sort(xruns.begin(), xruns.end());
  auto disturbed = [&](std::uint64_t from, std::uint64_t to) {
    const auto x =
        std::lower_bound(xruns.begin(), xruns.end(), from - std::min<std::uint64_t>(from, period_));
    return x != xruns.end() && *x <= to + 8 * period_;
  };
  for (Played& p : outcome.played) {
    const std::uint64_t due =
        p.frame +
        static_cast<std::uint64_t>(framesOf(delayMs[static_cast<std::size_t>(p.expected)]));
    std::uint64_t first = due, last = due;
    for (const auto& at : p.at) {
      for (std::uint64_t frame : at) {
        first = std::min(first, frame);
        last = std::max(last, frame);
      }
    }
    p.clear = !disturbed(p.frame, std::max(p.frame, p.loop)) && !disturbed(first, last);
    outcome.crossed += p.clear ? 0 : 1;
    if (p.loop == 0) {
      ++outcome.loopLost;
    } else {
      loopLatency_.push_back(static_cast<std::int64_t>(p.loop - p.frame));
    }
  }
  anyCrossed_ = anyCrossed_ || outcome.crossed > 0;
  loopLost_ += outcome.loopLost;
  loopDoubled_ += outcome.loopDoubled;
  return outcome;
}

void Bench::row(const std::string& number, const std::string& what, const std::string& figure,
                const std::string& target, std::optional<bool> met) {
  std::printf("%-4s %-66s %-34s %-12s %s\n", number.c_str(), what.c_str(), figure.c_str(),
              target.c_str(), met ? (*met ? "yes" : "no") : "");
  std::fflush(stdout);
}

// The figures over all messages, then, where an xrun or a late cycle crossed some, over the
// messages clear of them.
std::string allAndClear(const Outcome& outcome, const std::string& all, const std::string& clear) {
  return outcome.crossed == 0 ? all : all + "; clear " + clear;
}

// Lost, doubled and reordered (or misrouted), over both synths.
void Bench::lossRow(const std::string& number, const std::string& what, const Outcome& outcome,
                    bool misrouted) {
  auto figure = [&](const Counts& c) {
    return triple(Counts::both(c.lost) + (misrouted ? 0 : Counts::both(c.misrouted)),
                  Counts::both(c.doubled),
                  misrouted ? Counts::both(c.misrouted) : Counts::both(c.reordered));
  };
  const Counts all = outcome.count(false), clear = outcome.count(true);
  const bool none = Counts::both(clear.lost) + Counts::both(clear.misrouted) +
                        Counts::both(clear.doubled) + Counts::both(clear.reordered) ==
                    0;
  row(number, what, allAndClear(outcome, figure(all), figure(clear)), "0/0/0",
      judged(clear.messages > 0, none));
}

// Delay 0: what Tarvello adds over the straight connection, message by message, each played
// at a random frame of its cycle.
bool Bench::caseDelay0() {
  constexpr int kMessages = 2000;
  if (!startProgram(1, {})) return false;
  std::vector<Event> plan;
  const std::uint64_t start = planStart();
  auto offset = within(period_);
  for (int n = 0; n < kMessages; ++n)
    plan.push_back(
        numbered(start + static_cast<std::uint64_t>(n) * period_ + offset(random_), n % 2, n));
  const std::optional<Outcome> outcome = play(std::move(plan), kMessages);
  stopProgram();
  if (!outcome) return false;
  const std::string what = "delay 0, " + std::to_string(kMessages) + " msgs: ";
  const std::vector<std::int64_t> all = outcome->added(false);
  const std::int64_t median = percentile(all, 50);
  delay0Median_ = median;
  row("1", what + "added frames over straight, median", all.empty() ? "n/a" : text(median), "+-1",
      !all.empty() && std::llabs(median) <= 1);
  for (const bool clearOnly : {false, true}) {
    if (clearOnly && outcome->crossed == 0) break;
    const std::vector<std::int64_t> added = outcome->added(clearOnly);
    const std::int64_t low = percentile(added, 0), high = percentile(added, 100);
    row("1",
        what + "spread max-min (p99-min), " +
            (clearOnly ? std::to_string(added.size()) + " clear" : "all"),
        added.empty() ? "n/a"
                      : text(high - low) + " (" + text(percentile(added, 99) - low) + ") in " +
                            text(low) + ".." + text(high),
        "<= 1", judged(!added.empty(), high - low <= 1));
  }
  lossRow("1", what + "lost/doubled/reordered", *outcome, false);
  return true;
}

// Delays of 10 ms on synth a and 1,000 ms on synth b: received - sent - delay, in frames.
bool Bench::caseDelays() {
  constexpr int kMessages = 1000;
  constexpr int kDelays[2] = {10, 1000};
  if (!startProgram(2, {kDelays[kA], kDelays[kB], 0})) return false;
  std::vector<Event> plan;
  const std::uint64_t start = planStart();
  auto offset = within(2 * period_);
  for (int n = 0; n < kMessages; ++n) {
    plan.push_back(
        numbered(start + static_cast<std::uint64_t>(n) * 2 * period_ + offset(random_), n % 2, n));
  }
  const std::optional<Outcome> outcome =
      play(std::move(plan), kMessages, {kDelays[kA], kDelays[kB]});
  stopProgram();
  if (!outcome) return false;
  for (int port : {kA, kB}) {
    const std::int64_t delay = framesOf(kDelays[port]);
    std::vector<std::int64_t> error[2];  // all, clear of xruns and late cycles
    for (const Played& p : outcome->played) {
      if (p.expected != port || p.at[port].empty()) continue;
      const std::int64_t e = static_cast<std::int64_t>(p.at[port].front() - p.frame) - delay;
      error[0].push_back(e);
      if (p.clear) error[1].push_back(e);
    }
    auto figure = [&](const std::vector<std::int64_t>& e) {
      return e.empty() ? std::string("n/a") : text(percentile(e, 50)) + "/" + text(worstOf(e));
    };
    row("2",
        "delay " + std::to_string(kDelays[port]) + " ms (" + text(delay) + " fr), synth " +
            kPortNames[port] + ": recv-sent-delay, median/worst",
        allAndClear(*outcome, figure(error[0]), figure(error[1])), "+-1",
        judged(!error[1].empty(),
               std::llabs(percentile(error[1], 50)) <= 1 && std::llabs(worstOf(error[1])) <= 1));
  }
  lossRow("2", "delays, " + std::to_string(kMessages) + " msgs: lost/doubled/reordered", *outcome,
          false);
  return true;
}

// Program Changes every 250 ms switch between "default" and "swap" while keys plays 1,000
// messages a second on channels 1 and 2: the extra frames of every message over the delay-0
// median, and whether each reaches the synth of the preset chosen before it.
bool Bench::casePresets() {
  constexpr int kSeconds = 10;
  constexpr int kPerSecond = 1000;
  constexpr int kChannel = 16;
  constexpr int kMessages = kSeconds * kPerSecond;
  if (!startProgram(3, {0, 0, kChannel})) return false;
  std::vector<Event> plan;
  const std::uint64_t start = planStart();
  const auto spacing = static_cast<std::uint64_t>(sampleRate_) / kPerSecond;
  const auto quarter = static_cast<std::uint64_t>(sampleRate_) / 4;
  auto offset = within(spacing);
  int changes = 0;
  for (int n = 0; n < kMessages; ++n) {
    const std::uint64_t frame = start + static_cast<std::uint64_t>(n) * spacing + offset(random_);
    // A change due by this message's frame goes before it, at its own frame.
    const std::uint64_t change = start + static_cast<std::uint64_t>(changes + 1) * quarter;
    if (change <= frame) {
      ++changes;
      plan.push_back({change,
                      {static_cast<std::uint8_t>(kProgramChange | (kChannel - 1)),
                       static_cast<std::uint8_t>(changes % 2), 0},
                      2});
    }
    plan.push_back(numbered(frame, n % 2, n));
  }
  const std::optional<Outcome> outcome = play(std::move(plan), kMessages);
  stopProgram();
  if (!outcome) return false;
  // Without case 1, this case's own median stands for the delay-0 one.
  const std::int64_t median =
      delay0Median_ ? *delay0Median_ : percentile(outcome->added(false), 50);
  // The worst extra frames: over all messages, and within 50 ms after a change; each also
  // for the messages clear of xruns and late cycles.
  std::int64_t worst[2][2] = {{0, 0}, {0, 0}};
  int measured[2][2] = {{0, 0}, {0, 0}};
  for (const Played& p : outcome->played) {
    const auto frames = p.added();
    if (!frames) continue;
    const bool after =
        p.changed != 0 && p.frame - p.changed <= static_cast<std::uint64_t>(framesOf(50));
    for (int clear = 0; clear < 2; ++clear) {
      if (clear == 1 && !p.clear) continue;
      const std::int64_t extra = *frames - median;
      for (const int group : {0, 1}) {
        if (group == 1 && !after) continue;
        std::int64_t& w = worst[group][clear];
        if (std::llabs(extra) > std::llabs(w)) w = extra;
        ++measured[group][clear];
      }
    }
  }
  const std::string what =
      std::to_string(changes) + " presets @250ms, " + std::to_string(kPerSecond) + "/s: ";
  row("3", what + "extra frames over delay-0 median, worst",
      allAndClear(*outcome, text(worst[0][0]), text(worst[0][1])), "0",
      judged(measured[0][1] > 0, worst[0][1] == 0));
  row("3", what + "the same, <= 50 ms after a change",
      allAndClear(*outcome, text(worst[1][0]), text(worst[1][1])), "0",
      judged(measured[1][1] > 0, worst[1][1] == 0));
  lossRow("3", what + "lost/doubled/misrouted", *outcome, true);
  return true;
}

// Bursts of 16,000 messages over both synths at 5 and at 20 a millisecond.
bool Bench::caseBursts() {
  constexpr int kMessages = 16000;
  if (!startProgram(4, {})) return false;
  for (int perMs : {5, 20}) {
    std::vector<Event> plan;
    const std::uint64_t start = planStart();
    const double spacing = sampleRate_ / 1000.0 / perMs;
    for (int n = 0; n < kMessages; ++n)
      plan.push_back(numbered(start + static_cast<std::uint64_t>(n * spacing), n % 2, n));
    const std::optional<Outcome> outcome = play(std::move(plan), kMessages);
    if (!outcome) {
      stopProgram();
      return false;
    }
    const Counts all = outcome->count(false), clear = outcome->count(true);
    for (int port : {kA, kB}) {
      const auto p = static_cast<std::size_t>(port);
      auto figure = [&](const Counts& c) {
        return triple(c.missing(port), c.doubled[p], c.reordered[p]);
      };
      row("4",
          "burst " + std::to_string(kMessages) + " @ " + std::to_string(perMs) + "/ms, synth " +
              kPortNames[port] + ": lost/doubled/reordered",
          allAndClear(*outcome, figure(all), figure(clear)), "0/0/0",
          judged(clear.messages > 0,
                 clear.missing(port) + clear.doubled[p] + clear.reordered[p] == 0));
    }
  }
  stopProgram();
  return true;
}

// Tarvello with its ports connected and nothing playing: its CPU time and its threads' wake-ups
// (voluntary and involuntary context switches) over 10 s; beside them, the CPU time of the bare
// client, which wakes each cycle and finds nothing to copy: what any JACK client costs on this
// machine.
bool Bench::caseIdle() {
  constexpr int kSeconds = 10;
  if (!startProgram(5, {})) return false;
  // Without the bare client, the synths client's process thread stands for it.
  const std::string bare = startBare() ? "/proc/" + std::to_string(bare_.pid())
                                       : "/proc/self/task/" + std::to_string(synths_.thread());
  pause(1s);  // start-up work is not idling
  const std::string program = "/proc/" + std::to_string(program_.pid());
  const std::optional<Usage> before = usageOf(program), bareBefore = usageOf(bare);
  const auto started = Clock::now();
  pause(std::chrono::seconds(kSeconds));
  const std::optional<Usage> after = usageOf(program), bareAfter = usageOf(bare);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  bare_.stop();
  if (stopping()) {
    stopProgram();
    return false;
  }
  if (!before || !after || !program_.running()) {
    failure_ = "Tarvello ended while idle. Its log (" + log_ + ") ends:\n" + lastLines(log_, 15);
    stopProgram();
    return false;
  }
  stopProgram();
  auto cpu = [&](const Usage& from, const Usage& to) {
    return (to.cpuSeconds - from.cpuSeconds) / seconds * 100.0;
  };
  auto perSecond = [&](long from, long to) { return static_cast<double>(to - from) / seconds; };
  const double used = cpu(*before, *after);
  const std::optional<double> bareUsed =
      bareBefore && bareAfter ? std::optional(cpu(*bareBefore, *bareAfter)) : std::nullopt;
  const double wakeUps = perSecond(before->switches, after->switches);
  const double cycles = sampleRate_ / period_;
  char figure[96];
  if (bareUsed) {
    std::snprintf(figure, sizeof figure, "%.2f (bare client %.2f)", used, *bareUsed);
  } else {
    std::snprintf(figure, sizeof figure, "%.2f", used);
  }
  // Idle, a router is a JACK client that wakes each cycle and finds nothing to do.
  row("5", "idle " + std::to_string(kSeconds) + " s: CPU % of one core", figure, "<= bare+0.1",
      bareUsed ? std::optional(used <= *bareUsed + 0.1) : std::nullopt);
  const double voluntary = perSecond(before->voluntary, after->voluntary);
  std::snprintf(figure, sizeof figure, "%.0f (%.0f voluntary; %d threads)", wakeUps, voluntary,
                after->threads);
  // One a cycle is the least a JACK client has; a clock of its own adds more. Involuntary
  // switches are other programs taking the core: judged are the program's own.
  char target[32];
  std::snprintf(target, sizeof target, "vol <= %.0f", cycles * 1.1);
  row("5", "idle " + std::to_string(kSeconds) + " s: wake-ups a second, all threads", figure,
      target, voluntary <= cycles * 1.1);
  return true;
}

// Tarvello's private memory with the bench's ports, then with 64 more MIDI ports in the graph
// that no preset names (32 outputs and 32 inputs of another client): appearing while it runs,
// and present when it starts. A port it lists but does not route should cost it next to nothing.
bool Bench::caseMemory() {
  constexpr int kMorePorts = 64;
  constexpr double kMB = 1e6;
  if (!startProgram(6, {})) return false;
  const bool withBare = startBare();
  auto measure = [&] {
    // Time for what the last start or the new ports set going: Tarvello looks at the graph
    // when told of a port, and again every second.
    pause(3s);
    return std::pair(privateMemory(program_.pid()),
                     withBare ? privateMemory(bare_.pid()) : std::nullopt);
  };
  const auto [usual, bareUsual] = measure();
  const std::string crowdName = "crowd-" + std::to_string(::getpid());
  jack_client_t* crowd = jack_client_open(crowdName.c_str(), JackNoStartServer, nullptr);
  int registered = 0;
  for (int p = 0; crowd != nullptr && p < kMorePorts; ++p) {
    const bool output = p % 2 == 0;
    const std::string name = (output ? "out " : "in ") + std::to_string(p / 2 + 1);
    registered += jack_port_register(crowd, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                     output ? JackPortIsOutput : JackPortIsInput, 0) != nullptr;
  }
  if (crowd == nullptr || registered < kMorePorts || jack_activate(crowd) != 0) {
    failure_ = "the bench could register only " + std::to_string(registered) + " of " +
               std::to_string(kMorePorts) + " more ports";
    if (crowd != nullptr) jack_client_close(crowd);
    bare_.stop();
    stopProgram();
    return false;
  }
  const auto [appeared, bareAppeared] = measure();
  stopProgram();
  std::optional<PrivateMemory> among;
  const bool restarted = startProgram(6, {});
  if (restarted) among = measure().first;
  stopProgram();
  bare_.stop();
  jack_client_close(crowd);
  if (!restarted) return false;
  if (stopping()) return false;
  if (!usual || !appeared || !among) {
    failure_ = "the bench could not read Tarvello's /proc/PID/smaps_rollup";
    return false;
  }
  char figure[96];
  if (bareUsual) {
    std::snprintf(figure, sizeof figure, "%.2f MB, %.2f dirty (bare %.2f, %.2f)",
                  usual->total() / kMB, usual->dirty / kMB, bareUsual->total() / kMB,
                  bareUsual->dirty / kMB);
  } else {
    std::snprintf(figure, sizeof figure, "%.2f MB, %.2f dirty", usual->total() / kMB,
                  usual->dirty / kMB);
  }
  // Judged by the dirty pages alone: the clean ones are library code, shared again, and no
  // longer private, as soon as another process maps the same library, which on a shared
  // machine comes and goes between two readings.
  row("6", "private memory, the bench's ports", figure, "dirty < 5 MB", usual->dirty < 5 * kMB);
  const std::string more = std::to_string(kMorePorts) + " more MIDI ports";
  for (const auto& [what, memory, bare] :
       {std::tuple{"appeared", *appeared, bareAppeared},
        std::tuple{"present at its start", *among, bareAppeared}}) {
    const double added = memory.dirty - usual->dirty;
    if (bare && bareUsual) {
      std::snprintf(figure, sizeof figure, "%.2f MB, %.2f dirty (%+.2f; bare %+.2f)",
                    memory.total() / kMB, memory.dirty / kMB, added / kMB,
                    (bare->dirty - bareUsual->dirty) / kMB);
    } else {
      std::snprintf(figure, sizeof figure, "%.2f MB, %.2f dirty (%+.2f)", memory.total() / kMB,
                    memory.dirty / kMB, added / kMB);
    }
    row("6", "private memory, " + more + " " + what, figure, "dirty +-1 MB",
        std::abs(added) <= kMB);
  }
  return true;
}

// Keys plays 100,000 messages a second for 5 s at delay 0: Tarvello's CPU time while it routes
// them, less its idle CPU time over as long, a message. The idle rate is taken over 5 s before
// and 5 s after, which evens out a machine whose load drifts. The bare client, fed the same
// stream, beside it. Nothing may be lost on the way.
bool Bench::caseLoad() {
  constexpr int kSeconds = 5;
  constexpr int kPerSecond = 100000;
  constexpr int kMessages = kSeconds * kPerSecond;
  if (!startProgram(7, {})) return false;
  const bool withBare = startBare();
  const std::string program = "/proc/" + std::to_string(program_.pid());
  const std::string bare = withBare ? "/proc/" + std::to_string(bare_.pid()) : "";
  // CPU seconds of Tarvello and of the bare client, and when they were read.
  struct Reading {
    std::optional<double> program, bare;
    Clock::time_point at;
  };
  auto read = [&] {
    auto cpu = [](const std::string& folder) {
      const std::optional<Usage> usage = folder.empty() ? std::nullopt : usageOf(folder);
      return usage ? std::optional(usage->cpuSeconds) : std::nullopt;
    };
    return Reading{cpu(program), cpu(bare), Clock::now()};
  };
  pause(1s);  // start-up work is not idling
  const Reading idleFrom = read();
  pause(std::chrono::seconds(kSeconds));
  std::vector<Event> plan;
  const double spacing = sampleRate_ / kPerSecond;
  for (int n = 0; n < kMessages; ++n)
    plan.push_back(numbered(static_cast<std::uint64_t>(n * spacing), n % 2, n));
  const Reading busyFrom = read();
  const std::uint64_t start = planStart();
  for (Event& e : plan)
    e.frame += start;
  // Read as the last message goes out, at delay 0 the cycle Tarvello sends it in: the bench's
  // own matching afterwards is no part of the span.
  Reading busyTo;
  const std::optional<Outcome> outcome =
      play(std::move(plan), kMessages, {0, 0}, [&] { busyTo = read(); });
  pause(std::chrono::seconds(kSeconds));
  const Reading idleTo = read();
  bare_.stop();
  const bool ran = program_.running();
  stopProgram();
  if (!outcome) return false;
  if (!ran || !idleFrom.program || !busyFrom.program || !busyTo.program || !idleTo.program) {
    failure_ = "Tarvello ended under load. Its log (" + log_ + ") ends:\n" + lastLines(log_, 15);
    return false;
  }
  auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  const double busySpan = seconds(busyFrom.at, busyTo.at);
  const double idleSpan = seconds(idleFrom.at, idleTo.at) - busySpan;
  // Per cent of one core while playing and while idle, and the nanoseconds a message cost.
  struct Cost {
    double busy, idle, ns;
  };
  auto cost = [&](std::optional<double> Reading::*of) -> std::optional<Cost> {
    if (!(idleFrom.*of) || !(busyFrom.*of) || !(busyTo.*of) || !(idleTo.*of)) return std::nullopt;
    const double busy = *(busyTo.*of) - *(busyFrom.*of);
    const double idle = *(idleTo.*of) - *(idleFrom.*of) - busy;
    return Cost{busy / busySpan * 100, idle / idleSpan * 100,
                (busy - idle / idleSpan * busySpan) / kMessages * 1e9};
  };
  const std::optional<Cost> mine = cost(&Reading::program), bares = cost(&Reading::bare);
  const std::string what =
      std::to_string(kPerSecond) + "/s for " + std::to_string(kSeconds) + " s, delay 0: ";
  char figure[96];
  if (bares) {
    std::snprintf(figure, sizeof figure, "%.0f (bare client %.0f)", mine->ns, bares->ns);
  } else {
    std::snprintf(figure, sizeof figure, "%.0f", mine->ns);
  }
  row("7", what + "CPU ns a message over idle", figure, "", std::nullopt);
  if (bares) {
    std::snprintf(figure, sizeof figure, "%.2f/%.2f (bare client %.2f/%.2f)", mine->busy,
                  mine->idle, bares->busy, bares->idle);
  } else {
    std::snprintf(figure, sizeof figure, "%.2f/%.2f", mine->busy, mine->idle);
  }
  row("7", what + "CPU % of one core, playing/idle", figure, "", std::nullopt);
  lossRow("7", what + "lost/doubled/reordered", *outcome, false);
  // Whose loss: one the straight connection shares happened before or after Tarvello.
  int lost = 0, lostStraight = 0;
  for (const Played& p : outcome->played) {
    if (!p.at[kA].empty() || !p.at[kB].empty()) continue;
    ++lost;
    lostStraight += p.loop == 0 ? 1 : 0;
  }
  if (lost > 0) {
    notes_.push_back("case 7: " + std::to_string(lost) + " messages reached no synth, " +
                     std::to_string(lostStraight) + " of them lost on the straight connection too");
  }
  return true;
}

int Bench::run(const std::string& cases) {
  if (!openClients()) {
    std::fprintf(stderr, "frame_bench: %s\n", failure_.c_str());
    return 1;
  }
  std::printf(
      "Tarvello on JACK, in frames: %.0f Hz, %u frames a period (%.0f cycles a second), "
      "libjack %s\n",
      sampleRate_, period_, sampleRate_ / period_, jack_get_version_string());
  std::printf("%-4s %-66s %-34s %-12s %s\n", "case", "what", "figure", "target", "met");
  std::fflush(stdout);
  const std::pair<char, bool (Bench::*)()> all[] = {
      {'1', &Bench::caseDelay0}, {'2', &Bench::caseDelays}, {'3', &Bench::casePresets},
      {'4', &Bench::caseBursts}, {'5', &Bench::caseIdle},   {'6', &Bench::caseMemory},
      {'7', &Bench::caseLoad}};
  bool ran = true;
  for (const auto& [number, runCase] : all) {
    if (cases.find(number) == std::string::npos) continue;
    const std::size_t xruns = synths_.xruns().size();
    const std::size_t late = keys_.late().size() + synths_.late().size();
    ran = (this->*runCase)();
    const std::size_t xrunsDuring = synths_.xruns().size() - xruns;
    const std::size_t lateDuring = keys_.late().size() + synths_.late().size() - late;
    if (xrunsDuring + lateDuring > 0) {
      notes_.push_back("case " + std::string(1, number) + ": the server reported " +
                       std::to_string(xrunsDuring) + " xruns; the bench's clients saw " +
                       std::to_string(lateDuring) + " late cycles");
    }
    if (!ran) break;
  }
  if (!loopLatency_.empty()) {
    const auto late = std::count_if(loopLatency_.begin(), loopLatency_.end(),
                                    [](std::int64_t frames) { return frames != 0; });
    row("ref", "straight keys:out -> synths:loop, all cases: frames, median/max",
        text(percentile(loopLatency_, 50)) + "/" + text(percentile(loopLatency_, 100)) + ", " +
            text(late) + " late, " + std::to_string(loopLost_) + " lost, " +
            std::to_string(loopDoubled_) + " doubled",
        "0/0", percentile(loopLatency_, 100) == 0 && loopLost_ == 0 && loopDoubled_ == 0);
  }
  if (anyCrossed_) {
    notes_.push_back(
        "\"clear\": the messages with no xrun or late cycle from a period before to 8 after "
        "the frame they went out at or the frames they arrived at (were due at); where a row "
        "gives them, \"met\" is judged on them");
  }
  std::size_t overflow = keys_.sent().overflow() + synths_.xruns().overflow() +
                         keys_.late().overflow() + synths_.late().overflow();
  for (int p = 0; p < kPorts; ++p)
    overflow += synths_.received(p).overflow();
  if (overflow > 0) {
    notes_.push_back("the bench's records were full: " + std::to_string(overflow) +
                     " events went unrecorded, and the figures above count them as lost");
  }
  for (const std::string& note : notes_)
    std::printf("note: %s\n", note.c_str());
  if (interrupted != 0) {
    std::fprintf(stderr, "frame_bench: interrupted\n");
    return 130;
  }
  if (serverGone) {
    std::fprintf(stderr, "frame_bench: the JACK server went away\n");
    return 1;
  }
  if (!ran) {
    std::fprintf(stderr, "frame_bench: %s\n", failure_.c_str());
    return 1;
  }
  return 0;
}

void onSignal(int) {
  interrupted = 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: frame_bench [--cases 1234567] [--work DIR] [--program-arg ARG]... "
               "TARVELLO\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string cases = "1234567", work, executable;
  std::vector<std::string> programArguments;
  benchjack::onStopSignals(onSignal);
  if (argc == 3 && std::string(argv[1]) == "--pass-through") return passThrough(argv[2]);
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--cases" && i + 1 < argc) {
      cases = argv[++i];
    } else if (argument == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (argument == "--program-arg" && i + 1 < argc) {
      programArguments.emplace_back(argv[++i]);
    } else if (argument.starts_with("-") || !executable.empty()) {
      return usage();
    } else {
      executable = argument;
    }
  }
  if (executable.empty()) return usage();
  if (::access(executable.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "frame_bench: %s is not an executable\n", executable.c_str());
    return 2;
  }
  // The settings folders; a folder of the bench's own unless one is given.
  bool ownWork = false;
  if (work.empty()) {
    std::string folder = (std::filesystem::temp_directory_path() / "frame-bench.XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
      std::perror("frame_bench: mkdtemp");
      return 1;
    }
    work = folder;
    ownWork = true;
  }
  int result = 0;
  {
    Bench bench(executable, programArguments, work);
    result = bench.run(cases);
  }
  // A failed run keeps Tarvello's settings and log for a look.
  if (ownWork && result == 1) {
    std::fprintf(stderr, "frame_bench: settings and logs kept in %s\n", work.c_str());
  } else if (ownWork) {
    std::filesystem::remove_all(work);
  }
  return result;
}
