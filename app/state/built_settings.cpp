/*
 * Reads a decoded settings fingerprint back into `BuiltSettings` and compares two such settings
 * for the live apply. Only the two bypass switches are required. The domain list is required only
 * with the Extended Bypass on, and mode, ad blocking and debug logging are optional. `changedIn`,
 * `narrowedBy` and `anyBypass` only read the parsed values.
 */
#include "app/state/built_settings.h"

namespace kivo::built_settings {

std::optional<BuiltSettings> fromFingerprint(const nlohmann::ordered_json& decoded) {
  if (!decoded.is_object()) return std::nullopt;
  const auto ru = decoded.find("ru_bypass");
  const auto ai = decoded.find("ai_bypass");
  if (ru == decoded.end() || !ru->is_boolean() || ai == decoded.end() || !ai->is_boolean()) {
    return std::nullopt;
  }
  BuiltSettings settings;
  settings.ruBypass = ru->get<bool>();
  settings.aiBypass = ai->get<bool>();
  // With the Extended Bypass off, any "bypass_domains" in the document is not read and the set
  // stays empty. Entries that are not texts are skipped, and repeated domains collapse into one
  // set entry.
  if (settings.aiBypass) {
    const auto domains = decoded.find("bypass_domains");
    if (domains == decoded.end() || !domains->is_array()) return std::nullopt;
    for (const auto& entry : *domains) {
      if (entry.is_string()) settings.bypassDomains.insert(QString::fromStdString(entry));
    }
  }
  // A missing field, or one of the wrong type, keeps the default of none, so `changedIn` then
  // ignores ad blocking and debug logging.
  if (const auto mode = decoded.find("mode"); mode != decoded.end() && mode->is_string()) {
    settings.mode = QString::fromStdString(mode->get<std::string>());
  }
  if (const auto ad = decoded.find("ad_block"); ad != decoded.end() && ad->is_boolean()) {
    settings.adBlock = ad->get<bool>();
  }
  if (const auto debug = decoded.find("debug_logging");
      debug != decoded.end() && debug->is_boolean()) {
    settings.debugLogging = debug->get<bool>();
  }
  return settings;
}

std::optional<QString> changedIn(const BuiltSettings& a, const BuiltSettings& b) {
  if (a.ruBypass != b.ruBypass) return QStringLiteral("ru_bypass");
  if (a.aiBypass != b.aiBypass) return QStringLiteral("ai_bypass");
  if (a.bypassDomains != b.bypassDomains) return QStringLiteral("bypass_list");
  // Both sides must know the value; a known value against none is no change.
  if (a.adBlock && b.adBlock && *a.adBlock != *b.adBlock) return QStringLiteral("ad_block");
  if (a.debugLogging && b.debugLogging && *a.debugLogging != *b.debugLogging) {
    return QStringLiteral("debug_logging");
  }
  return std::nullopt;
}

bool narrowedBy(const BuiltSettings& applied, const BuiltSettings& current) {
  // An edit that also bypasses something new sends that traffic outside the tunnel: it is a
  // widening, whatever else it removes.
  if (!applied.ruBypass && current.ruBypass) return false;
  for (const QString& domain : current.bypassDomains) {
    if (!applied.bypassDomains.contains(domain)) return false;
  }
  // Reached only when nothing was widened. Example: applied Russian bypass on with {a,b}, current
  // off with {a} gives true here; current {a,c} already returned false in the domain loop above.
  if (applied.ruBypass && !current.ruBypass) return true;
  for (const QString& domain : applied.bypassDomains) {
    if (!current.bypassDomains.contains(domain)) return true;
  }
  // Identical bypass settings are no narrowing.
  return false;
}

bool anyBypass(const BuiltSettings& settings) {
  return settings.ruBypass || !settings.bypassDomains.isEmpty();
}

}  // namespace kivo::built_settings
