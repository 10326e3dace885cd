// The least any RtMidi-based router can add: every message is sent on from the input
// callback, with no queue and no timer. Usage: reference_relay SOURCE-PORT DESTINATION-PORT.
// Runs until SIGTERM or SIGINT.
#include <rtmidi/RtMidi.h>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void stop(int) {
  stopping = 1;
}

template <typename Port>
bool openByName(Port& port, const std::string& name, const char* ownName) {
  for (unsigned i = 0; i < port.getPortCount(); ++i) {
    if (port.getPortName(i) == name) {
      port.openPort(i, ownName);
      return true;
    }
  }
  std::fprintf(stderr, "reference_relay: no port %s\n", name.c_str());
  return false;
}

void relay(double, std::vector<unsigned char>* message, void* output) {
  static_cast<RtMidiOut*>(output)->sendMessage(message);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: reference_relay SOURCE-PORT DESTINATION-PORT\n");
    return 2;
  }
  try {
    RtMidiOut output(RtMidi::UNIX_JACK, "reference-relay");
    RtMidiIn input(RtMidi::UNIX_JACK, "reference-relay");
    input.ignoreTypes(false, false, false);
    if (!openByName(output, argv[2], "out") || !openByName(input, argv[1], "in")) return 1;
    input.setCallback(&relay, &output);
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    while (!stopping)
      ::pause();
  } catch (const RtMidiError& error) {
    std::fprintf(stderr, "reference_relay: %s\n", error.what());
    return 1;
  }
  return 0;
}
