// Start-up and shutdown, in this order and in reverse:
//   the command line (options that only print need no display and no MIDI system), the
//   application object, the settings path, the MIDI system chosen (the command line's, else the
//   stored one; JACK may start the program again on PipeWire's libjack), the one-instance
//   check, the MIDI service of that system;
//   then runProgram: the device catalogue, the engine (which reads the preset list), the title,
//   the main window, the preset editor, the options, rename and version windows, and the
//   message loop, whose first idle moment starts the engine. Closing the main window (Quit, the
//   close box, SIGTERM or SIGINT) closes every other window and ends the loop; each object is
//   then destroyed after the ones created after it, so every settings write at shutdown still
//   finds what it reads. --headless runs the same without windows.
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "app/CommandLine.h"
#include "app/IniDefs.h"
#include "app/MidiSystemChoice.h"
#include "app/Program.h"
#include "app/SingleInstance.h"
#include "app/TarvelloApplication.h"
#include "midi/DeviceCatalogue.h"
#include "platform/ErrorReport.h"
#include "platform/UserFolder.h"
#include "platform/jack/JackMessages.h"

namespace {

using namespace tarvello;

void print(std::FILE* stream, const QString& text) {
  std::fputs(text.toLocal8Bit().constData(), stream);
}

// The MIDI client is named after the executable, as the settings file is.
std::string clientName() {
  return QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString();
}

int listDevices(MidiService& midi) {
  const DeviceCatalogue catalogue(midi);
  QString text = QStringLiteral("Inputs:\n");
  for (const QString& name : catalogue.inputNames.items())
    text += name + '\n';
  text += QStringLiteral("Outputs:\n");
  for (const QString& name : catalogue.outputNames.items())
    text += name + '\n';
  print(stdout, text);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A MIDI server that stops leaves sockets whose writes must fail, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  QStringList arguments;
  for (int i = 0; i < argc; ++i)
    arguments << QString::fromLocal8Bit(argv[i]);
  const CommandLine command = parseCommandLine(arguments);
  switch (command.action) {
    case CommandLine::Action::Error:
      print(stderr, command.error + "\n\n" + command.helpText);
      return 2;
    case CommandLine::Action::Help:
      print(stdout, command.helpText);
      return 0;
    case CommandLine::Action::Version:
      print(stdout, versionLine() + '\n');
      return 0;
    case CommandLine::Action::ListDevices: {
      setJackVerbose(command.verbose);
      const QCoreApplication app(argc, argv);
      const IniDefs iniDefs =
          makeIniDefs(QCoreApplication::applicationFilePath(), userConfigFolder());
      const MidiSystem system = chosenMidiSystem(command.midiSystem, iniDefs.iniFileName);
      restartOnPipeWireJack(system, argv);
      const std::unique_ptr<MidiService> midi = openMidiSystem(system, clientName());
      return listDevices(*midi);
    }
    case CommandLine::Action::Run:
    case CommandLine::Action::Measure:
      break;
  }
  setJackVerbose(command.verbose);

  const std::unique_ptr<QCoreApplication> app =
      command.headless || command.action == CommandLine::Action::Measure
          ? std::make_unique<QCoreApplication>(argc, argv)
          : std::make_unique<TarvelloApplication>(argc, argv);
  // A store that fails never stops playing: each cause is told once (a file that stays
  // read-only would otherwise be reported at every preset change), and the exit code says so.
  bool settingsFailed = false;
  std::set<std::string> reported;
  setErrorReporter([&settingsFailed, &reported,
                    headless = command.headless || command.action == CommandLine::Action::Measure](
                       const std::exception& error) {
    settingsFailed = true;
    if (!reported.insert(error.what()).second) return;
    if (headless) {
      std::fprintf(stderr, "tarvello: %s\n", error.what());
    } else {
      showError(QString::fromUtf8(error.what()));  // not modal: playing goes on
    }
  });

  const IniDefs iniDefs = makeIniDefs(QCoreApplication::applicationFilePath(), userConfigFolder());
  const MidiSystem system = chosenMidiSystem(command.midiSystem, iniDefs.iniFileName);
  // Before this instance is known to others: the program started again takes its place.
  restartOnPipeWireJack(system, argv);
  const bool measuring = command.action == CommandLine::Action::Measure;
  SingleInstance instance(iniDefs.iniFileName);
  if (instance.askRunningInstance()) {
    // It comes forward; nothing here is touched.
    if (!measuring) return 0;
    std::fprintf(stderr,
                 "tarvello: Tarvello runs with these settings: measure in its options window "
                 "(Delay, Measure...), or quit it first\n");
    return 2;
  }
  instance.listen();

  const std::unique_ptr<MidiService> midi = openMidiSystem(system, clientName());
  const ProgramServices services{*midi, iniDefs.iniFileName, &instance};
  const int result =
      measuring ? runMeasure(services, command.measureDevices, command.measureFrom, command.apply)
      : command.headless ? runHeadless(services)
                         : runProgram(services);
  return settingsFailed ? 1 : result;
}
