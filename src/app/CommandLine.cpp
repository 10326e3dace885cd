#include "CommandLine.h"

#include <QCommandLineParser>

namespace tarvello {

QString VersionLine() {
  return QStringLiteral("Tarvello " TARVELLO_VERSION);
}

CommandLine ParseCommandLine(const QStringList& arguments) {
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
  parser.addOptions({help, version, listDevices, headless, verbose});

  CommandLine command;
  if (!parser.parse(arguments)) {
    command.action = CommandLine::Action::Error;
    command.error = parser.errorText();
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
  }
  command.headless = parser.isSet(headless);
  command.verbose = parser.isSet(verbose);
  // Without an application object the parser does not know the program's name.
  command.helpText =
      parser.helpText().replace(QStringLiteral("<executable_name>"),
                                arguments.value(0, QStringLiteral("tarvello")).section('/', -1));
  return command;
}

}  // namespace tarvello
