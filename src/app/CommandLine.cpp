/*
 * Turns the program's argument list into a CommandLine value that says which action to take, and
 * supplies the version text. Parsing prints nothing and doesn't exit: a bad option, a bad value or
 * a wrong combination comes back as the Error action with a message for the caller to show. The
 * help text is filled in whatever the action.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>

namespace tarvello {

QString versionLine() {
  return QStringLiteral("Tarvello " TARVELLO_VERSION);
}

// The first element of arguments is taken as the program's name, as QCommandLineParser expects,
// and is not parsed as an option.
CommandLine parseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Routes live MIDI from one input device to an output device per channel, each output\n"
      "with its own delay, as the presets in the settings file say."));
  const QCommandLineOption help({"h", "help"}, QStringLiteral("Shows this help and exits."));
  const QCommandLineOption version({"v", "version"},
                                   QStringLiteral("Shows the name and version and exits."));
  const QCommandLineOption listDevices(
      "list-devices", QStringLiteral("Lists the MIDI input and output devices and exits."));
  const QCommandLineOption headless(
      "headless", QStringLiteral("Routes without windows, from the stored settings, until "
                                 "SIGTERM or SIGINT, then stores them as Quit does."));
  const QCommandLineOption verbose(
      "verbose", QStringLiteral("Shows the MIDI libraries' own messages on standard error."));
  // The third argument, a value name, is what makes an option take a value; without a value after
  // it, parsing fails.
  const QCommandLineOption midiSystem(
      "midi-system",
      QStringLiteral("Uses this MIDI system for this run, in place of the one chosen in the "
                     "options: jack, alsa, or auto (JACK when a server answers, else ALSA)."),
      QStringLiteral("auto|alsa|jack"));
  const QCommandLineOption measure(
      "measure",
      QStringLiteral("Measures the latency of each output device named (as --list-devices "
                     "names them, separated by commas) through JACK, prints a line for each: "
                     "name, latency ms and spread ms, separated by tabs, and exits."),
      QStringLiteral("device[,device...]"));
  const QCommandLineOption from(
      "from",
      QStringLiteral("With --measure: hears the synths through this JACK audio output (or "
                     "these, separated by commas), connected to Tarvello's audio input for the "
                     "measurement."),
      QStringLiteral("jack-audio-port[,port...]"));
  const QCommandLineOption apply(
      "apply", QStringLiteral("With --measure: stores the delays that make the synths measured "
                              "sound together."));
  parser.addOptions(
      {help, version, listDevices, headless, verbose, midiSystem, measure, from, apply});

  CommandLine command;
  // parse() reports failure through its result, whereas process() would print the message and end
  // the program itself.
  const bool parsed = parser.parse(arguments);
  if (parsed && parser.isSet(midiSystem))
    command.midiSystem = midiSystemFromName(parser.value(midiSystem));
  // The first matching branch wins, so errors come before actions: "--help extra" is an Error,
  // while "--version --list-devices" gives Version.
  if (!parsed) {
    command.action = CommandLine::Action::Error;
    command.error = parser.errorText();
  } else if (parser.isSet(midiSystem) && !command.midiSystem) {
    command.action = CommandLine::Action::Error;
    command.error = QStringLiteral("Invalid MIDI system '%1': use auto, alsa or jack.")
                        .arg(parser.value(midiSystem));
  } else if (!parser.positionalArguments().isEmpty()) {
    command.action = CommandLine::Action::Error;
    command.error =
        QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first());
  } else if (parser.isSet(help)) {
    command.action = CommandLine::Action::Help;
  } else if (parser.isSet(version)) {
    command.action = CommandLine::Action::Version;
  } else if (parser.isSet(listDevices)) {
    command.action = CommandLine::Action::ListDevices;
  } else if (parser.isSet(measure)) {
    command.action = CommandLine::Action::Measure;
    // Values add up over repeated options and empty pieces are dropped: "--measure A,,B --measure
    // C" gives A, B, C. Spaces around commas stay part of the name.
    for (const QString& value : parser.values(measure))
      command.measureDevices << value.split(',', Qt::SkipEmptyParts);
    // Kept as one string, commas included; if --from is repeated, the last one counts.
    command.measureFrom = parser.value(from);
    command.apply = parser.isSet(apply);
    // A value such as "," satisfies the parser yet leaves no device after the split.
    if (command.measureDevices.isEmpty()) {
      command.action = CommandLine::Action::Error;
      command.error = QStringLiteral("--measure needs at least one output device.");
    }
  } else if (parser.isSet(from) || parser.isSet(apply)) {
    // Reached only when no earlier branch matched, so "--help --apply" still shows the help.
    command.action = CommandLine::Action::Error;
    command.error = QStringLiteral("--from and --apply go with --measure.");
  }
  // Set outside the chain, so these two flags accompany any action. In the help text,
  // "/usr/bin/tarvello" is shortened to "tarvello", which is also the fallback for an empty
  // argument list.
  command.headless = parser.isSet(headless);
  command.verbose = parser.isSet(verbose);
  // Without an application object the parser does not know the program's name.
  command.helpText =
      parser.helpText().replace(QStringLiteral("<executable_name>"),
                                arguments.value(0, QStringLiteral("tarvello")).section('/', -1));
  return command;
}

}  // namespace tarvello
