/*
 * Loads the routing settings from the preferences store in three separate calls: the language, the
 * switches with the domain list, and debug logging. A switch with no stored value takes its
 * default, which is true everywhere except debug logging.
 */
#include "app/state/model/routing_settings.h"

#include "app/state/engine_config/domain_rules.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

void RoutingSettings::loadLanguage(const PreferencesStore& prefs) {
  // Any stored value other than exactly "en", including no value, gives "ru".
  appLanguage_ = prefs.getString(QStringLiteral("app_language")) == QStringLiteral("en")
                     ? QStringLiteral("en")
                     : QStringLiteral("ru");
}

void RoutingSettings::load(const PreferencesStore& prefs) {
  ruBypass_ = prefs.getBool(QStringLiteral("ru_bypass")).value_or(true);
  aiBypass_ = prefs.getBool(QStringLiteral("ai_bypass")).value_or(true);
  // A stored list is taken as it is. The built-in presets and the separately kept custom domains
  // are merged only when no list is stored.
  if (auto stored = prefs.getStringList(QStringLiteral("bypass_domains"))) {
    bypassDomains_ = *stored;
  } else {
    // Cleared first so the presets go into an empty list, not onto whatever an earlier load left.
    bypassDomains_.clear();
    for (const auto preset : engine_config::kBuiltInBypassDomains) {
      // Built from the pointer and the size, so the preset needs no terminator.
      bypassDomains_ << QString::fromUtf8(preset.data(), static_cast<qsizetype>(preset.size()));
    }
    bypassDomains_
        << prefs.getStringList(QStringLiteral("custom_bypass_domains")).value_or(QStringList());
  }
  adBlock_ = prefs.getBool(QStringLiteral("ad_block")).value_or(true);
  menuBarEnabled_ = prefs.getBool(QStringLiteral("menu_bar_enabled")).value_or(true);
  // With no stored value this becomes true, although the member starts out false.
  startOnStartup_ = prefs.getBool(QStringLiteral("start_on_startup")).value_or(true);
}

void RoutingSettings::loadDebugLogging(const PreferencesStore& prefs) {
  debugLogging_ = prefs.getBool(QStringLiteral("debug_logging")).value_or(false);
}

}  // namespace kivo
