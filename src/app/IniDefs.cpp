#include "app/IniDefs.h"

#include <QFileInfo>

namespace tarvello {

IniDefs makeIniDefs(const QString& executablePath, const QString& folder) {
  IniDefs defs;
  defs.iniDir = folder.endsWith('/') ? folder : folder + '/';
  // Executables carry no extension here, so the whole file name names the settings file.
  defs.iniFileName = defs.iniDir + QFileInfo(executablePath).fileName() + QStringLiteral(".ini");
  return defs;
}

}  // namespace tarvello
