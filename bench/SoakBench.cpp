// A soak of Tarvello on JACK: the tarvello executable, started as a user starts it (--headless,
// with a settings file of the bench's own in a temporary XDG_CONFIG_HOME), routes a long stream
// of distinct messages from the bench's "keys" client to three "synth" clients, while Program
// Changes switch presets every few hundred ms, synth c vanishes (its client or its port
// closes) and returns now and then, and the JACK server is restarted in the middle.
//
// The stream: Note On/Note Off pairs, controllers, the sustain pedal down and up (half-ups
// too), and now and then a SysEx; each message carries its number in its data bytes (velocity,
// release velocity, controller value, the SysEx's body), so that each synth's stream can be
// matched message by message with what keys played. The bench routes each message by the rules
// Tarvello documents (channels by preset; a note or pedal ends where it began; SysEx to every
// open output) and counts, per synth: lost, doubled, reordered, unexpected (misrouted); and at
// each synth, stuck notes and pedals once keys has released everything.
//
// What the router cannot deliver by design is counted apart, as "sent while away": a message
// for a synth whose reading had stopped (its last cycle is known to the frame), and one played
// before the first probe (Channel Pressure, never counted) that reached the synth, after it
// came back, in the very cycle it was played in (one that came later had waited for the port,
// which says nothing of a SysEx beside it). Around a server restart keys plays nothing until
// such probes reached every synth; Tarvello not routing again within 30 s is a fault, and it is
// stopped and started again so that the soak goes on. A fault within 1 s after an xrun is
// counted apart too, as the xrun's: one the server reported, a cycle a synth saw out of step
// with the one before (left out, or run twice: JACK 2 hands a late writer's stale buffer on),
// or a cycle in which synth a or b began before keys had finished it (the server ran the graph
// out of order, and the router read keys' buffer of the cycle before).
//
// A tap client listens beside each synth and beside the router's input: a synth that reads
// otherwise than its tap, or a tap of keys that reads otherwise than keys wrote, shows the
// server handing on a buffer not of that cycle; a synth fed by a port other than the router's
// port named after it shows a wrong connection. Both are told with their time.
//
// Usage: soak_bench [--rate N] [--messages N | --seconds S] [--restarts N] [--server-pid PID]
//                   [--work DIR] [--seed N] [--program-arg ARG]... TARVELLO
// Needs a running JACK server (JACK_DEFAULT_SERVER); --server-pid names it so that the bench
// can restart it with its own command line (needed for --restarts above 0). Exit status: 0 no
// fault counted, 3 faults counted, 1 the soak could not run, 130 interrupted.
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "JackBenchClients.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM: the run ends early and reports what it counted.
volatile std::sig_atomic_t interrupted = 0;
// Set by JACK's shutdown callback of any of the bench's clients.
std::atomic<bool> serverGone{false};

constexpr int kSynths = 3;
constexpr int kVanishing = 2;  // synth c
const char* const kSynthNames[kSynths] = {"a", "b", "c"};
constexpr std::uint8_t kAllSynths = (1 << kSynths) - 1;
constexpr int kPlayedChannels = 6;  // 1 to 6; each preset spreads them over all three synths
constexpr int kProgramChannel = 16;
constexpr int kPresets = 3;
constexpr int kChannels = 16;
constexpr int kNotes = 128;

constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kControl = 0xB0;
constexpr std::uint8_t kProgramChange = 0xC0;
constexpr std::uint8_t kProbe = 0xD0;  // Channel Pressure
constexpr std::uint8_t kSysEx = 0xF0;
constexpr std::uint8_t kEndOfExclusive = 0xF7;
constexpr std::uint8_t kSustain = 64;
// Controllers without a meaning to the router: it routes them by channel alone.
constexpr std::array<std::uint8_t, 5> kControllers{1, 7, 10, 11, 74};

// The synth a preset sends a played channel to: each preset turns the channels one synth on.
int synthFor(int preset, int channel) {
  return channel < kPlayedChannels ? (channel + preset) % kSynths : 0;
}

std::uint8_t bitOf(int synth) {
  return static_cast<std::uint8_t>(1 << synth);
}

constexpr std::size_t kLongest = 32;  // bytes of the longest message played
constexpr std::size_t kKeyBytes = 8;

// What tells a message apart at a synth: its size and first bytes, which hold its number.
struct Key {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  std::uint8_t size = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const {
    std::size_t hash = key.size;
    for (const std::uint8_t byte : key.bytes)
      hash = hash * 1099511628211ULL ^ byte;
    return hash;
  }
};

Key keyOf(const std::uint8_t* data, std::size_t size) {
  Key key;
  key.size = static_cast<std::uint8_t>(std::min<std::size_t>(size, 255));
  std::memcpy(key.bytes.data(), data, std::min(size, kKeyBytes));
  return key;
}

// What one cycle of one port held: its events and their frames, hashed. The tap and the
// synth reading the same port must see the same.
struct CycleDigest {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  std::uint64_t hash = 0;
};

// When a client's process callback began or ended in a cycle, on the server's clock.
struct CycleTime {
  std::uint32_t start = 0;
  jack_time_t at = 0;
};

// Reads a port's events for the cycle into a digest.
CycleDigest digestOf(void* buffer, jack_nframes_t start) {
  CycleDigest digest{start, jack_midi_get_event_count(buffer), 14695981039346656037ULL};
  for (std::uint32_t i = 0; i < digest.count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0) continue;
    digest.hash = (digest.hash ^ event.time) * 1099511628211ULL;
    for (std::size_t b = 0; b < event.size; ++b)
      digest.hash = (digest.hash ^ event.buffer[b]) * 1099511628211ULL;
  }
  return digest;
}

// One message of the plan: what keys plays, and the synths the router's rules send it to.
struct Planned {
  std::array<std::uint8_t, kLongest> bytes{};
  std::uint8_t size = 0;
  std::uint8_t targets = 0;  // a bit per synth
  bool probe = false;
  bool stream = false;      // counted as a message of the soak (not a probe or Program Change)
  std::uint32_t frame = 0;  // the first frame of the cycle it went out in; set by keys
};

// A ring between one producer thread and one consumer thread, without locks: the producer
// writes a slot, then publishes the write count (release); the consumer reads below it
// (acquire) and hands the slot back by advancing the read count. Preallocated, so the
// process callbacks never allocate.
template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : items_(capacity), mask_(capacity - 1) {}
  bool push(const T& item) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) == items_.size()) return false;
    items_[w & mask_] = item;
    write_.store(w + 1, std::memory_order_release);
    return true;
  }
  bool full() const {
    return write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire) ==
           items_.size();
  }
  // The oldest item, for the consumer, or nullptr.
  T* front() {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return nullptr;
    return &items_[r & mask_];
  }
  void pop() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  std::size_t size() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  }

 private:
  std::vector<T> items_;
  std::size_t mask_;
  std::atomic<std::size_t> write_{0};
  std::atomic<std::size_t> read_{0};
};

// The keyboard: plays the plan at its rate, spread over each cycle, and hands back each
// message with the cycle it went out in. Also counts the server's xruns.
class Keys {
 public:
  ~Keys() { close(); }
  bool open(const std::string& name) {
    client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (client_ == nullptr) return false;
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    sampleRate_ = jack_get_sample_rate(client_);
    budget_ = 0;
    jack_set_process_callback(client_, &Keys::process, this);
    jack_set_xrun_callback(client_, &Keys::xrun, this);
    jack_on_shutdown(
        client_, [](void*) { serverGone = true; }, nullptr);
    return out_ != nullptr && jack_activate(client_) == 0;
  }
  void close() {
    if (client_ != nullptr) jack_client_close(client_);
    client_ = nullptr;
    out_ = nullptr;
  }

  jack_client_t* client() const { return client_; }
  jack_port_t* out() const { return out_; }
  std::string outName() const { return jack_port_name(out_); }
  void setRate(double perSecond) { rate_.store(perSecond); }
  // Filled by the main thread, played by the process callback.
  Ring<Planned>& plan() { return plan_; }
  // What went out, in order; read by the main thread.
  Ring<Planned>& sent() { return sent_; }
  // The frames at which the server reported xruns, as near as the report comes.
  Ring<std::uint32_t>& xruns() { return xruns_; }
  // Each cycle it wrote something in, as written.
  Ring<CycleDigest>& written() { return written_; }
  // When it finished each cycle: everything downstream of it must begin later.
  Ring<CycleTime>& finished() { return finished_; }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto& keys = *static_cast<Keys*>(self);
    const jack_nframes_t start = jack_last_frame_time(keys.client_);
    void* buffer = jack_port_get_buffer(keys.out_, frames);
    jack_midi_clear_buffer(buffer);
    const double share = keys.rate_.load(std::memory_order_relaxed) * frames / keys.sampleRate_;
    // A dry plan saves up no debt: keys never plays faster than its rate to catch up.
    keys.budget_ = std::min(keys.budget_ + share, share + 1);
    const auto count = std::min(static_cast<std::size_t>(keys.budget_), keys.plan_.size());
    for (std::size_t i = 0; i < count; ++i) {
      Planned* next = keys.plan_.front();
      if (next == nullptr || keys.sent_.full()) break;
      const auto offset = static_cast<jack_nframes_t>(i * frames / count);
      if (jack_midi_event_write(buffer, offset, next->bytes.data(), next->size) != 0) break;
      next->frame = start;
      keys.sent_.push(*next);
      keys.plan_.pop();
      keys.budget_ -= 1;
    }
    const CycleDigest written = digestOf(buffer, start);
    if (written.count > 0) keys.written_.push(written);
    keys.finished_.push({start, jack_get_time()});
    return 0;
  }
  static int xrun(void* self) {
    auto& keys = *static_cast<Keys*>(self);
    keys.xruns_.push(jack_frame_time(keys.client_));
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  double sampleRate_ = 48000;
  std::atomic<double> rate_{1000};
  double budget_ = 0;  // the process callback's
  Ring<Planned> plan_{1 << 15};
  Ring<Planned> sent_{1 << 18};
  Ring<std::uint32_t> xruns_{1 << 12};
  Ring<CycleDigest> written_{1 << 14};
  Ring<CycleTime> finished_{1 << 14};
};

// A synthesizer: a client of its own with one port, "in", recording what it receives. It can
// stop reading and say the last cycle it read in, close its port or its client, and come back.
class Synth {
 public:
  struct Received {
    Key key;
    std::uint32_t frame = 0;
  };

  ~Synth() { close(); }
  bool open(const std::string& name) {
    name_ = name;
    client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (client_ == nullptr) return false;
    stepping_ = false;  // a new client, perhaps of a new server: its cycles start afresh
    jack_set_process_callback(client_, &Synth::process, this);
    jack_on_shutdown(
        client_, [](void*) { serverGone = true; }, nullptr);
    return openPort() && jack_activate(client_) == 0;
  }
  bool openPort() {
    jack_port_t* port =
        jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port == nullptr) return false;
    portName_ = jack_port_name(port);
    port_.store(port, std::memory_order_release);
    reading_.store(true, std::memory_order_release);
    return true;
  }
  // Stops reading and returns the first frame of the last cycle it read in, once a cycle has
  // seen it stop; nullopt when no cycle came within 2 s.
  std::optional<std::uint32_t> stopReading() {
    stopped_.store(false);
    reading_.store(false, std::memory_order_release);
    const auto until = Clock::now() + 2s;
    while (!stopped_.load(std::memory_order_acquire)) {
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
    return lastRead_.load(std::memory_order_relaxed);
  }
  // After stopReading: the callback no longer touches the port.
  void closePort() {
    jack_port_t* port = port_.exchange(nullptr);
    if (port != nullptr && client_ != nullptr) jack_port_unregister(client_, port);
  }
  void close() {
    reading_.store(false);
    port_.store(nullptr);
    if (client_ != nullptr) jack_client_close(client_);
    client_ = nullptr;
  }

  jack_client_t* client() const { return client_; }
  jack_port_t* port() const { return port_.load(); }
  const std::string& portName() const { return portName_; }
  const std::string& name() const { return name_; }
  Ring<Received>& received() { return received_; }
  // The first frames of cycles that did not follow the one before (left out, or run twice):
  // an xrun, seen where it happened, while the server's report may come much later.
  Ring<std::uint32_t>& outOfStep() { return outOfStep_; }
  // Each cycle that brought something, as read.
  Ring<CycleDigest>& digests() { return digests_; }
  // When it began each cycle it read in.
  Ring<CycleTime>& began() { return began_; }
  std::uint64_t overflow() const { return overflow_.load(); }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto& synth = *static_cast<Synth*>(self);
    if (!synth.reading_.load(std::memory_order_acquire)) {
      synth.stopped_.store(true, std::memory_order_release);
      synth.stepping_ = false;
      return 0;
    }
    jack_port_t* port = synth.port_.load(std::memory_order_acquire);
    const jack_nframes_t start = jack_last_frame_time(synth.client_);
    synth.began_.push({start, jack_get_time()});
    // Pushed before what the cycle brought, so that the bench knows it when it counts that.
    if (synth.stepping_ && start != synth.nextStart_) synth.outOfStep_.push(start);
    synth.stepping_ = true;
    synth.nextStart_ = start + frames;
    void* buffer = jack_port_get_buffer(port, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    if (count > 0) synth.digests_.push(digestOf(buffer, start));
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      if (!synth.received_.push({keyOf(event.buffer, event.size), start + event.time}))
        synth.overflow_.fetch_add(1, std::memory_order_relaxed);
    }
    synth.lastRead_.store(start, std::memory_order_relaxed);
    return 0;
  }

  std::string name_;
  std::string portName_;
  jack_client_t* client_ = nullptr;
  std::atomic<jack_port_t*> port_{nullptr};
  std::atomic<bool> reading_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint32_t> lastRead_{0};
  Ring<Received> received_{1 << 18};
  Ring<std::uint32_t> outOfStep_{1 << 12};
  Ring<CycleDigest> digests_{1 << 14};
  Ring<CycleTime> began_{1 << 14};
  bool stepping_ = false;         // process thread: nextStart_ is known
  jack_nframes_t nextStart_ = 0;  // process thread
  std::atomic<std::uint64_t> overflow_{0};
};

// Listens beside each synth, on a port of its own connected to whatever feeds the synth's
// port: the tap and the synth must read the same events in each cycle. A synth that gets
// another synth's messages while its tap agrees was fed them by the port feeding it (the
// router's doing); one whose tap heard otherwise was handed a buffer not of its connection.
// One more port listens beside the router's input, to keys: what it reads in a cycle must be
// what keys wrote in that cycle.
class Tap {
 public:
  ~Tap() { close(); }
  bool open(const std::string& name) {
    client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (client_ == nullptr) return false;
    for (int s = 0; s <= kSynths; ++s) {
      ports_[static_cast<std::size_t>(s)] =
          jack_port_register(client_, s == kSynths ? "keys" : kSynthNames[s],
                             JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
      if (ports_[static_cast<std::size_t>(s)] == nullptr) return false;
    }
    jack_set_process_callback(client_, &Tap::process, this);
    return jack_activate(client_) == 0;
  }
  void close() {
    if (client_ != nullptr) jack_client_close(client_);
    client_ = nullptr;
    ports_.fill(nullptr);
  }
  // Connects the tap of a synth (kSynths: of keys) to exactly the ports feeding it.
  void follow(int synth, const std::vector<std::string>& sources) {
    jack_port_t* port = ports_[static_cast<std::size_t>(synth)];
    if (client_ == nullptr || port == nullptr) return;
    const std::string own = jack_port_name(port);
    const std::vector<std::string> now = benchjack::connectionsOf(client_, port);
    for (const std::string& source : now) {
      if (std::find(sources.begin(), sources.end(), source) == sources.end())
        jack_disconnect(client_, source.c_str(), own.c_str());
    }
    for (const std::string& source : sources) {
      if (std::find(now.begin(), now.end(), source) == now.end())
        jack_connect(client_, source.c_str(), own.c_str());
    }
  }
  Ring<CycleDigest>& digests(int synth) { return digests_[static_cast<std::size_t>(synth)]; }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto& tap = *static_cast<Tap*>(self);
    const jack_nframes_t start = jack_last_frame_time(tap.client_);
    for (std::size_t s = 0; s <= kSynths; ++s) {
      const CycleDigest digest = digestOf(jack_port_get_buffer(tap.ports_[s], frames), start);
      if (digest.count > 0) tap.digests_[s].push(digest);
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  std::array<jack_port_t*, kSynths + 1> ports_{};
  std::array<Ring<CycleDigest>, kSynths + 1> digests_{
      Ring<CycleDigest>(1 << 14), Ring<CycleDigest>(1 << 14), Ring<CycleDigest>(1 << 14),
      Ring<CycleDigest>(1 << 14)};
};

// The JACK server the script started, taken over so that it can be restarted alike: SIGTERM,
// wait until it has gone, the same command line again. A server started here is the bench's
// child, stopped with SIGTERM and waited for at the end.
class Server {
 public:
  ~Server() { stop(); }

  bool adopt(pid_t pid, std::string& failure) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    command_.clear();
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\0', at);
      command_.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    if (command_.empty()) {
      failure = "no process " + std::to_string(pid) + " to restart as the JACK server";
      return false;
    }
    pid_ = pid;
    own_ = false;
    return true;
  }
  bool adopted() const { return !command_.empty(); }

  // SIGTERM, and waits until the process has ended (a child of the script stays a zombie
  // until the script reaps it, but the server is gone).
  bool stop() {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + 15s;
    bool ended = false;
    while (!ended && Clock::now() < until) {
      if (own_) {
        ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      } else {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        ended = !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
      }
      if (!ended) std::this_thread::sleep_for(20ms);
    }
    if (!ended && own_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return ended;
  }

  // Starts the command line again, its output appended to log, and waits until it answers.
  bool start(const std::string& log, std::string& failure) {
    pid_ = benchjack::spawnWithLog(command_, nullptr, log, true);
    own_ = true;
    if (pid_ < 0) {
      failure = "could not start " + command_.front();
      return false;
    }
    // libjack tells every failed look on standard error.
    jack_set_error_function([](const char*) {});
    const auto until = Clock::now() + 15s;
    while (Clock::now() < until && interrupted == 0) {
      if (jack_client_t* probe = jack_client_open("soak-wait", JackNoStartServer, nullptr)) {
        jack_client_close(probe);
        jack_set_error_function([](const char* message) { std::fprintf(stderr, "%s\n", message); });
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    failure = "the JACK server did not start again (log: " + log + ")";
    return false;
  }

 private:
  std::vector<std::string> command_;
  pid_t pid_ = -1;
  bool own_ = false;
};

// The stream keys plays, and where the router's rules send each message: by the preset's
// channel routing, except that a note ends on the synth where it began, and a pedal message
// goes to every synth its pedal is down on besides the routed one (it is lifted everywhere
// only by value 0). Every stream message carries its number n in its data bytes.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  Planned next() {
    const double r = std::uniform_real_distribution<double>(0, 1)(random_);
    Planned planned;
    if (r < 0.001) {
      planned = sysEx();
    } else if (held_ == 0 || (held_ < 24 && r < 0.36)) {
      planned = noteOn();
    } else if (r < 0.70) {
      planned = noteOff(pick(held_));
    } else if (r < 0.78) {
      planned = pedal(pick(kPlayedChannels));
    } else {
      planned = control();
    }
    planned.stream = true;
    ++number_;
    return planned;
  }

  Planned programChange() {
    preset_ = (preset_ + 1 + pick(kPresets - 1)) % kPresets;
    ++programChanges_;
    return make({static_cast<std::uint8_t>(kProgramChange | (kProgramChannel - 1)),
                 static_cast<std::uint8_t>(preset_)},
                0);
  }

  // Channel Pressure on a channel the preset routes to synth, its value a number of its own.
  Planned probe(int synth) {
    const int channel = (synth - preset_ + kSynths) % kSynths + kSynths * pick(2);
    Planned planned = make({static_cast<std::uint8_t>(kProbe | channel),
                            static_cast<std::uint8_t>(probeNumber_++ & 0x7F)},
                           bitOf(synth));
    planned.probe = true;
    return planned;
  }

  // Note Offs for every note down, and every pedal lifted (value 0).
  std::vector<Planned> releaseAll() {
    std::vector<Planned> all;
    while (held_ > 0) {
      all.push_back(noteOff(0));
      all.back().stream = true;
      ++number_;
    }
    for (int channel = 0; channel < kPlayedChannels; ++channel) {
      if (pedalDown_[static_cast<std::size_t>(channel)] ||
          pressed_[static_cast<std::size_t>(channel)] != 0) {
        all.push_back(pedalMessage(channel, 0));
        all.back().stream = true;
        ++number_;
      }
    }
    return all;
  }

  std::uint64_t programChanges() const { return programChanges_; }

 private:
  struct Held {
    std::uint8_t note;
    int synth;
  };

  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }
  std::uint8_t low7(std::uint64_t n) const { return static_cast<std::uint8_t>(n & 0x7F); }
  Planned make(std::initializer_list<std::uint8_t> bytes, std::uint8_t targets) {
    Planned planned;
    std::copy(bytes.begin(), bytes.end(), planned.bytes.begin());
    planned.size = static_cast<std::uint8_t>(bytes.size());
    planned.targets = targets;
    return planned;
  }

  Planned noteOn() {
    const int channel = pick(kPlayedChannels);
    auto& held = notes_[static_cast<std::size_t>(channel)];
    std::uint8_t note = 0;
    do {
      note = static_cast<std::uint8_t>(21 + pick(88));
    } while (std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.note == note; }));
    const int synth = synthFor(preset_, channel);
    held.push_back({note, synth});
    ++held_;
    return make({static_cast<std::uint8_t>(kNoteOn | channel), note,
                 static_cast<std::uint8_t>(1 + number_ % 127)},
                bitOf(synth));
  }

  // The index-th note down, counted over the channels.
  Planned noteOff(int index) {
    for (int channel = 0; channel < kPlayedChannels; ++channel) {
      auto& held = notes_[static_cast<std::size_t>(channel)];
      if (index >= static_cast<int>(held.size())) {
        index -= static_cast<int>(held.size());
        continue;
      }
      const Held note = held[static_cast<std::size_t>(index)];
      held.erase(held.begin() + index);
      --held_;
      return make({static_cast<std::uint8_t>(kNoteOff | channel), note.note, low7(number_)},
                  bitOf(note.synth));
    }
    return {};
  }

  // Down (64 to 127), or up: mostly fully (0), sometimes half (1 to 63).
  Planned pedal(int channel) {
    const auto c = static_cast<std::size_t>(channel);
    if (!pedalDown_[c]) return pedalMessage(channel, static_cast<std::uint8_t>(64 + number_ % 64));
    return pedalMessage(channel,
                        number_ % 4 == 0 ? static_cast<std::uint8_t>(1 + number_ % 63) : 0);
  }

  Planned pedalMessage(int channel, std::uint8_t value) {
    const auto c = static_cast<std::size_t>(channel);
    const std::uint8_t current = bitOf(synthFor(preset_, channel));
    if (value >= 64) pressed_[c] |= current;
    const std::uint8_t targets = pressed_[c] | current;
    if (value == 0) pressed_[c] = 0;
    pedalDown_[c] = value >= 64;
    return make({static_cast<std::uint8_t>(kControl | channel), kSustain, value}, targets);
  }

  Planned control() {
    const int channel = pick(kPlayedChannels);
    return make({static_cast<std::uint8_t>(kControl | channel),
                 kControllers[number_ / 128 % kControllers.size()], low7(number_)},
                bitOf(synthFor(preset_, channel)));
  }

  // F0 7D (non-commercial), the number in four 7-bit bytes, up to 23 more bytes, F7.
  Planned sysEx() {
    Planned planned;
    std::size_t at = 0;
    planned.bytes[at++] = kSysEx;
    planned.bytes[at++] = 0x7D;
    for (int shift = 0; shift < 28; shift += 7)
      planned.bytes[at++] = low7(number_ >> shift);
    for (std::uint64_t i = 0; i < number_ % 24; ++i)
      planned.bytes[at++] = low7(number_ + i);
    planned.bytes[at++] = kEndOfExclusive;
    planned.size = static_cast<std::uint8_t>(at);
    planned.targets = kAllSynths;
    return planned;
  }

  std::mt19937_64 random_;
  std::uint64_t number_ = 0;
  int preset_ = 0;
  std::array<std::vector<Held>, kPlayedChannels> notes_;
  int held_ = 0;
  std::array<std::uint8_t, kPlayedChannels> pressed_{};  // synths the sustain is down on
  std::array<bool, kPlayedChannels> pedalDown_{};        // as keys last played it
  std::uint64_t programChanges_ = 0;
  std::uint8_t probeNumber_ = 0;
};

// Whether a synth's messages are expected (Present), or counted as sent while away: from its
// last cycle read (Closing, then Away) until the first probe that reached it after it came
// back (Returning).
enum class Presence { Present, Closing, Away, Returning };

// A message the bench awaits at a synth.
struct Awaited {
  Key key;
  std::uint32_t frame = 0;  // the cycle keys played it in
  int epoch = 0;            // of the server's lives
  Clock::time_point at;     // when the bench learnt it was sent
};

// The messages a synth should still receive, in the order keys played them, each found by its
// key wherever it stands: after a burst of losses, however long, what comes next still finds
// its place, and what was passed over counts as missing. Taken only from the front, and from
// the back as a synth vanishes.
class AwaitedQueue {
 public:
  bool empty() const { return entries_.empty(); }
  const Awaited& front() const { return entries_.front(); }
  const Awaited& back() const { return entries_.back(); }
  std::deque<Awaited>::const_iterator begin() const { return entries_.begin(); }
  std::deque<Awaited>::const_iterator end() const { return entries_.end(); }
  bool contains(const Key& key) const { return positions_.contains(key); }

  void push(const Awaited& entry) {
    positions_[entry.key].push_back(first_ + entries_.size());
    entries_.push_back(entry);
  }
  void popFront() {
    forget(entries_.front().key, &std::deque<std::uint64_t>::pop_front);
    entries_.pop_front();
    ++first_;
  }
  void popBack() {
    forget(entries_.back().key, &std::deque<std::uint64_t>::pop_back);
    entries_.pop_back();
  }
  void clear() {
    entries_.clear();
    positions_.clear();
    first_ = 0;
  }
  // The first with this key played no later than the cycle it came in: how many stand before
  // it, or none.
  std::optional<std::size_t> find(const Key& key, int epoch, std::uint32_t cycle) const {
    const auto found = positions_.find(key);
    if (found == positions_.end()) return std::nullopt;
    const std::size_t index = found->second.front() - first_;
    const Awaited& entry = entries_[index];
    if (entry.epoch == epoch && static_cast<std::int32_t>(entry.frame - cycle) > 0)
      return std::nullopt;  // not played yet: another message with the same bytes came
    return index;
  }

 private:
  using Positions = std::deque<std::uint64_t>;
  void forget(const Key& key, void (Positions::*pop)()) {
    const auto found = positions_.find(key);
    (found->second.*pop)();
    if (found->second.empty()) positions_.erase(found);
  }

  std::deque<Awaited> entries_;
  std::uint64_t first_ = 0;  // the number of entries_.front(), counting every one pushed
  std::unordered_map<Key, Positions, KeyHash> positions_;  // each key's numbers, in order
};

// What the bench knows of one synth: the messages it should still receive, in order, and what
// it counted.
struct Book {
  struct Pending {
    Key key;
    bool probe = false;
    Awaited entry;
  };

  Presence presence = Presence::Returning;
  std::uint32_t cut = 0;       // Closing: the last cycle read
  std::uint32_t backFrom = 0;  // the cycle of the probe that ended the last time away
  Clock::time_point lastProbe;
  int probesLate = 0;  // probes that came, but not in the cycle they were played in
  Clock::time_point returned;
  AwaitedQueue expected;
  // Skipped over, in order: lost once aged, unless they came late (reordered). Those that came
  // stay in the queue until aged, and are found by key: after a burst of faults many are
  // missing, and a search among them would leave the bench behind the stream.
  std::deque<Awaited> missing;
  std::unordered_map<Key, std::uint32_t, KeyHash> stillMissing;  // of missing, by key
  // The last matched, for doubles: a few cycles' worth, so that a cycle read twice shows.
  static constexpr std::size_t kRecent = 1024;
  std::deque<Key> recent;
  std::vector<Pending> pending;  // Returning: sent to it, split at the probe that reaches it
  std::bitset<kChannels * kNotes> notes;  // at the synth, since it last came back
  std::array<std::uint8_t, kChannels> sustain{};

  // Faults near an xrun are counted apart, in atXrun, whatever their kind.
  std::uint64_t expectedCount = 0, delivered = 0, lost = 0, doubled = 0, reordered = 0,
                unexpected = 0, atXrun = 0, away = 0, awayDelivered = 0;
  std::vector<std::string> samples;  // the first faults not near an xrun, for the report

  void skip(const Awaited& entry) {
    missing.push_back(entry);
    ++stillMissing[entry.key];
  }
  // Whether one with this key is still missing; it no longer is.
  bool takeMissing(const Key& key) {
    const auto found = stillMissing.find(key);
    if (found == stillMissing.end()) return false;
    if (--found->second == 0) stillMissing.erase(found);
    return true;
  }
  bool waiting() const { return !expected.empty() || !stillMissing.empty(); }
};

std::string hex(const Key& key) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < std::min<std::size_t>(key.size, kKeyBytes); ++i) {
    std::snprintf(byte, sizeof byte, "%02X ", key.bytes[i]);
    text += byte;
  }
  if (key.size > kKeyBytes) text += "... (" + std::to_string(key.size) + " bytes)";
  return text;
}

struct Options {
  double rate = 1000;
  std::uint64_t messages = 0;
  double seconds = 0;
  int restarts = 1;
  pid_t serverPid = -1;
  std::uint64_t seed = 20261215;
  std::string work;
  std::string executable;
  std::vector<std::string> programArguments;
};

class Bench {
 public:
  explicit Bench(const Options& options)
      : options_(options),
        program_(options.executable, options.programArguments),
        generator_(options.seed),
        random_(options.seed + 1) {}

  // 0: ran and counted no fault; 3: counted faults; 1: could not run; 130: interrupted.
  int run();

 private:
  bool openClients();
  void closeClients();
  void writeSettings(const std::string& file) const;
  bool startProgram();
  bool restartProgram();
  bool waitUntilPresent(std::chrono::seconds timeout);
  void step();
  void drain();
  void classify(const Planned& sent);
  void take(int synth, const Synth::Received& received);
  void age(Book& book, Clock::time_point now);
  void loseAll(Book& book);
  void lose(Book& book, const Awaited& entry);
  bool nearXrun(int epoch, std::uint32_t frame) const;
  // Where the xrun report nearest a fault came, for the report: the window above is a guess.
  std::string nearestXrun(int epoch, std::uint32_t frame) const;
  // Where else a message that came unexpected was due: tells a misrouting (due elsewhere, and
  // missing or still awaited there) from a message sent twice (due elsewhere, and come there).
  std::string dueElsewhere(int synth, const Key& key) const;
  void tallyStuck(Book& book);
  // Each synth fed only by the router's port named after it, and its tap by the same.
  void watchConnections();
  // A synth's cycles against its tap's.
  void compareWithTap(int synth);
  // Whether synths a and b, always fed through the router by keys, began each cycle after
  // keys had finished it: one that began before was run out of the graph's order.
  void checkOrder();
  bool vanish();
  bool comeBack();
  bool settle();
  bool restartServer();
  bool playAll(std::vector<Planned> plan);
  bool failed(const std::string& why);
  void progress(bool final);
  std::uint64_t faults() const;
  double seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  Options options_;
  benchjack::Program program_;
  Server server_;
  Keys keys_;
  std::array<Synth, kSynths> synths_;
  std::array<Book, kSynths> books_;
  Tap tap_;
  // By synth, and last (kSynths) keys' written against the tap's read of the router's input.
  std::array<std::deque<CycleDigest>, kSynths + 1> synthCycles_, tapCycles_;
  std::array<std::uint64_t, kSynths + 1> tapDisagrees_{}, tapAgrees_{};
  std::array<std::uint64_t, kSynths> wronglyFed_{};
  std::array<std::string, kSynths> feeding_;                     // as last seen
  std::unordered_map<std::uint32_t, jack_time_t> keysFinished_;  // by cycle
  std::deque<std::uint32_t> keysCycles_;                         // keysFinished_'s, in order
  std::array<std::deque<CycleTime>, kSynths> synthsBegan_;
  std::uint64_t outOfOrder_ = 0;  // of xruns_, cycles run out of the graph's order
  Clock::time_point nextWatch_;
  Generator generator_;
  std::mt19937_64 random_;
  std::string suffix_ = "-" + std::to_string(::getpid());
  std::string log_;
  std::uint32_t period_ = 128;
  double sampleRate_ = 48000;
  int epoch_ = 0;
  std::vector<std::pair<int, std::uint32_t>> xruns_;  // epoch and frame
  std::uint64_t outOfStep_ = 0;  // of xruns_, those seen at the synths rather than reported
  bool paused_ = false;          // nothing but probes is planned
  bool vanishByClient_ = true;   // alternates with closing the port
  Clock::time_point started_, nextProgramChange_, nextVanish_, returnAt_, lastProgress_;
  std::uint64_t streamSent_ = 0, programChangesSent_ = 0, vanishings_ = 0, restartsDone_ = 0;
  std::uint64_t stuckNotes_ = 0, stuckPedals_ = 0;
  std::uint64_t programRestarts_ = 0;  // Tarvello did not come back to a restarted server
  std::vector<std::string> notes_;     // told at the end
  std::string failure_;
};

bool Bench::failed(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  return false;
}

bool Bench::openClients() {
  if (!keys_.open("keys" + suffix_)) return failed("no JACK server answers for keys");
  for (int s = 0; s < kSynths; ++s) {
    if (!synths_[static_cast<std::size_t>(s)].open(std::string("synth-") + kSynthNames[s] +
                                                   suffix_))
      return failed(std::string("synth ") + kSynthNames[s] + " could not open");
  }
  if (!tap_.open("tap" + suffix_)) return failed("the tap could not open");
  for (int s = 0; s <= kSynths; ++s) {
    synthCycles_[static_cast<std::size_t>(s)].clear();
    tapCycles_[static_cast<std::size_t>(s)].clear();
  }
  feeding_.fill({});
  keysFinished_.clear();
  keysCycles_.clear();
  for (auto& began : synthsBegan_)
    began.clear();
  period_ = jack_get_buffer_size(keys_.client());
  sampleRate_ = jack_get_sample_rate(keys_.client());
  for (Book& book : books_) {
    book.presence = Presence::Returning;
    book.pending.clear();
    book.probesLate = 0;
    book.returned = Clock::now();
  }
  return true;
}

void Bench::closeClients() {
  tap_.close();
  keys_.close();
  for (Synth& synth : synths_)
    synth.close();
}

void Bench::writeSettings(const std::string& file) const {
  std::ofstream ini(file);
  ini << "[TarvelloEngine]\nMidiInDeviceName=" << keys_.outName() << " (1.0)"
      << "\nProgramChangeChannel=" << kProgramChannel << "\nPresetIndex=0\n";
  ini << "[MidiOutDelays]\nMidiOutNumDevs=" << kSynths << "\n";
  for (int s = 0; s < kSynths; ++s) {
    ini << "Device" << s << "=" << synths_[static_cast<std::size_t>(s)].portName()
        << " (1.0)\nDelay" << s << "=0\n";
  }
  // Program Change n selects the preset at position n: "default", then the named ones.
  ini << "[Presets]\nPresetsCount=" << kPresets - 1 << "\n";
  for (int p = 1; p < kPresets; ++p)
    ini << "PresetName" << p << "=turned" << p << "\n";
  for (int p = 0; p < kPresets; ++p) {
    ini << "[Preset_" << (p == 0 ? std::string("default") : "turned" + std::to_string(p)) << "]\n";
    for (int channel = 0; channel < kChannels; ++channel) {
      ini << "Device" << channel << "="
          << synths_[static_cast<std::size_t>(synthFor(p, channel))].portName() << " (1.0)\n";
    }
  }
}

bool Bench::startProgram() {
  const std::string config = options_.work + "/config";
  std::filesystem::create_directories(config);
  const std::string name = std::filesystem::path(program_.executable()).filename().string();
  writeSettings(config + "/" + name + ".ini");
  log_ = options_.work + "/" + name + ".log";
  if (!program_.start(config, log_)) return failed("could not start " + program_.executable());
  return waitUntilPresent(30s);
}

// Tarvello did not come back to the restarted server: a fault, told with its log; it is
// stopped (killed when SIGTERM does not end it) and started again, so that the soak goes on.
bool Bench::restartProgram() {
  notes_.push_back("after server restart " + std::to_string(restartsDone_ + 1) + ": " + failure_);
  failure_.clear();
  ++programRestarts_;
  if (const std::string note = program_.stop(); !note.empty())
    notes_.push_back("Tarvello at its stop: " + note);
  const std::string name = std::filesystem::path(program_.executable()).filename().string();
  log_ = options_.work + "/" + name + "-" + std::to_string(programRestarts_ + 1) + ".log";
  if (!program_.start(options_.work + "/config", log_))
    return failed("could not start " + program_.executable());
  return waitUntilPresent(30s);
}

// Probes every synth that is Returning until each has one, playing nothing else meanwhile.
bool Bench::waitUntilPresent(std::chrono::seconds timeout) {
  const bool was = paused_;
  paused_ = true;
  const auto until = Clock::now() + timeout;
  auto present = [&] {
    return std::all_of(books_.begin(), books_.end(),
                       [](const Book& b) { return b.presence == Presence::Present; });
  };
  while (!present() && interrupted == 0 && Clock::now() < until && program_.running()) {
    step();
    std::this_thread::sleep_for(2ms);
  }
  paused_ = was;
  if (present()) return true;
  std::string which;
  for (int s = 0; s < kSynths; ++s) {
    const Synth& synth = synths_[static_cast<std::size_t>(s)];
    const Book& book = books_[static_cast<std::size_t>(s)];
    if (book.presence != Presence::Present)
      which += " " + synth.portName() + " <- " +
               benchjack::joined(benchjack::connectionsOf(synth.client(), synth.port())) + " (" +
               std::to_string(book.probesLate) + " probes came late);";
  }
  return failed(std::string(program_.running() ? "Tarvello did not route to" : "Tarvello ended:") +
                which + " " + keys_.outName() + " -> " +
                benchjack::joined(benchjack::connectionsOf(keys_.client(), keys_.out())) +
                ". Its log (" + log_ + ") ends:\n" + benchjack::lastLines(log_, 15));
}

// One turn of the main loop: probes for synths that came back, the stream while not paused,
// then what came back.
void Bench::step() {
  const auto now = Clock::now();
  Ring<Planned>& plan = keys_.plan();
  for (int s = 0; s < kSynths; ++s) {
    Book& book = books_[static_cast<std::size_t>(s)];
    if (book.presence == Presence::Returning && now - book.lastProbe > 50ms && !plan.full()) {
      plan.push(generator_.probe(s));
      book.lastProbe = now;
    }
  }
  if (!paused_) {
    if (now >= nextProgramChange_ && !plan.full()) {
      plan.push(generator_.programChange());
      nextProgramChange_ =
          now + std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 500)(random_));
    }
    // About 40 ms ahead: enough for the loop's own pauses, little for the probes to wait.
    const auto ahead = std::max<std::size_t>(64, static_cast<std::size_t>(options_.rate * 0.04));
    while (plan.size() < ahead && !plan.full())
      plan.push(generator_.next());
  }
  drain();
}

// What the synths have received is counted first, then what keys sent is taken in, then those
// received: whatever a synth received was sent before it, so its message is known by then. Taken
// as they stand at the end, a cycle that ran while keys' messages were taken in would bring the
// synths messages the bench does not know yet (each counted unexpected, and lost).
void Bench::drain() {
  std::array<std::size_t, kSynths> arrived{};
  for (int s = 0; s < kSynths; ++s)
    arrived[static_cast<std::size_t>(s)] = synths_[static_cast<std::size_t>(s)].received().size();
  while (Planned* sent = keys_.sent().front()) {
    classify(*sent);
    keys_.sent().pop();
  }
  while (std::uint32_t* frame = keys_.xruns().front()) {
    xruns_.emplace_back(epoch_, *frame);
    keys_.xruns().pop();
  }
  for (Synth& synth : synths_) {
    while (std::uint32_t* frame = synth.outOfStep().front()) {
      xruns_.emplace_back(epoch_, *frame);
      ++outOfStep_;
      synth.outOfStep().pop();
    }
  }
  for (int s = 0; s < kSynths; ++s) {
    Ring<Synth::Received>& received = synths_[static_cast<std::size_t>(s)].received();
    for (std::size_t n = arrived[static_cast<std::size_t>(s)]; n > 0; --n) {
      take(s, *received.front());
      received.pop();
    }
    compareWithTap(s);
  }
  compareWithTap(kSynths);
  checkOrder();
  if (Clock::now() >= nextWatch_) {
    watchConnections();
    nextWatch_ = Clock::now() + 1s;
  }
  const auto now = Clock::now();
  for (Book& book : books_)
    age(book, now);
}

void Bench::classify(const Planned& sent) {
  if (sent.stream) ++streamSent_;
  if ((sent.bytes[0] & 0xF0) == kProgramChange) ++programChangesSent_;
  const Awaited entry{keyOf(sent.bytes.data(), sent.size), sent.frame, epoch_, Clock::now()};
  for (int s = 0; s < kSynths; ++s) {
    if ((sent.targets & bitOf(s)) == 0) continue;
    Book& book = books_[static_cast<std::size_t>(s)];
    if (sent.probe) {
      if (book.presence == Presence::Returning) book.pending.push_back({entry.key, true, entry});
      continue;
    }
    switch (book.presence) {
      case Presence::Present:
        book.expected.push(entry);
        ++book.expectedCount;
        break;
      case Presence::Closing:
        if (static_cast<std::int32_t>(sent.frame - book.cut) <= 0) {
          book.expected.push(entry);
          ++book.expectedCount;
        } else {
          ++book.away;
        }
        break;
      case Presence::Away:
        ++book.away;
        break;
      case Presence::Returning:
        book.pending.push_back({entry.key, false, entry});
        break;
    }
  }
}

void Bench::take(int synth, const Synth::Received& received) {
  Book& book = books_[static_cast<std::size_t>(synth)];
  const Key& key = received.key;
  const std::uint8_t status = key.bytes[0] & 0xF0;
  if (status == kProbe) {
    if (book.presence != Presence::Returning) return;
    // Probe numbers come round again after 128: the latest with this one is the one that came.
    const auto last = std::find_if(book.pending.rbegin(), book.pending.rend(),
                                   [&](const Book::Pending& p) { return p.probe && p.key == key; });
    if (last == book.pending.rend()) return;
    const auto probe = std::prev(last.base());
    // One that waited for the port (to its open, or to its connection) says nothing of what
    // went meanwhile: a SysEx goes only to ports open when it comes. One that came in the
    // cycle it was played in found the port open and connected.
    if (received.frame - probe->entry.frame >= period_) {
      ++book.probesLate;
      return;
    }
    // Everything for it after this probe must come, in order, as from a synth never away.
    for (auto p = book.pending.begin(); p != probe; ++p)
      book.away += p->probe ? 0 : 1;
    for (auto p = probe + 1; p != book.pending.end(); ++p) {
      if (p->probe) continue;
      Awaited entry = p->entry;
      entry.at = Clock::now();
      book.expected.push(entry);
      ++book.expectedCount;
    }
    book.backFrom = probe->entry.frame;
    book.pending.clear();
    book.presence = Presence::Present;
    return;
  }
  const int channel = key.bytes[0] & 0x0F;
  if (status == kNoteOn || status == kNoteOff) {
    book.notes.set(static_cast<std::size_t>(channel * kNotes + (key.bytes[1] & 0x7F)),
                   status == kNoteOn && key.bytes[2] != 0);
  } else if (status == kControl && key.bytes[1] == kSustain) {
    book.sustain[static_cast<std::size_t>(channel)] = key.bytes[2];
  }
  if (book.presence != Presence::Present && book.presence != Presence::Closing) {
    ++book.awayDelivered;
    return;
  }
  auto remember = [&] {
    ++book.delivered;
    book.recent.push_back(key);
    if (book.recent.size() > Book::kRecent) book.recent.pop_front();
  };
  if (const auto skipped = book.expected.find(key, epoch_, received.frame)) {
    // Those before it were skipped: lost, unless they still come.
    for (std::size_t i = 0; i < *skipped; ++i) {
      book.skip(book.expected.front());
      book.expected.popFront();
    }
    book.expected.popFront();
    remember();
    return;
  }
  const bool xrun = nearXrun(epoch_, received.frame);
  if (book.takeMissing(key)) {
    ++(xrun ? book.atXrun : book.reordered);
    remember();
    return;
  }
  if (std::find(book.recent.begin(), book.recent.end(), key) != book.recent.end()) {
    ++(xrun ? book.atXrun : book.doubled);
    if (!xrun && book.samples.size() < 10)
      book.samples.push_back("doubled " + hex(key) + " in cycle " + std::to_string(received.frame) +
                             nearestXrun(epoch_, received.frame));
    return;
  }
  ++(xrun ? book.atXrun : book.unexpected);
  if (!xrun && book.samples.size() < 10)
    book.samples.push_back("unexpected " + hex(key) + " in cycle " +
                           std::to_string(received.frame) + " at " +
                           std::to_string(static_cast<int>(seconds())) + " s" +
                           dueElsewhere(synth, key) + nearestXrun(epoch_, received.frame));
}

// What should have come long ago has not: skipped, then lost.
void Bench::age(Book& book, Clock::time_point now) {
  while (!book.expected.empty() && now - book.expected.front().at > 2s) {
    book.skip(book.expected.front());
    book.expected.popFront();
  }
  while (!book.missing.empty() && now - book.missing.front().at > 4s) {
    if (book.takeMissing(book.missing.front().key)) lose(book, book.missing.front());
    book.missing.pop_front();
  }
}

void Bench::loseAll(Book& book) {
  for (const Awaited& entry : book.missing)
    if (book.takeMissing(entry.key)) lose(book, entry);
  for (const Awaited& entry : book.expected)
    lose(book, entry);
  book.missing.clear();
  book.stillMissing.clear();
  book.expected.clear();
}

void Bench::lose(Book& book, const Awaited& entry) {
  if (nearXrun(entry.epoch, entry.frame)) {
    ++book.atXrun;
    return;
  }
  ++book.lost;
  if (book.samples.size() < 10) {
    book.samples.push_back("lost " + hex(entry.key) + " played in cycle " +
                           std::to_string(entry.frame) + " (server " + std::to_string(entry.epoch) +
                           "; last cut " + std::to_string(book.cut) + ", back from cycle " +
                           std::to_string(book.backFrom) + ")" +
                           nearestXrun(entry.epoch, entry.frame));
  }
}

// An xrun loses or doubles whatever crosses it, routed or not, and its report comes a little
// after it. What it lost on the way to Tarvello misleads the routing for a while: a Program
// Change lost leaves the old preset until the next one, a Note On lost sends its Note Off by
// the channel's routing. So a fault counts as the xrun's from 1 s after it.
bool Bench::nearXrun(int epoch, std::uint32_t frame) const {
  const auto after = static_cast<std::int64_t>(sampleRate_);
  return std::any_of(xruns_.begin(), xruns_.end(), [&](const auto& x) {
    const std::int64_t distance = static_cast<std::int32_t>(frame - x.second);
    return x.first == epoch && distance >= -16 * static_cast<std::int64_t>(period_) &&
           distance <= after;
  });
}

std::string Bench::dueElsewhere(int synth, const Key& key) const {
  std::string where;
  for (int s = 0; s < kSynths; ++s) {
    if (s == synth) continue;
    const Book& book = books_[static_cast<std::size_t>(s)];
    const char* state = nullptr;
    if (book.stillMissing.contains(key)) {
      state = "missing";
    } else if (book.expected.contains(key)) {
      state = "awaited";
    } else if (std::find(book.recent.begin(), book.recent.end(), key) != book.recent.end()) {
      state = "come";
    }
    if (state != nullptr)
      where += std::string(where.empty() ? "; " : ", ") + state + " at " + kSynthNames[s];
  }
  return where.empty() ? "; due at no other synth" : where;
}

std::string Bench::nearestXrun(int epoch, std::uint32_t frame) const {
  std::optional<std::int64_t> nearest;
  for (const auto& [xrunEpoch, xrunFrame] : xruns_) {
    if (xrunEpoch != epoch) continue;
    const std::int64_t distance = static_cast<std::int32_t>(xrunFrame - frame);
    if (!nearest || std::abs(distance) < std::abs(*nearest)) nearest = distance;
  }
  if (!nearest) return "; no xrun reported";
  const std::int64_t ms = *nearest * 1000 / static_cast<std::int64_t>(sampleRate_);
  return "; nearest xrun reported " + std::to_string(std::abs(ms)) + " ms " +
         (ms >= 0 ? "after" : "before");
}

void Bench::watchConnections() {
  if (keys_.client() != nullptr) tap_.follow(kSynths, {keys_.outName()});
  for (int s = 0; s < kSynths; ++s) {
    const Synth& synth = synths_[static_cast<std::size_t>(s)];
    if (synth.client() == nullptr || synth.port() == nullptr) continue;
    const std::vector<std::string> sources = benchjack::connectionsOf(synth.client(), synth.port());
    tap_.follow(s, sources);
    // The router names the port feeding a synth after the synth's port ("to synth-a-1.in").
    std::string own = "to " + synth.portName();
    std::replace(own.begin(), own.end(), ':', '.');
    const bool right = std::all_of(sources.begin(), sources.end(), [&](const std::string& name) {
      return name.find(own) != std::string::npos;
    });
    const std::string now = benchjack::joined(sources);
    if (now == feeding_[static_cast<std::size_t>(s)]) continue;
    feeding_[static_cast<std::size_t>(s)] = now;
    if (right) continue;
    ++wronglyFed_[static_cast<std::size_t>(s)];
    char told[512];
    std::snprintf(told, sizeof told, "at %.1f s synth %s is fed by %s", seconds(), kSynthNames[s],
                  now.c_str());
    std::fprintf(stderr, "soak: %s\n", told);
    notes_.emplace_back(told);
  }
}

void Bench::compareWithTap(int s) {
  const auto index = static_cast<std::size_t>(s);
  auto& mine = synthCycles_[index];
  auto& tapped = tapCycles_[index];
  Ring<CycleDigest>& read = s == kSynths ? keys_.written() : synths_[index].digests();
  while (CycleDigest* d = read.front()) {
    mine.push_back(*d);
    read.pop();
  }
  while (CycleDigest* d = tap_.digests(s).front()) {
    tapped.push_back(*d);
    tap_.digests(s).pop();
  }
  // Both in cycle order: a cycle only one of them read (a port not yet followed, a synth not
  // reading) is passed over.
  while (!mine.empty() && !tapped.empty()) {
    const auto ahead = static_cast<std::int32_t>(mine.front().start - tapped.front().start);
    if (ahead < 0) {
      mine.pop_front();
    } else if (ahead > 0) {
      tapped.pop_front();
    } else {
      if (mine.front().count != tapped.front().count || mine.front().hash != tapped.front().hash) {
        if (++tapDisagrees_[index] <= 5) {
          char told[256];
          std::snprintf(told, sizeof told, "at %.1f s %s %s %u events in cycle %u, its tap %u",
                        seconds(), s == kSynths ? "keys" : kSynthNames[s],
                        s == kSynths ? "wrote" : "read", mine.front().count, mine.front().start,
                        tapped.front().count);
          std::fprintf(stderr, "soak: %s\n", told);
          notes_.emplace_back(told);
        }
      } else {
        ++tapAgrees_[index];
      }
      mine.pop_front();
      tapped.pop_front();
    }
  }
  // One side not heard from for a while (its port closed): keep the other's short.
  while (mine.size() > 4096)
    mine.pop_front();
  while (tapped.size() > 4096)
    tapped.pop_front();
}

void Bench::checkOrder() {
  while (CycleTime* finished = keys_.finished().front()) {
    keysFinished_[finished->start] = finished->at;
    keysCycles_.push_back(finished->start);
    keys_.finished().pop();
  }
  while (keysCycles_.size() > 4096) {
    keysFinished_.erase(keysCycles_.front());
    keysCycles_.pop_front();
  }
  for (int s = 0; s < kSynths; ++s) {
    auto& began = synthsBegan_[static_cast<std::size_t>(s)];
    while (CycleTime* b = synths_[static_cast<std::size_t>(s)].began().front()) {
      if (s != kVanishing) began.push_back(*b);
      synths_[static_cast<std::size_t>(s)].began().pop();
    }
    while (!began.empty() && !keysCycles_.empty()) {
      const CycleTime b = began.front();
      const auto found = keysFinished_.find(b.start);
      // Keys has not told of that cycle yet: wait, unless it has gone past it.
      if (found == keysFinished_.end() &&
          static_cast<std::int32_t>(keysCycles_.back() - b.start) <= 0)
        break;
      began.pop_front();
      if (found == keysFinished_.end() || b.at >= found->second) continue;
      xruns_.emplace_back(epoch_, b.start);
      if (++outOfOrder_ <= 5) {
        char told[256];
        std::snprintf(told, sizeof told,
                      "at %.1f s synth %s began cycle %u %llu us before keys had finished it",
                      seconds(), kSynthNames[s], b.start,
                      static_cast<unsigned long long>(found->second - b.at));
        std::fprintf(stderr, "soak: %s\n", told);
        notes_.emplace_back(told);
      }
    }
  }
}

// Keys has released everything: a note or sustain still down at a synth is stuck.
void Bench::tallyStuck(Book& book) {
  stuckNotes_ += book.notes.count();
  stuckPedals_ += static_cast<std::uint64_t>(std::count_if(
      book.sustain.begin(), book.sustain.end(), [](std::uint8_t value) { return value >= 64; }));
  book.notes.reset();
  book.sustain.fill(0);
}

// Synth c stops reading; what keys played up to that cycle must have reached it. Then its
// port or its client closes, and it forgets its notes.
bool Bench::vanish() {
  Synth& synth = synths_[kVanishing];
  Book& book = books_[kVanishing];
  const std::optional<std::uint32_t> cut = synth.stopReading();
  if (!cut) return failed("synth c saw no cycle within 2 s");
  book.presence = Presence::Closing;
  book.cut = *cut;
  // Keys runs before the synth in a cycle: what it played in the cycle after the cut may
  // already be counted as expected.
  while (!book.expected.empty() &&
         static_cast<std::int32_t>(book.expected.back().frame - book.cut) > 0) {
    book.expected.popBack();
    --book.expectedCount;
    ++book.away;
  }
  drain();
  loseAll(book);
  book.presence = Presence::Away;
  book.notes.reset();
  book.sustain.fill(0);
  if (vanishByClient_) {
    synth.close();
  } else {
    synth.closePort();
  }
  ++vanishings_;
  returnAt_ = Clock::now() +
              std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1500)(random_));
  return true;
}

bool Bench::comeBack() {
  Synth& synth = synths_[kVanishing];
  const bool opened = vanishByClient_ ? synth.open(synth.name()) : synth.openPort();
  if (!opened) return failed("synth c could not come back");
  vanishByClient_ = !vanishByClient_;
  Book& book = books_[kVanishing];
  book.pending.clear();
  book.probesLate = 0;
  book.presence = Presence::Returning;
  book.returned = Clock::now();
  nextVanish_ = Clock::now() +
                std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 6000)(random_));
  return true;
}

// Plays the plan alone (the stream paused) and waits until keys has played it.
bool Bench::playAll(std::vector<Planned> plan) {
  paused_ = true;
  for (const Planned& p : plan) {
    while (keys_.plan().full()) {
      step();
      std::this_thread::sleep_for(2ms);
    }
    keys_.plan().push(p);
  }
  const auto until = Clock::now() + 30s;
  while (keys_.plan().size() > 0 && Clock::now() < until && interrupted == 0) {
    step();
    std::this_thread::sleep_for(2ms);
  }
  return keys_.plan().size() == 0 || failed("keys could not play its messages");
}

// Everything released and come through: what has not come is lost, and what still sounds
// at a synth is stuck.
bool Bench::settle() {
  if (!playAll(generator_.releaseAll())) return false;
  const auto until = Clock::now() + 3s;
  auto waiting = [&] {
    return std::any_of(books_.begin(), books_.end(), [](const Book& b) { return b.waiting(); });
  };
  const auto least = Clock::now() + 300ms;  // time for a message that comes twice
  while ((Clock::now() < least || waiting()) && Clock::now() < until && interrupted == 0) {
    step();
    std::this_thread::sleep_for(2ms);
  }
  for (Book& book : books_) {
    loseAll(book);
    if (book.presence == Presence::Present) tallyStuck(book);
  }
  return true;
}

// SIGTERM to the server, wait, the same server again; the bench's clients open again under
// their names, and Tarvello finds the server and its ports by itself.
bool Bench::restartServer() {
  const double began = seconds();
  if (!settle()) return false;
  const double stopping = seconds();
  std::fprintf(stderr, "soak: restarting the JACK server at %.1f s\n", stopping);
  for (Book& book : books_)
    book.presence = Presence::Away;
  if (!server_.stop()) return failed("the JACK server did not end on SIGTERM");
  closeClients();
  const double stopped = seconds();
  if (!server_.start(options_.work + "/jackd.log", failure_)) return false;
  const double answered = seconds();
  serverGone = false;
  ++epoch_;
  if (!openClients()) return false;
  if (!waitUntilPresent(30s) && (interrupted != 0 || !restartProgram())) return false;
  int late = 0;
  for (const Book& book : books_)
    late += book.probesLate;
  ++restartsDone_;
  paused_ = false;
  char told[256];
  std::snprintf(told, sizeof told,
                "server restart %llu at %.1f s: the server ended %.1f s after SIGTERM and "
                "answered %.1f s after its start; Tarvello routed to every synth %.1f s later "
                "(%.1f s paused in all; %d probes came late)",
                static_cast<unsigned long long>(restartsDone_), stopping, stopped - stopping,
                answered - stopped, seconds() - answered, seconds() - began, late);
  std::fprintf(stderr, "soak: %s\n", told);
  notes_.emplace_back(told);
  nextVanish_ = Clock::now() + 2s;
  return true;
}

std::uint64_t Bench::faults() const {
  std::uint64_t n = stuckNotes_ + stuckPedals_ + programRestarts_;
  for (const Book& b : books_)
    n += b.lost + b.doubled + b.reordered + b.unexpected;
  return n;
}

void Bench::progress(bool final) {
  const double s = seconds();
  std::fprintf(
      final ? stdout : stderr,
      "%s%.0f s: %llu messages (%.0f/s), %llu preset switches, %llu vanishings of synth "
      "c, %llu server restarts, %llu xruns (+%llu seen at the synths, +%llu cycles out of "
      "order), %llu faults so far\n",
      final ? "" : "soak: ", s, static_cast<unsigned long long>(streamSent_),
      static_cast<double>(streamSent_) / std::max(s, 1e-3),
      static_cast<unsigned long long>(programChangesSent_),
      static_cast<unsigned long long>(vanishings_), static_cast<unsigned long long>(restartsDone_),
      static_cast<unsigned long long>(xruns_.size() - outOfStep_ - outOfOrder_),
      static_cast<unsigned long long>(outOfStep_), static_cast<unsigned long long>(outOfOrder_),
      static_cast<unsigned long long>(faults()));
  std::fflush(final ? stdout : stderr);
}

int Bench::run() {
  if (options_.restarts > 0 && !server_.adopt(options_.serverPid, failure_)) {
    std::fprintf(stderr, "soak_bench: %s\n", failure_.c_str());
    return 1;
  }
  keys_.setRate(options_.rate);
  started_ = Clock::now();  // what is told while Tarvello starts, from the bench's start
  bool ran = openClients() && startProgram();
  started_ = lastProgress_ = Clock::now();
  nextProgramChange_ = started_;
  nextVanish_ = started_ + 2s;
  auto done = [&] {
    return (options_.messages > 0 && streamSent_ >= options_.messages) ||
           (options_.seconds > 0 && seconds() >= options_.seconds);
  };
  // The share of the run that is over, for placing the restarts evenly.
  auto share = [&] {
    return options_.messages > 0 ? static_cast<double>(streamSent_) / options_.messages
                                 : seconds() / options_.seconds;
  };
  while (ran && !done() && interrupted == 0) {
    step();
    const auto now = Clock::now();
    Book& c = books_[kVanishing];
    const bool restartDue =
        static_cast<int>(restartsDone_) < options_.restarts &&
        share() >= static_cast<double>(restartsDone_ + 1) / (options_.restarts + 1);
    if (restartDue && c.presence == Presence::Present) {
      ran = restartServer();
    } else if (c.presence == Presence::Present && now >= nextVanish_ && !restartDue) {
      ran = vanish();
    } else if (c.presence == Presence::Away && now >= returnAt_) {
      ran = comeBack();
    } else if (c.presence == Presence::Returning && now - c.returned > 30s) {
      ran = failed("Tarvello did not route to synth c within 30 s of its return. Its log (" + log_ +
                   ") ends:\n" + benchjack::lastLines(log_, 15));
    }
    if (ran && serverGone) ran = failed("the JACK server went away");
    if (ran && !program_.running())
      ran = failed("Tarvello ended (" + program_.exitNote() + "). Its log (" + log_ + ") ends:\n" +
                   benchjack::lastLines(log_, 15));
    if (now - lastProgress_ > 60s) {
      progress(false);
      lastProgress_ = now;
    }
    std::this_thread::sleep_for(2ms);
  }
  // The end: synth c back, everything released and counted.
  if (ran && interrupted == 0) {
    Book& c = books_[kVanishing];
    if (c.presence == Presence::Away) ran = comeBack();
    ran = ran && waitUntilPresent(30s) && settle();
  }
  const double elapsed = seconds();
  progress(true);
  std::printf("%-6s %12s %12s %8s %8s %9s %10s %8s %15s %8s\n", "synth", "expected", "delivered",
              "lost", "doubled", "reordered", "unexpected", "at xrun", "sent while away", "(came)");
  for (int s = 0; s < kSynths; ++s) {
    const Book& b = books_[static_cast<std::size_t>(s)];
    auto n = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
    std::printf("%-6s %12llu %12llu %8llu %8llu %9llu %10llu %8llu %15llu %8llu\n", kSynthNames[s],
                n(b.expectedCount), n(b.delivered), n(b.lost), n(b.doubled), n(b.reordered),
                n(b.unexpected), n(b.atXrun), n(b.away), n(b.awayDelivered));
    for (const std::string& sample : b.samples)
      std::printf("  at %s: %s\n", kSynthNames[s], sample.c_str());
  }
  std::uint64_t overflow = 0;
  for (const Synth& synth : synths_)
    overflow += synth.overflow();
  std::printf(
      "stuck notes %llu, stuck pedals %llu; xruns reported by JACK %llu, seen at the synths "
      "%llu, cycles run out of the graph's order %llu; bench overflows %llu; rate asked %.0f/s, "
      "played %.0f/s\n",
      static_cast<unsigned long long>(stuckNotes_), static_cast<unsigned long long>(stuckPedals_),
      static_cast<unsigned long long>(xruns_.size() - outOfStep_ - outOfOrder_),
      static_cast<unsigned long long>(outOfStep_), static_cast<unsigned long long>(outOfOrder_),
      static_cast<unsigned long long>(overflow), options_.rate,
      static_cast<double>(streamSent_) / std::max(elapsed, 1e-3));
  std::printf("Tarvello did not come back to a restarted server: %llu times\n",
              static_cast<unsigned long long>(programRestarts_));
  std::printf("keys: cycles its tap read as written %llu, otherwise %llu\n",
              static_cast<unsigned long long>(tapAgrees_[kSynths]),
              static_cast<unsigned long long>(tapDisagrees_[kSynths]));
  for (int s = 0; s < kSynths; ++s) {
    const auto index = static_cast<std::size_t>(s);
    std::printf(
        "synth %s: fed by another port %llu times; cycles read as its tap read them %llu, "
        "otherwise %llu\n",
        kSynthNames[s], static_cast<unsigned long long>(wronglyFed_[index]),
        static_cast<unsigned long long>(tapAgrees_[index]),
        static_cast<unsigned long long>(tapDisagrees_[index]));
  }
  for (const std::string& note : notes_)
    std::printf("note: %s\n", note.c_str());
  std::printf("faults (lost, doubled, reordered, unexpected, stuck, not back): %llu\n",
              static_cast<unsigned long long>(faults()));
  std::fflush(stdout);
  if (const std::string note = program_.stop(); !note.empty())
    std::printf("note: Tarvello at its stop: %s (log: %s)\n", note.c_str(), log_.c_str());
  closeClients();
  if (interrupted != 0) {
    std::fprintf(stderr, "soak_bench: interrupted\n");
    return 130;
  }
  if (!ran) {
    std::fprintf(stderr, "soak_bench: %s\n", failure_.c_str());
    return 1;
  }
  return faults() == 0 ? 0 : 3;
}

void onSignal(int) {
  interrupted = 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: soak_bench [--rate N] [--messages N | --seconds S] [--restarts N] "
               "[--server-pid PID] [--work DIR] [--seed N] [--program-arg ARG]... TARVELLO\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool valued = i + 1 < argc;
    if (argument == "--rate" && valued) {
      options.rate = std::stod(argv[++i]);
    } else if (argument == "--messages" && valued) {
      options.messages = std::stoull(argv[++i]);
    } else if (argument == "--seconds" && valued) {
      options.seconds = std::stod(argv[++i]);
    } else if (argument == "--restarts" && valued) {
      options.restarts = std::stoi(argv[++i]);
    } else if (argument == "--server-pid" && valued) {
      options.serverPid = std::stoi(argv[++i]);
    } else if (argument == "--work" && valued) {
      options.work = argv[++i];
    } else if (argument == "--seed" && valued) {
      options.seed = std::stoull(argv[++i]);
    } else if (argument == "--program-arg" && valued) {
      options.programArguments.emplace_back(argv[++i]);
    } else if (argument.starts_with("-") || !options.executable.empty()) {
      return usage();
    } else {
      options.executable = argument;
    }
  }
  if (options.executable.empty() || options.rate <= 0) return usage();
  if (options.messages == 0 && options.seconds <= 0) options.seconds = 60;
  if (::access(options.executable.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "soak_bench: %s is not an executable\n", options.executable.c_str());
    return 2;
  }
  bool ownWork = false;
  if (options.work.empty()) {
    std::string folder = (std::filesystem::temp_directory_path() / "soak.XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
      std::perror("soak_bench: mkdtemp");
      return 1;
    }
    options.work = folder;
    ownWork = true;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  int result = 0;
  {
    Bench bench(options);
    result = bench.run();
  }
  if (ownWork && result == 1) {
    std::fprintf(stderr, "soak_bench: settings and logs kept in %s\n", options.work.c_str());
  } else if (ownWork) {
    std::filesystem::remove_all(options.work);
  }
  return result;
}
