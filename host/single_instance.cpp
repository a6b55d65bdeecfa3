/*
 * Decides whether this process is the user's one running instance. claim() opens the lock file in
 * the folder and tries a non-blocking exclusive flock. The holder keeps the descriptor in lockFd_
 * and listens on a local socket, answering each "reopen" line with "ok" and a reopenRequested
 * signal. A launch that finds the lock held connects to that socket and sends the request, trying
 * again until its time limit.
 */
#include "host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <utility>

#include "host/host_log.h"

namespace kivo {
namespace {

// Both are single lines ending in a newline: the server compares the whole line, newline included,
// and the client accepts any answer that starts with the answer line.
const QByteArray kReopenRequest = "reopen\n";
const QByteArray kReopenAnswer = "ok\n";
// Longer than any request this app sends; a peer that sends more is not one of its launches.
constexpr qint64 kMaxRequestBytes = 64;

void log(const QString& line) { systemLog(lcAppDelegate(), line); }

}  // namespace

SingleInstance::SingleInstance(QString folder, int requestTimeoutMs, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), requestTimeoutMs_(requestTimeoutMs) {}

SingleInstance::~SingleInstance() {
  // This comes before the lock is released, so a launch that takes the lock afterwards never has
  // its new socket file removed by this one.
  if (server_) server_->close();  // removes the socket file
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::defaultFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::Claim SingleInstance::claim() {
  // A second call from the holder returns Primary without opening or locking the file again.
  if (lockFd_ >= 0) return Claim::Primary;
  if (folder_.isEmpty()) {
    log(
        QStringLiteral("[AppDelegate] No runtime folder; running without the single-instance "
                       "guard"));
    return Claim::Unguarded;
  }
  const QByteArray lockPath = QFile::encodeName(folder_ + QLatin1Char('/') + kLockFileName);
  int fd;
  do {
    // O_NOFOLLOW makes a link in the lock file's place fail the open, which ends as Unguarded.
    // O_CLOEXEC keeps started child processes from inheriting the descriptor and with it the lock.
    fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    log(
        QStringLiteral("[AppDelegate] Cannot open the instance lock; running without the "
                       "single-instance guard"));
    return Claim::Unguarded;
  }
  int locked;
  do {
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting for it.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    // The descriptor stays open for the object's lifetime, because closing it would release the
    // lock.
    lockFd_ = fd;
    // Holding the lock, any socket file left is a crashed run's: it goes before listening.
    if (!listen()) {
      log(QStringLiteral("[AppDelegate] Cannot listen for reopen requests: ") +
          server_->errorString());
    }
    return Claim::Primary;
  }
  // errno is saved before close, which may change it.
  const int error = errno;
  ::close(fd);
  // Only EWOULDBLOCK means another process holds the lock; any other error leaves this run
  // unguarded.
  if (error != EWOULDBLOCK) {
    log(
        QStringLiteral("[AppDelegate] Cannot take the instance lock; running without the "
                       "single-instance guard"));
    return Claim::Unguarded;
  }
  return sendReopen() ? Claim::Reopened : Claim::Unanswered;
}

bool SingleInstance::listen() {
  const QString path = folder_ + QLatin1Char('/') + kSocketFileName;
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Removes a socket file left behind so that listen does not fail because the name is taken.
  QLocalServer::removeServer(path);
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) serve(socket);
  });
  return server_->listen(path);
}

void SingleInstance::serve(QLocalSocket* socket) {
  // Deleting the socket also drops the read handler and the timeout below, since the socket is
  // their context.
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  auto readRequest = [this, socket] {
    // A partial line waits for more bytes. More than 64 bytes without a newline aborts the
    // connection.
    if (!socket->canReadLine()) {
      if (socket->bytesAvailable() > kMaxRequestBytes) socket->abort();
      return;
    }
    const QByteArray request = socket->readLine(kMaxRequestBytes);
    if (request == kReopenRequest) {
      log(QStringLiteral("[AppDelegate] Another launch asked to reopen the window"));
      socket->write(kReopenAnswer);
      socket->flush();
      emit reopenRequested();
    }
    // One request per connection: any line, matching or not, ends it, so a wrong request gets no
    // answer.
    socket->disconnectFromServer();
  };
  connect(socket, &QLocalSocket::readyRead, socket, readRequest);
  // A peer that connects and says nothing is not left holding a connection.
  QTimer::singleShot(requestTimeoutMs_, socket, [socket] { socket->abort(); });
  // Bytes that arrived before readyRead was connected would raise no further signal, so they are
  // read here.
  if (socket->bytesAvailable() > 0) readRequest();
}

bool SingleInstance::sendReopen() {
  const QString path = folder_ + QLatin1Char('/') + kSocketFileName;
  QElapsedTimer clock;
  clock.start();
  // The time still left, never below zero. For example, a 5000 ms limit with 4980 ms gone gives
  // 20, and with 5100 ms gone gives 0.
  auto left = [this, &clock] { return qMax<qint64>(0, requestTimeoutMs_ - clock.elapsed()); };
  // The running app may hold the lock a moment before it listens: try again until the limit.
  while (true) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (socket.waitForConnected(int(left()))) {
      socket.write(kReopenRequest);
      if (socket.waitForBytesWritten(int(left()))) {
        QByteArray answer;
        // Reads until a newline arrives, the time runs out or the peer stops sending.
        while (!answer.contains('\n') && left() > 0 && socket.waitForReadyRead(int(left()))) {
          answer += socket.readAll();
        }
        if (answer.startsWith(kReopenAnswer)) {
          log(QStringLiteral("[AppDelegate] Kivo B2B is already running; asked it to reopen"));
          return true;
        }
      }
    }
    // Each failed try pauses 50 ms. Every wait uses only the time left, so the whole exchange,
    // tries included, ends close to the limit.
    if (left() <= 0) break;
    QThread::msleep(50);
  }
  log(QStringLiteral("[AppDelegate] Kivo B2B is already running but did not answer"));
  return false;
}

}  // namespace kivo
