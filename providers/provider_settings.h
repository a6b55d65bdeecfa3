#pragma once
// The provider configuration a tunnel starts or resumes with, read strictly: a key that holds a
// value of another type counts as absent ("true" as text is not a Boolean).

#include <QString>
#include <QVariantMap>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo::providers {

inline const QString kModeKey = QStringLiteral("mode");
inline const QString kConfigJsonKey = QStringLiteral("configJson");
inline const QString kSelectedOutboundTagKey = QStringLiteral("xraySelectedOutboundTag");
inline const QString kProtectionEnabledKey = QStringLiteral("protectionEnabled");
inline const QString kProtectionPausedKey = QStringLiteral("protectionPaused");

struct ProviderSettings {
  QString mode;
  // None when absent, empty or "{}": the host sends no engine configuration then.
  std::optional<QString> configJson;
  // None when absent or empty.
  std::optional<QString> selectedOutboundTag;
  bool protectionEnabled = false;
  bool protectionPaused = false;

  // The provider configuration stored in the profile.
  static ProviderSettings fromMap(const QVariantMap& map);
  // The same keys carried by a provider message (the in-place resume).
  static ProviderSettings fromJson(const nlohmann::ordered_json& object);
};

}  // namespace kivo::providers
