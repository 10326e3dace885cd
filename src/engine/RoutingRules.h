#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tarvello {

// What the router (FrameRouter) holds to, and what the windows and the tests know of it.

inline constexpr int kMidiChannels = 16;
// A device for each input channel, -1 for none.
using Routes = std::array<int, kMidiChannels>;

// A message that waited for its port goes no later than this after its due time: a note that
// late would sound out of time, and is dropped. A release (see isRelease) goes however late once
// its port is there, so that nothing is left sounding.
inline constexpr std::chrono::milliseconds kMaxLate{500};
// A release waits this many times kMaxLate for a port that has not come yet; past that the port
// is taken to be gone for good.
inline constexpr int kReleaseWaitFactor = 10;

// What Panic sends on every channel of every open output, after a Note Off for each note still
// down there: the sustain, sostenuto and soft pedals lifted, then All Sound Off and All Notes Off.
inline constexpr std::array<std::uint8_t, 5> kPanicControllers{64, 66, 67, 120, 123};

// The preset list position a Program Change on the chosen channel (1 to 16; 0 for none)
// selects, or -1 for any other message. Such a Program Change selects a preset, as choosing it in
// the main window does, instead of being routed.
int selectedPreset(std::uint32_t msg, int programChangeChannel);

// Switches routes to the preset at position, so that the very next message follows it; false,
// with nothing changed, when there is no such preset or the routes follow it already.
bool switchToPreset(int position, const std::vector<Routes>& presetRoutes, Routes& routes,
                    int& routedPreset);

// A Program Change switches the routing at once, but the ports of its preset are opened by the
// window thread a moment later: until then what goes to a device without a port waits for one,
// rather than having nowhere to go.
constexpr bool awaitsPort(bool hasPort, bool programChangePending) {
  return !hasPort && programChangePending;
}

}  // namespace tarvello
