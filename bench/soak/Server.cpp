/*
 * Takes over a running process by its pid, keeps its command line from /proc, and can end it and
 * launch the same words again. adopt must succeed before start, which needs a non-empty command_,
 * and stop belongs before start, which overwrites pid_. own_ decides how an end is noticed: a
 * child is reaped with waitpid, an adopted process is watched through /proc.
 */
#include "Server.h"

#include <jack/jack.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "JackBenchClients.h"
#include "Soak.h"

namespace soak {

using namespace std::chrono_literals;

bool Server::adopt(pid_t pid, std::string& failure) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  command_.clear();
  for (std::size_t at = 0; at < all.size();) {
    // Each word in cmdline ends with a NUL: "a\0-b\0" gives "a" and "-b", and the last NUL adds no
    // empty word. Without a closing NUL, substr stops at the end of the text.
    const std::size_t end = all.find('\0', at);
    command_.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  if (command_.empty()) {
    failure = "no process " + std::to_string(pid) + " to restart as the JACK server";
    return false;
  }
  pid_ = pid;
  own_ = false;
  return true;
}

bool Server::stop() {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  const auto until = Clock::now() + 15s;
  bool ended = false;
  while (!ended && Clock::now() < until) {
    if (own_) {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    } else {
      std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
      std::string line;
      // The process name sits in parentheses and may itself hold spaces or ")", so the state
      // letter is looked for two places after the last one. A stat file that can't be read counts
      // as ended.
      ended = !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    }
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  if (!ended && own_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return ended;
}

bool Server::start(const std::string& log, std::string& failure) {
  pid_ = benchjack::spawnWithLog(command_, nullptr, log, true);
  own_ = true;
  if (pid_ < 0) {
    failure = "could not start " + command_.front();
    return false;
  }
  // libjack tells every failed look on standard error.
  jack_set_error_function([](const char*) {});
  const auto until = Clock::now() + 15s;
  while (Clock::now() < until && interrupted == 0) {
    if (jack_client_t* probe = jack_client_open("soak-wait", JackNoStartServer, nullptr)) {
      jack_client_close(probe);
      jack_set_error_function([](const char* message) { std::fprintf(stderr, "%s\n", message); });
      return true;
    }
    // A server that died early is reaped here, and pid_ is cleared so that stop can't signal a
    // number the system may have given to another process.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  failure = "the JACK server did not start again (log: " + log + ")";
  return false;
}

}  // namespace soak
