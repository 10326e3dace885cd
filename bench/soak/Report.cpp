/*
 * Formats the counts of the tally, the checks and the course as text, and changes none of them.
 * Progress goes to standard error during the run, so standard output holds only the final figures.
 * The total of faults comes from one function, used by both the progress line and the report, so
 * the two cannot count differently.
 */
#include "Report.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace soak {

// What the checks found against the taps is not passed in, and neither are the bench's overflows:
// the report prints them, but they do not raise this total.
std::uint64_t faults(const Tally& tally, const Course& course) {
  return tally.faults() + course.programRestarts;
}

void printProgress(bool final, double seconds, const Tally& tally, const Course& course) {
  // The same line serves both streams; only the one on standard error is prefixed. The time is
  // taken as at least a millisecond, so a call right at the start does not divide by zero.
  std::fprintf(final ? stdout : stderr,
               "%s%.0f s: %llu messages (%.0f/s), %llu preset switches, %llu vanishings of synth "
               "c, %llu server restarts, %llu xruns (+%llu seen at the synths, +%llu cycles out of "
               "order), %llu faults so far\n",
               final ? "" : "soak: ", seconds, static_cast<unsigned long long>(tally.streamSent()),
               static_cast<double>(tally.streamSent()) / std::max(seconds, 1e-3),
               static_cast<unsigned long long>(tally.programChangesSent()),
               static_cast<unsigned long long>(course.vanishings),
               static_cast<unsigned long long>(course.restarts),
               static_cast<unsigned long long>(tally.xrunsReported()),
               static_cast<unsigned long long>(tally.cyclesOutOfStep()),
               static_cast<unsigned long long>(tally.cyclesOutOfOrder()),
               static_cast<unsigned long long>(faults(tally, course)));
  // Flushed at once, so the line shows even when the stream is a file or a pipe.
  std::fflush(final ? stdout : stderr);
}

void printReport(double elapsed, double rateAsked, const Tally& tally, const Checks& checks,
                 const std::array<Synth, kSynths>& synths, const Course& course) {
  // The widths here must match those of the rows below, or the columns no longer line up.
  std::printf("%-6s %12s %12s %8s %8s %9s %10s %8s %15s %8s\n", "synth", "expected", "delivered",
              "lost", "doubled", "reordered", "unexpected", "at xrun", "sent while away", "(came)");
  for (int s = 0; s < kSynths; ++s) {
    const Book& b = tally.book(s);
    // std::uint64_t may be unsigned long on some platforms, while %llu needs unsigned long long.
    auto n = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
    std::printf("%-6s %12llu %12llu %8llu %8llu %9llu %10llu %8llu %15llu %8llu\n", kSynthNames[s],
                n(b.expectedCount), n(b.delivered), n(b.lost), n(b.doubled), n(b.reordered),
                n(b.unexpected), n(b.atXrun), n(b.away), n(b.awayDelivered));
    // A synth's samples follow its own row, indented, so they break up the table only where there
    // were faults.
    for (const std::string& sample : b.samples)
      std::printf("  at %s: %s\n", kSynthNames[s], sample.c_str());
  }
  // One sum over all the synths; which of them overflowed is not told.
  std::uint64_t overflow = 0;
  for (const Synth& synth : synths)
    overflow += synth.overflow();
  std::printf(
      "stuck notes %llu, stuck pedals %llu; xruns reported by JACK %llu, seen at the synths "
      "%llu, cycles run out of the graph's order %llu; bench overflows %llu; rate asked %.0f/s, "
      "played %.0f/s\n",
      static_cast<unsigned long long>(tally.stuckNotes()),
      static_cast<unsigned long long>(tally.stuckPedals()),
      static_cast<unsigned long long>(tally.xrunsReported()),
      static_cast<unsigned long long>(tally.cyclesOutOfStep()),
      static_cast<unsigned long long>(tally.cyclesOutOfOrder()),
      static_cast<unsigned long long>(overflow), rateAsked,
      static_cast<double>(tally.streamSent()) / std::max(elapsed, 1e-3));
  std::printf("Tarvello did not come back to a restarted server: %llu times\n",
              static_cast<unsigned long long>(course.programRestarts));
  // Index kSynths holds keys' cycles as written against the tap of the router's input, so it is
  // printed apart from the synths' own.
  std::printf("keys: cycles its tap read as written %llu, otherwise %llu\n",
              static_cast<unsigned long long>(checks.tapAgrees(kSynths)),
              static_cast<unsigned long long>(checks.tapDisagrees(kSynths)));
  // A wrong feed is counted per change of connections, while the two tap figures count cycles, so
  // they cannot be compared with each other.
  for (int s = 0; s < kSynths; ++s) {
    std::printf(
        "synth %s: fed by another port %llu times; cycles read as its tap read them %llu, "
        "otherwise %llu\n",
        kSynthNames[s], static_cast<unsigned long long>(checks.wronglyFed(s)),
        static_cast<unsigned long long>(checks.tapAgrees(s)),
        static_cast<unsigned long long>(checks.tapDisagrees(s)));
  }
  for (const std::string& note : course.notes)
    std::printf("note: %s\n", note.c_str());
  // Comes last, after the notes, so the total is at the end of the output however many notes there
  // are.
  std::printf("faults (lost, doubled, reordered, unexpected, stuck, not back): %llu\n",
              static_cast<unsigned long long>(faults(tally, course)));
  std::fflush(stdout);
}

}  // namespace soak
