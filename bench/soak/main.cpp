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
#include <jack/jack.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

#include "Book.h"
#include "Cycle.h"
#include "Generator.h"
#include "JackBenchClients.h"
#include "Keys.h"
#include "Message.h"
#include "Ring.h"
#include "Server.h"
#include "Soak.h"
#include "Synth.h"
#include "Tap.h"

namespace {

using namespace soak;
using namespace std::chrono_literals;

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
