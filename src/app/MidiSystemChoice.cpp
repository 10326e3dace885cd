/*
 * Settles which MIDI system a run uses and opens its service. The choice comes first; the restart
 * may then replace the whole process with the same program on another libjack, so it has to come
 * before the service is opened. The restarted program learns of it through two environment
 * variables, one for the loader's search path and one that stops a second restart.
 */
#include "app/MidiSystemChoice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/jack/JackMidiService.h"
#include "platform/rtmidi/RtMidiService.h"

namespace tarvello {
namespace {

// Where pipewire-jack puts PipeWire's libjack, the folder pw-jack names as /usr/${LIB}/….
constexpr const char* kPipeWireJackFolder =
    "/usr/lib/" TARVELLO_LIBRARY_ARCHITECTURE "/pipewire-0.3/jack";
// Set in the program started again.
constexpr const char* kRestartedVariable = "TARVELLO_PIPEWIRE_JACK";

// Unset and empty read alike, so callers need only test for empty.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Whether a PipeWire server listens for this user: on the socket PIPEWIRE_REMOTE names (as
// pw-jack passes it on), else "pipewire-0", in PipeWire's runtime folder.
bool pipeWireRuns() {
  std::string path = environment("PIPEWIRE_REMOTE");
  if (path.empty()) path = "pipewire-0";
  // With only XDG_RUNTIME_DIR=/run/user/1000 set, this gives /run/user/1000/pipewire-0; an
  // absolute name is used as it stands.
  if (path.front() != '/') {
    std::string folder = environment("PIPEWIRE_RUNTIME_DIR");
    if (folder.empty()) folder = environment("XDG_RUNTIME_DIR");
    if (folder.empty()) return false;
    path = folder + "/" + path;
  }
  sockaddr_un address{};
  // The closing null must fit too: of Linux's 108 bytes a path may fill 107.
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  // A socket file left by a dead server refuses the connection, so finding the file would not be
  // enough.
  const bool listening =
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(socket);
  return listening;
}

}  // namespace

MidiSystem chosenMidiSystem(std::optional<MidiSystem> commandLine, const QString& iniFileName) {
  return commandLine ? *commandLine : readMidiSystem(iniFileName);
}

std::unique_ptr<MidiService> openMidiSystem(MidiSystem choice, const std::string& clientName) {
  if (choice == MidiSystem::Jack ||
      (choice == MidiSystem::Auto && JackMidiService::serverAnswers()))
    return std::make_unique<JackMidiService>(clientName);
  auto alsa = std::make_unique<RtMidiService>(clientName);
  // With neither, JACK: it looks for a server once a second, the sequencer never comes.
  if (choice == MidiSystem::Auto && !alsa->hasSequencer())
    return std::make_unique<JackMidiService>(clientName);
  return alsa;
}

void restartOnPipeWireJack(MidiSystem choice, char* argv[]) {
  if (choice == MidiSystem::Alsa || std::getenv(kRestartedVariable) != nullptr) return;
  const std::string library = std::string(kPipeWireJackFolder) + "/libjack.so.0";
  if (::access(library.c_str(), R_OK) != 0 || JackMidiService::serverAnswers() || !pipeWireRuns())
    return;
  std::fprintf(stderr,
               "tarvello: no JACK server answers, but PipeWire runs: starting again with "
               "PipeWire's JACK library (%s), as pw-jack does\n",
               kPipeWireJackFolder);
  std::fflush(stderr);
  const std::string before = environment("LD_LIBRARY_PATH");
  // In front, so that the loader meets PipeWire's libjack before any other. An empty old value
  // gets no colon: the loader would read the empty entry as the current directory.
  const std::string path =
      before.empty() ? std::string(kPipeWireJackFolder) : kPipeWireJackFolder + (":" + before);
  ::setenv(kRestartedVariable, "1", 1);
  ::setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // Reached only when execv failed, since otherwise this process image is gone.
  std::fprintf(stderr, "tarvello: cannot start again (%s); going on without PipeWire's JACK\n",
               std::strerror(errno));
  if (before.empty()) {
    ::unsetenv("LD_LIBRARY_PATH");
  } else {
    ::setenv("LD_LIBRARY_PATH", before.c_str(), 1);
  }
}

}  // namespace tarvello
