#pragma once

#include <QLocalServer>
#include <QString>

#include "platform/Notifier.h"

namespace tarvello {

// One running program per settings file. The first start takes an exclusive lock on a file in
// the user's runtime folder, named from the settings file's path, holds it for its life and
// listens on a local socket beside it; a later start with the same file cannot take the lock,
// asks the holder to bring its main window to the front, and leaves. The lock decides, not the
// socket: two starts at the same moment would each find no socket and both run. UI thread.
class SingleInstance {
 public:
  explicit SingleInstance(const QString& settingsFile);
  ~SingleInstance();

  // True when an instance for this settings file runs: it has been asked to come forward.
  // False when this start took the lock and is to be the instance.
  bool askRunningInstance();
  // Takes the place of the running instance: with the lock held, a socket left by one that
  // was killed is removed. False when another start holds the lock, or the socket fails.
  bool listen();

  //! A later start asked this instance to come forward.
  Notifier<SingleInstance*> onActivate;

 private:
  bool takeLock();
  bool connect() const;

  const QString socketPath_;
  int lockFd_ = -1;  // open, and locked, while this object is the instance
  QLocalServer server_;
};

// The socket an instance for this settings file listens on.
QString instanceSocketPath(const QString& settingsFile);

}  // namespace tarvello
