#pragma once

#include <QLocalServer>
#include <QString>

#include "Notify.h"

namespace tarvello {

// One running program per settings file. The first start listens on a local socket in the
// user's runtime folder, named from the settings file's path; a later start with the same file
// finds it, asks it to bring its main window to the front, and leaves. UI thread.
class SingleInstance {
 public:
  explicit SingleInstance(const QString& settingsFile);

  // True when an instance for this settings file runs: it has been asked to come forward.
  bool AskRunningInstance();
  // Takes the place of the running instance; a socket left by one that crashed is removed.
  bool Listen();

  //! A later start asked this instance to come forward.
  TNotify<SingleInstance*> OnActivate;

 private:
  const QString socketPath_;
  QLocalServer server_;
};

// The socket an instance for this settings file listens on.
QString InstanceSocketPath(const QString& settingsFile);

}  // namespace tarvello
