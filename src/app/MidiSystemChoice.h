#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "platform/MidiService.h"
#include "platform/MidiSystem.h"

namespace tarvello {

// The MIDI system for this run: the one the command line names, else the stored one. The
// command line's is for this run only and is never stored.
MidiSystem chosenMidiSystem(std::optional<MidiSystem> commandLine, const QString& iniFileName);

// The service for the chosen system: Jack a client of our own on the JACK server, Alsa RtMidi
// on the ALSA sequencer alone (no device when it cannot be opened), and Auto JACK when a server
// answers, else ALSA, and JACK again when the sequencer cannot be opened either (a server may
// come; the sequencer will not). Inside a JACK server's cycle routing is exact to the frame and
// adds no latency, and PipeWire's JACK also carries the ALSA sequencer's devices. clientName
// names the program's clients.
std::unique_ptr<MidiService> openMidiSystem(MidiSystem choice, const std::string& clientName);

// For Auto and Jack, where no JACK server answers through the JACK library the program was
// started with, while a PipeWire server runs for the user and PipeWire's JACK library is
// installed outside the library path (Debian's pipewire-jack): says so on standard error and
// starts the program again with that library, as pw-jack does. Returns where it does not (or
// cannot), and always in a program it started again, so that it never loops.
void restartOnPipeWireJack(MidiSystem choice, char* argv[]);

}  // namespace tarvello
