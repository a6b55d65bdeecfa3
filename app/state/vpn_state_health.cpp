// VpnState: tunnel health signals and the stall check and repair.

#include "app/state/vpn_state.h"

namespace kivo {

void VpnState::_startTunnelHealthCheck() {
  // placeholder: health — the periodic tunnel health check.
}

void VpnState::_stopTunnelHealthCheck() { _healthCheckTimer.cancel(); }

QCoro::Task<void> VpnState::verifyTunnelOnResume() {
  // placeholder: health — probe the tunnel after the application resumes.
  co_return;
}

void VpnState::_observeTrafficForStall(const QVariantMap& event) {
  // placeholder: health — upload-only traffic as a stall signal.
  Q_UNUSED(event);
}

void VpnState::_observeEngineLogForStall(const QVariantMap& event) {
  // placeholder: health — failed stream opens in the engine log as a stall signal.
  Q_UNUSED(event);
}

void VpnState::_verifyTunnelSoonAfterNetworkChange(const QString& newType, const QString& oldType) {
  // placeholder: health — verify the tunnel after a network change.
  Q_UNUSED(newType);
  Q_UNUSED(oldType);
}

void VpnState::_endBlockedRepairEpisode() {
  // placeholder: stall repair — end the guard-blocked repair episode.
  _blockedRepairEpisodeKey.reset();
  _blockedRepairStreak = 0;
}

}  // namespace kivo
