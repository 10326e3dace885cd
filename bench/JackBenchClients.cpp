/*
 * Starts and stops child processes for the benches, with their output in a log file, and turns
 * JACK connections and log tails into text for reports. Program::start builds an environment and
 * hands it to spawnWithLog; running() then polls the child and, on reaping it, stores the status
 * that exitNote() reads. stop() relies on the same polling, so a pid_ above 0 means a child not
 * yet reaped.
 */
#include "JackBenchClients.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace benchjack {

using namespace std::chrono_literals;

pid_t spawnWithLog(std::vector<std::string> arguments, const std::vector<std::string>* environment,
                   const std::string& log, bool append) {
  // Everything the child needs is made before fork: between fork and exec a threaded
  // process may only make system calls.
  std::vector<char*> argv, envp;
  // argv and envp point into these strings, so neither vector may change from here to exec.
  for (std::string& a : arguments)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables =
      environment != nullptr ? *environment : std::vector<std::string>{};
  for (std::string& e : variables)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const int logFd =
      ::open(log.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the prctl sends no death signal; the changed parent pid reveals
    // it.
    if (::getppid() != parent) ::_exit(127);
    // The copies on 1 and 2 lack close-on-exec and so outlive exec, unlike logFd itself. Without a
    // log the child keeps the inherited outputs.
    if (logFd >= 0) {
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
    }
    if (environment != nullptr) {
      ::execve(argv[0], argv.data(), envp.data());
    } else {
      ::execvp(argv[0], argv.data());
    }
    ::_exit(127);
  }
  if (logFd >= 0) ::close(logFd);
  return pid;
}

bool Program::start(const std::string& configFolder, const std::string& log) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    // 16 is the length of "XDG_CONFIG_HOME="; dropping the inherited entry leaves the child a
    // single value.
    if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0) environment.emplace_back(*e);
  }
  environment.push_back("XDG_CONFIG_HOME=" + configFolder);
  std::vector<std::string> arguments{executable_, "--headless"};
  arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
  pid_ = spawnWithLog(std::move(arguments), &environment, log, false);
  // True means only that fork worked: a failed exec shows later, as exit code 127.
  return pid_ > 0;
}

bool Program::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    // Once reaped, the pid may be reused by the system, so it must not be signalled again.
    pid_ = -1;
    return false;
  }
  return true;
}

std::string Program::stop() {
  if (!running()) return "";
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // Exit code 0 gives "", 3 gives "exit code 3", and a death by SIGTERM itself "ended by signal
    // 15".
    if (!running()) return WIFEXITED(status_) && WEXITSTATUS(status_) == 0 ? "" : exitNote();
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return "did not end within 10 s of SIGTERM and was killed";
}

std::string Program::exitNote() const {
  if (WIFEXITED(status_)) return "exit code " + std::to_string(WEXITSTATUS(status_));
  return "ended by signal " + std::to_string(WTERMSIG(status_));
}

std::vector<std::string> connectionsOf(jack_client_t* client, jack_port_t* port) {
  std::vector<std::string> names;
  // JACK returns null for a port without connections; the names are copied before the array is
  // freed.
  const char** connections = jack_port_get_all_connections(client, port);
  for (const char** name = connections; name != nullptr && *name != nullptr; ++name)
    names.emplace_back(*name);
  if (connections != nullptr) jack_free(connections);
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "nothing" : text;
}

std::string lastLines(const std::string& file, std::size_t lines) {
  std::ifstream in(file);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);)
    all.push_back(line);
  std::string text;
  // With 20 lines read and 15 wanted, it starts at index 5; a shorter file is given whole.
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
    text += "  | " + all[i] + "\n";
  return text.empty() ? "  | (nothing)\n" : text;
}

void onStopSignals(void (*stop)(int)) {
  struct sigaction action {};
  // sa_flags stays 0, without SA_RESTART, so a blocking call such as pause returns once stop has
  // run.
  action.sa_handler = stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace benchjack
