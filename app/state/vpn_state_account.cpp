// VpnState: the account — activation links, the subscription address and the post-connect
// subscription refresh.

#include "app/services/telemetry/telemetry_service.h"
#include "app/state/vpn_state.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

void VpnState::_handleActivationLink(const QString& code) {
  // Start-up replays a code that arrived before it restored the account.
  if (!_activationStateLoaded) {
    _deferredActivationCode = code;
    return;
  }
  if (!isActivated()) {
    detach(activateWithCode(code));
    return;
  }
  pendingActivationCode = code;
  Json fields = Json::object();
  fields["activation_link_action"] = "prompted";
  _eventLater(QStringLiteral("activation_link_prompt"), std::move(fields));
  notifyListeners();
}

QCoro::Task<void> VpnState::resolvePendingActivation(bool confirm) {
  if (!pendingActivationCode) co_return;
  const QString code = *std::exchange(pendingActivationCode, std::nullopt);
  Json fields = Json::object();
  fields["activation_link_action"] = confirm ? "confirmed" : "declined";
  _eventLater(QStringLiteral("activation_link_prompt"), std::move(fields));
  notifyListeners();
  if (!confirm) co_return;
  QCoro::Task<void> activating = activateWithCode(code);
  co_await activating;
}

QCoro::Task<void> VpnState::activateWithCode(QString code) {
  // placeholder: account — exchange the code for the subscription address and account name.
  Q_UNUSED(code);
  co_return;
}

QCoro::Task<void> VpnState::setSubscriptionUrl(QString url) {
  // placeholder: account — reconcile the host, refresh the offered methods and report. For now
  // an acceptable address is stored and mirrored.
  auto alive = aliveToken();
  if (!isAcceptableSubscriptionUrl(url)) co_return;
  subscriptionUrl = url;
  QCoro::Task<bool> storing = _prefs->setString(QStringLiteral("subscription_url"), url);
  co_await storing;
  if (!alive) co_return;
  QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
  co_await mirroring;
  if (!alive) co_return;
  notifyListeners();
}

void VpnState::_schedulePostConnectSubscriptionRefresh() {
  // placeholder: account — refresh the subscription through the tunnel 5 s after connecting.
}

void VpnState::_cancelPostConnectSubscriptionRefresh() {
  _postConnectRefreshTimer.cancel();
  _postConnectRefreshRunning = false;
  _postConnectRefreshDeferred = false;
  ++_postConnectRefreshGeneration;
}

QCoro::Task<bool> VpnState::_refreshAvailableMethodsFromSubscription() {
  // placeholder: account — fetch the second-version document and apply its offered methods.
  co_return false;
}

}  // namespace kivo
