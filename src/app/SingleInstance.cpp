#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

namespace tarvello {
namespace {

constexpr int kAnswerMs = 1000;

}  // namespace

QString InstanceSocketPath(const QString& settingsFile) {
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
    : socketPath_(InstanceSocketPath(settingsFile)) {
  QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      peer->disconnectFromServer();
      peer->deleteLater();
      OnActivate(this);
    }
  });
}

bool SingleInstance::AskRunningInstance() {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(kAnswerMs)) return false;
  socket.disconnectFromServer();
  return true;
}

bool SingleInstance::Listen() {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(socketPath_)) return true;
  // Nobody answered on it: a file left by an instance that crashed.
  QLocalServer::removeServer(socketPath_);
  return server_.listen(socketPath_);
}

}  // namespace tarvello
