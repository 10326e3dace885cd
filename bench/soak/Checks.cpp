/*
 * Drains the rings of cycle digests and times, pairs their entries by the cycle's start frame, and
 * counts and notes where two views of a cycle differ. What cannot be paired yet stays in deques
 * from one call to the next, so the checks are meant to be called again and again. A ring allows
 * one consumer only, so all of them must run on the same thread.
 */
#include "Checks.h"

#include <algorithm>
#include <cstdio>

#include "JackBenchClients.h"

namespace soak {

// Only what is tied to the old clients is dropped; the counts of agreements, disagreements and
// wrong feeds run on. With feeding_ empty, the first sources seen afterwards are judged even if
// they are the same as before.
void Checks::reset() {
  for (int s = 0; s <= kSynths; ++s) {
    synthCycles_[static_cast<std::size_t>(s)].clear();
    tapCycles_[static_cast<std::size_t>(s)].clear();
  }
  feeding_.fill({});
  keysFinished_.clear();
  keysCycles_.clear();
  for (auto& began : synthsBegan_)
    began.clear();
}

void Checks::watchConnections() {
  if (keys_.client() != nullptr) tap_.follow(kSynths, {keys_.outName()});
  for (int s = 0; s < kSynths; ++s) {
    const Synth& synth = synths_[static_cast<std::size_t>(s)];
    if (synth.client() == nullptr || synth.port() == nullptr) continue;
    const std::vector<std::string> sources = benchjack::connectionsOf(synth.client(), synth.port());
    tap_.follow(s, sources);
    // The router names the port feeding a synth after the synth's port ("to synth-a-1.in").
    std::string own = "to " + synth.portName();
    std::replace(own.begin(), own.end(), ':', '.');
    // With no sources this is true, so a synth that nothing feeds is not counted as wrongly fed.
    const bool right = std::all_of(sources.begin(), sources.end(), [&](const std::string& name) {
      return name.find(own) != std::string::npos;
    });
    const std::string now = benchjack::joined(sources);
    // Only a change is judged: a wrong connection that lasts counts once, not at every call.
    if (now == feeding_[static_cast<std::size_t>(s)]) continue;
    feeding_[static_cast<std::size_t>(s)] = now;
    if (right) continue;
    ++wronglyFed_[static_cast<std::size_t>(s)];
    char told[512];
    std::snprintf(told, sizeof told, "at %.1f s synth %s is fed by %s", watch_.seconds(),
                  kSynthNames[s], now.c_str());
    std::fprintf(stderr, "soak: %s\n", told);
    notes_.emplace_back(told);
  }
}

void Checks::compareWithTap(int s) {
  const auto index = static_cast<std::size_t>(s);
  auto& mine = synthCycles_[index];
  auto& tapped = tapCycles_[index];
  // Index kSynths stands for keys, whose own digests are of what it wrote rather than of what it
  // read.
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
    // The signed difference keeps the order right when the frame counter wraps: a start of 5
    // against 4294967290 gives 11, so the tap's older cycle is dropped.
    const auto ahead = static_cast<std::int32_t>(mine.front().start - tapped.front().start);
    if (ahead < 0) {
      mine.pop_front();
    } else if (ahead > 0) {
      tapped.pop_front();
    } else {
      if (mine.front().count != tapped.front().count || mine.front().hash != tapped.front().hash) {
        // Every disagreement is counted, but only the first five of each index are told.
        if (++tapDisagrees_[index] <= 5) {
          char told[256];
          std::snprintf(told, sizeof told, "at %.1f s %s %s %u events in cycle %u, its tap %u",
                        watch_.seconds(), s == kSynths ? "keys" : kSynthNames[s],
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

void Checks::checkOrder() {
  // Keys' times are taken in first, so that the synths' are judged against all that is known by
  // now. The map finds a cycle by its start, and the deque remembers which is oldest, for the
  // trimming below.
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
      // The vanishing synth's times are not judged, but they are still popped so that they do not
      // pile up.
      if (s != kVanishing) began.push_back(*b);
      synths_[static_cast<std::size_t>(s)].began().pop();
    }
    while (!began.empty() && !keysCycles_.empty()) {
      const CycleTime b = began.front();
      // With keys' newest cycle at 1024, an unknown 2048 gives -1024 and waits; with the newest at
      // 3072 it gives 1024, and is dropped without being judged.
      const auto found = keysFinished_.find(b.start);
      // Keys has not told of that cycle yet: wait, unless it has gone past it.
      if (found == keysFinished_.end() &&
          static_cast<std::int32_t>(keysCycles_.back() - b.start) <= 0)
        break;
      began.pop_front();
      // Equal times pass: the clock counts whole microseconds, so a synth may begin in the one in
      // which keys finished.
      if (found == keysFinished_.end() || b.at >= found->second) continue;
      if (tally_.outOfOrder(b.start) <= 5) {
        char told[256];
        std::snprintf(told, sizeof told,
                      "at %.1f s synth %s began cycle %u %llu us before keys had finished it",
                      watch_.seconds(), kSynthNames[s], b.start,
                      static_cast<unsigned long long>(found->second - b.at));
        std::fprintf(stderr, "soak: %s\n", told);
        notes_.emplace_back(told);
      }
    }
  }
}

}  // namespace soak
