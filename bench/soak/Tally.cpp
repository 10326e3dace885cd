#include "Tally.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>

namespace soak {

using namespace std::chrono_literals;

void Tally::classify(const Planned& sent) {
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

void Tally::take(int synth, const Synth::Received& received) {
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
                           std::to_string(static_cast<int>(watch_.seconds())) + " s" +
                           dueElsewhere(synth, key) + nearestXrun(epoch_, received.frame));
}

void Tally::age(Clock::time_point now) {
  for (Book& book : books_)
    age(book, now);
}

// What should have come long ago has not: skipped, then lost.
void Tally::age(Book& book, Clock::time_point now) {
  while (!book.expected.empty() && now - book.expected.front().at > 2s) {
    book.skip(book.expected.front());
    book.expected.popFront();
  }
  while (!book.missing.empty() && now - book.missing.front().at > 4s) {
    if (book.takeMissing(book.missing.front().key)) lose(book, book.missing.front());
    book.missing.pop_front();
  }
}

void Tally::loseAll(Book& book) {
  for (const Awaited& entry : book.missing)
    if (book.takeMissing(entry.key)) lose(book, entry);
  for (const Awaited& entry : book.expected)
    lose(book, entry);
  book.missing.clear();
  book.stillMissing.clear();
  book.expected.clear();
}

void Tally::lose(Book& book, const Awaited& entry) {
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
bool Tally::nearXrun(int epoch, std::uint32_t frame) const {
  const auto after = static_cast<std::int64_t>(sampleRate_);
  return std::any_of(xruns_.begin(), xruns_.end(), [&](const auto& x) {
    const std::int64_t distance = static_cast<std::int32_t>(frame - x.second);
    return x.first == epoch && distance >= -16 * static_cast<std::int64_t>(period_) &&
           distance <= after;
  });
}

std::string Tally::dueElsewhere(int synth, const Key& key) const {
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

std::string Tally::nearestXrun(int epoch, std::uint32_t frame) const {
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

void Tally::tallyStuck(Book& book) {
  stuckNotes_ += book.notes.count();
  stuckPedals_ += static_cast<std::uint64_t>(std::count_if(
      book.sustain.begin(), book.sustain.end(), [](std::uint8_t value) { return value >= 64; }));
  book.notes.reset();
  book.sustain.fill(0);
}

std::uint64_t Tally::faults() const {
  std::uint64_t n = stuckNotes_ + stuckPedals_;
  for (const Book& b : books_)
    n += b.lost + b.doubled + b.reordered + b.unexpected;
  return n;
}

}  // namespace soak
