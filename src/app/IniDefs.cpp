#include "app/IniDefs.h"

#include <QFileInfo>

namespace tarvello {

IniDefs makeIniDefs(const QString& executablePath, const QString& folder) {
  IniDefs defs;
  defs.IniDir = folder.endsWith('/') ? folder : folder + '/';
  // Executables carry no extension here, so the whole file name names the settings file.
  defs.IniFileName = defs.IniDir + QFileInfo(executablePath).fileName() + QStringLiteral(".ini");
  return defs;
}

}  // namespace tarvello
