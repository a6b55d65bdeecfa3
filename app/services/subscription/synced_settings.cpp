#include "app/services/subscription/synced_settings.h"

#include "engine/errors.h"

namespace kivo {

std::optional<QString> _settingsUpdatedAt(const nlohmann::ordered_json& answer) {
  const auto it = answer.find("updated_at");
  if (it == answer.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw FormatException(QStringLiteral("\"updated_at\" is not text"));
  return QString::fromStdString(it->get<std::string>());
}

std::optional<SyncedSettings> SyncedSettings::fromAnswer(const nlohmann::ordered_json& answer) {
  std::optional<QString> updatedAt = _settingsUpdatedAt(answer);
  // An answer without a settings object says the organisation keeps none: it must not read as
  // "Extended Bypass on, no domains" and overwrite what the member has.
  const auto settings = answer.find("settings");
  if (settings == answer.end() || !settings->is_object()) return std::nullopt;
  const auto bypass = settings->find("ai_bypass");
  const bool aiBypass =
      !(bypass != settings->end() && bypass->is_boolean() && !bypass->get<bool>());
  QStringList domains;
  const auto list = settings->find("bypass_domains");
  if (list != settings->end() && list->is_array()) {
    for (const auto& item : *list) {
      domains << QString::fromStdString(item.is_string() ? item.get<std::string>() : item.dump());
    }
  }
  return SyncedSettings(aiBypass, std::move(domains), std::move(updatedAt));
}

}  // namespace kivo
