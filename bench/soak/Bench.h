// The soak's run: the bench's clients open and Tarvello started, then the stream played while
// presets switch, synth c vanishes and returns and the server restarts; at the end everything
// released, counted and reported.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Checks.h"
#include "Generator.h"
#include "JackBenchClients.h"
#include "Keys.h"
#include "Message.h"
#include "Report.h"
#include "Server.h"
#include "Soak.h"
#include "Synth.h"
#include "Tally.h"
#include "Tap.h"

namespace soak {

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
  explicit Bench(const Options& options);

  // 0: ran and counted no fault; 3: counted faults; 1: could not run; 130: interrupted.
  int run();

 private:
  bool openClients();
  void closeClients();
  bool startProgram();
  bool restartProgram();
  bool waitUntilPresent(std::chrono::seconds timeout);
  void step();
  void drain();
  bool vanish();
  bool comeBack();
  bool settle();
  bool restartServer();
  bool playAll(std::vector<Planned> plan);
  bool failed(const std::string& why);

  Options options_;
  Stopwatch watch_;
  benchjack::Program program_;
  Server server_;
  Keys keys_;
  std::array<Synth, kSynths> synths_;
  Tap tap_;
  Tally tally_{watch_};
  Course course_;
  Checks checks_{keys_, synths_, tap_, tally_, course_.notes, watch_};
  Clock::time_point nextWatch_;
  Generator generator_;
  std::mt19937_64 random_;
  // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) of "-" + std::to_string() here.
  std::string suffix_ = std::string("-").append(std::to_string(::getpid()));
  std::string log_;
  bool paused_ = false;         // nothing but probes is planned
  bool vanishByClient_ = true;  // alternates with closing the port
  Clock::time_point nextProgramChange_, nextVanish_, returnAt_, lastProgress_;
  std::string failure_;
};

}  // namespace soak
