/*
 * Reads the preset that a packed Program Change message selects, and replaces the current routes
 * with that preset's.
 */
#include "engine/RoutingRules.h"

namespace tarvello {

int selectedPreset(std::uint32_t msg, int programChangeChannel) {
  const bool programChange = (msg & 0xF0) == 0xC0;
  if (!programChange || static_cast<int>(msg & 0x0F) + 1 != programChangeChannel) return -1;
  // For channel 3, 0x05C2 gives 5: nibble 2 plus 1 matches, and the second byte holds the program.
  return static_cast<int>(msg >> 8 & 0x7F);
}

bool switchToPreset(int position, const std::vector<Routes>& presetRoutes, Routes& routes,
                    int& routedPreset) {
  if (position >= static_cast<int>(presetRoutes.size()) || position == routedPreset) return false;
  routes = presetRoutes[static_cast<std::size_t>(position)];
  routedPreset = position;
  return true;
}

}  // namespace tarvello
