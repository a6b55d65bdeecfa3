// VpnState: the stall check and its repair. A health signal suspects that the tunnel is up but
// carries nothing; the check waits for the guard to forward, probes through the tunnel until two
// probes in a row fail, and only then restarts the engine. Brakes keep it from repairing in a
// storm: a minimum interval between repairs, a growing cooldown while the guard itself blocks, a
// deferral while the guard's own health proof contradicts the probes, and the abandonment of a
// check that has run too long. Every step re-tests that the session is the one it began in.

#include <QDebug>
#include <algorithm>

#include "app/services/deployment.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/disconnect_reason.h"
#include "app/state/model/connect_state.h"
#include "app/state/model/health_signals.h"
#include "app/state/model/protection_tracker.h"
#include "app/state/model/session_epochs.h"
#include "app/state/model/stall_repair_state.h"
#include "app/state/model/tunnel_status.h"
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

QString wholeSeconds(qint64 ms) { return QString::number(ms / 1000); }

}  // namespace

QUrl VpnState::_stallConfirmationProbeUri() {
  // The deployment's second egress-probe address: another resolver's DNS-over-HTTPS interface.
  return QUrl(deploymentEgressProbeUrls().value(1));
}

VpnState::SessionKey VpnState::_blockedRepairKey() const {
  SessionKey key = _sessionKey();
  key.connectAttemptId = 0;
  return key;
}

qint64 VpnState::_blockedRepairCooldown() const {
  return tunnel_health::blockedRepairCooldownMs(
      _blockedRepairKey() == _stall->blockedRepairEpisodeKey(), _stall->blockedRepairStreak());
}

bool VpnState::_isUpstreamOutage(const VpnProtectionSnapshot& snapshot) {
  return snapshot.relayReachable && snapshot.failurePhase == QStringLiteral("upstream");
}

qint64 VpnState::_blockedRepairWait(const VpnProtectionSnapshot& snapshot) const {
  const qint64 cooldown = _blockedRepairCooldown();
  return _isUpstreamOutage(snapshot) ? std::max(cooldown, kUpstreamOutageRepairWaitMs) : cooldown;
}

void VpnState::_endBlockedRepairEpisode() { _stall->endBlockedRepairEpisode(); }

bool VpnState::_postponeBlockedRepair(qint64 now, const Json& base) {
  const std::optional<qint64> anchor =
      _stall->lastBlockedRepairAt() ? _stall->lastBlockedRepairAt() : _protection->blockedSince();
  if (!anchor) return false;
  _stall->keepBlockedRepairEpisode(_blockedRepairKey());
  const qint64 wait = _blockedRepairWait(protection());
  const qint64 elapsed = now - *anchor;
  if (elapsed >= wait) return false;
  const qint64 remaining = wait - elapsed;
  // Look again within 90 s even when the repair itself must wait longer.
  _stall->postponeBlockedRepairUntil(std::min(now + kStallRecoveryMinIntervalMs, *anchor + wait));
  _health->clearUploadOnly();
  const bool upstream = _isUpstreamOutage(protection());
  _log(QStringLiteral("stall recovery postponed: native guard blocked but probing after ") +
       QString::number(_stall->blockedRepairStreak()) + QStringLiteral(" repairs") +
       (upstream ? QStringLiteral(" (relay reachable, failing upstream)") : QString()) +
       QStringLiteral("; next repair no sooner than ") + wholeSeconds(remaining) +
       QStringLiteral("s from now"));
  Json fields = base;
  fields["protection_phase"] = utf8(protectionPhaseName(protection().phase));
  if (protection().failurePhase) fields["failure_phase"] = utf8(*protection().failurePhase);
  if (protection().failureKind) fields["failure_kind"] = utf8(*protection().failureKind);
  fields["relay_reachable"] = protection().relayReachable;
  Json metrics = Json::object();
  metrics["attempt"] = _stall->blockedRepairStreak();
  metrics["delay_ms"] = remaining;
  _eventLater(QStringLiteral("tunnel_stall_recovery_backoff"), std::move(fields),
              QStringLiteral("info"), QString(), std::move(metrics));
  return true;
}

std::optional<VpnState::StallRepairSkip> VpnState::_stallRepairSkip(qint64 checkStart) const {
  const qint64 elapsed = _elapsed() - checkStart;
  if (elapsed <= kStaleStallCheckMs) return std::nullopt;
  StallRepairSkip skip;
  skip.elapsedMs = elapsed;
  skip.reason = QStringLiteral("stale_check");
  return skip;
}

void VpnState::_reportStallRepairSkipped(qint64 elapsed, const QString& reason, const Json& base) {
  _health->clearUploadOnly();
  _log(QStringLiteral("stall recovery skipped (") + reason +
       QStringLiteral("): the check started ") + wholeSeconds(elapsed) + QStringLiteral("s ago"));
  Json fields = base;
  fields["reason"] = utf8(reason);
  Json metrics = Json::object();
  metrics["elapsed_ms"] = elapsed;
  _eventLater(QStringLiteral("tunnel_stall_recovery_skipped"), std::move(fields),
              QStringLiteral("warning"), QString(), std::move(metrics));
}

qint64 VpnState::_defaultStallRecoveryDelay() const {
  // Spreads the restarts of many clients that lost the same exit at once.
  return 300 + static_cast<qint64>(_random() % 900u);
}

// -----------------------------------------------------------------------------------------------
// The protection wait

QCoro::Task<VpnState::StallProtectionWait> VpnState::_waitForStallProtection(
    NativeProbeFailureEvidence& evidence, SessionTest sameSession, StallStopwatch& stopwatch,
    NativeHealthWindow* nativeHealth, bool waitForForwarding) {
  bool waited = false;
  const auto result = [&](StallProtectionReadiness readiness) {
    if (stopwatch.runningSince) {
      stopwatch.total += _elapsed() - *stopwatch.runningSince;
      stopwatch.runningSince.reset();
    }
    StallProtectionWait wait;
    wait.readiness = readiness;
    wait.waited = waited;
    return wait;
  };
  if (!sameSession()) co_return result(StallProtectionReadiness::canceled);
  auto alive = aliveToken();
  stopwatch.runningSince = _elapsed();
  const auto spent = [&] { return stopwatch.total + (_elapsed() - *stopwatch.runningSince); };
  bool waitingReported = false;

  while (true) {
    const qint64 remaining = kStallProtectionBudgetMs - spent();
    if (waitForForwarding && remaining <= 0)
      co_return result(StallProtectionReadiness::localRepair);
    const qint64 readAt = _now();
    VpnProtectionSnapshot snapshot;
    std::exception_ptr readFailure;
    try {
      QCoro::Task<VpnProtectionSnapshot> reading =
          withTimeout(_ctx.scheduler(), _backend->getProtectionState(),
                      waitForForwarding ? remaining : kProtectionReadLimitMs,
                      QStringLiteral("getProtectionState timed out"));
      snapshot = co_await reading;
    } catch (...) {
      readFailure = std::current_exception();
    }
    if (!alive) co_return result(StallProtectionReadiness::canceled);

    if (readFailure) {
      const bool current = sameSession();
      if (current) evidence.reset();
      if (nativeHealth) nativeHealth->invalidate();
      _exceptionLater(readFailure, QStringLiteral("tunnel_stall_protection_read_failed"));
      if (current && protection().phase != VpnProtectionPhase::requiresAction) {
        // Nothing is known about the guard any more.
        VpnProtectionSnapshot unconfirmed;
        unconfirmed.requested = killSwitch();
        _installExternalRead(unconfirmed);
        notifyListeners();
      }
      if (!current) co_return result(StallProtectionReadiness::canceled);
      if (protection().phase == VpnProtectionPhase::requiresAction) {
        co_return result(StallProtectionReadiness::requiresAction);
      }
      co_return result(StallProtectionReadiness::localRepair);
    }

    if (!sameSession()) co_return result(StallProtectionReadiness::canceled);
    evidence.observe(snapshot);
    if (nativeHealth) nativeHealth->observe(snapshot, readAt);
    _installExternalRead(snapshot, readAt);
    if (!_disposed) notifyListeners();

    if (snapshot.phase == VpnProtectionPhase::requiresAction) {
      _cancelAutoReconnect();
      co_return result(StallProtectionReadiness::requiresAction);
    }
    if (snapshot.phase == VpnProtectionPhase::forwarding ||
        (!killSwitch() && snapshot.phase == VpnProtectionPhase::off)) {
      co_return result(StallProtectionReadiness::forwarding);
    }
    if (!waitForForwarding) co_return result(StallProtectionReadiness::localRepair);
    if (!waitingReported) {
      waitingReported = true;
      Json fields = Json::object();
      fields["protection_phase"] = utf8(protectionPhaseName(snapshot.phase));
      _eventLater(QStringLiteral("tunnel_stall_waiting_for_protection"), std::move(fields));
    }
    const qint64 left = kStallProtectionBudgetMs - spent();
    if (left > 0) {
      co_await sleep(_ctx.scheduler(), std::min(left, kStallProtectionPollMs));
      if (!alive) co_return result(StallProtectionReadiness::canceled);
    }
    waited = true;
  }
}

// -----------------------------------------------------------------------------------------------
// The check

QCoro::Task<void> VpnState::_confirmStallAndRecover(QString trigger) {
  // The gates turn a trigger away without a trace.
  if (_stall->checkInFlight()) co_return;
  if (_disposed || !isConnected() || _connect->connecting() || restartInProgress()) co_return;
  if (_connect->disconnecting()) co_return;
  const qint64 now = _now();
  const std::optional<qint64> lastRecoveryAt = _stall->lastRecoveryAt();
  if (lastRecoveryAt && now - *lastRecoveryAt < kStallRecoveryMinIntervalMs) co_return;
  const std::optional<qint64> notBefore = _stall->blockedRepairNotBefore();
  if (notBefore && _blockedRepairKey() == _stall->blockedRepairEpisodeKey() && now < *notBefore) {
    co_return;
  }

  // Tested and set without an await in between: one check at a time.
  _stall->beginCheck();
  auto alive = aliveToken();
  std::exception_ptr escaped;
  try {
    QCoro::Task<void> checking = _runStallCheck(trigger);
    co_await checking;
  } catch (...) {
    escaped = std::current_exception();
  }
  if (!alive) co_return;
  _stall->endCheck();
  if (!_disposed && _stall->takeRecheck()) {
    detach(verifyTunnelOnResume());
  }
  if (escaped) std::rethrow_exception(escaped);
}

QCoro::Task<void> VpnState::_runStallCheck(QString trigger) {
  auto alive = aliveToken();
  const qint64 checkStart = _elapsed();
  const std::optional<qint64> uploadOnlySince = _health->uploadOnlySince();
  const qint64 suspectedForMs = trigger == QLatin1String("traffic_counters") && uploadOnlySince
                                    ? _now() - *uploadOnlySince
                                    : 0;
  Json base = Json::object();
  base["trigger"] = utf8(trigger);
  base["server"] = utf8(selectedServerId());
  base["method"] = utf8(method());
  base["network_type"] = utf8(networkType());

  const Intent intent(*_epochs);
  const int attemptId = _epochs->connectAttemptId();
  const std::optional<qint64> connectedSince = _tunnel->connectedSince();
  const std::optional<qint64> lastNetworkChangeAt = _tunnel->lastNetworkChangeAt();
  const int selectionGeneration = _epochs->selectionGeneration();
  const QString chosenMethod = bypassMethod();
  const QString serverId = selectedServerId();
  const SessionTest sameSession = [=, this] {
    return alive && !_disposed && intent.holds(*_epochs, manualStop()) && isConnected() &&
           !_connect->connecting() && !killSwitchChanging() && !restartInProgress() &&
           !_connect->disconnecting() && _epochs->connectAttemptId() == attemptId &&
           _tunnel->connectedSince() == connectedSince &&
           _tunnel->lastNetworkChangeAt() == lastNetworkChangeAt &&
           _epochs->selectionGeneration() == selectionGeneration &&
           bypassMethod() == chosenMethod && selectedServerId() == serverId;
  };

  bool suspicionReported = false;
  const auto reportSuspicion = [&](const QString& text) {
    if (suspicionReported) return;
    suspicionReported = true;
    _log(QStringLiteral("in-tunnel stall suspected: ") + text);
    Json metrics = Json::object();
    metrics["suspected_for_ms"] = suspectedForMs;
    _eventLater(QStringLiteral("tunnel_stall_suspected"), base, QStringLiteral("warning"),
                QString(), std::move(metrics));
  };
  const QString evidenceText = tunnel_health::_stallTriggerEvidence(trigger, suspectedForMs);
  // A periodic tick is a routine look: it suspects nothing until something fails.
  if (trigger != QLatin1String("periodic_probe")) reportSuspicion(evidenceText);

  NativeProbeFailureEvidence& evidence = _nativeFailureEvidenceForSession();
  NativeHealthWindow window;
  StallStopwatch stopwatch;
  StallProtectionWait r;
  {
    QCoro::Task<StallProtectionWait> waiting =
        _waitForStallProtection(evidence, sameSession, stopwatch, &window);
    r = co_await waiting;
    if (!alive) co_return;
  }
  if (r.readiness == StallProtectionReadiness::forwarding) _endBlockedRepairEpisode();
  const qint64 suspicionStart = _now();

  // Probing: two failures in a row confirm; a guard that had to be waited for starts it over.
  int failures = 0;
  int probes = 0;
  bool eligible = true;
  std::exception_ptr lastFailure;
  while (r.readiness == StallProtectionReadiness::forwarding && failures < 2 &&
         probes < kStallMaxProbes) {
    if (!sameSession()) co_return;
    ++probes;
    const int attempt = failures + 1;
    const bool confirmation = failures > 0;
    const char* endpoint = confirmation ? "confirmation" : "primary";
    const qint64 probeStart = _elapsed();
    std::exception_ptr failure;
    try {
      QCoro::Task<void> probing = _probePhysicalReconnectEgress(
          confirmation ? std::optional<QUrl>(_stallConfirmationProbeUri()) : std::nullopt);
      co_await probing;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!alive) co_return;
    const qint64 probeMs = _elapsed() - probeStart;

    if (!failure) {
      if (!sameSession()) co_return;
      _health->clearUploadOnly();
      _stall->clearNativeHealthDeferrals();
      _recordExitEgressHealthy(selectedServerId());
      if (!suspicionReported) {
        debugPrint(QStringLiteral("periodic health probe ok in ") + QString::number(probeMs) +
                   QStringLiteral("ms"));
        co_return;
      }
      _log(QStringLiteral("stall probe succeeded — tunnel is alive, no recovery needed"));
      Json fields = base;
      fields["probe_endpoint"] = endpoint;
      Json metrics = Json::object();
      metrics["suspected_for_ms"] = suspectedForMs;
      metrics["attempt"] = attempt;
      _eventLater(attempt == 1 ? QStringLiteral("tunnel_stall_false_positive")
                               : QStringLiteral("tunnel_stall_transient_recovered"),
                  std::move(fields), QStringLiteral("info"), QString(), std::move(metrics));
      co_return;
    }

    ++failures;
    lastFailure = failure;
    reportSuspicion(evidenceText);
    _log(QStringLiteral("stall probe ") + QString::number(failures) + QStringLiteral(" failed: ") +
         errorText(failure));
    {
      Json fields = base;
      fields["cause"] = utf8(errorText(failure));
      fields["probe_endpoint"] = endpoint;
      Json metrics = Json::object();
      metrics["attempt"] = failures;
      _eventLater(QStringLiteral("tunnel_stall_probe_failed"), std::move(fields),
                  QStringLiteral("warning"), QString(), std::move(metrics));
    }
    if (!sameSession()) co_return;
    // Only a probe that could not reach anything blames the exit server.
    if (!isA<SocketException>(failure) && !isA<TimeoutException>(failure)) eligible = false;
    {
      QCoro::Task<StallProtectionWait> waiting =
          _waitForStallProtection(evidence, sameSession, stopwatch, &window);
      r = co_await waiting;
      if (!alive) co_return;
    }
    if (r.readiness != StallProtectionReadiness::forwarding) break;
    if (r.waited) {
      // The guard had stopped forwarding: the failures said nothing about the tunnel.
      failures = 0;
      eligible = true;
    }
    if (failures < 2) {
      co_await sleep(_ctx.scheduler(), kStallProbePauseMs);
      if (!alive) co_return;
      continue;
    }
    {
      Json fields = base;
      fields["cause"] = utf8(errorText(failure));
      fields["error_type"] = utf8(connectErrorType(failure));
      Json metrics = Json::object();
      metrics["suspected_for_ms"] = suspectedForMs;
      _eventLater(QStringLiteral("tunnel_stall_confirmed"), std::move(fields),
                  QStringLiteral("error"), QString(), std::move(metrics));
      _exceptionLater(failure, QStringLiteral("tunnel_stall_confirmed_exception"), base,
                      QStringLiteral("Tunnel alive but both egress probes failed"));
    }
  }

  // Decision
  if (!sameSession()) co_return;
  if (r.readiness == StallProtectionReadiness::requiresAction ||
      r.readiness == StallProtectionReadiness::canceled) {
    co_return;
  }
  const bool liveBlock = r.readiness == StallProtectionReadiness::localRepair &&
                         bypassMethod() == QLatin1String("direct") &&
                         _isLiveGuardBlock(protection());
  if (liveBlock && _postponeBlockedRepair(_now(), base)) co_return;
  reportSuspicion(QStringLiteral("protection gate not forwarding"));
  if (!sameSession()) co_return;

  _stall->keepNativeHealthDeferralKey(_sessionKey());
  const bool nativeProved = failures == 2 && r.readiness == StallProtectionReadiness::forwarding &&
                            window.provesHealthySince(suspicionStart);
  const bool deferrableTrigger = trigger == QLatin1String("periodic_probe") ||
                                 trigger == QLatin1String("stream_errors") ||
                                 trigger == QLatin1String("traffic_counters");
  const std::optional<qint64> firstDeferral = _stall->nativeHealthDeferralSince();
  const qint64 sinceFirstDeferral = firstDeferral ? _now() - *firstDeferral : 0;
  if (nativeProved && deferrableTrigger &&
      _stall->nativeHealthDeferrals() < kMaxNativeHealthDeferrals && sinceFirstDeferral >= 0 &&
      sinceFirstDeferral <= kNativeHealthDeferralSpanMs) {
    _stall->deferForNativeHealth(_now());
    _health->clearUploadOnly();
    _log(QStringLiteral("stall recovery deferred: native guard proved the selected outbound "
                        "during the failed probes (") +
         QString::number(_stall->nativeHealthDeferrals()) + QStringLiteral("/") +
         QString::number(kMaxNativeHealthDeferrals) + QStringLiteral(")"));
    Json fields = base;
    fields["protection_phase"] = utf8(protectionPhaseName(protection().phase));
    Json metrics = Json::object();
    metrics["attempt"] = _stall->nativeHealthDeferrals();
    metrics["elapsed_ms"] = _now() - suspicionStart;
    metrics["suspected_for_ms"] = suspectedForMs;
    _eventLater(QStringLiteral("tunnel_stall_recovery_deferred"), std::move(fields),
                QStringLiteral("warning"), QString(), std::move(metrics));
    co_return;
  }
  const bool probeEligible =
      eligible && failures == 2 && r.readiness == StallProtectionReadiness::forwarding;
  if (const auto skip = _stallRepairSkip(checkStart)) {
    _reportStallRepairSkipped(skip->elapsedMs, skip->reason, base);
    co_return;
  }

  // Commit: the pacing values move now, and move back if the check turns out stale.
  const qint64 delay = _defaultStallRecoveryDelay();
  const StallRepairState::Pacing before =
      _stall->commitRepair(_now(), _blockedRepairKey(), liveBlock);
  _log(QStringLiteral("stall recovery committed: guard-blocked streak ") +
       QString::number(_stall->blockedRepairStreak()) +
       QStringLiteral(", next guard-blocked repair no sooner than ") +
       wholeSeconds(_blockedRepairCooldown()) + QStringLiteral("s from now"));
  {
    Json fields = base;
    fields["native_healthy"] = nativeProved;
    Json metrics = Json::object();
    metrics["recovery_count"] = _stall->recoveryCount();
    metrics["delay_ms"] = delay;
    metrics["attempt"] = _stall->blockedRepairStreak();
    _eventLater(QStringLiteral("tunnel_stall_recovery_started"), std::move(fields),
                QStringLiteral("warning"), QString(), std::move(metrics));
  }

  co_await sleep(_ctx.scheduler(), delay);
  if (!alive) co_return;
  if (!sameSession()) {
    _log(QStringLiteral("stall recovery canceled: session or user intent changed"));
    co_return;
  }
  StallProtectionWait r2;
  {
    QCoro::Task<StallProtectionWait> waiting =
        _waitForStallProtection(evidence, sameSession, stopwatch, nullptr, false);
    r2 = co_await waiting;
    if (!alive) co_return;
  }
  if (!sameSession() || r2.readiness == StallProtectionReadiness::requiresAction ||
      r2.readiness == StallProtectionReadiness::canceled) {
    co_return;
  }
  const bool exitFailureEligible =
      (probeEligible && r2.readiness == StallProtectionReadiness::forwarding) ||
      evidence.count() >= 2;
  {
    Json fields = base;
    fields["protection_phase"] = utf8(protectionPhaseName(protection().phase));
    fields["exit_failure_eligible"] = exitFailureEligible;
    Json metrics = Json::object();
    metrics["protection_wait_ms"] = stopwatch.total;
    _eventLater(QStringLiteral("tunnel_stall_failure_classified"), std::move(fields),
                QStringLiteral("warning"), QString(), std::move(metrics));
  }
  if (!sameSession()) co_return;
  if (const auto skip = _stallRepairSkip(checkStart)) {
    _stall->withdrawRepair(before);
    _reportStallRepairSkipped(skip->elapsedMs, skip->reason, base);
    co_return;
  }
  if (exitFailureEligible) {
    _recordExitFailure(QStringLiteral("stall_confirmed"), evidence.count() >= 2);
    if (!sameSession()) co_return;
  }

  // Repair: restart the engine. The flag belongs to this restart only: a server switch that
  // starts meanwhile raises the generation and keeps its own flag.
  const int restart = _epochs->beginRestart();
  const int latestAttempt = _epochs->connectGeneration();
  _protection->markEpisodeRestarted();
  notifyListeners();
  const qint64 repairStart = _elapsed();
  std::exception_ptr repairFailure;
  try {
    QCoro::Task<void> stopping = disconnect(DisconnectOptions::bySystem(true));
    co_await stopping;
    if (!alive) co_return;
    if (!intent.holds(*_epochs, manualStop()) ||
        _epochs->selectionGeneration() != selectionGeneration || selectedServerId() != serverId ||
        bypassMethod() != chosenMethod) {
      _log(QStringLiteral("stall recovery canceled by newer user intent"));
      _epochs->endRestart(restart);
      _health->clearUploadOnly();
      notifyListeners();
      co_return;
    }
    QCoro::Task<void> connecting = connect(ConnectOptions::forRestart(latestAttempt));
    co_await connecting;
    if (!alive) co_return;
    const auto& notice = _notice.text();
    if (statusCode() == tunnel_status::disconnected && notice && !notice->isEmpty())
      throw StateError(*notice);
    const qint64 duration = _elapsed() - repairStart;
    _log(QStringLiteral("stall recovery completed in ") + QString::number(duration) +
         QStringLiteral("ms"));
    Json metrics = Json::object();
    metrics["duration_ms"] = duration;
    _eventLater(QStringLiteral("tunnel_stall_recovery_completed"), base, QStringLiteral("info"),
                QString(), std::move(metrics));
  } catch (...) {
    repairFailure = std::current_exception();
  }
  if (!alive) co_return;
  if (repairFailure) {
    const qint64 duration = _elapsed() - repairStart;
    _log(QStringLiteral("stall recovery failed: ") + errorText(repairFailure));
    Json fields = base;
    fields["cause"] = utf8(errorText(repairFailure));
    fields["error_type"] = utf8(connectErrorType(repairFailure));
    Json metrics = Json::object();
    metrics["duration_ms"] = duration;
    _eventLater(QStringLiteral("tunnel_stall_recovery_failed"), std::move(fields),
                QStringLiteral("error"), QString(), std::move(metrics));
    _exceptionLater(repairFailure, QStringLiteral("tunnel_stall_recovery_exception"), base);
  }
  _epochs->endRestart(restart);
  _health->clearUploadOnly();
  notifyListeners();
}

}  // namespace kivo
