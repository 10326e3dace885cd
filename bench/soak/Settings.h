// The settings file Tarvello starts with: keys as its input, the synths as its outputs without
// a delay, Program Change on channel 16, and the presets, each turning the played channels one
// synth on.
#pragma once

#include <array>
#include <string>

#include "Soak.h"

namespace soak {

// input and synths are JACK port names.
void writeSettings(const std::string& file, const std::string& input,
                   const std::array<std::string, kSynths>& synths);

}  // namespace soak
