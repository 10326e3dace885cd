#pragma once

#include <QString>
#include <QStringList>

namespace tarvello {

class MidiService;
class SingleInstance;

// What the program runs on; each outlives runProgram.
struct ProgramServices {
  MidiService& midi;
  QString iniFileName;
  SingleInstance* instance = nullptr;  // brings the main window forward when asked
};

// The program from the device catalogue to the end of its message loop: builds the catalogue,
// the engine and the five windows, runs the loop until the main window closes (Quit, its
// close box, SIGTERM or SIGINT), then destroys them in reverse order, each storing what it
// stores. Returns the loop's exit code. Needs a QApplication.
int runProgram(const ProgramServices& services);

// The same without windows, for a rig without a screen: the catalogue and the engine, routing
// from the stored settings until SIGTERM or SIGINT, then storing them as Quit does. Needs a
// QCoreApplication.
int runHeadless(const ProgramServices& services);

// Measures the output devices' latencies without windows and prints a line for each, "name
// <TAB> latency ms <TAB> spread ms" (what went wrong on standard error instead), hearing them
// through the audio outputs `from` (separated by commas; none: what is connected to our
// input); with apply, stores the
// delays that make them sound together. Returns 0 when every device was measured, 1 when one
// was not, 2 when measuring could not start. Needs a QCoreApplication.
int runMeasure(const ProgramServices& services, const QStringList& devices, const QString& from,
               bool apply);

}  // namespace tarvello
