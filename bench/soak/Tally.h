// What the bench counts at each synth. Each message keys sent is awaited where the router's
// rules send it, or counted as sent while away; each message a synth received is matched with
// one awaited there; what was skipped over and never came is lost. A fault within 1 s after
// an xrun is the xrun's, counted apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Book.h"
#include "Message.h"
#include "Soak.h"
#include "Synth.h"

namespace soak {

class Tally {
 public:
  explicit Tally(const Stopwatch& watch) : watch_(watch) {}

  Book& book(int synth) { return books_[static_cast<std::size_t>(synth)]; }
  const Book& book(int synth) const { return books_[static_cast<std::size_t>(synth)]; }
  std::array<Book, kSynths>& books() { return books_; }
  const std::array<Book, kSynths>& books() const { return books_; }

  // The server's period and sample rate: a probe that came a period late, and the window of
  // an xrun.
  void setCycle(std::uint32_t period, double sampleRate) {
    period_ = period;
    sampleRate_ = sampleRate;
  }
  // The server restarted: its frames start afresh.
  void nextEpoch() { ++epoch_; }
  // An xrun the server reported.
  void xrunReported(std::uint32_t frame) { xruns_.emplace_back(epoch_, frame); }
  // A cycle a synth saw out of step with the one before.
  void outOfStep(std::uint32_t frame) {
    xruns_.emplace_back(epoch_, frame);
    ++outOfStep_;
  }
  // A cycle run out of the graph's order; how many so far.
  std::uint64_t outOfOrder(std::uint32_t frame) {
    xruns_.emplace_back(epoch_, frame);
    return ++outOfOrder_;
  }

  // A message keys sent.
  void classify(const Planned& sent);
  // A message a synth received.
  void take(int synth, const Synth::Received& received);
  // What should have come long ago has not, at any synth.
  void age(Clock::time_point now);
  // Whatever is still awaited or missing is lost.
  void loseAll(Book& book);
  // Keys has released everything: a note or sustain still down at the synth is stuck.
  void tallyStuck(Book& book);

  // Lost, doubled, reordered, unexpected and stuck.
  std::uint64_t faults() const;
  std::uint64_t streamSent() const { return streamSent_; }
  std::uint64_t programChangesSent() const { return programChangesSent_; }
  std::uint64_t stuckNotes() const { return stuckNotes_; }
  std::uint64_t stuckPedals() const { return stuckPedals_; }
  std::uint64_t xrunsReported() const { return xruns_.size() - outOfStep_ - outOfOrder_; }
  std::uint64_t cyclesOutOfStep() const { return outOfStep_; }
  std::uint64_t cyclesOutOfOrder() const { return outOfOrder_; }

 private:
  void age(Book& book, Clock::time_point now);
  void lose(Book& book, const Awaited& entry);
  bool nearXrun(int epoch, std::uint32_t frame) const;
  // Where the xrun report nearest a fault came, for the report: the window above is a guess.
  std::string nearestXrun(int epoch, std::uint32_t frame) const;
  // Where else a message that came unexpected was due: tells a misrouting (due elsewhere, and
  // missing or still awaited there) from a message sent twice (due elsewhere, and come there).
  std::string dueElsewhere(int synth, const Key& key) const;

  const Stopwatch& watch_;
  std::array<Book, kSynths> books_;
  std::uint32_t period_ = 128;
  double sampleRate_ = 48000;
  int epoch_ = 0;
  std::vector<std::pair<int, std::uint32_t>> xruns_;  // epoch and frame
  std::uint64_t outOfStep_ = 0;   // of xruns_, those seen at the synths rather than reported
  std::uint64_t outOfOrder_ = 0;  // of xruns_, cycles run out of the graph's order
  std::uint64_t streamSent_ = 0, programChangesSent_ = 0;
  std::uint64_t stuckNotes_ = 0, stuckPedals_ = 0;
};

}  // namespace soak
