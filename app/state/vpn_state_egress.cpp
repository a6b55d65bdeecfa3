// VpnState: the startup egress proof after a tunnel start.

#include "app/state/vpn_state.h"

namespace kivo {

QCoro::Task<std::pair<std::optional<VpnProtectionPhase>, VpnState::StartupProof>>
VpnState::_verifyStartupEgress(QString mode, bool acceptRouteDown) {
  // placeholder: egress proof — wait for the guard and probe through the tunnel ("xhttp"), or
  // read the guard once ("direct" with the kill switch on). Until then nothing is proven.
  Q_UNUSED(mode);
  Q_UNUSED(acceptRouteDown);
  co_return std::make_pair(std::optional<VpnProtectionPhase>(), StartupProof::none);
}

QCoro::Task<void> VpnState::_reportConnectOutcome(
    int attemptId, qint64 startedElapsed, QString initiator, std::optional<qint64> connectTimeMs,
    QString mode, std::pair<std::optional<VpnProtectionPhase>, StartupProof> proof, int epoch) {
  // placeholder: egress proof — "connect_succeeded" / "connect_failed" / "connect_outcome_skipped"
  // once the tunnel is up and the guard forwards.
  Q_UNUSED(attemptId);
  Q_UNUSED(startedElapsed);
  Q_UNUSED(initiator);
  Q_UNUSED(connectTimeMs);
  Q_UNUSED(mode);
  Q_UNUSED(proof);
  Q_UNUSED(epoch);
  co_return;
}

}  // namespace kivo
