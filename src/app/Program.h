#pragma once

#include <QString>

namespace tarvello {

class Clock;
class MidiService;
class TimerService;

// What the program runs on; each outlives RunProgram.
struct ProgramServices {
  MidiService& midi;
  TimerService& timers;
  const Clock& clock;
  QString iniFileName;
};

// The program from the device catalogue to the end of its message loop: builds the catalogue,
// the engine and the five windows, runs the loop until the main window closes (Quit, its
// close box, SIGTERM or SIGINT), then destroys them in reverse order, each storing what it
// stores. Returns the loop's exit code. Needs a QApplication.
int RunProgram(const ProgramServices& services);

}  // namespace tarvello
