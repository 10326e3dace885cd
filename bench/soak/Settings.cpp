/*
 * Writes the whole settings file in one pass, section by section, taking the preset routing from
 * synthFor, which the bench's own tally uses too, so that both expect the same synth for a
 * channel.
 */
#include "Settings.h"

#include <cstddef>
#include <fstream>

#include "Message.h"

namespace soak {

void writeSettings(const std::string& file, const std::string& input,
                   const std::array<std::string, kSynths>& synths) {
  std::ofstream ini(file);
  ini << "[TarvelloEngine]\nMidiInDeviceName=" << input << " (1.0)"
      << "\nProgramChangeChannel=" << kProgramChannel << "\nPresetIndex=0\n";
  ini << "[MidiOutDelays]\nMidiOutNumDevs=" << kSynths << "\n";
  for (int s = 0; s < kSynths; ++s)
    ini << "Device" << s << "=" << synths[static_cast<std::size_t>(s)] << " (1.0)\nDelay" << s
        << "=0\n";
  // Program Change n selects the preset at position n: "default", then the named ones.
  ini << "[Presets]\nPresetsCount=" << kPresets - 1 << "\n";
  // Counting starts at 1 because "default" holds position 0 and is left out of PresetsCount.
  for (int p = 1; p < kPresets; ++p)
    ini << "PresetName" << p << "=turned" << p << "\n";
  for (int p = 0; p < kPresets; ++p) {
    ini << "[Preset_" << (p == 0 ? std::string("default") : "turned" + std::to_string(p)) << "]\n";
    for (int channel = 0; channel < kChannels; ++channel) {
      // Channels count from 0 here: in preset 1, channel 5 gets (5 + 1) % 3 = 0, synth a. From
      // channel 6 on it is synth a in every preset.
      ini << "Device" << channel << "=" << synths[static_cast<std::size_t>(synthFor(p, channel))]
          << " (1.0)\n";
    }
  }
}

}  // namespace soak
