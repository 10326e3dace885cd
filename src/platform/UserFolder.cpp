/*
 * Resolves the path afresh on each call, without creating the folder.
 */
#include "platform/UserFolder.h"

#include <QDir>

namespace tarvello {

QString userConfigFolder() {
  QString folder = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) folder = QDir::homePath() + "/.config";
  // "/cfg" becomes "/cfg/", while "/cfg/" stays as it is.
  if (!folder.endsWith('/')) folder += '/';
  return folder;
}

}  // namespace tarvello
