// VpnState: the app-update controller.

#include <QUrl>

#include "app/services/deployment.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/vpn_state.h"
#include "engine/plugins/url_opener.h"

namespace kivo {

bool VpnState::appUpdateRequired() const {
  // placeholder: update — the decision's state is "required".
  return false;
}

bool VpnState::showAppUpdatePrompt() const {
  // placeholder: update — the soft prompt of the current decision.
  return false;
}

QCoro::Task<void> VpnState::_initAppUpdate() {
  // placeholder: update — load the stored policy and the install information.
  co_return;
}

void VpnState::_applyAppUpdatePolicyFromConfig(const Json& document, bool fromNetwork,
                                               const QString& source) {
  // placeholder: update — apply the document's "app_update" policy.
  Q_UNUSED(document);
  Q_UNUSED(fromNetwork);
  Q_UNUSED(source);
}

void VpnState::_recomputeAppUpdate(bool live, bool notify) {
  // placeholder: update — re-evaluate the update decision.
  Q_UNUSED(live);
  if (notify) notifyListeners();
}

void VpnState::maybeRefreshAppUpdatePolicyOnResume() {
  // placeholder: update — refresh the policy when the application resumes.
}

void VpnState::recordAppUpdateAction(const QString& action) {
  // placeholder: update — report the action with the decision's context.
  Q_UNUSED(action);
}

void VpnState::recordAppUpdatePromptShown() {
  // placeholder: update — report each prompt once.
}

QCoro::Task<void> VpnState::dismissAppUpdatePrompt() {
  // placeholder: update — hide the soft prompt for 24 hours.
  co_return;
}

QCoro::Task<bool> VpnState::openAppUpdateUrl() {
  // placeholder: update — open the decision's allow-listed update link.
  co_return false;
}

QCoro::Task<bool> VpnState::openSupportUrl() {
  const QUrl support(QStringLiteral("https://") + QString::fromLatin1(kDeploymentWebHost) +
                     QStringLiteral("/support"));
  QCoro::Task<bool> opening = _openUrl->openUrl(support);
  co_return co_await opening;
}

}  // namespace kivo
