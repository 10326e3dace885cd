#pragma once

#include <QString>

namespace tarvello {

class Clock;
class MidiService;
class SingleInstance;
class TimerService;

// What the program runs on; each outlives RunProgram.
struct ProgramServices {
  MidiService& midi;
  TimerService& timers;
  const Clock& clock;
  QString iniFileName;
  SingleInstance* instance = nullptr;  // brings the main window forward when asked
};

// The program from the device catalogue to the end of its message loop: builds the catalogue,
// the engine and the five windows, runs the loop until the main window closes (Quit, its
// close box, SIGTERM or SIGINT), then destroys them in reverse order, each storing what it
// stores. Returns the loop's exit code. Needs a QApplication.
int RunProgram(const ProgramServices& services);

// The same without windows, for a rig without a screen: the catalogue and the engine, routing
// from the stored settings until SIGTERM or SIGINT, then storing them as Quit does. Needs a
// QCoreApplication.
int RunHeadless(const ProgramServices& services);

}  // namespace tarvello
