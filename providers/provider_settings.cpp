/*
 * Reads provider settings from a QVariantMap or a JSON object with the same keys and the same
 * rules. A text field counts only when its value is a string. A flag is true only when its value
 * is the Boolean true, so "true" or 1 counts as false.
 */
#include "providers/provider_settings.h"

namespace kivo::providers {
namespace {

using Json = nlohmann::ordered_json;

std::optional<QString> textOf(const QVariantMap& map, const QString& key) {
  const QVariant value = map.value(key);
  // Only a QString value counts as text here.
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

bool booleanOf(const QVariantMap& map, const QString& key) {
  const QVariant value = map.value(key);
  return value.typeId() == QMetaType::Bool && value.toBool();
}

std::optional<QString> textOf(const Json& object, const QString& key) {
  const auto it = object.find(key.toStdString());
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

bool booleanOf(const Json& object, const QString& key) {
  const auto it = object.find(key.toStdString());
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<QString> configurationText(std::optional<QString> text) {
  // An absent or blank value, or one that is exactly "{}" after trimming, means no configuration.
  // " {} " is dropped, while "{ }" is kept. The kept text is not trimmed.
  if (!text || text->trimmed().isEmpty() || text->trimmed() == QStringLiteral("{}")) {
    return std::nullopt;
  }
  return text;
}

std::optional<QString> nonEmpty(std::optional<QString> text) {
  // An empty tag counts as absent. The tag is not trimmed, so " " is kept.
  if (!text || text->isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

ProviderSettings ProviderSettings::fromMap(const QVariantMap& map) {
  ProviderSettings settings;
  settings.mode = textOf(map, kModeKey).value_or(QString());
  settings.configJson = configurationText(textOf(map, kConfigJsonKey));
  settings.selectedOutboundTag = nonEmpty(textOf(map, kSelectedOutboundTagKey));
  settings.protectionEnabled = booleanOf(map, kProtectionEnabledKey);
  settings.protectionPaused = booleanOf(map, kProtectionPausedKey);
  return settings;
}

ProviderSettings ProviderSettings::fromJson(const Json& object) {
  ProviderSettings settings;
  // Anything other than an object gives default settings: no mode, no configuration and protection
  // off.
  if (!object.is_object()) return settings;
  settings.mode = textOf(object, kModeKey).value_or(QString());
  settings.configJson = configurationText(textOf(object, kConfigJsonKey));
  settings.selectedOutboundTag = nonEmpty(textOf(object, kSelectedOutboundTagKey));
  settings.protectionEnabled = booleanOf(object, kProtectionEnabledKey);
  settings.protectionPaused = booleanOf(object, kProtectionPausedKey);
  return settings;
}

}  // namespace kivo::providers
