#pragma once

#include <QString>

namespace tarvello {

// Where the settings file lives: the per-user folder, and the executable's file name with
// ".ini" added (tarvello gives tarvello.ini, My.Tool gives My.Tool.ini).
struct IniDefs {
  QString iniDir;       // ends in "/"
  QString iniFileName;  // iniDir + executable name + ".ini"
};

IniDefs makeIniDefs(const QString& executablePath, const QString& folder);

}  // namespace tarvello
