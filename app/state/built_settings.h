#pragma once
// The routing settings an engine was built with, read back from their settings fingerprint, and
// the comparisons the live apply makes between the applied and the current settings.

#include <QSet>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

// The routing settings an engine was built with (parsed from the settings fingerprint).
struct BuiltSettings {
  std::optional<QString> mode;
  bool ruBypass = true;
  bool aiBypass = true;
  QSet<QString> bypassDomains;
  std::optional<bool> adBlock;
  std::optional<bool> debugLogging;
};

}  // namespace kivo

namespace kivo::built_settings {

using BuiltSettings = kivo::BuiltSettings;

// The decoded fingerprint as settings; none when it lacks the two bypass switches or, with the
// Extended Bypass on, the domain list.
std::optional<BuiltSettings> fromFingerprint(const nlohmann::ordered_json& decoded);

// The first apply trigger whose setting differs between `a` and `b` ("ru_bypass", "ai_bypass",
// "bypass_list", "ad_block", "debug_logging"); ad blocking and debug logging count only when
// both sides know them.
std::optional<QString> changedIn(const BuiltSettings& a, const BuiltSettings& b);

// Whether going from `applied` to `current` only sends more traffic through the tunnel: the
// Russian bypass turned off or a bypassed domain dropped, with no bypass turned on and no domain
// added.
bool narrowedBy(const BuiltSettings& applied, const BuiltSettings& current);

// The Russian bypass is on or some domain is bypassed.
bool anyBypass(const BuiltSettings& settings);

}  // namespace kivo::built_settings
