// VpnState: the account — activation with an invite code, activation links, the subscription
// address, the offered methods of the second-version document and the post-connect subscription
// refresh through the tunnel.

#include <QUrl>
#include <algorithm>
#include <functional>
#include <vector>

#include "app/services/deployment.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/catalog/connection_methods.h"
#include "app/state/flow_guard.h"
#include "app/state/model/account_state.h"
#include "app/state/model/routing_settings.h"
#include "app/state/model/selection.h"
#include "app/state/model/server_catalog.h"
#include "app/state/subscription_url.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

namespace {

// The web origin's activation address for `code`. The code is one path segment whatever it
// holds: a link or a typed code with "/", "?" or "#" must not reach another path of the host.
QString activationUrl(const QString& code) {
  return QStringLiteral("https://") + QString::fromLatin1(kDeploymentWebHost) +
         QStringLiteral("/activate/") + QString::fromLatin1(QUrl::toPercentEncoding(code));
}

// A text member of the activation answer: absent or null gives none, another type fails.
std::optional<QString> answerText(const nlohmann::ordered_json& answer, const char* key) {
  if (!answer.contains(key) || answer[key].is_null()) return std::nullopt;
  if (!answer[key].is_string()) {
    throw Exception(QStringLiteral("Invalid activation response: ") + QLatin1String(key) +
                    QStringLiteral(" is not text"));
  }
  return QString::fromStdString(answer[key].get<std::string>());
}

// Refuses an activation answer without a usable address. Storing an address that
// setSubscriptionUrl refuses would keep the old account while reporting the new one as activated.
void checkActivatedAddress(const QString& address) {
  if (address.isEmpty()) {
    throw Exception(QStringLiteral("Invalid activation response: missing subscription_url"));
  }
  if (!kivo::isAcceptableSubscriptionUrl(address)) {
    throw Exception(QStringLiteral("Invalid activation response: unusable subscription_url"));
  }
}

// A restoring write whose failure is only logged: the rest of the restore still runs.
QCoro::Task<void> bestEffort(QCoro::Task<bool> write, std::function<void(const QString&)> log) {
  try {
    co_await write;
  } catch (...) {
    log(errorText(std::current_exception()));
  }
}

// Counts a second-version refresh in flight until it leaves, unless the model went away
// meanwhile.
class MethodsRefreshInFlight {
 public:
  MethodsRefreshInFlight(AccountState& account, LivenessToken alive)
      : account_(account), alive_(alive) {
    account_.beginMethodsRefresh();
  }
  ~MethodsRefreshInFlight() {
    if (alive_) account_.endMethodsRefresh();
  }
  MethodsRefreshInFlight(const MethodsRefreshInFlight&) = delete;
  MethodsRefreshInFlight& operator=(const MethodsRefreshInFlight&) = delete;

 private:
  AccountState& account_;
  LivenessToken alive_;
};

}  // namespace

// The account an activation answer names, with its subscription documents: the first one, and
// the second-version one when the first offers no methods.
struct VpnState::NewAccount {
  QString address;
  QString name;
  Json first;
  std::optional<Json> second;
};

// What an activation replaces, so that a failure after the switch can put it back.
struct VpnState::AccountBefore {
  QString subscriptionUrl;
  QString userName;
  QStringList availableMethods;
  QString bypassMethod;
  std::optional<bool> settingsDirty;
  std::optional<QString> settingsSyncedAt;
};

// -----------------------------------------------------------------------------------------------
// The account as the screens read it

const QString& VpnState::subscriptionUrl() const { return _account->subscriptionUrl(); }
const QString& VpnState::userName() const { return _account->userName(); }
bool VpnState::activating() const { return _account->activating(); }
const std::optional<QString>& VpnState::activationError() const {
  return _account->activationError();
}
const std::optional<QString>& VpnState::pendingActivationCode() const {
  return _account->pendingActivationCode();
}

// -----------------------------------------------------------------------------------------------
// Activation

QCoro::Task<void> VpnState::activateWithCode(QString code) {
  if (_account->activating()) co_return;
  _log(QStringLiteral("activating with code (length=") + QString::number(code.size()) +
       QStringLiteral(")"));
  _account->beginActivation();
  notifyListeners();
  const bool finished =
      co_await runFlow(_activationSteps(FlowGuard(aliveToken()), std::move(code)), false);
  // A model disposed during the activation stops where it was: nothing is cleared or notified.
  if (!finished) co_return;
  _account->endActivation();
  notifyListeners();
}

// Answers false when the model went away on the way.
QCoro::Task<bool> VpnState::_activationSteps(FlowGuard guard, QString code) {
  try {
    const NewAccount account = co_await _fetchNewAccount(guard, code);
    co_await _switchToNewAccount(guard, account);
    _completeActivation(account.name);
  } catch (...) {
    rethrowIfFlowEnded();
    _reportActivationFailure(std::current_exception());
  }
  co_return true;
}

// Exchanges the code for the account and fetches its documents. Everything the new account is
// read from is checked before anything is switched, so that a malformed answer leaves the
// previous account wholly in place.
QCoro::Task<VpnState::NewAccount> VpnState::_fetchNewAccount(FlowGuard guard, QString code) {
  NewAccount account;
  const Json answer = co_await guard(_subscriptionService->fetchActivation(activationUrl(code)));
  account.address = answerText(answer, "subscription_url").value_or(QString());
  account.name = answerText(answer, "name").value_or(QString());
  checkActivatedAddress(account.address);

  account.first = co_await guard(_subscriptionService->fetchConfig(account.address));
  if (!account.first.is_object() || !account.first.contains("available_methods")) {
    account.second =
        co_await guard(_subscriptionService->fetchConfig(_xhttpSubscriptionUrl(account.address)));
  }
  static_cast<void>(
      catalog::_applyAvailableMethodsFromConfig(account.first, availableMethods(), bypassMethod()));
  if (account.second) {
    static_cast<void>(catalog::_applyAvailableMethodsFromConfig(*account.second, availableMethods(),
                                                                bypassMethod()));
  }
  co_return account;
}

// Half an account (the new address with the old name) must never stay: a failure after the
// switch puts the previous one back, then fails the activation.
QCoro::Task<void> VpnState::_switchToNewAccount(FlowGuard guard, const NewAccount& account) {
  const AccountBefore before{subscriptionUrl(),
                             userName(),
                             availableMethods(),
                             bypassMethod(),
                             _prefs->getBool(QStringLiteral("settings_dirty")),
                             _prefs->getString(QStringLiteral("settings_synced_at"))};
  std::exception_ptr switchFailure;
  try {
    co_await _takeOverNewAccount(guard, account);
  } catch (...) {
    rethrowIfFlowEnded();
    switchFailure = std::current_exception();
  }
  if (!switchFailure) co_return;
  co_await _restorePreviousAccount(guard, before);
  std::rethrow_exception(switchFailure);
}

QCoro::Task<void> VpnState::_takeOverNewAccount(FlowGuard guard, const NewAccount& account) {
  co_await guard(setSubscriptionUrl(account.address));
  co_await guard(_applyAvailableMethodsFromConfig(account.first));
  if (account.second) co_await guard(_applyAvailableMethodsFromConfig(*account.second));
  _account->setUserName(account.name);
  co_await guard(_prefs->setString(QStringLiteral("user_name"), account.name));
  co_await guard(_syncNativeSharedDefaults());
  TelemetryContextUpdate update;
  update.subscriptionUrl = account.address;
  update.userId = account.name;
  co_await guard(_telemetry().updateContext(update));
}

// The previous account back in the model, the preferences and the host's shared settings.
QCoro::Task<void> VpnState::_restorePreviousAccount(FlowGuard guard, const AccountBefore& before) {
  _log(QStringLiteral("activation failed after the switch; restoring the previous account"));
  _account->restore(before.subscriptionUrl, before.userName);
  _catalog->setMethods(before.availableMethods);
  _selection->restoreMethod(before.bypassMethod);
  co_await _restorePreviousAccountPreferences(guard, before);
  co_await guard(_syncNativeSharedDefaults());
  TelemetryContextUpdate update;
  update.subscriptionUrl = before.subscriptionUrl;
  update.userId = before.userName;
  co_await guard(_telemetry().updateContext(update));
  // The switch canceled the previous account's pending push; its restored unsent edits still
  // have to reach its panel.
  if (before.settingsDirty.value_or(false)) _scheduleSettingsPush(_account->token());
  _recomputeAppUpdate(false, false);
}

// One after another, each awaited: a failed write is logged and the rest still run.
QCoro::Task<void> VpnState::_restorePreviousAccountPreferences(FlowGuard guard,
                                                               const AccountBefore& before) {
  const auto logFailure = [this, guard](const QString& text) {
    if (guard.alive()) _log(QStringLiteral("account restore write failed: ") + text);
  };
  const std::vector<std::function<QCoro::Task<bool>()>> restoringWrites = {
      [&] { return _prefs->setString(QStringLiteral("subscription_url"), before.subscriptionUrl); },
      [&] { return _prefs->setString(QStringLiteral("user_name"), before.userName); },
      [&] { return _prefs->setStringList(catalog::kAvailableMethodsKey, before.availableMethods); },
      [&] { return _prefs->setString(catalog::kBypassMethodKey, before.bypassMethod); },
      [&] {
        return before.settingsDirty
                   ? _prefs->setBool(QStringLiteral("settings_dirty"), *before.settingsDirty)
                   : _prefs->remove(QStringLiteral("settings_dirty"));
      },
      [&] {
        return before.settingsSyncedAt ? _prefs->setString(QStringLiteral("settings_synced_at"),
                                                           *before.settingsSyncedAt)
                                       : _prefs->remove(QStringLiteral("settings_synced_at"));
      },
  };
  for (const auto& write : restoringWrites) {
    co_await guard(bestEffort(write(), logFailure));
  }
}

void VpnState::_completeActivation(const QString& name) {
  Json fields = Json::object();
  fields["user_id"] = utf8(name);
  _eventLater(QStringLiteral("activation_completed"), std::move(fields));
  _account->clearActivationError();
  _log(QStringLiteral("activation complete — user=") + name);
}

// The failure is reported and shown, not rethrown.
void VpnState::_reportActivationFailure(std::exception_ptr failure) {
  const QString text = errorText(failure);
  _log(QStringLiteral("activation failed: ") + text);
  _exceptionLater(failure, QStringLiteral("activation_failed"), Json::object(), text);
  QString shown = text;
  const qsizetype prefix = shown.indexOf(QStringLiteral("Exception: "));
  if (prefix >= 0) shown.remove(prefix, QStringLiteral("Exception: ").size());
  _account->failActivation(shown);
}

// -----------------------------------------------------------------------------------------------
// Activation links

void VpnState::_handleActivationLink(const QString& code) {
  // Start-up replays a code that arrived before it restored the account.
  if (!_account->loaded()) {
    _account->deferCode(code);
    return;
  }
  if (!isActivated()) {
    detach(activateWithCode(code));
    return;
  }
  _account->askAboutCode(code);
  Json fields = Json::object();
  fields["activation_link_action"] = "prompted";
  _eventLater(QStringLiteral("activation_link_prompt"), std::move(fields));
  notifyListeners();
}

QCoro::Task<void> VpnState::resolvePendingActivation(bool confirm) {
  if (!pendingActivationCode()) co_return;
  const QString code = *_account->takePendingCode();
  Json fields = Json::object();
  fields["activation_link_action"] = confirm ? "confirmed" : "declined";
  _eventLater(QStringLiteral("activation_link_prompt"), std::move(fields));
  notifyListeners();
  if (!confirm) co_return;
  QCoro::Task<void> activating = activateWithCode(code);
  co_await activating;
}

// -----------------------------------------------------------------------------------------------
// Subscription address

QCoro::Task<void> VpnState::setSubscriptionUrl(QString url) {
  if (!kivo::isAcceptableSubscriptionUrl(url)) {
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.isValid() ? parsed.scheme() : QString();
    _log(QStringLiteral("rejecting subscription URL with scheme=") +
         (parsed.isValid() ? scheme : QStringLiteral("null")));
    Json fields = Json::object();
    fields["scheme"] = scheme.isEmpty() ? std::string("(unparseable)") : utf8(scheme);
    fields["has_host"] = parsed.isValid() && !parsed.host().isEmpty();
    _eventLater(QStringLiteral("subscription_url_rejected"), std::move(fields),
                QStringLiteral("warning"));
    co_return;
  }
  co_await runFlow(_switchSubscriptionUrl(FlowGuard(aliveToken()), std::move(url)));
}

QCoro::Task<void> VpnState::_switchSubscriptionUrl(FlowGuard guard, QString url) {
  const bool switched = _account->switchTo(url);
  co_await guard(_prefs->setString(QStringLiteral("subscription_url"), url));
  if (switched) {
    // The settings sync belongs to the account: the previous one's unsent edits must not be
    // pushed to the new account's panel, and its stamp must not hold back the new one's
    // organisation settings.
    _settingsPush->cancel();
    co_await guard(_prefs->remove(QStringLiteral("settings_dirty")));
    co_await guard(_prefs->remove(QStringLiteral("settings_synced_at")));
  }
  co_await guard(_syncNativeSharedDefaults());
  // The host may still hold the previous account's engine payloads.
  co_await guard(_reconcileNativeRuntimeState(true));
  TelemetryContextUpdate update;
  update.subscriptionUrl = url;
  co_await guard(_telemetry().updateContext(update));

  if (url.isEmpty()) {
    _catalog->resetMethods();
    co_await guard(_prefs->setStringList(catalog::kAvailableMethodsKey, availableMethods()));
  } else {
    co_await guard(_refreshAvailableMethodsFromSubscription());
  }

  Json fields = Json::object();
  fields["configured"] = !url.isEmpty();
  _eventLater(QStringLiteral("subscription_url_updated"), std::move(fields));
  _recomputeAppUpdate(false, false);
  notifyListeners();
}

// -----------------------------------------------------------------------------------------------
// Offered methods from the second-version document

QCoro::Task<bool> VpnState::_refreshAvailableMethodsFromSubscription() {
  if (!isActivated()) co_return false;
  co_return co_await runFlow(_refreshAvailableMethods(FlowGuard(aliveToken())), false);
}

QCoro::Task<bool> VpnState::_refreshAvailableMethods(FlowGuard guard) {
  const AccountToken account = _account->token();
  const QString url = account.subscriptionUrl();
  QString secondUrl;
  try {
    secondUrl = _xhttpSubscriptionUrl(url);
  } catch (...) {
    const QString reason = errorText(std::current_exception());
    _log(QStringLiteral("available methods refresh skipped: ") + reason);
    Json fields = Json::object();
    fields["reason"] = utf8(reason);
    _eventLater(QStringLiteral("available_methods_refresh_skipped"), std::move(fields),
                QStringLiteral("warning"));
    co_return false;
  }

  MethodsRefreshInFlight inFlight(*_account, aliveToken());
  try {
    const Json document = co_await guard(_subscriptionService->fetchConfig(secondUrl));
    // A document of another account, or of a model being disposed, ends the refresh here.
    guard.narrowed([this, account] { return !_disposed && _account->holds(account); }).check();
    const bool fromNetwork = !(document.is_object() && document.contains("_warning"));
    _applyAppUpdatePolicyFromConfig(document, fromNetwork, QStringLiteral("subscription_refresh"));
    co_await guard(_applyAvailableMethodsFromConfig(document));
    co_return fromNetwork;
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("available methods refresh failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("available_methods_refresh_failed"), Json::object(),
                    errorText(failure));
  }
  co_return false;
}

// -----------------------------------------------------------------------------------------------
// Post-connect subscription refresh

void VpnState::_onGuardForwarding() {
  if (!_account->takeDeferredRefresh()) return;
  _log(QStringLiteral("guard forwards again; post-connect refresh rescheduled"));
  _schedulePostConnectSubscriptionRefresh();
}

void VpnState::_schedulePostConnectSubscriptionRefresh() {
  if (_account->refreshRunning() || !isActivated()) return;
  _account->armRefresh(_ctx.scheduler().after(kPostConnectRefreshDelayMs, [this] {
    _account->refreshFired();
    detach(_refreshSubscriptionThroughTunnel());
  }));
}

void VpnState::_cancelPostConnectSubscriptionRefresh() { _account->cancelRefresh(); }

bool VpnState::_postConnectRefreshNeedsGuard() const { return killSwitch(); }

bool VpnState::_postConnectSessionCurrent(int generation) const {
  return !_disposed && _account->refreshGeneration() == generation && isConnected() &&
         !manualStop();
}

QCoro::Task<VpnState::RefreshGuardWait> VpnState::_waitForGuardBeforeRefresh(FlowGuard guard,
                                                                             int generation) {
  if (!_postConnectRefreshNeedsGuard()) co_return RefreshGuardWait::forwarding;
  const qint64 startedAt = _elapsed();
  while (true) {
    if (!_postConnectSessionCurrent(generation)) co_return RefreshGuardWait::canceled;
    co_await guard(refreshProtection(true));
    if (!_postConnectSessionCurrent(generation)) co_return RefreshGuardWait::canceled;
    if (protection().phase == VpnProtectionPhase::forwarding ||
        protection().phase == VpnProtectionPhase::off) {
      co_return RefreshGuardWait::forwarding;
    }
    const qint64 waited = _elapsed() - startedAt;
    const qint64 remaining = kRefreshGuardWaitMs - waited;
    if (remaining <= 0) {
      const QString phase = protectionPhaseName(protection().phase);
      _log(QStringLiteral("post-connect subscription refresh deferred: guard ") + phase +
           QStringLiteral(" for ") + QString::number(waited) +
           QStringLiteral("ms; waiting for it to forward"));
      Json fields = Json::object();
      fields["protection_phase"] = utf8(phase);
      fields["method"] = utf8(method());
      fields["network_type"] = utf8(networkType());
      Json metrics = Json::object();
      metrics["protection_wait_ms"] = waited;
      _eventLater(QStringLiteral("subscription_refresh_after_connect_deferred"), std::move(fields),
                  QStringLiteral("info"), QString(), std::move(metrics));
      co_return RefreshGuardWait::deferred;
    }
    co_await guard.pause(_ctx.scheduler(), std::min(remaining, kRefreshGuardPollMs));
  }
}

QCoro::Task<void> VpnState::_refreshSubscriptionThroughTunnel() {
  if (_account->refreshRunning() || !isActivated() || !isConnected()) {
    co_return;
  }
  _account->beginRefresh();
  co_await runFlow(_refreshThroughTunnelSteps(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_refreshThroughTunnelSteps(FlowGuard guard) {
  const int generation = _account->refreshGeneration();
  // The refresh reads this account's document; another account has nothing to take from it.
  const AccountToken account = _account->token();
  // A newer refresh (or its cancel) takes over from this one.
  const FlowGuard sameRefresh =
      guard.narrowed([this, generation] { return _account->refreshGeneration() == generation; });

  const RefreshGuardWait waited = co_await _waitForGuardBeforeRefresh(guard, generation);
  if (waited != RefreshGuardWait::forwarding) {
    _account->endRefreshEarly(generation, waited == RefreshGuardWait::deferred);
    co_return;
  }

  const qint64 startedAt = _elapsed();
  const auto reportFields = [this](Json fields) {
    fields["method"] = utf8(method());
    fields["network_type"] = utf8(networkType());
    return fields;
  };
  try {
    const Json document =
        co_await guard(_subscriptionService->fetchConfig(account.subscriptionUrl()));
    sameRefresh.narrowed([this, account] { return _account->holds(account); }).check();
    const bool cached = document.is_object() && document.contains("_warning");
    const qint64 took = _elapsed() - startedAt;
    _log(QStringLiteral("post-connect subscription refresh ") +
         (cached ? QStringLiteral("still cached") : QStringLiteral("live")) +
         QStringLiteral(" in ") + QString::number(took) + QStringLiteral("ms"));
    Json fields = Json::object();
    fields["outcome"] = cached ? "cached" : "live";
    Json metrics = Json::object();
    metrics["duration_ms"] = took;
    _eventLater(
        QStringLiteral("subscription_refresh_after_connect"), reportFields(std::move(fields)),
        cached ? QStringLiteral("warning") : QStringLiteral("info"), QString(), std::move(metrics));
    if (cached) co_return;
    _applyAppUpdatePolicyFromConfig(document, true, QStringLiteral("post_connect"));
    co_await guard(_refreshAvailableMethodsFromSubscription());
  } catch (...) {
    rethrowIfFlowEnded();
    sameRefresh.check();
    const auto failure = std::current_exception();
    const QString text = errorText(failure);
    _log(QStringLiteral("post-connect subscription refresh failed: ") + text);
    Json fields = Json::object();
    fields["cause"] = utf8(text);
    Json metrics = Json::object();
    metrics["duration_ms"] = _elapsed() - startedAt;
    _eventLater(QStringLiteral("subscription_refresh_after_connect_failed"),
                reportFields(std::move(fields)), QStringLiteral("error"), QString(),
                std::move(metrics));
    _exceptionLater(failure, QStringLiteral("subscription_refresh_after_connect_failed"),
                    Json::object(), text);
  }
}

}  // namespace kivo
