// VpnState: settings sync with the panel, the preference setters and the routing setters.

#include "app/services/telemetry/telemetry_service.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/vpn_state.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

QCoro::Task<void> VpnState::restoreSettingsFromServer() {
  // placeholder: settings sync — take the panel's newer AI-bypass settings.
  co_return;
}

void VpnState::_scheduleSettingsPush() {
  _settingsPushTimer.cancel();
  auto alive = aliveToken();
  _settingsPushTimer = _scheduler->after(kSettingsPushDelayMs, [this, alive] {
    if (alive) detach(_pushSettingsToServer());
  });
}

QCoro::Task<void> VpnState::_pushSettingsToServer() {
  // placeholder: settings sync — send {"ai_bypass", "bypass_domains"} to the panel.
  co_return;
}

QCoro::Task<void> VpnState::setLanguage(QString code) {
  // placeholder: settings sync — report "setting_changed".
  auto alive = aliveToken();
  if ((code != QLatin1String("ru") && code != QLatin1String("en")) || code == appLanguage) {
    co_return;
  }
  QCoro::Task<bool> storing = _prefs->setString(QStringLiteral("app_language"), code);
  co_await storing;
  if (!alive) co_return;
  appLanguage = code;
  notifyListeners();
  QCoro::Task<void> mirroring = _syncNativeLanguage();
  co_await mirroring;
}

QCoro::Task<void> VpnState::setStartOnStartup(bool enabled) {
  // placeholder: settings sync — log, report and check the host's answer.
  auto alive = aliveToken();
  startOnStartup = enabled;
  QCoro::Task<bool> storing = _prefs->setBool(QStringLiteral("start_on_startup"), enabled);
  co_await storing;
  if (!alive) co_return;
  QCoro::Task<bool> applying = _backend->setStartOnStartup(enabled);
  co_await applying;
  if (!alive) co_return;
  notifyListeners();
}

QCoro::Task<void> VpnState::setMenuBarEnabled(bool enabled) {
  // placeholder: settings sync — log and show the host's refusal.
  auto alive = aliveToken();
  menuBarEnabled = enabled;
  QCoro::Task<bool> storing = _prefs->setBool(QStringLiteral("menu_bar_enabled"), enabled);
  co_await storing;
  if (!alive) co_return;
  QCoro::Task<bool> applying = _backend->setMenuBarEnabled(enabled);
  co_await applying;
  if (!alive) co_return;
  notifyListeners();
}

QCoro::Task<void> VpnState::setDebugLogging(bool enabled) {
  // placeholder: settings sync — log and report "setting_changed".
  auto alive = aliveToken();
  debugLogging = enabled;
  QCoro::Task<bool> storing = _prefs->setBool(QStringLiteral("debug_logging"), enabled);
  co_await storing;
  if (!alive) co_return;
  QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
  co_await mirroring;
  if (!alive) co_return;
  notifyListeners();
  _scheduleConfigLiveApply(QStringLiteral("debug_logging"));
}

// Routing settings ------------------------------------------------------------------------------
// placeholder: routing settings — the setters still lack their log line and "setting_changed"
// report; the settings import from the subscription is not built.

QCoro::Task<void> VpnState::setRuBypass(bool enabled) {
  auto alive = aliveToken();
  ruBypass = enabled;
  QCoro::Task<bool> storing = _prefs->setBool(QStringLiteral("ru_bypass"), enabled);
  co_await storing;
  if (!alive) co_return;
  QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
  co_await mirroring;
  if (!alive) co_return;
  notifyListeners();
  _scheduleConfigLiveApply(QStringLiteral("ru_bypass"));
}

QCoro::Task<void> VpnState::setAiBypass(bool enabled) {
  auto alive = aliveToken();
  aiBypass = enabled;
  QCoro::Task<bool> storing = _prefs->setBool(QStringLiteral("ai_bypass"), enabled);
  co_await storing;
  if (!alive) co_return;
  QCoro::Task<bool> marking = _prefs->setBool(QStringLiteral("settings_dirty"), true);
  co_await marking;
  if (!alive) co_return;
  notifyListeners();
  _scheduleSettingsPush();
  _scheduleConfigLiveApply(QStringLiteral("ai_bypass"));
}

QCoro::Task<void> VpnState::setAdBlock(bool enabled) {
  auto alive = aliveToken();
  adBlock = enabled;
  QCoro::Task<bool> storing = _prefs->setBool(QStringLiteral("ad_block"), enabled);
  co_await storing;
  if (!alive) co_return;
  QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
  co_await mirroring;
  if (!alive) co_return;
  notifyListeners();
  _scheduleConfigLiveApply(QStringLiteral("ad_block"));
}

QCoro::Task<bool> VpnState::addBypassDomain(QString domain) {
  auto alive = aliveToken();
  const auto normalized = engine_config::_normalizeDomainSuffix(domain.toStdString());
  if (!normalized) co_return false;
  const QString entry = QString::fromStdString(*normalized);
  if (bypassDomains.contains(entry)) co_return true;
  bypassDomains << entry;
  QCoro::Task<bool> storing =
      _prefs->setStringList(QStringLiteral("bypass_domains"), bypassDomains);
  co_await storing;
  if (!alive) co_return true;
  notifyListeners();
  _scheduleSettingsPush();
  _scheduleConfigLiveApply(QStringLiteral("bypass_list"));
  co_return true;
}

QCoro::Task<void> VpnState::removeBypassDomain(QString domain) {
  auto alive = aliveToken();
  if (!bypassDomains.removeAll(domain)) co_return;
  QCoro::Task<bool> storing =
      _prefs->setStringList(QStringLiteral("bypass_domains"), bypassDomains);
  co_await storing;
  if (!alive) co_return;
  notifyListeners();
  _scheduleSettingsPush();
  _scheduleConfigLiveApply(QStringLiteral("bypass_list"));
}

QCoro::Task<void> VpnState::_applySettingsFromConfig(Json settings) {
  // placeholder: routing settings — import the organisation's newer "ai_bypass" and domains.
  Q_UNUSED(settings);
  co_return;
}

}  // namespace kivo
