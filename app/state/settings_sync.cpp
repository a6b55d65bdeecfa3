#include "app/state/settings_sync.h"

#include "app/state/engine_config/domain_rules.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

std::string entryText(const Json& entry) {
  return entry.is_string() ? entry.get<std::string>() : entry.dump();
}

}  // namespace

QString settingsStampText(const Json* value) {
  if (!value || value->is_null()) return {};
  return QString::fromStdString(entryText(*value));
}

bool isNewerSettingsStamp(const QString& candidate, const QString& synced) {
  return synced.isEmpty() || candidate > synced;
}

std::optional<QStringList> importedBypassDomains(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  std::vector<std::string> source;
  const auto listed = settings.find("bypass_domains");
  const auto legacy = settings.find("custom_bypass_domains");
  if (listed != settings.end() && listed->is_array()) {
    for (const Json& entry : *listed) source.push_back(entryText(entry));
  } else if (legacy != settings.end() && legacy->is_array()) {
    for (const auto& preset : engine_config::kBuiltInBypassDomains) source.emplace_back(preset);
    for (const Json& entry : *legacy) source.push_back(entryText(entry));
  } else {
    return std::nullopt;
  }
  QStringList domains;
  for (const std::string& entry : source) {
    if (auto normalized = engine_config::_normalizeDomainSuffix(entry)) {
      domains << QString::fromStdString(*normalized);
    }
  }
  return domains;
}

bool sameDomainLines(const QStringList& a, const QStringList& b) {
  return a.join(QLatin1Char('\n')) == b.join(QLatin1Char('\n'));
}

Json settingsPushPayload(bool aiBypass, const QStringList& bypassDomains) {
  Json payload = Json::object();
  payload["ai_bypass"] = aiBypass;
  Json domains = Json::array();
  for (const QString& domain : bypassDomains) domains.push_back(domain.toStdString());
  payload["bypass_domains"] = std::move(domains);
  return payload;
}

}  // namespace kivo
