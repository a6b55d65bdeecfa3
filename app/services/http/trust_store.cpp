#include "app/services/http/trust_store.h"

#include <QtConcurrent/QtConcurrentRun>
#include <map>
#include <mutex>

#include "engine/errors.h"

namespace kivo {

namespace {

struct TrustStore {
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

}  // namespace

void preloadTrustStore() {
  static std::once_flag started;
  std::call_once(started, [] { (void)QtConcurrent::run([] { (void)systemTrustRoots(); }); });
}

const QList<QSslCertificate>& systemTrustRoots() {
  TrustStore& trust = store();
  std::call_once(trust.rootsRead,
                 [&trust] { trust.roots = QSslConfiguration::systemCaCertificates(); });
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
  configuration.setCaCertificates(trustedCertificates(key));
  configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  std::lock_guard lock(trust.mutex);
  return trust.configurations.emplace(key, configuration).first->second;
}

}  // namespace kivo
