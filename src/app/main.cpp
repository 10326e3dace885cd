// Start-up and shutdown, in this order and in reverse:
//   the application object, the settings path, the MIDI and timer services, the clock; then
//   RunProgram: the device catalogue, the engine (which reads the preset list), the title, the
//   main window, the preset editor, the options, rename and version windows, and the message
//   loop, whose first idle moment starts the engine. Closing the main window (Quit, the close
//   box, SIGTERM or SIGINT) closes every other window and ends the loop; each object is then
//   destroyed after the ones created after it, so every settings write at shutdown still finds
//   what it reads.
#include <csignal>
#include <cstdio>

#include "Clock.h"
#include "ErrorReport.h"
#include "Errors.h"
#include "IniDefs.h"
#include "Program.h"
#include "RtMidiService.h"
#include "TarvelloApplication.h"
#include "ThreadTimerService.h"
#include "UserFolder.h"

int main(int argc, char* argv[]) {
  using namespace tarvello;

  // A MIDI server that stops leaves sockets whose writes must fail, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  TarvelloApplication app(argc, argv);
  bool settingsFailed = false;
  SetErrorReporter([&settingsFailed](const std::exception& error) {
    settingsFailed = true;
    // A settings file that cannot be read is worth a window: the user's presets are in it.
    if (dynamic_cast<const ESettingsReadError*>(&error) != nullptr) {
      ShowError(QString::fromUtf8(error.what()));
    } else {
      std::fprintf(stderr, "tarvello: %s\n", error.what());
    }
  });

  const IniDefs iniDefs = MakeIniDefs(QCoreApplication::applicationFilePath(), UserConfigFolder());
  RtMidiService midi("Tarvello");
  ThreadTimerService timers;
  const MonotonicClock clock;
  const int result = RunProgram({midi, timers, clock, iniDefs.IniFileName});
  return settingsFailed ? 1 : result;
}
