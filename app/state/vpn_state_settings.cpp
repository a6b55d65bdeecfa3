// VpnState: settings sync with the panel, the preference setters and the routing setters.

#include <utility>

#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/flow_guard.h"
#include "app/state/model/account_state.h"
#include "app/state/model/routing_settings.h"
#include "app/state/settings_sync.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

namespace {

// Preference flag that marks unsent panel-shared edits. Panel-shared edits (AI bypass and the
// bypass domain list) set it to true. It is cleared only by a push whose sent values still match
// the model once the push has succeeded. While it is true, both restore paths return without
// touching the settings.
const QString kSettingsDirtyKey = QStringLiteral("settings_dirty");
// Holds the last panel stamp that was adopted, or that a successful push returned. Restores
// compare against it with isNewerSettingsStamp.
const QString kSettingsSyncedAtKey = QStringLiteral("settings_synced_at");
// The setters and both restore paths write to the same keys, so a restored value is what the next
// start reads.
const QString kAiBypassKey = QStringLiteral("ai_bypass");
const QString kBypassDomainsKey = QStringLiteral("bypass_domains");
const QString kSettingChanged = QStringLiteral("setting_changed");
const QString kSettingsSynced = QStringLiteral("settings_synced");

// Builds a log line: the label, then the old and new values joined by an arrow.
QString change(const QString& label, bool from, bool to) {
  return label + boolText(from) + QStringLiteral(" → ") + boolText(to);
}

// ordered_json keeps insertion order, so "setting" always comes before "value" in the event
// payload.
nlohmann::ordered_json settingFields(const QString& setting, nlohmann::ordered_json value) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["setting"] = setting.toStdString();
  fields["value"] = std::move(value);
  return fields;
}

// Names the path that synchronised: "restore", "push" or "config_restore".
nlohmann::ordered_json syncDirection(const char* direction) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["direction"] = direction;
  return fields;
}

// Compares the string exactly against each preset, with no normalisation. Only the preset spelling
// itself is blocked from removal.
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
  // Without a subscription URL there is no panel to ask, so no flow is started.
  if (subscriptionUrl().isEmpty()) co_return;
  // Each await in the steps goes through the guard. Each catch passes flow-ending errors on
  // through rethrowIfFlowEnded, so only other failures are logged.
  co_await runFlow(_restoreSettingsSteps(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_restoreSettingsSteps(FlowGuard guard) {
  // The read is made for this account; its answer is nothing to another one.
  const AccountToken account = _account->token();
  try {
    // This is checked before the request so a pending local edit is never at risk. The matching
    // re-check after the fetch covers edits made while the request was out.
    if (_prefs->getBool(kSettingsDirtyKey).value_or(false)) {
      _log(QStringLiteral("settings restore skipped: local changes not yet pushed"));
      // Unsent edits (of an earlier run, or restored with the account) go out first; once the
      // panel has them, a later restore reads the organisation's settings again.
      if (_settingsPush->idle()) _scheduleSettingsPush(account);
      co_return;
    }
    // Held here: the service must outlive the request even if the model goes meanwhile.
    std::shared_ptr<SubscriptionService> service = _subscriptionService;
    // An empty answer means there is nothing to adopt, and the restore ends silently.
    const std::optional<SyncedSettings> answer =
        co_await guard(service->fetchSettings(account.subscriptionUrl()));
    if (!answer) co_return;
    // The account token was taken before the await, so an answer for a previous account is
    // discarded here.
    if (!_account->holds(account)) {
      _log(QStringLiteral("settings restore dropped: the account changed meanwhile"));
      co_return;
    }
    // A setter may have run while the request was out: unsent local edits win.
    if (_prefs->getBool(kSettingsDirtyKey).value_or(false)) {
      _log(QStringLiteral("settings restore skipped after fetch: local changes not yet pushed"));
      co_return;
    }
    // If the answer carries a stamp, it is adopted only when isNewerSettingsStamp rates it newer
    // than the stored one. An answer without a stamp is adopted unconditionally.
    const QString synced = _prefs->getString(kSettingsSyncedAtKey).value_or(QString());
    if (answer->updatedAt() && !isNewerSettingsStamp(*answer->updatedAt(), synced)) co_return;

    // This must be computed before adoptPanelSettings, because afterwards the getters return the
    // panel's values. Example: panel AI bypass on, local off, gives changed = true and a live
    // apply. If only the stamp moved, prefs, listeners and the event still run, but no live apply
    // is scheduled.
    const bool changed = answer->aiBypass() != aiBypass() ||
                         !sameDomainLines(answer->bypassDomains(), bypassDomains());
    _settings->adoptPanelSettings(answer->aiBypass(), answer->bypassDomains());
    // Values are read back through the getters, so the stored prefs match whatever _settings kept
    // after adoption.
    co_await guard(_prefs->setBool(kAiBypassKey, aiBypass()));
    co_await guard(_prefs->setStringList(kBypassDomainsKey, bypassDomains()));
    if (answer->updatedAt()) {
      co_await guard(_prefs->setString(kSettingsSyncedAtKey, *answer->updatedAt()));
    }
    co_await guard(_syncNativeSharedDefaults());
    notifyListeners();
    _eventLater(kSettingsSynced, syncDirection("restore"));
    // The engine config is reapplied only when a routed value actually differs.
    if (changed) _scheduleConfigLiveApply(QStringLiteral("settings_restore"));
  } catch (...) {
    // Any other failure is logged and reported, and the restore ends normally without changing
    // settings further.
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("settings restore failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("settings_restore_failed"), Json::object(),
                    errorText(failure));
  }
}

// The alive token guards the timer callback against a model that no longer exists. The captured
// account keeps the push tied to the account the edit was made in.
void VpnState::_scheduleSettingsPush(AccountToken account) {
  auto alive = aliveToken();
  _settingsPush->arm(_ctx.scheduler().after(kSettingsPushDelayMs, [this, alive, account] {
    // detach: nothing awaits the push, so its failures end in its own catch.
    if (alive) detach(runFlow(_pushSettingsToServer(FlowGuard(alive), account)));
  }));
}

QCoro::Task<void> VpnState::_pushSettingsToServer(FlowGuard guard, AccountToken account) {
  // This returns before begin(), so the push state is left untouched and finish() is never
  // reached.
  if (!isActivated()) co_return;
  if (!_account->holds(account)) {
    _log(QStringLiteral("settings push dropped: made for another account"));
    co_return;
  }
  // When begin() refuses, the push returns here. finish() is not called, so nothing is rescheduled
  // from this call.
  if (!_settingsPush->begin()) co_return;
  // These values are snapshotted before the await so the later comparison can detect an edit made
  // during the request. Example: the push sends list [a]; the user adds b meanwhile; the lists
  // then differ, so the dirty flag stays set.
  const bool pushedAiBypass = aiBypass();
  const QStringList pushedDomains = bypassDomains();
  const QString pushedUrl = account.subscriptionUrl();
  try {
    std::shared_ptr<SubscriptionService> service = _subscriptionService;
    // No stamp in the answer means no synced-at write, the dirty flag stays as it was, and no
    // synced event is sent.
    const std::optional<QString> updatedAt = co_await guard(
        service->pushSettings(pushedUrl, settingsPushPayload(pushedAiBypass, pushedDomains)));
    // The account changed meanwhile: this stamp is the previous account's.
    if (updatedAt && _account->holds(account)) {
      co_await guard(_prefs->setString(kSettingsSyncedAtKey, *updatedAt));
      // An edit made while this push was on its way is not on the panel yet; it keeps the
      // settings dirty (so a restore cannot overwrite it) until its own push succeeds.
      if (aiBypass() == pushedAiBypass && bypassDomains() == pushedDomains) {
        co_await guard(_prefs->setBool(kSettingsDirtyKey, false));
      }
      _eventLater(kSettingsSynced, syncDirection("push"));
    }
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("settings push failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("settings_push_failed"));
  }
  // When finish() says so, another push is armed, for the account held now rather than the
  // captured one.
  if (_settingsPush->finish()) _scheduleSettingsPush(_account->token());
}

// -----------------------------------------------------------------------------------------------
// Preference setters. They never fail to their caller: the host's refusals and failed
// preference writes end as `error`.

QCoro::Task<void> VpnState::setLanguage(QString code) {
  // Only "ru" and "en" are accepted. Choosing the current language is a no-op that starts no flow.
  if ((code != QLatin1String("ru") && code != QLatin1String("en")) || code == appLanguage()) {
    co_return;
  }
  co_await runFlow(_setLanguageSteps(FlowGuard(aliveToken()), std::move(code)));
}

QCoro::Task<void> VpnState::_setLanguageSteps(FlowGuard guard, QString code) {
  try {
    // The pref is written first. On failure the model keeps the old language, and only a notice
    // and a listener refresh follow.
    co_await guard(_prefs->setString(QStringLiteral("app_language"), code));
  } catch (...) {
    rethrowIfFlowEnded();
    _notice.show(errorText(std::current_exception()), NoticeReason::settingFailed);
    notifyListeners();
    co_return;
  }
  // Unlike the switch setters, the model changes only after the write has succeeded.
  _settings->setAppLanguage(code);
  notifyListeners();
  co_await guard(_syncNativeLanguage());
  // The event goes out only after the native language sync has completed.
  _eventLater(kSettingChanged, settingFields(QStringLiteral("app_language"), code.toStdString()));
}

QCoro::Task<void> VpnState::setStartOnStartup(bool enabled) {
  co_await runFlow(_setStartOnStartupSteps(FlowGuard(aliveToken()), enabled));
}

QCoro::Task<void> VpnState::_setStartOnStartupSteps(FlowGuard guard, bool enabled) {
  // The log and event go out before any write, so they record the request even if it is later
  // refused.
  _log(change(QStringLiteral("startOnStartup: "), startOnStartup(), enabled));
  _eventLater(kSettingChanged, settingFields(QStringLiteral("start_on_startup"), enabled));
  // The old value is captured before the optimistic set, so a refusal has a value to fall back to.
  const bool previous = startOnStartup();
  _settings->set(RoutingSettings::kStartOnStartup, enabled);
  Json fields = Json::object();
  fields["enabled"] = enabled;
  fields["source"] = "setter";
  std::optional<QString> refusal;
  try {
    // If this write fails, the native call is skipped and only a notice is shown. No refusal is
    // recorded, so the model keeps the new value.
    co_await guard(_prefs->setBool(QStringLiteral("start_on_startup"), enabled));
    try {
      // A false answer gives a fixed refusal text. A thrown error gives its own text and is also
      // reported as an exception.
      const bool applied = co_await guard(_backend->setStartOnStartup(enabled));
      if (!applied) {
        _eventLater(QStringLiteral("start_on_startup_native_failed"), fields,
                    QStringLiteral("error"));
        refusal = QStringLiteral("Start at login could not be changed");
      }
    } catch (...) {
      rethrowIfFlowEnded();
      const auto failure = std::current_exception();
      refusal = errorText(failure);
      _exceptionLater(failure, QStringLiteral("start_on_startup_native_failed"), fields,
                      errorText(failure));
    }
  } catch (...) {
    rethrowIfFlowEnded();
    _notice.show(errorText(std::current_exception()), NoticeReason::settingFailed);
  }
  if (refusal) {
    // The read of the host's current value is created here and awaited inside the refusal handler.
    co_await _showHostSwitchRefusal(guard, RoutingSettings::kStartOnStartup,
                                    QStringLiteral("start_on_startup"), previous, *refusal,
                                    _backend->getStartOnStartup());
  }
  notifyListeners();
}

QCoro::Task<void> VpnState::setMenuBarEnabled(bool enabled) {
  co_await runFlow(_setMenuBarEnabledSteps(FlowGuard(aliveToken()), enabled));
}

QCoro::Task<void> VpnState::_setMenuBarEnabledSteps(FlowGuard guard, bool enabled) {
  _log(change(QStringLiteral("menuBarEnabled: "), menuBarEnabled(), enabled));
  const bool previous = menuBarEnabled();
  // Same pattern as start-at-login, except no setting_changed event is sent and native errors
  // become a refusal without being reported.
  _settings->set(RoutingSettings::kMenuBarEnabled, enabled);
  std::optional<QString> refusal;
  try {
    co_await guard(_prefs->setBool(QStringLiteral("menu_bar_enabled"), enabled));
    try {
      const bool applied = co_await guard(_backend->setMenuBarEnabled(enabled));
      if (!applied) refusal = QStringLiteral("The menu-bar item could not be changed");
    } catch (...) {
      rethrowIfFlowEnded();
      refusal = errorText(std::current_exception());
    }
  } catch (...) {
    rethrowIfFlowEnded();
    _notice.show(errorText(std::current_exception()), NoticeReason::settingFailed);
  }
  if (refusal) {
    co_await _showHostSwitchRefusal(guard, RoutingSettings::kMenuBarEnabled,
                                    QStringLiteral("menu_bar_enabled"), previous, *refusal,
                                    _backend->getMenuBarEnabled());
  }
  notifyListeners();
}

// The member pointer lets one routine roll back either switch. Example: the user turns on start at
// login (previous false) and the host refuses. If the reading returns false, or fails, the switch
// and the pref both end at false.
QCoro::Task<void> VpnState::_showHostSwitchRefusal(FlowGuard guard, bool RoutingSettings::*field,
                                                   QString key, bool previous, QString refusal,
                                                   QCoro::Task<std::optional<bool>> reading) {
  _log(key + QStringLiteral(" refused by the host: ") + refusal);
  _notice.show(refusal, NoticeReason::hostRefusedSetting);
  std::optional<bool> actual;
  try {
    // A failed reading leaves actual empty, so the fallback below uses previous.
    actual = co_await guard(std::move(reading));
  } catch (...) {
    rethrowIfFlowEnded();
    // No answer: the host kept what it had before the refused change.
  }
  // The switch and the stored value follow the host: a refused "on" must not read as on, nor
  // come back at the next start.
  _settings->set(field, actual.value_or(previous));
  try {
    // The value is read back from the model so the pref matches the switch. A failure here is only
    // logged.
    co_await guard(_prefs->setBool(key, _settings->get(field)));
  } catch (...) {
    rethrowIfFlowEnded();
    _log(key + QStringLiteral(" restore failed: ") + errorText(std::current_exception()));
  }
}

QCoro::Task<void> VpnState::setDebugLogging(bool enabled) {
  co_await runFlow(_setDebugLoggingSteps(FlowGuard(aliveToken()), enabled));
}

QCoro::Task<void> VpnState::_setDebugLoggingSteps(FlowGuard guard, bool enabled) {
  _log(change(QStringLiteral("debugLogging: "), debugLogging(), enabled));
  _eventLater(kSettingChanged, settingFields(QStringLiteral("debug_logging"), enabled));
  // The model changes first. If the pref write fails, the new value stays in the model, but native
  // defaults and the live apply are skipped.
  _settings->setDebugLogging(enabled);
  try {
    co_await guard(_prefs->setBool(QStringLiteral("debug_logging"), enabled));
  } catch (...) {
    rethrowIfFlowEnded();
    _notice.show(errorText(std::current_exception()), NoticeReason::settingFailed);
    notifyListeners();
    co_return;
  }
  co_await guard(_syncNativeSharedDefaults());
  notifyListeners();
  _scheduleConfigLiveApply(QStringLiteral("debug_logging"));
}

// -----------------------------------------------------------------------------------------------
// Routing settings. These catch nothing: a failed preference write ends the setter at that step
// and reaches whoever awaits it.

QCoro::Task<void> VpnState::_setRoutingFlag(FlowGuard guard, bool RoutingSettings::*field,
                                            QString label, QString key, bool enabled,
                                            bool panelShared) {
  // The edit belongs to the account it was made in: an account switch while it is stored must
  // not mark the new account's settings nor push to its panel.
  const AccountToken account = _account->token();
  // The old value is logged before the set overwrites it.
  _log(change(label, _settings->get(field), enabled));
  _eventLater(kSettingChanged, settingFields(key, enabled));
  _settings->set(field, enabled);
  co_await guard(_prefs->setBool(key, enabled));
  // The dirty flag is set only while the edit's account is still held, so another account's
  // settings are never marked.
  if (panelShared && _account->holds(account)) {
    co_await guard(_prefs->setBool(kSettingsDirtyKey, true));
  }
  co_await guard(_syncNativeSharedDefaults());
  notifyListeners();
  // The push is armed with the captured account. _pushSettingsToServer drops it if that account is
  // no longer held.
  if (panelShared) _scheduleSettingsPush(account);
  // The pref key doubles as the live-apply reason.
  _scheduleConfigLiveApply(key);
}

QCoro::Task<void> VpnState::setRuBypass(bool enabled) {
  // RU bypass is local only (panelShared false): it is never marked dirty or pushed.
  co_await runFlow(_setRoutingFlag(FlowGuard(aliveToken()), RoutingSettings::kRuBypass,
                                   QStringLiteral("ruBypass: "), QStringLiteral("ru_bypass"),
                                   enabled, false));
}

QCoro::Task<void> VpnState::setAiBypass(bool enabled) {
  co_await runFlow(_setRoutingFlag(FlowGuard(aliveToken()), RoutingSettings::kAiBypass,
                                   QStringLiteral("aiBypass: "), kAiBypassKey, enabled, true));
}

QCoro::Task<void> VpnState::setAdBlock(bool enabled) {
  // Ad blocking is also local only and never pushed.
  co_await runFlow(_setRoutingFlag(FlowGuard(aliveToken()), RoutingSettings::kAdBlock,
                                   QStringLiteral("adBlock: "), QStringLiteral("ad_block"), enabled,
                                   false));
}

QCoro::Task<bool> VpnState::addBypassDomain(QString domain) {
  // The input is normalised first. When it cannot be normalised, false is returned and nothing
  // changes.
  const auto normalized = engine_config::_normalizeDomainSuffix(domain.toStdString());
  if (!normalized) co_return false;
  const QString entry = QString::fromStdString(*normalized);
  // The duplicate test uses the normalised entry. A duplicate reports true without starting a
  // flow.
  if (bypassDomains().contains(entry)) co_return true;
  QStringList domains = bypassDomains();
  domains << entry;
  // The model is updated before saving, so listeners see the new list even if the save then fails.
  _settings->setBypassDomains(std::move(domains));
  co_await runFlow(_saveBypassDomains(FlowGuard(aliveToken())));
  co_return true;
}

QCoro::Task<void> VpnState::removeBypassDomain(QString domain) {
  // The raw argument is compared with the presets, not a normalised form.
  if (isBuiltInBypassDomain(domain)) {
    Json fields = Json::object();
    fields["domain"] = domain.toStdString();
    _eventLater(QStringLiteral("bypass_default_remove_blocked"), std::move(fields));
    co_return;
  }
  // Absent domains are a silent no-op with no event.
  if (!bypassDomains().contains(domain)) co_return;
  QStringList domains = bypassDomains();
  domains.removeAll(domain);
  _settings->setBypassDomains(std::move(domains));
  co_await runFlow(_saveBypassDomains(FlowGuard(aliveToken())));
}

// Shared by add and remove. A push is always armed here, since the domain list is always
// panel-shared.
QCoro::Task<void> VpnState::_saveBypassDomains(FlowGuard guard) {
  const AccountToken account = _account->token();
  co_await guard(_prefs->setStringList(kBypassDomainsKey, bypassDomains()));
  if (_account->holds(account)) co_await guard(_prefs->setBool(kSettingsDirtyKey, true));
  Json fields = Json::object();
  fields["setting"] = "bypass_domains";
  // Only the list size goes into telemetry, not the domains themselves.
  fields["count"] = bypassDomains().size();
  _eventLater(kSettingChanged, std::move(fields));
  co_await guard(_syncNativeSharedDefaults());
  notifyListeners();
  _scheduleSettingsPush(account);
  _scheduleConfigLiveApply(QStringLiteral("bypass_list"));
}

// The organisation's settings object of a subscription ("_kivo_settings"): its Extended Bypass
// and domain list replace the user's when they are newer than the last synchronised ones.
QCoro::Task<void> VpnState::_applySettingsFromConfig(FlowGuard guard, Json settings) {
  // Pending local edits win here too. Unlike the server restore, this path does not arm a push.
  if (_prefs->getBool(kSettingsDirtyKey).value_or(false)) {
    _log(QStringLiteral("config settings restore skipped: local changes not yet pushed"));
    co_return;
  }
  if (!settings.is_object()) co_return;
  const auto stamp = settings.find("settings_updated_at");
  // The stamp field is passed as a pointer, or nullptr when it is absent. A result with no text
  // means nothing is applied.
  const QString updated = settingsStampText(stamp == settings.end() ? nullptr : &*stamp);
  if (updated.isEmpty()) co_return;
  const auto synced = _prefs->getString(kSettingsSyncedAtKey);
  // With no stored stamp, any stamped settings are adopted. Otherwise they must rate newer. Unlike
  // the server restore, a missing stamp here means skip.
  if (synced && !isNewerSettingsStamp(updated, *synced)) co_return;

  bool changed = false;
  const auto aiValue = settings.find("ai_bypass");
  // The flag is applied only if it is present, boolean and different. Each field is persisted as
  // soon as it changes.
  if (aiValue != settings.end() && aiValue->is_boolean() && aiValue->get<bool>() != aiBypass()) {
    _settings->set(RoutingSettings::kAiBypass, aiValue->get<bool>());
    changed = true;
    co_await guard(_prefs->setBool(kAiBypassKey, aiBypass()));
  }
  // An absent or unusable list, where importedBypassDomains is empty, leaves the user's list
  // untouched.
  if (auto domains = importedBypassDomains(settings);
      domains && !sameDomainLines(*domains, bypassDomains())) {
    _settings->setBypassDomains(*domains);
    changed = true;
    co_await guard(_prefs->setStringList(kBypassDomainsKey, bypassDomains()));
  }
  // The stamp is stored even when neither field differed. Listeners, the event and the live apply
  // follow only a real change.
  co_await guard(_prefs->setString(kSettingsSyncedAtKey, updated));
  if (!changed) co_return;
  co_await guard(_syncNativeSharedDefaults());
  notifyListeners();
  _eventLater(kSettingsSynced, syncDirection("config_restore"));
  _scheduleConfigLiveApply(QStringLiteral("settings_restore"));
}

}  // namespace kivo
