/*
 * Turns the compiled-in deployment constants into runtime values: the list of egress-probe URLs
 * and the PEM bytes of the extra CA. Each CA reader is gated by its own build flag.
 */
#include "app/services/deployment.h"

#include <QFile>

#include "engine/errors.h"

namespace kivo {

QStringList deploymentEgressProbeUrls() {
  QStringList urls;
  for (const char* url : kDeploymentEgressProbeUrls) urls << QString::fromLatin1(url);
  return urls;
}

QByteArray loadDeploymentCaPem() {
  if (!kDeploymentHasExtraCa) return {};
  QFile asset(QString::fromLatin1(kDeploymentCaAsset));
  if (!asset.open(QIODevice::ReadOnly)) {
    throw Exception(QStringLiteral("Unable to load asset: \"assets/kivovpn_ca.crt\"."));
  }
  QByteArray pem = asset.readAll();
  // An empty file is treated as unreadable, so non-empty bytes come back whenever a CA is
  // configured.
  if (pem.isEmpty()) {
    throw Exception(QStringLiteral("Unable to load asset: \"assets/kivovpn_ca.crt\"."));
  }
  return pem;
}

QByteArray loadEgressProbeCaPem() {
  // With this flag off the asset is never opened, so an unreadable CA cannot make this call throw.
  if (!kDeploymentEgressProbeTrustsCa) return {};
  return loadDeploymentCaPem();
}

QByteArray loadPrivacyCheckCaPem() {
  if (!kDeploymentPrivacyCheckTrustsCa) return {};
  return loadDeploymentCaPem();
}

}  // namespace kivo
