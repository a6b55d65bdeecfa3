#pragma once
// The routing settings a member keeps on the panel, as the settings read answers them.

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

class SyncedSettings {
 public:
  SyncedSettings(bool aiBypass, QStringList bypassDomains, std::optional<QString> updatedAt)
      : aiBypass_(aiBypass),
        bypassDomains_(std::move(bypassDomains)),
        updatedAt_(std::move(updatedAt)) {}

  // Reads the panel's answer object: "settings" {"ai_bypass", "bypass_domains"} and "updated_at".
  // AI bypass is on unless "ai_bypass" is exactly false; every domain item becomes text. None
  // when "settings" is missing, null or not an object (the panel keeps no settings). Throws
  // FormatException when "updated_at" is neither text nor null.
  static std::optional<SyncedSettings> fromAnswer(const nlohmann::ordered_json& answer);

  bool aiBypass() const { return aiBypass_; }
  const QStringList& bypassDomains() const { return bypassDomains_; }
  const std::optional<QString>& updatedAt() const { return updatedAt_; }

  bool operator==(const SyncedSettings&) const = default;

 private:
  bool aiBypass_;
  QStringList bypassDomains_;
  std::optional<QString> updatedAt_;
};

// The "updated_at" text of a settings answer object: none when absent or null; FormatException
// for any other type.
std::optional<QString> _settingsUpdatedAt(const nlohmann::ordered_json& answer);

}  // namespace kivo
