#include "app/MidiSystemChoice.h"

#include "platform/jack/JackMidiService.h"
#include "platform/rtmidi/RtMidiService.h"

namespace tarvello {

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

}  // namespace tarvello
