#include "app/services/http/trust_store.h"

#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <map>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <mutex>

#include "engine/errors.h"

namespace kivo {

namespace {

struct TrustStore {
  std::mutex loadMutex;  // guards the two loads
  QFuture<void> libraryLoading;
  bool libraryLoadStarted = false;
  QFuture<void> rootsLoading;
  bool rootsLoadStarted = false;
  std::once_flag rootsRead;
  QList<QSslCertificate> roots;
  std::mutex mutex;  // guards configurations
  std::map<QByteArray, QSslConfiguration> configurations;
};

TrustStore& store() {
  // Never destroyed: a request may still be built while the process exits.
  static TrustStore* const instance = new TrustStore;
  return *instance;
}

// Each certificate of `read` once, in the order read. Qt reads every certificate file of the
// system's folder, and the bundle among them holds all the roots again.
QList<QSslCertificate> distinct(const QList<QSslCertificate>& read) {
  QSet<QSslCertificate> seen;
  seen.reserve(read.size());
  QList<QSslCertificate> kept;
  kept.reserve(read.size());
  for (const QSslCertificate& certificate : read) {
    if (seen.contains(certificate)) continue;
    seen.insert(certificate);
    kept.append(certificate);
  }
  kept.squeeze();
  return kept;
}

}  // namespace

QFuture<void> tlsTrustReady(const QByteArray& extraCaPem) {
  TrustStore& trust = store();
  const bool explicitList = !extraCaPem.trimmed().isEmpty();
  std::lock_guard lock(trust.loadMutex);
  if (explicitList) {
    if (!trust.rootsLoadStarted) {
      trust.rootsLoadStarted = true;
      trust.rootsLoading = QtConcurrent::run([] { (void)systemTrustRoots(); });
    }
    return trust.rootsLoading;
  }
  if (!trust.libraryLoadStarted) {
    trust.libraryLoadStarted = true;
    // Qt loads and initialises the TLS library the first time it is asked for its configuration.
    trust.libraryLoading =
        QtConcurrent::run([] { (void)QSslConfiguration::defaultConfiguration(); });
  }
  return trust.libraryLoading;
}

const QList<QSslCertificate>& systemTrustRoots() {
  TrustStore& trust = store();
  std::call_once(trust.rootsRead, [&trust] {
    trust.roots = distinct(QSslConfiguration::systemCaCertificates());
#ifdef __GLIBC__
    // Reading left some megabytes of freed parse buffers and duplicates behind, on a thread the
    // process may not allocate on again: they go back to the system once.
    malloc_trim(0);
#endif
  });
  return trust.roots;
}

QList<QSslCertificate> trustedCertificates(const QByteArray& extraCaPem) {
  QList<QSslCertificate> certificates = systemTrustRoots();
  if (extraCaPem.trimmed().isEmpty()) return certificates;
  const QList<QSslCertificate> extra = QSslCertificate::fromData(extraCaPem, QSsl::Pem);
  bool valid = !extra.isEmpty();
  for (const QSslCertificate& certificate : extra) valid = valid && !certificate.isNull();
  if (!valid) {
    throw TlsException(QStringLiteral("The extra CA certificate is not a valid PEM certificate"));
  }
  return certificates + extra;
}

QSslConfiguration tlsTrustConfiguration(const QByteArray& extraCaPem) {
  const QByteArray key = extraCaPem.trimmed();
  TrustStore& trust = store();
  {
    std::lock_guard lock(trust.mutex);
    const auto cached = trust.configurations.find(key);
    if (cached != trust.configurations.end()) return cached->second;
  }
  // Built outside the lock: the first read of the roots may take a while.
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  // Qt's default already trusts the system's roots, looked up when a handshake needs one.
  if (!key.isEmpty()) configuration.setCaCertificates(trustedCertificates(key));
  configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  std::lock_guard lock(trust.mutex);
  return trust.configurations.emplace(key, configuration).first->second;
}

}  // namespace kivo
