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
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(in, nullptr, false);
  if (!document.is_object()) throw std::runtime_error(path + " is not a JSON object");
  return document;
}

QString panelUrl(const QString& path) {
  return QStringLiteral("https://") + QLatin1String(kPanelHost) + path;
}

}  // namespace

QString subscriptionUrl(const char* token) {
  return panelUrl(QStringLiteral("/subs/") + QLatin1String(token) + QStringLiteral("/config.json"));
}

QString xhttpSubscriptionUrl(const char* token) {
  return panelUrl(QStringLiteral("/subs/v2/") + QLatin1String(token) +
                  QStringLiteral("/config.json"));
}

QStringList probeUrls(quint16 port) {
  const QString origin = QStringLiteral("https://127.0.0.1:") + QString::number(port);
  return {origin + QStringLiteral("/"),
          origin + QStringLiteral("/resolve?name=example.com&type=A")};
}

QString geoIpHost(quint16 port) { return QStringLiteral("127.0.0.1:") + QString::number(port); }

nlohmann::ordered_json subscriptionDocument() { return readDocument("subscription.json"); }

nlohmann::ordered_json xhttpSubscriptionDocument() { return readDocument("subscription_v2.json"); }

nlohmann::ordered_json updatePolicy(const UpdateDemoAccount& account, qint64 installedBuild) {
  using Json = nlohmann::ordered_json;
  const qint64 latest = installedBuild + 1;
  const bool required = std::string(account.state) == "required";
  // The release link must be on the deployment's own web host (web.test in the demo).
  Json target = {
      {"latest_build", latest},
      {"url", "https://web.test/static/releases/kivo-b2b-" + std::to_string(latest) + ".tar.gz"},
      {"latest_version", "1.1.0"}};
  if (required) {
    target["minimum_build"] = latest;
  } else {
    target["recommended_build"] = latest;
  }
  target["message"] = {{"ru", required ? "Демо: эта сборка устарела, обновление обязательно."
                                       : "Демо: доступна новая сборка."},
                       {"en", required ? "Demo: this build is outdated, the update is required."
                                       : "Demo: a newer build is available."}};
  return Json{{"schema", 1}, {"revision", 1}, {"targets", {{"macos/download", target}}}};
}

namespace {

nlohmann::ordered_json withPolicy(nlohmann::ordered_json document,
                                  const nlohmann::ordered_json& policy) {
  if (!document.contains("_kivo_settings"))
    document["_kivo_settings"] = nlohmann::ordered_json::object();
  document["_kivo_settings"]["app_update"] = policy;
  return document;
}

}  // namespace

nlohmann::ordered_json subscriptionDocument(const UpdateDemoAccount& account,
                                            qint64 installedBuild) {
  return withPolicy(subscriptionDocument(), updatePolicy(account, installedBuild));
}

nlohmann::ordered_json xhttpSubscriptionDocument(const UpdateDemoAccount& account,
                                                 qint64 installedBuild) {
  return withPolicy(xhttpSubscriptionDocument(), updatePolicy(account, installedBuild));
}

}  // namespace kivo::demo
