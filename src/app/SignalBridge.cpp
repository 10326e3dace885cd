/*
 * Carries a signal out of its handler, where hardly any call is allowed, into the Qt loop: the
 * handler writes a byte to one end of a socket pair, and a notifier on the other end runs the
 * callback.
 */
#include "app/SignalBridge.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>

namespace tarvello {
namespace {

int signalPipe[2] = {-1, -1};

// Runs in signal context: only an async-signal-safe write.
void forwardSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}

}  // namespace

SignalBridge::SignalBridge(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  notifier_ = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char byte = 0;
    // Takes one byte a call, so two signals give two callbacks.
    [[maybe_unused]] const ssize_t read = ::read(signalPipe[1], &byte, 1);
    onSignal_();
  });
  struct sigaction action {};
  action.sa_handler = &forwardSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

SignalBridge::~SignalBridge() {
  // The handlers go first, so that none writes to a closed descriptor.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  delete notifier_;
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

}  // namespace tarvello
