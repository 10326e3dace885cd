#pragma once

#include <QString>

namespace tarvello {

// The per-user folder for settings: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config; the result ends in "/".
QString userConfigFolder();

}  // namespace tarvello
