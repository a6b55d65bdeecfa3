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

// This is used only for a periodic probe that succeeded without suspicion, where no telemetry
// event is sent.
void debugPrint(const QString& message) {
  qDebug().noquote() << QStringLiteral("[VpnState] ") + message;
}

// Integer division truncates: 89999 ms prints as "89".
QString wholeSeconds(qint64 ms) { return QString::number(ms / 1000); }

}  // namespace

// The second deployment entry is used only for the confirmation probe, after a first probe has
// failed.
QUrl VpnState::_stallConfirmationProbeUri() {
  // The deployment's second egress-probe address: another resolver's DNS-over-HTTPS interface.
  return QUrl(deploymentEgressProbeUrls().value(1));
}

// The connect attempt id is zeroed, so reconnect attempts within one session share a
// blocked-repair episode and its growing streak.
VpnState::SessionKey VpnState::_blockedRepairKey() const {
  SessionKey key = _sessionKey();
  key.connectAttemptId = 0;
  return key;
}

// The streak counts toward the cooldown only while the current key matches the episode key.
qint64 VpnState::_blockedRepairCooldown() const {
  return tunnel_health::blockedRepairCooldownMs(
      _blockedRepairKey() == _stall->blockedRepairEpisodeKey(), _stall->blockedRepairStreak());
}

bool VpnState::_isUpstreamOutage(const VpnProtectionSnapshot& snapshot) {
  return snapshot.relayReachable && snapshot.failurePhase == QStringLiteral("upstream");
}

// Example: if the cooldown is 30 s and the upstream wait is longer, an upstream outage waits the
// longer time.
qint64 VpnState::_blockedRepairWait(const VpnProtectionSnapshot& snapshot) const {
  const qint64 cooldown = _blockedRepairCooldown();
  return _isUpstreamOutage(snapshot) ? std::max(cooldown, kUpstreamOutageRepairWaitMs) : cooldown;
}

void VpnState::_endBlockedRepairEpisode() { _stall->endBlockedRepairEpisode(); }

// The anchor is the last blocked repair, falling back to when the guard started blocking. With
// neither, nothing is postponed.
bool VpnState::_postponeBlockedRepair(qint64 now, const Json& base) {
  const std::optional<qint64> anchor =
      _stall->lastBlockedRepairAt() ? _stall->lastBlockedRepairAt() : _protection->blockedSince();
  if (!anchor) return false;
  // The episode is kept so the streak carries into the cooldown computed next.
  _stall->keepBlockedRepairEpisode(_blockedRepairKey());
  const qint64 wait = _blockedRepairWait(protection());
  const qint64 elapsed = now - *anchor;
  // Once the wait has run out, the repair may go ahead.
  if (elapsed >= wait) return false;
  const qint64 remaining = wait - elapsed;
  // Look again within 90 s even when the repair itself must wait longer.
  _stall->postponeBlockedRepairUntil(std::min(now + kStallRecoveryMinIntervalMs, *anchor + wait));
  // The upload-only mark is cleared, as it is on the skip, deferral and success paths.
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

// Age is measured on the same _elapsed() clock checkStart came from. Anything older than
// kStaleStallCheckMs is skipped as stale.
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

// Yields 300 to 1199 ms. Example: a random value of 1000 gives 1000 % 900 = 100, so 400 ms.
qint64 VpnState::_defaultStallRecoveryDelay() const {
  // Spreads the restarts of many clients that lost the same exit at once.
  return 300 + static_cast<qint64>(_random() % 900u);
}

// -----------------------------------------------------------------------------------------------
// The protection wait

// What one wait for the guard during a stall check carries between its steps.
struct VpnState::StallProtectionPoll {
  FlowGuard guard;
  // Borrowed from the stall check, which outlives the wait because the wait is awaited within the
  // check.
  NativeProbeFailureEvidence* evidence = nullptr;
  SessionTest sameSession;
  StallStopwatch* stopwatch = nullptr;
  // Null for the second wait, which does not feed the health window.
  NativeHealthWindow* nativeHealth = nullptr;
  // When false, a single read decides the result and the budget is not enforced.
  bool waitForForwarding = true;
  // Set after every round that did not settle, so callers learn the guard had to be waited for.
  bool waited = false;
  // Keeps the waiting event to once per wait.
  bool waitingReported = false;
};

QCoro::Task<VpnState::StallProtectionWait> VpnState::_waitForStallProtection(
    NativeProbeFailureEvidence& evidence, SessionTest sameSession, StallStopwatch& stopwatch,
    NativeHealthWindow* nativeHealth, bool waitForForwarding) {
  StallProtectionWait wait;
  // If the session is already gone, the default result is returned without reading the guard.
  if (!sameSession()) co_return wait;
  StallProtectionPoll poll{
      FlowGuard(aliveToken()), &evidence, std::move(sameSession), &stopwatch, nativeHealth,
      waitForForwarding};
  // The stopwatch belongs to the check, so every wait of one check draws on one shared budget.
  stopwatch.runningSince = _elapsed();
  wait.readiness = co_await runFlow(_pollStallProtection(poll), StallProtectionReadiness::canceled);
  // This runs after runFlow returns, so the time spent is added even when the poll ended early.
  stopwatch.total += _elapsed() - *stopwatch.runningSince;
  stopwatch.runningSince.reset();
  wait.waited = poll.waited;
  co_return wait;
}

QCoro::Task<VpnState::StallProtectionReadiness> VpnState::_pollStallProtection(
    StallProtectionPoll& poll) {
  const auto spent = [&] {
    // Valid only while runningSince is set, that is, inside the wait.
    return poll.stopwatch->total + (_elapsed() - *poll.stopwatch->runningSince);
  };
  while (true) {
    const qint64 remaining = kStallProtectionBudgetMs - spent();
    // Once the budget is gone, the wait gives up on forwarding and asks for a local repair.
    if (poll.waitForForwarding && remaining <= 0) co_return StallProtectionReadiness::localRepair;
    const qint64 readAt = _now();
    VpnProtectionSnapshot snapshot;
    std::exception_ptr readFailure;
    try {
      // The read's timeout is the remaining budget, so a hanging read cannot outlast the wait. A
      // single read uses kProtectionReadLimitMs instead.
      snapshot = co_await poll.guard(
          withTimeout(_ctx.scheduler(), _backend->getProtectionState(),
                      poll.waitForForwarding ? remaining : kProtectionReadLimitMs,
                      QStringLiteral("getProtectionState timed out")));
    } catch (...) {
      rethrowIfFlowEnded();
      readFailure = std::current_exception();
    }
    if (readFailure) co_return _afterStallProtectionReadFailed(poll, readFailure);
    if (!poll.sameSession()) co_return StallProtectionReadiness::canceled;
    if (const auto settled = _stallProtectionSettled(poll, snapshot, readAt)) co_return *settled;
    // If no budget is left, there is no pause and the next round returns at the budget test.
    const qint64 left = kStallProtectionBudgetMs - spent();
    if (left > 0) {
      co_await poll.guard.pause(_ctx.scheduler(), std::min(left, kStallProtectionPollMs));
    }
    poll.waited = true;
  }
}

// Nothing is known about the guard any more.
VpnState::StallProtectionReadiness VpnState::_afterStallProtectionReadFailed(
    StallProtectionPoll& poll, std::exception_ptr readFailure) {
  // The session is tested once, so all the steps below agree on it.
  const bool current = poll.sameSession();
  if (current) poll.evidence->reset();
  // The health window is invalidated even for a changed session, since its readings are no longer
  // trustworthy.
  if (poll.nativeHealth) poll.nativeHealth->invalidate();
  _exceptionLater(readFailure, QStringLiteral("tunnel_stall_protection_read_failed"));
  // Unless the guard demands action, an unconfirmed snapshot holding only the requested kill
  // switch replaces the stale one on screen.
  if (current && protection().phase != VpnProtectionPhase::requiresAction) {
    VpnProtectionSnapshot unconfirmed;
    unconfirmed.requested = killSwitch();
    _installExternalRead(unconfirmed);
    notifyListeners();
  }
  if (!current) return StallProtectionReadiness::canceled;
  if (protection().phase == VpnProtectionPhase::requiresAction) {
    return StallProtectionReadiness::requiresAction;
  }
  return StallProtectionReadiness::localRepair;
}

// The snapshot read is taken; the wait's answer unless the guard is still to be waited for.
std::optional<VpnState::StallProtectionReadiness> VpnState::_stallProtectionSettled(
    StallProtectionPoll& poll, const VpnProtectionSnapshot& snapshot, qint64 readAt) {
  poll.evidence->observe(snapshot);
  if (poll.nativeHealth) poll.nativeHealth->observe(snapshot, readAt);
  // Each read is installed, so screens follow the guard while the check waits.
  _installExternalRead(snapshot, readAt);
  if (!_disposed) notifyListeners();
  // The guard needs the user, so automatic reconnects stop and the check ends.
  if (snapshot.phase == VpnProtectionPhase::requiresAction) {
    _cancelAutoReconnect();
    return StallProtectionReadiness::requiresAction;
  }
  // With the kill switch off, an off guard lets traffic pass, which counts the same as forwarding.
  if (snapshot.phase == VpnProtectionPhase::forwarding ||
      (!killSwitch() && snapshot.phase == VpnProtectionPhase::off)) {
    return StallProtectionReadiness::forwarding;
  }
  if (!poll.waitForForwarding) return StallProtectionReadiness::localRepair;
  if (!poll.waitingReported) {
    poll.waitingReported = true;
    Json fields = Json::object();
    fields["protection_phase"] = utf8(protectionPhaseName(snapshot.phase));
    _eventLater(QStringLiteral("tunnel_stall_waiting_for_protection"), std::move(fields));
  }
  return std::nullopt;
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
  // Example: with the 90 s minimum, a trigger 60 s after the last recovery is turned away.
  if (lastRecoveryAt && now - *lastRecoveryAt < kStallRecoveryMinIntervalMs) co_return;
  const std::optional<qint64> notBefore = _stall->blockedRepairNotBefore();
  // The not-before time applies only within the same blocked episode. A new session key lets the
  // check run.
  if (notBefore && _blockedRepairKey() == _stall->blockedRepairEpisodeKey() && now < *notBefore) {
    co_return;
  }

  // Tested and set without an await in between: one check at a time.
  _stall->beginCheck();
  co_await runFlow(_stallCheckAndEnd(std::move(trigger), FlowGuard(aliveToken())));
}

// The check, then the end of it: a recheck asked for meanwhile starts, and a failure of the
// check is passed on.
QCoro::Task<void> VpnState::_stallCheckAndEnd(QString trigger, FlowGuard guard) {
  // The failure is held so endCheck always runs before it is rethrown.
  std::exception_ptr escaped;
  try {
    co_await guard(_runStallCheck(trigger));
  } catch (...) {
    rethrowIfFlowEnded();
    escaped = std::current_exception();
  }
  _stall->endCheck();
  // A recheck asked for during this check is started only after endCheck has cleared the in-flight
  // state.
  if (!_disposed && _stall->takeRecheck()) {
    detach(verifyTunnelOnResume());
  }
  if (escaped) std::rethrow_exception(escaped);
}

// What one stall check carries between its steps.
struct VpnState::StallCheck {
  // The session guard starts as a copy of the alive guard. _beginStallCheck narrows it once the
  // session test exists.
  StallCheck(FlowGuard alive, Intent wanted)
      : guard(std::move(alive)), session(guard), intent(wanted) {}

  // The model is there.
  FlowGuard guard;
  // The model is there and the session is the one the check began in (see _stallSessionTest).
  FlowGuard session;
  SessionTest sameSession;
  // What the user wanted and chose when the check began.
  Intent intent;
  // The selection snapshot feeds both the session test and the intent check after the disconnect.
  int selectionGeneration = 0;
  QString chosenMethod;
  QString serverId;

  QString trigger;
  // Measured on _elapsed(), which is what the stale test compares against.
  qint64 checkStart = 0;
  // Nonzero only for a traffic_counters trigger with a known upload-only start.
  qint64 suspectedForMs = 0;
  // These fields are shared by every event of this check.
  Json base;
  QString evidenceText;
  bool suspicionReported = false;

  // Per-session probe-failure evidence. It can outlast this check, and two or more entries count
  // against the exit.
  NativeProbeFailureEvidence* evidence = nullptr;
  NativeHealthWindow window;
  StallStopwatch stopwatch;
  StallProtectionWait wait;
  // Set after the first wait, so a native health proof must cover the probing itself.
  qint64 suspicionStart = 0;
  // Consecutive failures. Two confirm the stall, and a guard that had to be waited for resets the
  // count.
  int failures = 0;
  // Total probes, capped at kStallMaxProbes, so repeated resets cannot loop forever.
  int probes = 0;
  // Cleared by any failure other than a socket error or timeout, since only those blame the exit
  // server.
  bool eligible = true;

  bool liveBlock = false;
  bool nativeProved = false;
  bool probeEligible = false;
  // The pacing before the commit, restored if the check turns stale after the delay.
  StallRepairState::Pacing before;
};

QCoro::Task<void> VpnState::_runStallCheck(QString trigger) {
  // The check lives in this frame. The steps hold it by reference, which is sound because runFlow
  // is awaited here.
  StallCheck check{FlowGuard(aliveToken()), Intent(*_epochs)};
  _beginStallCheck(check, trigger);
  co_await runFlow(_stallCheckSteps(check));
}

QCoro::Task<void> VpnState::_stallCheckSteps(StallCheck& check) {
  // The order matters: each step relies on fields the previous one set. Steps end the check early
  // by throwing FlowEnded.
  co_await check.guard(_awaitFirstStallProtection(check));
  co_await check.guard(_probeForStall(check));
  _decideStallRepair(check);
  co_await check.guard(_awaitStallRepairDelay(check));
  co_await check.guard(_classifyStallFailure(check));
  co_await check.guard(_repairStall(check));
}

void VpnState::_beginStallCheck(StallCheck& check, const QString& trigger) {
  check.trigger = trigger;
  check.checkStart = _elapsed();
  const std::optional<qint64> uploadOnlySince = _health->uploadOnlySince();
  check.suspectedForMs = trigger == QLatin1String("traffic_counters") && uploadOnlySince
                             ? _now() - *uploadOnlySince
                             : 0;
  check.base = Json::object();
  check.base["trigger"] = utf8(trigger);
  check.base["server"] = utf8(selectedServerId());
  check.base["method"] = utf8(method());
  check.base["network_type"] = utf8(networkType());
  // The snapshot is taken before the session test is built, since _stallSessionTest copies these
  // fields.
  check.selectionGeneration = _epochs->selectionGeneration();
  check.chosenMethod = bypassMethod();
  check.serverId = selectedServerId();
  check.sameSession = _stallSessionTest(check);
  check.session = check.guard.narrowed(check.sameSession);
  check.evidenceText = tunnel_health::_stallTriggerEvidence(trigger, check.suspectedForMs);
  // A periodic tick is a routine look: it suspects nothing until something fails.
  if (trigger != QLatin1String("periodic_probe")) _reportStallSuspicion(check, check.evidenceText);
  check.evidence = &_nativeFailureEvidenceForSession();
}

// Still the session the check began in, with the user's intent and choice unchanged.
VpnState::SessionTest VpnState::_stallSessionTest(const StallCheck& check) {
  // The attempt id, connect time and last network change are read now, at the start of the check.
  // Any later change means a different session.
  const auto alive = aliveToken();
  const Intent intent = check.intent;
  const int attemptId = _epochs->connectAttemptId();
  const std::optional<qint64> connectedSince = _tunnel->connectedSince();
  const std::optional<qint64> lastNetworkChangeAt = _tunnel->lastNetworkChangeAt();
  const int selectionGeneration = check.selectionGeneration;
  const QString chosenMethod = check.chosenMethod;
  const QString serverId = check.serverId;
  // Everything is captured by value, so the test compares against the start of the check whenever
  // it is called.
  return [=, this] {
    return alive && !_disposed && intent.holds(*_epochs, manualStop()) && isConnected() &&
           !_connect->connecting() && !killSwitchChanging() && !restartInProgress() &&
           !_connect->disconnecting() && _epochs->connectAttemptId() == attemptId &&
           _tunnel->connectedSince() == connectedSince &&
           _tunnel->lastNetworkChangeAt() == lastNetworkChangeAt &&
           _epochs->selectionGeneration() == selectionGeneration &&
           bypassMethod() == chosenMethod && selectedServerId() == serverId;
  };
}

// Reported once per check.
void VpnState::_reportStallSuspicion(StallCheck& check, const QString& text) {
  if (check.suspicionReported) return;
  check.suspicionReported = true;
  _log(QStringLiteral("in-tunnel stall suspected: ") + text);
  Json metrics = Json::object();
  metrics["suspected_for_ms"] = check.suspectedForMs;
  _eventLater(QStringLiteral("tunnel_stall_suspected"), check.base, QStringLiteral("warning"),
              QString(), std::move(metrics));
}

QCoro::Task<VpnState::StallProtectionWait> VpnState::_awaitStallProtection(StallCheck& check) {
  // The health window is passed, so native health proofs are gathered during the probing waits.
  QCoro::Task<StallProtectionWait> waiting =
      _waitForStallProtection(*check.evidence, check.sameSession, check.stopwatch, &check.window);
  co_return co_await waiting;
}

QCoro::Task<void> VpnState::_awaitFirstStallProtection(StallCheck& check) {
  check.wait = co_await check.guard(_awaitStallProtection(check));
  // A forwarding guard ends any blocked-repair episode, so a later block starts its streak from
  // scratch.
  if (check.wait.readiness == StallProtectionReadiness::forwarding) _endBlockedRepairEpisode();
  check.suspicionStart = _now();
}

// Probing: two failures in a row confirm; a guard that had to be waited for starts it over.
QCoro::Task<void> VpnState::_probeForStall(StallCheck& check) {
  // The loop exits on two consecutive failures, on the probe cap, or on a guard that stops
  // forwarding.
  while (check.wait.readiness == StallProtectionReadiness::forwarding && check.failures < 2 &&
         check.probes < kStallMaxProbes) {
    // Ends the flow if the session test now fails.
    check.session.check();
    ++check.probes;
    const int attempt = check.failures + 1;
    // After a failure, the next probe goes to the confirmation endpoint. A null uri lets
    // _probeEgress use its default.
    const bool confirmation = check.failures > 0;
    const char* endpoint = confirmation ? "confirmation" : "primary";
    const qint64 probeStart = _elapsed();
    std::exception_ptr failure;
    // Named: a conditional's temporary inside an await's full expression is not safe with every
    // compiler this builds with.
    const std::optional<QUrl> uri =
        confirmation ? std::optional<QUrl>(_stallConfirmationProbeUri()) : std::nullopt;
    co_await check.guard(_probeEgress(uri, failure));
    if (!failure) {
      _noteStallProbeSucceeded(check, _elapsed() - probeStart, endpoint, attempt);
      // Success ends the whole check. FlowEnded skips every later step.
      throw FlowEnded{};
    }
    co_await check.guard(_afterStallProbeFailure(check, failure, endpoint));
  }
}

// The tunnel carries traffic: nothing to repair.
void VpnState::_noteStallProbeSucceeded(StallCheck& check, qint64 probeMs, const char* endpoint,
                                        int attempt) {
  check.session.check();
  _health->clearUploadOnly();
  _stall->clearNativeHealthDeferrals();
  // Marks the exit healthy, since traffic went through it.
  _recordExitEgressHealthy(selectedServerId());
  // A periodic tick that never suspected anything ends quietly, with only a debug line.
  if (!check.suspicionReported) {
    debugPrint(QStringLiteral("periodic health probe ok in ") + QString::number(probeMs) +
               QStringLiteral("ms"));
    return;
  }
  _log(QStringLiteral("stall probe succeeded — tunnel is alive, no recovery needed"));
  Json fields = check.base;
  fields["probe_endpoint"] = endpoint;
  Json metrics = Json::object();
  metrics["suspected_for_ms"] = check.suspectedForMs;
  metrics["attempt"] = attempt;
  // A first-attempt success means the suspicion was wrong. A later one means the failure cleared.
  _eventLater(attempt == 1 ? QStringLiteral("tunnel_stall_false_positive")
                           : QStringLiteral("tunnel_stall_transient_recovered"),
              std::move(fields), QStringLiteral("info"), QString(), std::move(metrics));
}

QCoro::Task<void> VpnState::_afterStallProbeFailure(StallCheck& check, std::exception_ptr failure,
                                                    const char* endpoint) {
  ++check.failures;
  // A periodic tick reports suspicion at its first failure.
  _reportStallSuspicion(check, check.evidenceText);
  _log(QStringLiteral("stall probe ") + QString::number(check.failures) +
       QStringLiteral(" failed: ") + errorText(failure));
  {
    Json fields = check.base;
    fields["cause"] = utf8(errorText(failure));
    fields["probe_endpoint"] = endpoint;
    Json metrics = Json::object();
    metrics["attempt"] = check.failures;
    _eventLater(QStringLiteral("tunnel_stall_probe_failed"), std::move(fields),
                QStringLiteral("warning"), QString(), std::move(metrics));
  }
  check.session.check();
  // Only a probe that could not reach anything blames the exit server.
  if (!isA<SocketException>(failure) && !isA<TimeoutException>(failure)) check.eligible = false;
  // The guard is read again after every failure, so a blocked guard is not blamed on the tunnel.
  check.wait = co_await check.guard(_awaitStallProtection(check));
  if (check.wait.readiness != StallProtectionReadiness::forwarding) co_return;
  if (check.wait.waited) {
    // The guard had stopped forwarding: the failures said nothing about the tunnel.
    check.failures = 0;
    check.eligible = true;
  }
  if (check.failures < 2) {
    // A pause separates the first failure from the confirmation probe.
    co_await check.guard.pause(_ctx.scheduler(), kStallProbePauseMs);
    co_return;
  }
  Json fields = check.base;
  fields["cause"] = utf8(errorText(failure));
  fields["error_type"] = utf8(connectErrorType(failure));
  Json metrics = Json::object();
  metrics["suspected_for_ms"] = check.suspectedForMs;
  _eventLater(QStringLiteral("tunnel_stall_confirmed"), std::move(fields), QStringLiteral("error"),
              QString(), std::move(metrics));
  _exceptionLater(failure, QStringLiteral("tunnel_stall_confirmed_exception"), check.base,
                  QStringLiteral("Tunnel alive but both egress probes failed"));
}

// Whether the check goes on to a repair: the brakes may postpone, defer or skip it.
void VpnState::_decideStallRepair(StallCheck& check) {
  check.session.check();
  // A guard needing action, or a changed session, ends the check without repair.
  if (check.wait.readiness == StallProtectionReadiness::requiresAction ||
      check.wait.readiness == StallProtectionReadiness::canceled) {
    throw FlowEnded{};
  }
  // A live block is counted only on the direct method and only when the guard was not forwarding.
  check.liveBlock = check.wait.readiness == StallProtectionReadiness::localRepair &&
                    bypassMethod() == QLatin1String("direct") && _isLiveGuardBlock(protection());
  if (check.liveBlock && _postponeBlockedRepair(_now(), check.base)) throw FlowEnded{};
  // Reaching a repair through a non-forwarding guard also counts as a suspicion.
  _reportStallSuspicion(check, QStringLiteral("protection gate not forwarding"));
  check.session.check();

  _stall->keepNativeHealthDeferralKey(_sessionKey());
  // This requires two confirmed failures while the health window proves the outbound healthy since
  // probing began.
  check.nativeProved = check.failures == 2 &&
                       check.wait.readiness == StallProtectionReadiness::forwarding &&
                       check.window.provesHealthySince(check.suspicionStart);
  if (_deferStallRepairForNativeHealth(check)) throw FlowEnded{};
  // The exit is blamed only for two confirmed failures of the eligible kinds through a forwarding
  // guard.
  check.probeEligible = check.eligible && check.failures == 2 &&
                        check.wait.readiness == StallProtectionReadiness::forwarding;
  // An overlong check is skipped before any pacing moves.
  if (const auto skip = _stallRepairSkip(check.checkStart)) {
    _reportStallRepairSkipped(skip->elapsedMs, skip->reason, check.base);
    throw FlowEnded{};
  }
}

// The guard proved the selected outbound while the probes failed: the repair waits, a few times
// within a span, for a trigger that may be the probes' own fault.
bool VpnState::_deferStallRepairForNativeHealth(const StallCheck& check) {
  // Only these triggers may be the probes' own fault. Any other trigger repairs without deferral.
  const bool deferrableTrigger = check.trigger == QLatin1String("periodic_probe") ||
                                 check.trigger == QLatin1String("stream_errors") ||
                                 check.trigger == QLatin1String("traffic_counters");
  const std::optional<qint64> firstDeferral = _stall->nativeHealthDeferralSince();
  const qint64 sinceFirstDeferral = firstDeferral ? _now() - *firstDeferral : 0;
  // Deferral stops after kMaxNativeHealthDeferrals, or once the span since the first deferral has
  // passed. A negative span also refuses.
  if (!check.nativeProved || !deferrableTrigger ||
      _stall->nativeHealthDeferrals() >= kMaxNativeHealthDeferrals || sinceFirstDeferral < 0 ||
      sinceFirstDeferral > kNativeHealthDeferralSpanMs) {
    return false;
  }
  _stall->deferForNativeHealth(_now());
  _health->clearUploadOnly();
  _log(QStringLiteral("stall recovery deferred: native guard proved the selected outbound "
                      "during the failed probes (") +
       QString::number(_stall->nativeHealthDeferrals()) + QStringLiteral("/") +
       QString::number(kMaxNativeHealthDeferrals) + QStringLiteral(")"));
  Json fields = check.base;
  fields["protection_phase"] = utf8(protectionPhaseName(protection().phase));
  Json metrics = Json::object();
  metrics["attempt"] = _stall->nativeHealthDeferrals();
  metrics["elapsed_ms"] = _now() - check.suspicionStart;
  metrics["suspected_for_ms"] = check.suspectedForMs;
  _eventLater(QStringLiteral("tunnel_stall_recovery_deferred"), std::move(fields),
              QStringLiteral("warning"), QString(), std::move(metrics));
  return true;
}

// Commit: the pacing values move now, and move back if the check turns out stale.
QCoro::Task<void> VpnState::_awaitStallRepairDelay(StallCheck& check) {
  // The delay is drawn before the commit so the event can report it.
  const qint64 delay = _defaultStallRecoveryDelay();
  // The previous pacing is kept for withdrawal. liveBlock tells the commit whether this repair
  // counts toward the blocked streak.
  check.before = _stall->commitRepair(_now(), _blockedRepairKey(), check.liveBlock);
  _log(QStringLiteral("stall recovery committed: guard-blocked streak ") +
       QString::number(_stall->blockedRepairStreak()) +
       QStringLiteral(", next guard-blocked repair no sooner than ") +
       wholeSeconds(_blockedRepairCooldown()) + QStringLiteral("s from now"));
  {
    Json fields = check.base;
    fields["native_healthy"] = check.nativeProved;
    Json metrics = Json::object();
    metrics["recovery_count"] = _stall->recoveryCount();
    metrics["delay_ms"] = delay;
    metrics["attempt"] = _stall->blockedRepairStreak();
    _eventLater(QStringLiteral("tunnel_stall_recovery_started"), std::move(fields),
                QStringLiteral("warning"), QString(), std::move(metrics));
  }
  co_await check.guard.pause(_ctx.scheduler(), delay);
  // The session is re-tested after the random delay, since a user action may have happened during
  // it.
  if (!check.sameSession()) {
    _log(QStringLiteral("stall recovery canceled: session or user intent changed"));
    throw FlowEnded{};
  }
}

// Whether the exit server is to blame, looked at once more after the delay.
QCoro::Task<void> VpnState::_classifyStallFailure(StallCheck& check) {
  // A single read with no health window: it only classifies and never waits for forwarding.
  QCoro::Task<StallProtectionWait> waiting =
      _waitForStallProtection(*check.evidence, check.sameSession, check.stopwatch, nullptr, false);
  const StallProtectionWait second = co_await check.guard(std::move(waiting));
  check.session.check();
  if (second.readiness == StallProtectionReadiness::requiresAction ||
      second.readiness == StallProtectionReadiness::canceled) {
    throw FlowEnded{};
  }
  // Either the probes blamed the exit through a forwarding guard, or the session's evidence has at
  // least two failures.
  const bool exitFailureEligible =
      (check.probeEligible && second.readiness == StallProtectionReadiness::forwarding) ||
      check.evidence->count() >= 2;
  {
    Json fields = check.base;
    fields["protection_phase"] = utf8(protectionPhaseName(protection().phase));
    fields["exit_failure_eligible"] = exitFailureEligible;
    Json metrics = Json::object();
    metrics["protection_wait_ms"] = check.stopwatch.total;
    _eventLater(QStringLiteral("tunnel_stall_failure_classified"), std::move(fields),
                QStringLiteral("warning"), QString(), std::move(metrics));
  }
  check.session.check();
  if (const auto skip = _stallRepairSkip(check.checkStart)) {
    // The pacing committed before the delay is rolled back, so the skipped repair leaves no
    // cooldown behind.
    _stall->withdrawRepair(check.before);
    _reportStallRepairSkipped(skip->elapsedMs, skip->reason, check.base);
    throw FlowEnded{};
  }
  if (exitFailureEligible) {
    _recordExitFailure(QStringLiteral("stall_confirmed"), check.evidence->count() >= 2);
    check.session.check();
  }
}

// Repair: restart the engine. The flag belongs to this restart only: a server switch that
// starts meanwhile raises the generation and keeps its own flag.
QCoro::Task<void> VpnState::_repairStall(StallCheck& check) {
  // The restart id returned here is the one ended below, so a concurrent restart keeps its own.
  const int restart = _epochs->beginRestart();
  const int latestAttempt = _epochs->connectGeneration();
  _protection->markEpisodeRestarted();
  notifyListeners();
  const qint64 repairStart = _elapsed();
  std::exception_ptr repairFailure;
  try {
    co_await check.guard(_restartForStall(check, restart, latestAttempt, repairStart));
  } catch (...) {
    rethrowIfFlowEnded();
    repairFailure = std::current_exception();
  }
  // A failed restart is reported, but the restart is still ended and the mark cleared.
  if (repairFailure) _reportStallRepairFailed(check, repairFailure, _elapsed() - repairStart);
  _epochs->endRestart(restart);
  _health->clearUploadOnly();
  notifyListeners();
}

QCoro::Task<void> VpnState::_restartForStall(StallCheck& check, int restart, int latestAttempt,
                                             qint64 repairStart) {
  co_await check.guard(disconnect(DisconnectOptions::bySystem(true)));
  // After the disconnect, a changed intent or selection cancels the repair. The FlowEnded passes
  // through the catch in _repairStall, so the restart is ended here instead.
  if (!check.intent.holds(*_epochs, manualStop()) ||
      _epochs->selectionGeneration() != check.selectionGeneration ||
      selectedServerId() != check.serverId || bypassMethod() != check.chosenMethod) {
    _log(QStringLiteral("stall recovery canceled by newer user intent"));
    _epochs->endRestart(restart);
    _health->clearUploadOnly();
    notifyListeners();
    throw FlowEnded{};
  }
  // Reconnects against the connect generation read when the repair began.
  co_await check.guard(connect(ConnectOptions::forRestart(latestAttempt)));
  const auto& notice = _notice.text();
  // A reconnect that ended disconnected with a notice is turned into a failure carrying the notice
  // text.
  if (statusCode() == tunnel_status::disconnected && notice && !notice->isEmpty())
    throw StateError(*notice);
  // The duration covers both the disconnect and the reconnect.
  const qint64 duration = _elapsed() - repairStart;
  _log(QStringLiteral("stall recovery completed in ") + QString::number(duration) +
       QStringLiteral("ms"));
  Json metrics = Json::object();
  metrics["duration_ms"] = duration;
  _eventLater(QStringLiteral("tunnel_stall_recovery_completed"), check.base, QStringLiteral("info"),
              QString(), std::move(metrics));
}

void VpnState::_reportStallRepairFailed(const StallCheck& check, std::exception_ptr failure,
                                        qint64 duration) {
  _log(QStringLiteral("stall recovery failed: ") + errorText(failure));
  Json fields = check.base;
  fields["cause"] = utf8(errorText(failure));
  fields["error_type"] = utf8(connectErrorType(failure));
  Json metrics = Json::object();
  metrics["duration_ms"] = duration;
  _eventLater(QStringLiteral("tunnel_stall_recovery_failed"), std::move(fields),
              QStringLiteral("error"), QString(), std::move(metrics));
  _exceptionLater(failure, QStringLiteral("tunnel_stall_recovery_exception"), check.base);
}

}  // namespace kivo
