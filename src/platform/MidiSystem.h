#pragma once

#include <QString>
#include <optional>

namespace tarvello {

// Which MIDI system the program uses, chosen once at start: JACK (or PipeWire's JACK), the
// ALSA sequencer, or Auto, which takes JACK when a server answers and ALSA otherwise.
enum class MidiSystem { Auto, Alsa, Jack };

// "auto", "alsa" or "jack", in any letter case; nothing for any other text.
std::optional<MidiSystem> midiSystemFromName(const QString& name);
// As midiSystemFromName, with Auto for any other text: a stored value the program does not
// know must not stop it from starting.
MidiSystem parseMidiSystem(const QString& name);
// "auto", "alsa" or "jack", as the settings file and the command line spell them.
QString midiSystemName(MidiSystem system);

// The choice stored in the settings file ([TarvelloEngine] MidiSystem); Auto when absent.
MidiSystem readMidiSystem(const QString& iniFileName);
// Stores the user's choice, touching no other line of the file. A write that fails is
// reported (reportError), not raised: the choice only matters at the next start.
void storeMidiSystem(const QString& iniFileName, MidiSystem system);

}  // namespace tarvello
