#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "platform/MidiSystem.h"

namespace tarvello {

// What the command line asks for.
struct CommandLine {
  enum class Action { Run, Help, Version, ListDevices, Measure, Error };

  Action action = Action::Run;
  bool headless = false;  // no windows: route from the stored settings until SIGTERM or SIGINT
  bool verbose = false;   // the MIDI libraries' own messages on standard error
  // --midi-system: for this run only, in place of the stored choice; nothing when not given.
  std::optional<MidiSystem> midiSystem;
  // --measure: the output devices, as --list-devices names them; --from: the audio outputs to
  // hear them through, separated by commas (none: what is connected to our input); --apply:
  // store the delays.
  QStringList measureDevices;
  QString measureFrom;
  bool apply = false;
  QString error;     // for Action::Error
  QString helpText;  // the usage, for Help and Error
};

// Reads the arguments (the program's name first). Needs no application object.
CommandLine parseCommandLine(const QStringList& arguments);

// "Tarvello 0.9.0".
QString versionLine();

}  // namespace tarvello
