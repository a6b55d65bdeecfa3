// VpnState: settings sync with the panel, the preference setters and the routing setters.

#include <utility>

#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/model/account_state.h"
#include "app/state/model/routing_settings.h"
#include "app/state/settings_sync.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

namespace {

const QString kSettingsDirtyKey = QStringLiteral("settings_dirty");
const QString kSettingsSyncedAtKey = QStringLiteral("settings_synced_at");
const QString kAiBypassKey = QStringLiteral("ai_bypass");
const QString kBypassDomainsKey = QStringLiteral("bypass_domains");
const QString kSettingChanged = QStringLiteral("setting_changed");
const QString kSettingsSynced = QStringLiteral("settings_synced");

QString change(const QString& label, bool from, bool to) {
  return label + boolText(from) + QStringLiteral(" → ") + boolText(to);
}

nlohmann::ordered_json settingFields(const QString& setting, nlohmann::ordered_json value) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["setting"] = setting.toStdString();
  fields["value"] = std::move(value);
  return fields;
}

nlohmann::ordered_json syncDirection(const char* direction) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["direction"] = direction;
  return fields;
}

bool isBuiltInBypassDomain(const QString& domain) {
  for (const auto& preset : engine_config::kBuiltInBypassDomains) {
    if (domain == QLatin1String(preset.data(), static_cast<qsizetype>(preset.size()))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// The settings as the screens read them

bool VpnState::ruBypass() const { return _settings->ruBypass(); }
bool VpnState::aiBypass() const { return _settings->aiBypass(); }
const QStringList& VpnState::bypassDomains() const { return _settings->bypassDomains(); }
bool VpnState::adBlock() const { return _settings->adBlock(); }
bool VpnState::menuBarEnabled() const { return _settings->menuBarEnabled(); }
const QString& VpnState::appLanguage() const { return _settings->appLanguage(); }
bool VpnState::startOnStartup() const { return _settings->startOnStartup(); }
bool VpnState::debugLogging() const { return _settings->debugLogging(); }

// -----------------------------------------------------------------------------------------------
// Settings sync with the panel

QCoro::Task<void> VpnState::restoreSettingsFromServer() {
  if (subscriptionUrl().isEmpty()) co_return;
  auto alive = aliveToken();
  // The read is made for this account; its answer is nothing to another one.
  const AccountToken account = _account->token();
  try {
    if (_prefs->getBool(kSettingsDirtyKey).value_or(false)) {
      _log(QStringLiteral("settings restore skipped: local changes not yet pushed"));
      // Unsent edits (of an earlier run, or restored with the account) go out first; once the
      // panel has them, a later restore reads the organisation's settings again.
      if (_settingsPush->idle()) _scheduleSettingsPush(account);
      co_return;
    }
    // Held here: the service must outlive the request even if the model goes meanwhile.
    std::shared_ptr<SubscriptionService> service = _subscriptionService;
    QCoro::Task<std::optional<SyncedSettings>> fetching =
        service->fetchSettings(account.subscriptionUrl());
    const std::optional<SyncedSettings> answer = co_await fetching;
    if (!alive || !answer) co_return;
    if (!_account->holds(account)) {
      _log(QStringLiteral("settings restore dropped: the account changed meanwhile"));
      co_return;
    }
    // A setter may have run while the request was out: unsent local edits win.
    if (_prefs->getBool(kSettingsDirtyKey).value_or(false)) {
      _log(QStringLiteral("settings restore skipped after fetch: local changes not yet pushed"));
      co_return;
    }
    const QString synced = _prefs->getString(kSettingsSyncedAtKey).value_or(QString());
    if (answer->updatedAt() && !isNewerSettingsStamp(*answer->updatedAt(), synced)) co_return;

    const bool changed = answer->aiBypass() != aiBypass() ||
                         !sameDomainLines(answer->bypassDomains(), bypassDomains());
    _settings->adoptPanelSettings(answer->aiBypass(), answer->bypassDomains());
    {
      QCoro::Task<bool> storing = _prefs->setBool(kAiBypassKey, aiBypass());
      co_await storing;
      if (!alive) co_return;
    }
    {
      QCoro::Task<bool> storing = _prefs->setStringList(kBypassDomainsKey, bypassDomains());
      co_await storing;
      if (!alive) co_return;
    }
    if (answer->updatedAt()) {
      QCoro::Task<bool> storing = _prefs->setString(kSettingsSyncedAtKey, *answer->updatedAt());
      co_await storing;
      if (!alive) co_return;
    }
    {
      QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
      co_await mirroring;
      if (!alive) co_return;
    }
    notifyListeners();
    _eventLater(kSettingsSynced, syncDirection("restore"));
    if (changed) _scheduleConfigLiveApply(QStringLiteral("settings_restore"));
  } catch (...) {
    if (!alive) co_return;
    const auto failure = std::current_exception();
    _log(QStringLiteral("settings restore failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("settings_restore_failed"), Json::object(),
                    errorText(failure));
  }
}

void VpnState::_scheduleSettingsPush(AccountToken account) {
  auto alive = aliveToken();
  _settingsPush->arm(_ctx.scheduler().after(kSettingsPushDelayMs, [this, alive, account] {
    if (alive) detach(_pushSettingsToServer(account));
  }));
}

QCoro::Task<void> VpnState::_pushSettingsToServer(AccountToken account) {
  if (!isActivated()) co_return;
  if (!_account->holds(account)) {
    _log(QStringLiteral("settings push dropped: made for another account"));
    co_return;
  }
  if (!_settingsPush->begin()) co_return;
  auto alive = aliveToken();
  const bool pushedAiBypass = aiBypass();
  const QStringList pushedDomains = bypassDomains();
  const QString pushedUrl = account.subscriptionUrl();
  try {
    std::shared_ptr<SubscriptionService> service = _subscriptionService;
    QCoro::Task<std::optional<QString>> pushing =
        service->pushSettings(pushedUrl, settingsPushPayload(pushedAiBypass, pushedDomains));
    const std::optional<QString> updatedAt = co_await pushing;
    if (!alive) co_return;
    // The account changed meanwhile: this stamp is the previous account's.
    if (updatedAt && _account->holds(account)) {
      {
        QCoro::Task<bool> storing = _prefs->setString(kSettingsSyncedAtKey, *updatedAt);
        co_await storing;
        if (!alive) co_return;
      }
      // An edit made while this push was on its way is not on the panel yet; it keeps the
      // settings dirty (so a restore cannot overwrite it) until its own push succeeds.
      if (aiBypass() == pushedAiBypass && bypassDomains() == pushedDomains) {
        QCoro::Task<bool> storing = _prefs->setBool(kSettingsDirtyKey, false);
        co_await storing;
        if (!alive) co_return;
      }
      _eventLater(kSettingsSynced, syncDirection("push"));
    }
  } catch (...) {
    if (!alive) co_return;
    const auto failure = std::current_exception();
    _log(QStringLiteral("settings push failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("settings_push_failed"));
  }
  if (!alive) co_return;
  if (_settingsPush->finish()) _scheduleSettingsPush(_account->token());
}

// -----------------------------------------------------------------------------------------------
// Preference setters. They never fail to their caller: the host's refusals and failed
// preference writes end as `error`.

QCoro::Task<void> VpnState::setLanguage(QString code) {
  if ((code != QLatin1String("ru") && code != QLatin1String("en")) || code == appLanguage()) {
    co_return;
  }
  auto alive = aliveToken();
  try {
    QCoro::Task<bool> storing = _prefs->setString(QStringLiteral("app_language"), code);
    co_await storing;
  } catch (...) {
    if (!alive) co_return;
    _notice.show(errorText(std::current_exception()), NoticeReason::settingFailed);
    notifyListeners();
    co_return;
  }
  if (!alive) co_return;
  _settings->setAppLanguage(code);
  notifyListeners();
  QCoro::Task<void> mirroring = _syncNativeLanguage();
  co_await mirroring;
  if (!alive) co_return;
  _eventLater(kSettingChanged, settingFields(QStringLiteral("app_language"), code.toStdString()));
}

QCoro::Task<void> VpnState::setStartOnStartup(bool enabled) {
  auto alive = aliveToken();
  _log(change(QStringLiteral("startOnStartup: "), startOnStartup(), enabled));
  _eventLater(kSettingChanged, settingFields(QStringLiteral("start_on_startup"), enabled));
  const bool previous = startOnStartup();
  _settings->set(RoutingSettings::kStartOnStartup, enabled);
  Json fields = Json::object();
  fields["enabled"] = enabled;
  fields["source"] = "setter";
  std::optional<QString> refusal;
  try {
    QCoro::Task<bool> storing = _prefs->setBool(QStringLiteral("start_on_startup"), enabled);
    co_await storing;
    if (!alive) co_return;
    try {
      QCoro::Task<bool> applying = _backend->setStartOnStartup(enabled);
      const bool applied = co_await applying;
      if (!alive) co_return;
      if (!applied) {
        _eventLater(QStringLiteral("start_on_startup_native_failed"), fields,
                    QStringLiteral("error"));
        refusal = QStringLiteral("Start at login could not be changed");
      }
    } catch (...) {
      if (!alive) co_return;
      const auto failure = std::current_exception();
      refusal = errorText(failure);
      _exceptionLater(failure, QStringLiteral("start_on_startup_native_failed"), fields,
                      errorText(failure));
    }
  } catch (...) {
    if (!alive) co_return;
    _notice.show(errorText(std::current_exception()), NoticeReason::settingFailed);
  }
  if (refusal) {
    QCoro::Task<void> showing =
        _showHostSwitchRefusal(RoutingSettings::kStartOnStartup, QStringLiteral("start_on_startup"),
                               previous, *refusal, _backend->getStartOnStartup());
    co_await showing;
    if (!alive) co_return;
  }
  notifyListeners();
}

QCoro::Task<void> VpnState::setMenuBarEnabled(bool enabled) {
  auto alive = aliveToken();
  _log(change(QStringLiteral("menuBarEnabled: "), menuBarEnabled(), enabled));
  const bool previous = menuBarEnabled();
  _settings->set(RoutingSettings::kMenuBarEnabled, enabled);
  std::optional<QString> refusal;
  try {
    QCoro::Task<bool> storing = _prefs->setBool(QStringLiteral("menu_bar_enabled"), enabled);
    co_await storing;
    if (!alive) co_return;
    try {
      QCoro::Task<bool> applying = _backend->setMenuBarEnabled(enabled);
      const bool applied = co_await applying;
      if (!alive) co_return;
      if (!applied) refusal = QStringLiteral("The menu-bar item could not be changed");
    } catch (...) {
      if (!alive) co_return;
      refusal = errorText(std::current_exception());
    }
  } catch (...) {
    if (!alive) co_return;
    _notice.show(errorText(std::current_exception()), NoticeReason::settingFailed);
  }
  if (refusal) {
    QCoro::Task<void> showing =
        _showHostSwitchRefusal(RoutingSettings::kMenuBarEnabled, QStringLiteral("menu_bar_enabled"),
                               previous, *refusal, _backend->getMenuBarEnabled());
    co_await showing;
    if (!alive) co_return;
  }
  notifyListeners();
}

QCoro::Task<void> VpnState::_showHostSwitchRefusal(bool RoutingSettings::*field, QString key,
                                                   bool previous, QString refusal,
                                                   QCoro::Task<std::optional<bool>> reading) {
  auto alive = aliveToken();
  _log(key + QStringLiteral(" refused by the host: ") + refusal);
  _notice.show(refusal, NoticeReason::hostRefusedSetting);
  std::optional<bool> actual;
  try {
    actual = co_await reading;
  } catch (...) {
    // No answer: the host kept what it had before the refused change.
  }
  if (!alive) co_return;
  // The switch and the stored value follow the host: a refused "on" must not read as on, nor
  // come back at the next start.
  _settings->set(field, actual.value_or(previous));
  try {
    QCoro::Task<bool> storing = _prefs->setBool(key, _settings->get(field));
    co_await storing;
  } catch (...) {
    if (!alive) co_return;
    _log(key + QStringLiteral(" restore failed: ") + errorText(std::current_exception()));
  }
}

QCoro::Task<void> VpnState::setDebugLogging(bool enabled) {
  auto alive = aliveToken();
  _log(change(QStringLiteral("debugLogging: "), debugLogging(), enabled));
  _eventLater(kSettingChanged, settingFields(QStringLiteral("debug_logging"), enabled));
  _settings->setDebugLogging(enabled);
  try {
    QCoro::Task<bool> storing = _prefs->setBool(QStringLiteral("debug_logging"), enabled);
    co_await storing;
  } catch (...) {
    if (!alive) co_return;
    _notice.show(errorText(std::current_exception()), NoticeReason::settingFailed);
    notifyListeners();
    co_return;
  }
  if (!alive) co_return;
  QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
  co_await mirroring;
  if (!alive) co_return;
  notifyListeners();
  _scheduleConfigLiveApply(QStringLiteral("debug_logging"));
}

// -----------------------------------------------------------------------------------------------
// Routing settings. These catch nothing: a failed preference write ends the setter at that step
// and reaches whoever awaits it.

QCoro::Task<void> VpnState::_setRoutingFlag(bool RoutingSettings::*field, QString label,
                                            QString key, bool enabled, bool panelShared) {
  auto alive = aliveToken();
  // The edit belongs to the account it was made in: an account switch while it is stored must
  // not mark the new account's settings nor push to its panel.
  const AccountToken account = _account->token();
  _log(change(label, _settings->get(field), enabled));
  _eventLater(kSettingChanged, settingFields(key, enabled));
  _settings->set(field, enabled);
  {
    QCoro::Task<bool> storing = _prefs->setBool(key, enabled);
    co_await storing;
    if (!alive) co_return;
  }
  if (panelShared && _account->holds(account)) {
    QCoro::Task<bool> marking = _prefs->setBool(kSettingsDirtyKey, true);
    co_await marking;
    if (!alive) co_return;
  }
  {
    QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
    co_await mirroring;
    if (!alive) co_return;
  }
  notifyListeners();
  if (panelShared) _scheduleSettingsPush(account);
  _scheduleConfigLiveApply(key);
}

QCoro::Task<void> VpnState::setRuBypass(bool enabled) {
  QCoro::Task<void> setting =
      _setRoutingFlag(RoutingSettings::kRuBypass, QStringLiteral("ruBypass: "),
                      QStringLiteral("ru_bypass"), enabled, false);
  co_await setting;
}

QCoro::Task<void> VpnState::setAiBypass(bool enabled) {
  QCoro::Task<void> setting = _setRoutingFlag(
      RoutingSettings::kAiBypass, QStringLiteral("aiBypass: "), kAiBypassKey, enabled, true);
  co_await setting;
}

QCoro::Task<void> VpnState::setAdBlock(bool enabled) {
  QCoro::Task<void> setting =
      _setRoutingFlag(RoutingSettings::kAdBlock, QStringLiteral("adBlock: "),
                      QStringLiteral("ad_block"), enabled, false);
  co_await setting;
}

QCoro::Task<bool> VpnState::addBypassDomain(QString domain) {
  const auto normalized = engine_config::_normalizeDomainSuffix(domain.toStdString());
  if (!normalized) co_return false;
  const QString entry = QString::fromStdString(*normalized);
  if (bypassDomains().contains(entry)) co_return true;
  QStringList domains = bypassDomains();
  domains << entry;
  _settings->setBypassDomains(std::move(domains));
  QCoro::Task<void> saving = _saveBypassDomains();
  co_await saving;
  co_return true;
}

QCoro::Task<void> VpnState::removeBypassDomain(QString domain) {
  if (isBuiltInBypassDomain(domain)) {
    Json fields = Json::object();
    fields["domain"] = domain.toStdString();
    _eventLater(QStringLiteral("bypass_default_remove_blocked"), std::move(fields));
    co_return;
  }
  if (!bypassDomains().contains(domain)) co_return;
  QStringList domains = bypassDomains();
  domains.removeAll(domain);
  _settings->setBypassDomains(std::move(domains));
  QCoro::Task<void> saving = _saveBypassDomains();
  co_await saving;
}

QCoro::Task<void> VpnState::_saveBypassDomains() {
  auto alive = aliveToken();
  const AccountToken account = _account->token();
  {
    QCoro::Task<bool> storing = _prefs->setStringList(kBypassDomainsKey, bypassDomains());
    co_await storing;
    if (!alive) co_return;
  }
  if (_account->holds(account)) {
    QCoro::Task<bool> marking = _prefs->setBool(kSettingsDirtyKey, true);
    co_await marking;
    if (!alive) co_return;
  }
  Json fields = Json::object();
  fields["setting"] = "bypass_domains";
  fields["count"] = bypassDomains().size();
  _eventLater(kSettingChanged, std::move(fields));
  {
    QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
    co_await mirroring;
    if (!alive) co_return;
  }
  notifyListeners();
  _scheduleSettingsPush(account);
  _scheduleConfigLiveApply(QStringLiteral("bypass_list"));
}

// The organisation's settings object of a subscription ("_kivo_settings"): its Extended Bypass
// and domain list replace the user's when they are newer than the last synchronised ones.
QCoro::Task<void> VpnState::_applySettingsFromConfig(Json settings) {
  auto alive = aliveToken();
  if (_prefs->getBool(kSettingsDirtyKey).value_or(false)) {
    _log(QStringLiteral("config settings restore skipped: local changes not yet pushed"));
    co_return;
  }
  if (!settings.is_object()) co_return;
  const auto stamp = settings.find("settings_updated_at");
  const QString updated = settingsStampText(stamp == settings.end() ? nullptr : &*stamp);
  if (updated.isEmpty()) co_return;
  const auto synced = _prefs->getString(kSettingsSyncedAtKey);
  if (synced && !isNewerSettingsStamp(updated, *synced)) co_return;

  bool changed = false;
  const auto aiValue = settings.find("ai_bypass");
  if (aiValue != settings.end() && aiValue->is_boolean() && aiValue->get<bool>() != aiBypass()) {
    _settings->set(RoutingSettings::kAiBypass, aiValue->get<bool>());
    changed = true;
    QCoro::Task<bool> storing = _prefs->setBool(kAiBypassKey, aiBypass());
    co_await storing;
    if (!alive) co_return;
  }
  if (auto domains = importedBypassDomains(settings);
      domains && !sameDomainLines(*domains, bypassDomains())) {
    _settings->setBypassDomains(*domains);
    changed = true;
    QCoro::Task<bool> storing = _prefs->setStringList(kBypassDomainsKey, bypassDomains());
    co_await storing;
    if (!alive) co_return;
  }
  {
    QCoro::Task<bool> storing = _prefs->setString(kSettingsSyncedAtKey, updated);
    co_await storing;
    if (!alive) co_return;
  }
  if (!changed) co_return;
  {
    QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
    co_await mirroring;
    if (!alive) co_return;
  }
  notifyListeners();
  _eventLater(kSettingsSynced, syncDirection("config_restore"));
  _scheduleConfigLiveApply(QStringLiteral("settings_restore"));
}

}  // namespace kivo
