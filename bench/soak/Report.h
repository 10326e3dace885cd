// What the soak tells: a line of progress every minute, and at the end the table per synth and
// what the bench saw besides.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Checks.h"
#include "Soak.h"
#include "Synth.h"
#include "Tally.h"

namespace soak {

// What the run did, besides what the tally counted.
struct Course {
  std::uint64_t vanishings = 0, restarts = 0;
  std::uint64_t programRestarts = 0;  // Tarvello did not come back to a restarted server
  std::vector<std::string> notes;     // told at the end
};

// Lost, doubled, reordered, unexpected, stuck, and Tarvello not back.
std::uint64_t faults(const Tally& tally, const Course& course);

// On standard error, or at the end (final) on standard output.
void printProgress(bool final, double seconds, const Tally& tally, const Course& course);

// On standard output: elapsed is the run's length, rateAsked the messages a second asked for.
void printReport(double elapsed, double rateAsked, const Tally& tally, const Checks& checks,
                 const std::array<Synth, kSynths>& synths, const Course& course);

}  // namespace soak
