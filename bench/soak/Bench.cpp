#include "Bench.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "Book.h"
#include "Ring.h"
#include "Settings.h"

namespace soak {

using namespace std::chrono_literals;

Bench::Bench(const Options& options)
    : options_(options),
      program_(options.executable, options.programArguments),
      generator_(options.seed),
      random_(options.seed + 1) {}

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
  checks_.reset();
  tally_.setCycle(jack_get_buffer_size(keys_.client()), jack_get_sample_rate(keys_.client()));
  for (Book& book : tally_.books()) {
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

bool Bench::startProgram() {
  const std::string config = options_.work + "/config";
  std::filesystem::create_directories(config);
  const std::string name = std::filesystem::path(program_.executable()).filename().string();
  std::array<std::string, kSynths> synthPorts;
  for (int s = 0; s < kSynths; ++s)
    synthPorts[static_cast<std::size_t>(s)] = synths_[static_cast<std::size_t>(s)].portName();
  writeSettings(config + "/" + name + ".ini", keys_.outName(), synthPorts);
  log_ = options_.work + "/" + name + ".log";
  if (!program_.start(config, log_)) return failed("could not start " + program_.executable());
  return waitUntilPresent(30s);
}

// Tarvello did not come back to the restarted server: a fault, told with its log; it is
// stopped (killed when SIGTERM does not end it) and started again, so that the soak goes on.
bool Bench::restartProgram() {
  course_.notes.push_back("after server restart " + std::to_string(course_.restarts + 1) + ": " +
                          failure_);
  failure_.clear();
  ++course_.programRestarts;
  if (const std::string note = program_.stop(); !note.empty())
    course_.notes.push_back("Tarvello at its stop: " + note);
  const std::string name = std::filesystem::path(program_.executable()).filename().string();
  log_ = options_.work + "/" + name + "-" + std::to_string(course_.programRestarts + 1) + ".log";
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
    return std::all_of(tally_.books().begin(), tally_.books().end(),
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
    const Book& book = tally_.book(s);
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
    Book& book = tally_.book(s);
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
    tally_.classify(*sent);
    keys_.sent().pop();
  }
  while (std::uint32_t* frame = keys_.xruns().front()) {
    tally_.xrunReported(*frame);
    keys_.xruns().pop();
  }
  for (Synth& synth : synths_) {
    while (std::uint32_t* frame = synth.outOfStep().front()) {
      tally_.outOfStep(*frame);
      synth.outOfStep().pop();
    }
  }
  for (int s = 0; s < kSynths; ++s) {
    Ring<Synth::Received>& received = synths_[static_cast<std::size_t>(s)].received();
    for (std::size_t n = arrived[static_cast<std::size_t>(s)]; n > 0; --n) {
      tally_.take(s, *received.front());
      received.pop();
    }
    checks_.compareWithTap(s);
  }
  checks_.compareWithTap(kSynths);
  checks_.checkOrder();
  if (Clock::now() >= nextWatch_) {
    checks_.watchConnections();
    nextWatch_ = Clock::now() + 1s;
  }
  tally_.age(Clock::now());
}

// Synth c stops reading; what keys played up to that cycle must have reached it. Then its
// port or its client closes, and it forgets its notes.
bool Bench::vanish() {
  Synth& synth = synths_[kVanishing];
  Book& book = tally_.book(kVanishing);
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
  tally_.loseAll(book);
  book.presence = Presence::Away;
  book.notes.reset();
  book.sustain.fill(0);
  if (vanishByClient_) {
    synth.close();
  } else {
    synth.closePort();
  }
  ++course_.vanishings;
  returnAt_ = Clock::now() +
              std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1500)(random_));
  return true;
}

bool Bench::comeBack() {
  Synth& synth = synths_[kVanishing];
  const bool opened = vanishByClient_ ? synth.open(synth.name()) : synth.openPort();
  if (!opened) return failed("synth c could not come back");
  vanishByClient_ = !vanishByClient_;
  Book& book = tally_.book(kVanishing);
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
    return std::any_of(tally_.books().begin(), tally_.books().end(),
                       [](const Book& b) { return b.waiting(); });
  };
  const auto least = Clock::now() + 300ms;  // time for a message that comes twice
  while ((Clock::now() < least || waiting()) && Clock::now() < until && interrupted == 0) {
    step();
    std::this_thread::sleep_for(2ms);
  }
  for (Book& book : tally_.books()) {
    tally_.loseAll(book);
    if (book.presence == Presence::Present) tally_.tallyStuck(book);
  }
  return true;
}

// SIGTERM to the server, wait, the same server again; the bench's clients open again under
// their names, and Tarvello finds the server and its ports by itself.
bool Bench::restartServer() {
  const double began = watch_.seconds();
  if (!settle()) return false;
  const double stopping = watch_.seconds();
  std::fprintf(stderr, "soak: restarting the JACK server at %.1f s\n", stopping);
  for (Book& book : tally_.books())
    book.presence = Presence::Away;
  if (!server_.stop()) return failed("the JACK server did not end on SIGTERM");
  closeClients();
  const double stopped = watch_.seconds();
  if (!server_.start(options_.work + "/jackd.log", failure_)) return false;
  const double answered = watch_.seconds();
  serverGone = false;
  tally_.nextEpoch();
  if (!openClients()) return false;
  if (!waitUntilPresent(30s) && (interrupted != 0 || !restartProgram())) return false;
  int late = 0;
  for (const Book& book : tally_.books())
    late += book.probesLate;
  ++course_.restarts;
  paused_ = false;
  char told[256];
  std::snprintf(told, sizeof told,
                "server restart %llu at %.1f s: the server ended %.1f s after SIGTERM and "
                "answered %.1f s after its start; Tarvello routed to every synth %.1f s later "
                "(%.1f s paused in all; %d probes came late)",
                static_cast<unsigned long long>(course_.restarts), stopping, stopped - stopping,
                answered - stopped, watch_.seconds() - answered, watch_.seconds() - began, late);
  std::fprintf(stderr, "soak: %s\n", told);
  course_.notes.emplace_back(told);
  nextVanish_ = Clock::now() + 2s;
  return true;
}

int Bench::run() {
  if (options_.restarts > 0 && !server_.adopt(options_.serverPid, failure_)) {
    std::fprintf(stderr, "soak_bench: %s\n", failure_.c_str());
    return 1;
  }
  keys_.setRate(options_.rate);
  watch_.restart();  // what is told while Tarvello starts, from the bench's start
  bool ran = openClients() && startProgram();
  watch_.restart();
  lastProgress_ = nextProgramChange_ = watch_.started();
  nextVanish_ = watch_.started() + 2s;
  auto done = [&] {
    return (options_.messages > 0 && tally_.streamSent() >= options_.messages) ||
           (options_.seconds > 0 && watch_.seconds() >= options_.seconds);
  };
  // The share of the run that is over, for placing the restarts evenly.
  auto share = [&] {
    return options_.messages > 0 ? static_cast<double>(tally_.streamSent()) / options_.messages
                                 : watch_.seconds() / options_.seconds;
  };
  while (ran && !done() && interrupted == 0) {
    step();
    const auto now = Clock::now();
    Book& c = tally_.book(kVanishing);
    const bool restartDue =
        static_cast<int>(course_.restarts) < options_.restarts &&
        share() >= static_cast<double>(course_.restarts + 1) / (options_.restarts + 1);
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
      printProgress(false, watch_.seconds(), tally_, course_);
      lastProgress_ = now;
    }
    std::this_thread::sleep_for(2ms);
  }
  // The end: synth c back, everything released and counted.
  if (ran && interrupted == 0) {
    Book& c = tally_.book(kVanishing);
    if (c.presence == Presence::Away) ran = comeBack();
    ran = ran && waitUntilPresent(30s) && settle();
  }
  const double elapsed = watch_.seconds();
  printProgress(true, watch_.seconds(), tally_, course_);
  printReport(elapsed, options_.rate, tally_, checks_, synths_, course_);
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
  return faults(tally_, course_) == 0 ? 0 : 3;
}

}  // namespace soak
