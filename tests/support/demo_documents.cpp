/*
 * Builds the demo panel's subscription URLs and the local probe and geo-IP addresses used in
 * tests, and loads the matching subscription documents from the test support folder. Reading
 * throws std::runtime_error when the file cannot be opened or does not hold a JSON object, so a
 * test fails early instead of reading an empty document.
 */
#include "tests/support/demo_documents.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace kivo::demo {

namespace {

nlohmann::ordered_json readDocument(const char* fileName) {
  const std::string path = std::string(KIVO_TEST_SUPPORT_DIR "/demo_panel/") + fileName;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  // Parsing without exceptions turns malformed text into a discarded value, which the object check
  // below then reports.
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(in, nullptr, false);
  if (!document.is_object()) throw std::runtime_error(path + " is not a JSON object");
  return document;
}

QString panelUrl(const QString& path) {
  return QStringLiteral("https://") + QLatin1String(kPanelHost) + path;
}

}  // namespace

QString subscriptionUrl() {
  return panelUrl(QStringLiteral("/subs/") + QLatin1String(kSubscriptionToken) +
                  QStringLiteral("/config.json"));
}

QString xhttpSubscriptionUrl() {
  return panelUrl(QStringLiteral("/subs/v2/") + QLatin1String(kSubscriptionToken) +
                  QStringLiteral("/config.json"));
}

// Both probe URLs point at the same local HTTPS origin on the given port: its root path, and a
// resolve query for example.com.
QStringList probeUrls(quint16 port) {
  const QString origin = QStringLiteral("https://127.0.0.1:") + QString::number(port);
  return {origin + QStringLiteral("/"),
          origin + QStringLiteral("/resolve?name=example.com&type=A")};
}

QString geoIpHost(quint16 port) { return QStringLiteral("127.0.0.1:") + QString::number(port); }

nlohmann::ordered_json subscriptionDocument() { return readDocument("subscription.json"); }

nlohmann::ordered_json xhttpSubscriptionDocument() { return readDocument("subscription_v2.json"); }

}  // namespace kivo::demo
