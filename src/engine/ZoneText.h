#pragma once

#include <QString>
#include <optional>
#include <utility>

#include "engine/Zone.h"

namespace tarvello {

// A zone's values as the settings file writes them, so that people and scripts can too: keys as
// numbers (0 to 127) or note names ("C-1" to "G9", "C4" is 60, sharps as "C#4", flats as
// "Db4"), ranges as "low..high", curves as "linear", "soft", "hard" or "fixed:<1 to 127>".
namespace zone_text {

std::optional<int> parseKey(const QString& text);
QString keyName(int key);
// A range "low..high" of numbers (or for keys, note names) within lowest and highest, low not
// above high; a single value is a range of one.
std::optional<std::pair<int, int>> parseRange(const QString& text, int lowest, int highest,
                                              bool keys);
QString rangeText(int low, int high, bool keys);
// Sets the zone's curve and fixed velocity; false, with the zone unchanged, for anything else.
bool parseCurve(const QString& text, Zone& zone);
QString curveText(const Zone& zone);

}  // namespace zone_text
}  // namespace tarvello
