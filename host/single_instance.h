#pragma once
// One running app per user. The first launch holds a lock and listens on a local socket in the
// user's runtime folder; a later launch finds the lock held, asks the running app through the
// socket to reopen its window and exits. The lock is the kernel's (flock), so it goes with the
// process that held it: a crash leaves a file and maybe a socket behind, never a lock.

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace kivo {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Claim {
    Primary,     // this process is the one: it listens for reopen requests
    Reopened,    // another one runs and has been asked to reopen its window: exit
    Unanswered,  // another one holds the lock but did not take the request: exit all the same
    Unguarded,   // no runtime folder or lock could be had: run without the guard
  };

  // How long a later launch waits for the running app to take its request, and how long the
  // running app waits for a connected launch to send it.
  static constexpr int kRequestTimeoutMs = 5000;
  static inline const QString kLockFileName = QStringLiteral("is.kivonet.vpn.lock");
  static inline const QString kSocketFileName = QStringLiteral("is.kivonet.vpn.socket");

  // `folder`: where the lock and the socket live; the user's runtime folder in production.
  explicit SingleInstance(QString folder, int requestTimeoutMs = kRequestTimeoutMs,
                          QObject* parent = nullptr);
  ~SingleInstance() override;

  // The user's runtime folder (XDG_RUNTIME_DIR), or the empty text when there is none.
  static QString defaultFolder();

  // Takes the lock, or hands the running app a reopen request. Blocks a later launch for at most
  // about the request time limit; it has nothing else to do yet.
  Claim claim();

 signals:
  // Another launch asked this app to bring its window back (the desktop's reopen).
  void reopenRequested();

 private:
  bool listen();
  void serve(QLocalSocket* socket);
  bool sendReopen();

  const QString folder_;
  const int requestTimeoutMs_;
  int lockFd_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace kivo
