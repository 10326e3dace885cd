// What the JACK benches share: Tarvello started as a user starts it, as a process of the
// bench, and a look at ports and logs for their failure reports.
#pragma once

#include <jack/jack.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace benchjack {

// Starts a command in a process group of its own that ends with ours, its standard output
// and error to log (appended, or the log started anew); with environment, exactly that
// environment and arguments[0] as a path, without it ours and arguments[0] looked up in PATH.
// The child's pid, or -1.
pid_t spawnWithLog(std::vector<std::string> arguments, const std::vector<std::string>* environment,
                   const std::string& log, bool append);

// Tarvello as a process of the bench: its own process group (a Ctrl+C reaches the bench,
// which stops it in order), and SIGTERM should the bench die without doing so.
class Program {
 public:
  Program(std::string executable, std::vector<std::string> arguments)
      : executable_(std::move(executable)), arguments_(std::move(arguments)) {}
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts it --headless with XDG_CONFIG_HOME set to configFolder, its output into log.
  bool start(const std::string& configFolder, const std::string& log);
  pid_t pid() const { return pid_; }
  const std::string& executable() const { return executable_; }
  // Whether it still runs; reaps it when it has ended.
  bool running();
  // SIGTERM, then waits; SIGKILL after 10 s. Returns a note of what went wrong, or "".
  std::string stop();
  // How it ended, once running() has said it did.
  std::string exitNote() const;

 private:
  std::string executable_;
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
  int status_ = 0;
};

std::vector<std::string> connectionsOf(jack_client_t* client, jack_port_t* port);
// The names separated by commas, or "nothing".
std::string joined(const std::vector<std::string>& names);
// The file's last lines, each indented with "  | ", for a failure report.
std::string lastLines(const std::string& file, std::size_t lines);
// SIGINT and SIGTERM call stop, which ends the run early with what it counted; SIGPIPE is
// ignored, so that a closed pipe to a child or a log fails a write instead of ending the bench.
void onStopSignals(void (*stop)(int));

}  // namespace benchjack
