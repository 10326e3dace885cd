// The JACK server the script started, taken over so that it can be restarted alike: SIGTERM,
// wait until it has gone, the same command line again. A server started here is the bench's
// child, stopped with SIGTERM and waited for at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace soak {

class Server {
 public:
  ~Server() { stop(); }

  bool adopt(pid_t pid, std::string& failure);
  bool adopted() const { return !command_.empty(); }

  // SIGTERM, and waits until the process has ended (a child of the script stays a zombie
  // until the script reaps it, but the server is gone).
  bool stop();

  // Starts the command line again, its output appended to log, and waits until it answers.
  bool start(const std::string& log, std::string& failure);

 private:
  std::vector<std::string> command_;
  pid_t pid_ = -1;
  bool own_ = false;
};

}  // namespace soak
