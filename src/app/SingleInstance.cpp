#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <cerrno>

namespace tarvello {
namespace {

// How long a later start waits for the lock's holder to answer: it may have taken the lock a
// moment ago and not listen yet.
constexpr int kAnswerMs = 2000;
constexpr int kRetryMs = 20;

}  // namespace

QString instanceSocketPath(const QString& settingsFile) {
  // The whole path goes into the name, hashed: a socket's path has a short length limit.
  const QFileInfo file(settingsFile);
  const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
  const QString path = (folder.isEmpty() ? file.absolutePath() : folder) + '/' + file.fileName();
  const QByteArray hash =
      QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/tarvello-" +
         QString::fromLatin1(hash);
}

SingleInstance::SingleInstance(const QString& settingsFile)
    : socketPath_(instanceSocketPath(settingsFile)) {
  QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      peer->disconnectFromServer();
      peer->deleteLater();
      onActivate(this);
    }
  });
}

SingleInstance::~SingleInstance() {
  // Closing removes the socket file: that has to happen while the lock is held, or it could
  // remove the socket of the next instance.
  server_.close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

// The lock file is never removed: a start waiting on a removed file would lock a file of its
// own while the next start creates another.
bool SingleInstance::takeLock() {
  if (lockFd_ >= 0) return true;
  const QByteArray path = QFile::encodeName(socketPath_ + ".lock");
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Without a lock file (no runtime folder) nothing can be guarded: the start goes on.
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lockFd_ = fd;
    return true;
  }
  const bool heldElsewhere = errno == EWOULDBLOCK;
  ::close(fd);
  return !heldElsewhere;
}

bool SingleInstance::connect() const {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(kRetryMs)) return false;
  socket.disconnectFromServer();
  return true;
}

bool SingleInstance::askRunningInstance() {
  const QDeadlineTimer deadline(kAnswerMs);
  while (!takeLock()) {
    // The holder runs even when it does not answer in time: this start must not run too.
    if (connect() || deadline.hasExpired()) return true;
    QThread::msleep(kRetryMs);
  }
  return false;
}

bool SingleInstance::listen() {
  if (!takeLock()) return false;
  // With the lock held, a socket file is one that a killed instance left.
  QLocalServer::removeServer(socketPath_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  return server_.listen(socketPath_);
}

}  // namespace tarvello
