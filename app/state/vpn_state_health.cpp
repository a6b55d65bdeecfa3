// VpnState: tunnel health signals. While the tunnel is connected, a periodic tick, upload-only
// traffic, failed stream opens in the engine log, a change of network and a return to the
// foreground each hand a trigger to the stall check (vpn_state_stall.cpp), which decides.

#include <QDebug>

#include "app/services/telemetry/telemetry_service.h"
#include "app/state/model/connect_state.h"
#include "app/state/model/health_signals.h"
#include "app/state/model/session_epochs.h"
#include "app/state/model/stall_repair_state.h"
#include "app/state/model/tunnel_status.h"
#include "app/state/reconnect_policy.h"
#include "app/state/tunnel_health.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/text.h"

namespace kivo {

namespace {

void debugPrint(const QString& message) {
  qDebug().noquote() << QStringLiteral("[VpnState] ") + message;
}

// The network types over which a tunnel can be brought back.
bool usablePhysicalNetworkType(const QString& type) {
  return reconnect::_isUsablePhysicalNetworkType(type);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// The periodic tick

void VpnState::_startTunnelHealthCheck() {
  // Any tick already armed is stopped first, so starting the check again leaves a single tick
  // running.
  _health->stopTick();
  _log(QStringLiteral("tunnel health check armed every 30s"));
  // The timer callback cannot await, so each tick detaches the check. The alive token makes a tick
  // that fires after this VpnState has gone do nothing.
  _health->armTick(_ctx.scheduler().every(kHealthCheckIntervalMs, [this, alive = aliveToken()] {
    if (alive) detach(_runTunnelHealthCheck());
  }));
}

void VpnState::_stopTunnelHealthCheck() {
  if (_health->stopTick()) _log(QStringLiteral("tunnel health check stopped"));
}

QCoro::Task<void> VpnState::_runTunnelHealthCheck() {
  // Ticks are dropped unless the tunnel is connected and steady. A connect, a restart or disposal
  // in progress skips this tick, and the next tick tries again.
  if (_disposed || !isConnected() || _connect->connecting() || restartInProgress()) co_return;
  // Within kHealthGraceMs of the connect, no check runs. When connectedSince is unset, there is no
  // grace and the tick goes on.
  if (_tunnel->connectedSince() && _now() - *_tunnel->connectedSince() < kHealthGraceMs) co_return;
  co_await runFlow(_periodicHealthSteps(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_periodicHealthSteps(FlowGuard guard) {
  // Fresh proof from the native guard replaces the stall probe for this tick. Without it, the full
  // stall check runs.
  const bool covered = co_await guard(_nativeProofCoversPeriodicTick());
  if (covered) co_return;
  QCoro::Task<void> checking = _confirmStallAndRecover(QStringLiteral("periodic_probe"));
  co_await checking;
}

QCoro::Task<bool> VpnState::_nativeProofCoversPeriodicTick() {
  // Only with the kill switch on does the native guard's state count as proof; otherwise every
  // tick probes.
  if (!killSwitch()) co_return false;
  co_return co_await runFlow(_nativeProofSteps(FlowGuard(aliveToken())), false);
}

QCoro::Task<bool> VpnState::_nativeProofSteps(FlowGuard guard) {
  // The time is taken before the read, so _observeGate can date the snapshot from when the request
  // went out.
  const qint64 readStart = _now();
  VpnProtectionSnapshot snapshot;
  try {
    QCoro::Task<VpnProtectionSnapshot> reading =
        guard(withTimeout(_ctx.scheduler(), _backend->getProtectionState(), kProtectionReadLimitMs,
                          QStringLiteral("getProtectionState timed out")));
    snapshot = co_await reading;
  } catch (...) {
    // A flow that has ended propagates as such. Any other failure, including the timeout, means
    // the tick probes instead.
    rethrowIfFlowEnded();
    _log(QStringLiteral("periodic health: native proof read failed, probing: ") +
         errorText(std::current_exception()));
    // A failed read drops the stored proof, so a later skip needs a new healthy reading.
    _health->forgetNativeProof();
    co_return false;
  }
  // Seen by the gate, but not installed as `protection`.
  _observeGate(snapshot, readStart);
  // Healthy needs all three at once: forwarding phase, reason exactly "healthy" and not paused.
  // Any other combination forces a probe.
  const bool healthy = snapshot.phase == VpnProtectionPhase::forwarding &&
                       snapshot.reason == QStringLiteral("healthy") && snapshot.paused == false;
  // The guard's own proof stands in for a probe, but never for too long in a row.
  if (!_health->takeNativeProof(snapshot.generation, healthy, kNativeProofMaxSkips)) {
    co_return false;
  }
  debugPrint(QStringLiteral("periodic health probe skipped: native proof fresh"));
  co_return true;
}

// -----------------------------------------------------------------------------------------------
// Traffic and engine-log observers

void VpnState::_observeTrafficForStall(const QVariantMap& event) {
  // Outside a steady connected state, any open upload-only period is closed, so no stale period
  // carries over into the next connection.
  if (!isConnected() || _connect->connecting() || restartInProgress()) {
    _health->clearUploadOnly();
    return;
  }
  // The raw field is preferred; the formatted text is parsed only when the raw value is absent or
  // null.
  const auto speed = [&event](const QString& raw, const QString& formatted) {
    const QVariant value = event.value(raw);
    if (value.isValid() && !value.isNull()) return tunnel_health::_parseSpeedBytesPerSecond(value);
    return tunnel_health::_parseSpeedBytesPerSecond(event.value(formatted));
  };
  const auto up = speed(QStringLiteral("uplinkSpeed"), QStringLiteral("formattedUplinkSpeed"));
  const auto down =
      speed(QStringLiteral("downlinkSpeed"), QStringLiteral("formattedDownlinkSpeed"));
  // A sample whose speeds do not parse is ignored and leaves the current period as it is.
  if (!up || !down) return;
  const qint64 now = _now();
  if (_tunnel->connectedSince() && now - *_tunnel->connectedSince() < kHealthGraceMs) {
    _health->clearUploadOnly();
    return;
  }
  // Only upload with no download counts. For example, up 2000 and down 0 extends the period, while
  // up 0 and down 0, or any download at all, closes it.
  if (*up <= 0 || *down > 0) {
    _health->clearUploadOnly();
    return;
  }
  // The period stays open: later samples start further checks, which the check's gate turns
  // away while one runs.
  if (now - _health->noteUploadOnly(now) >= kUploadOnlyStallMs) {
    detach(_confirmStallAndRecover(QStringLiteral("traffic_counters")));
  }
}

void VpnState::_observeEngineLogForStall(const QVariantMap& event) {
  if (!isConnected() || _connect->connecting() || restartInProgress()) {
    _health->clearStreamOpenFailures();
    return;
  }
  // The text is read from a top-level "message" or, failing that, from "message" inside "fields".
  QVariant message = event.value(QStringLiteral("message"));
  if (!message.isValid()) {
    const QVariant fields = event.value(QStringLiteral("fields"));
    if (fields.isValid()) message = fields.toMap().value(QStringLiteral("message"));
  }
  if (!message.isValid() || message.isNull()) return;
  if (!tunnel_health::_isStreamOpenFailure(message.toString())) return;
  const qint64 now = _now();
  if (_tunnel->connectedSince() && now - *_tunnel->connectedSince() < kHealthGraceMs) {
    _health->clearStreamOpenFailures();
    return;
  }
  // The stall check starts only when noteStreamOpenFailure reports enough failures within
  // kStreamOpenFailureWindowMs.
  if (_health->noteStreamOpenFailure(now, kStreamOpenFailureWindowMs)) {
    detach(_confirmStallAndRecover(QStringLiteral("stream_errors")));
  }
}

// -----------------------------------------------------------------------------------------------
// Network changes and resumes

void VpnState::_verifyTunnelSoonAfterNetworkChange(const QString& newType, const QString& oldType) {
  if (!isActivated() || manualStop()) return;
  // A regained usable network while the tunnel is down and idle triggers a reconnect. This applies
  // only if the tunnel connected at least once; it is not a verify.
  if (usablePhysicalNetworkType(newType) && statusCode() == tunnel_status::disconnected &&
      !_connect->connecting() && !restartInProgress() && !killSwitchChanging() &&
      !_connect->disconnecting() && _tunnel->connectedOnce()) {
    _log(QStringLiteral("network regained (") + oldType + QStringLiteral(" → ") + newType +
         QStringLiteral(") while VPN down — reconnecting"));
    Json fields = Json::object();
    fields["old_type"] = utf8(oldType);
    fields["new_type"] = utf8(newType);
    fields["server"] = utf8(selectedServerId());
    fields["method"] = utf8(method());
    _eventLater(QStringLiteral("network_regain_reconnect"), std::move(fields));
    _scheduleAutoReconnect();
    return;
  }
  // Only a connected tunnel is verified after the delay.
  if (!isConnected()) return;
  // The intent is captured now, so a switch-off during the delay cancels the verification when the
  // timer fires.
  const Intent intent(*_epochs);
  _health->armNetworkChangeVerify(
      _ctx.scheduler().after(kNetworkChangeVerifyDelayMs, [this, alive = aliveToken(), intent] {
        if (!alive) return;
        _health->cancelNetworkChangeVerify();
        if (!intent.switchedOffSince(*_epochs)) detach(_verifyTunnelAfterNetworkChange());
      }));
}

QCoro::Task<void> VpnState::_verifyTunnelAfterNetworkChange() {
  co_await runFlow(_verifyAfterNetworkChangeSteps(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_verifyAfterNetworkChangeSteps(FlowGuard guard) {
  // Each attempt rechecks the tunnel state, because the previous probe or pause may have let it
  // change.
  for (int attempt = 1; attempt <= kNetworkChangeProbeAttempts; ++attempt) {
    if (_disposed || !isConnected() || _connect->connecting() || restartInProgress()) co_return;
    std::exception_ptr failure;
    try {
      co_await guard(_probePhysicalReconnectEgress());
    } catch (...) {
      rethrowIfFlowEnded();
      failure = std::current_exception();
    }
    // The first probe that succeeds ends the verification without a stall check.
    if (!failure) co_return;
    _log(QStringLiteral("post-network-change egress probe ") + QString::number(attempt) +
         QStringLiteral("/") + QString::number(kNetworkChangeProbeAttempts) +
         QStringLiteral(" failed: ") + errorText(failure));
    // The pause falls only between attempts, not after the last one.
    if (attempt < kNetworkChangeProbeAttempts) {
      co_await guard.pause(_ctx.scheduler(), kNetworkChangeVerifyDelayMs);
    }
  }
  // Every probe failed; the stall check decides, unless the tunnel dropped or was disposed
  // meanwhile.
  if (_disposed || !isConnected()) co_return;
  QCoro::Task<void> checking = _confirmStallAndRecover(QStringLiteral("network_change_verify"));
  co_await checking;
}

QCoro::Task<void> VpnState::verifyTunnelOnResume() {
  if (_disposed || !isConnected() || _connect->connecting() || restartInProgress()) co_return;
  if (_tunnel->connectedSince() && _now() - *_tunnel->connectedSince() < kHealthGraceMs) co_return;
  // Two checks never overlap: a resume during a running check asks for a recheck instead.
  if (_stall->checkInFlight()) {
    // Replayed once when the running check ends.
    _stall->requestRecheck();
    co_return;
  }
  QCoro::Task<void> checking = _confirmStallAndRecover(QStringLiteral("app_resume"));
  co_await checking;
}

}  // namespace kivo
