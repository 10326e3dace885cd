// A synthesizer of known latency on the running JACK server, for end-to-end runs by hand or
// from a script; it runs until SIGTERM or SIGINT.
#include <jack/jack.h>
#include <pthread.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "TestSynth.h"

namespace {

constexpr char kUsage[] =
    "usage: tarvello-test-synth --name NAME --delay-ms MS [--jitter-frames FRAMES] "
    "[--noise LEVEL] [--offset LEVEL]\n";

// The server's rate, asked before the synth exists, since its delay is given in frames.
std::uint32_t sampleRate(const std::string& name) {
  jack_client_t* client = jack_client_open((name + "-rate").c_str(), JackNoStartServer, nullptr);
  if (client == nullptr) return 0;
  const std::uint32_t rate = jack_get_sample_rate(client);
  jack_client_close(client);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  double delayMs = -1.0;
  unsigned long jitterFrames = 0;
  double noise = 0.0;
  double offset = 0.0;
  try {
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string option = argv[i];
      const std::string value = argv[i + 1];
      if (option == "--name")
        name = value;
      else if (option == "--delay-ms")
        delayMs = std::stod(value);
      else if (option == "--jitter-frames")
        jitterFrames = std::stoul(value);
      else if (option == "--noise")
        noise = std::stod(value);
      else if (option == "--offset")
        offset = std::stod(value);
      else
        throw std::invalid_argument(option);
    }
  } catch (const std::exception&) {
    delayMs = -1.0;
  }
  if (argc % 2 == 0 || name.empty() || delayMs < 0.0 || noise < 0.0 || noise > 1.0 ||
      !(std::abs(offset) <= 1.0)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Blocked before any thread starts, so that every JACK thread leaves them to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::uint32_t rate = sampleRate(name);
  if (rate == 0) {
    std::fputs("tarvello-test-synth: no JACK server answers\n", stderr);
    return 1;
  }
  const auto delayFrames = static_cast<std::uint32_t>(std::lround(delayMs * rate / 1000.0));
  tarvello::test::TestSynth synth(name, delayFrames, static_cast<std::uint32_t>(jitterFrames),
                                  static_cast<float>(noise));
  if (!synth.ok()) {
    std::fputs("tarvello-test-synth: the JACK client could not be opened\n", stderr);
    return 1;
  }
  synth.setOffset(static_cast<float>(offset));
  std::printf("%s %s, %u frames late\n", synth.midiInName().c_str(), synth.audioOutName().c_str(),
              delayFrames);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  // What a script compares a measurement with.
  for (const tarvello::test::TestSynth::Burst& burst : synth.bursts()) {
    std::printf("note %u arrived at frame %llu, sounded at frame %llu\n", burst.note,
                static_cast<unsigned long long>(burst.arrivalFrame),
                static_cast<unsigned long long>(burst.startFrame));
  }
  return 0;
}
