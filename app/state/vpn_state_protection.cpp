// VpnState: the library's view of the host's kill switch. What the connect, disconnect and
// status paths need is here: the single-flight protection read and the block tracking. Gate
// episodes, failure evidence, the kill-switch adoption and changes are still to come.

#include "app/services/telemetry/telemetry_service.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

namespace {

constexpr qint64 kProtectionReadLimitMs = 5000;
constexpr qint64 kBlockProlongedMs = 60'000;

// The parts of a snapshot whose change the screens show.
bool shownDifferently(const VpnProtectionSnapshot& a, const VpnProtectionSnapshot& b) {
  return a.phase != b.phase || a.message != b.message || a.requested != b.requested ||
         a._bypassBlocked != b._bypassBlocked || a.paused != b.paused;
}

}  // namespace

QCoro::Task<void> VpnState::refreshProtection(bool force) {
  if (_disposed) co_return;
  if (killSwitchChanging) {
    if (force) _protectionRefreshAfterKillSwitch = true;
    co_return;
  }
  if (_protectionRefresh) {
    if (force) _protectionRefreshAgain = true;
    SharedTask<void> inflight = *_protectionRefresh;
    co_await inflight;
    co_return;
  }
  auto alive = aliveToken();
  Completer<void> done(*_scheduler);
  _protectionRefresh = done.future();
  do {
    _protectionRefreshAgain = false;
    QCoro::Task<void> reading = _readProtection();
    co_await reading;
    if (!alive) {
      done.complete();
      co_return;
    }
  } while (_protectionRefreshAgain && !_disposed && !killSwitchChanging);
  if (_protectionRefreshAgain && killSwitchChanging && !_disposed) {
    _protectionRefreshAfterKillSwitch = true;
  }
  _protectionRefresh.reset();
  done.complete();
}

QCoro::Task<void> VpnState::_readProtection() {
  auto alive = aliveToken();
  const int generation = _protectionGeneration;
  const qint64 startedAt = _now();
  try {
    QCoro::Task<VpnProtectionSnapshot> reading =
        withTimeout(*_scheduler, _backend->getProtectionState(), kProtectionReadLimitMs,
                    QStringLiteral("getProtectionState timed out"));
    const VpnProtectionSnapshot snapshot = co_await reading;
    if (!alive || _protectionGeneration != generation) co_return;
    // placeholder: protection — feed the native failure evidence of the session.
    const bool changed = shownDifferently(protection, snapshot);
    protection = snapshot;
    _trackProtectionBlock(snapshot.phase == VpnProtectionPhase::blocked);
    _observeGate(snapshot, startedAt);
    // placeholder: protection — adopt the host's kill-switch value into `killSwitch`.
    if (changed) notifyListeners();
  } catch (...) {
    if (!alive) co_return;
    const auto failure = std::current_exception();
    if (_protectionGeneration == generation) {
      protection = VpnProtectionSnapshot();
      notifyListeners();
    }
    _exceptionLater(failure, QStringLiteral("kill_switch_status_failed"));
  }
}

void VpnState::_trackProtectionBlock(bool blocked) {
  if (!blocked) {
    _protectionBlockedSince.reset();
    if (blockProlonged) {
      blockProlonged = false;
      notifyListeners();
    }
    return;
  }
  if (!_protectionBlockedSince) _protectionBlockedSince = _now();
  if (blockProlonged) return;
  if (_now() - *_protectionBlockedSince < kBlockProlongedMs) return;
  blockProlonged = true;
  notifyListeners();
  Json fields = Json::object();
  fields["method"] = method.toStdString();
  _eventLater(QStringLiteral("kill_switch_block_prolonged"), std::move(fields),
              QStringLiteral("warning"));
}

void VpnState::_observeGate(const VpnProtectionSnapshot& snapshot,
                            std::optional<qint64> observedAt) {
  // placeholder: protection — forwarding streak, gate episodes and the live-apply resume.
  Q_UNUSED(snapshot);
  Q_UNUSED(observedAt);
}

void VpnState::_finishGateEpisode(const QString& endedBy, std::optional<qint64> at) {
  // placeholder: protection — report "protection_gate_episode" for the closed episode.
  Q_UNUSED(endedBy);
  Q_UNUSED(at);
  _gateEpisode.reset();
}

QCoro::Task<void> VpnState::_maybeRearmKillSwitchProtection() {
  // placeholder: protection — re-arm the kill switch while the tunnel is stopped.
  co_return;
}

QCoro::Task<void> VpnState::setKillSwitch(bool enabled) {
  // placeholder: protection — the queued, host-confirmed kill-switch change. For now the intent
  // is stored and handed to the host without checking what the host made of it.
  auto alive = aliveToken();
  if (_disposed) co_return;
  killSwitch = enabled;
  QCoro::Task<bool> storing = _prefs->setBool(QStringLiteral("kill_switch"), enabled);
  co_await storing;
  if (!alive) co_return;
  QCoro::Task<bool> applying = _backend->setKillSwitch(enabled);
  co_await applying;
  if (!alive) co_return;
  QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
  co_await mirroring;
  if (!alive) co_return;
  notifyListeners();
}

QCoro::Task<void> VpnState::openProtectionSettings() {
  // placeholder: protection — report the outcome and refuse a false answer.
  QCoro::Task<bool> opening = _backend->openProtectionSettings();
  co_await opening;
}

QString VpnState::protectionSummary() const {
  // placeholder: protection — the full summary table.
  if (killSwitchChanging) return QStringLiteral("Updating protection…");
  switch (protection.phase) {
    case VpnProtectionPhase::requiresAction:
      return protection.message.isEmpty() ? QStringLiteral("Finish setup in VPN settings")
                                          : protection.message;
    case VpnProtectionPhase::blocked:
      return QStringLiteral("Internet blocked");
    case VpnProtectionPhase::forwarding:
      return QStringLiteral("Protected — your bypass rules are active");
    case VpnProtectionPhase::off:
      return QStringLiteral("Block internet whenever VPN is unavailable");
    case VpnProtectionPhase::unconfirmed:
      break;
  }
  if (!killSwitch && !protection.requested) {
    return QStringLiteral("Block internet whenever VPN is unavailable");
  }
  return QStringLiteral("Protection not confirmed");
}

bool VpnState::vpnRouteDown() const {
  // placeholder: protection — statusCode 2, not reasserting and protection.vpnRouteDown().
  return false;
}

}  // namespace kivo
