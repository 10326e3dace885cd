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
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Bench.h"
#include "Soak.h"

namespace {

void onSignal(int) {
  soak::interrupted = 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: soak_bench [--rate N] [--messages N | --seconds S] [--restarts N] "
               "[--server-pid PID] [--work DIR] [--seed N] [--program-arg ARG]... TARVELLO\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  soak::Options options;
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
  benchjack::onStopSignals(onSignal);

  int result = 0;
  {
    soak::Bench bench(options);
    result = bench.run();
  }
  if (ownWork && result == 1) {
    std::fprintf(stderr, "soak_bench: settings and logs kept in %s\n", options.work.c_str());
  } else if (ownWork) {
    std::filesystem::remove_all(options.work);
  }
  return result;
}
