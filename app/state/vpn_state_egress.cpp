// VpnState: the startup egress proof. After the host accepted a tunnel start, the model proves
// that traffic leaves through the new tunnel before connect returns: for "xhttp" it waits until
// the guard forwards and then probes through the tunnel, stopping the tunnel itself when nothing
// gets through; for "direct" with the kill switch on it reads the guard once and leaves the wait
// to the background outcome report, which records how the connect really ended.

#include <algorithm>

#include "app/services/deployment.h"
#include "app/services/egress_probe.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/disconnect_reason.h"
#include "app/state/model/auto_reconnect.h"
#include "app/state/model/connect_state.h"
#include "app/state/model/session_epochs.h"
#include "app/state/model/startup_proof_state.h"
#include "app/state/model/tunnel_status.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/text.h"

namespace kivo {

namespace {

// The guard did not forward within the wait's budget.
class StartupProtectionTimeout : public TimeoutException {
 public:
  StartupProtectionTimeout(qint64 durationMs, bool nativeProbeFailureSeen)
      : TimeoutException(durationMs, QStringLiteral("VPN protection did not confirm forwarding "
                                                    "before startup validation")),
        nativeProbeFailureSeen_(nativeProbeFailureSeen) {}
  // The wait's native failure evidence counted two failed probes of the guard.
  bool nativeProbeFailureSeen() const { return nativeProbeFailureSeen_; }

 private:
  bool nativeProbeFailureSeen_;
};

// The guard needs the user's approval in the system settings; retrying cannot help.
class StartupProtectionRequiresAction : public Error {
 public:
  explicit StartupProtectionRequiresAction(const QString& message)
      : Error(textFor(message), textFor(message)) {}
  QString typeName() const override { return QStringLiteral("_StartupProtectionRequiresAction"); }

 private:
  static QString textFor(const QString& message) {
    return message.isEmpty() ? QStringLiteral("VPN protection requires system approval.") : message;
  }
};

bool forwardsOrIsOff(VpnProtectionPhase phase, bool killSwitch) {
  return phase == VpnProtectionPhase::forwarding ||
         (!killSwitch && phase == VpnProtectionPhase::off);
}

QString seconds(qint64 ms) { return QString::number(ms / 1000); }

QString guardWaitOutcomeName(VpnState::GuardWaitOutcome outcome) {
  switch (outcome) {
    case VpnState::GuardWaitOutcome::opened:
      return QStringLiteral("opened");
    case VpnState::GuardWaitOutcome::closed:
      return QStringLiteral("closed");
    case VpnState::GuardWaitOutcome::readFailed:
      return QStringLiteral("readFailed");
    case VpnState::GuardWaitOutcome::superseded:
      return QStringLiteral("superseded");
    case VpnState::GuardWaitOutcome::stopped:
      return QStringLiteral("stopped");
  }
  return QStringLiteral("superseded");
}

}  // namespace

VpnState::StartupEgressFailure::StartupEgressFailure(QString engine, std::exception_ptr cause,
                                                     bool exitFailureEligible, bool retryable,
                                                     bool nativeProbeFailure,
                                                     std::function<bool()> sameSession)
    : Error(engine + QStringLiteral(" tunnel started, but the internet probe failed: ") +
                errorText(cause),
            engine + QStringLiteral(" tunnel started, but the internet probe failed: ") +
                errorText(cause)),
      engine_(std::move(engine)),
      cause_(std::move(cause)),
      exitFailureEligible_(exitFailureEligible),
      retryable_(retryable),
      nativeProbeFailure_(nativeProbeFailure),
      sameSession_(std::move(sameSession)) {}

std::optional<VpnState::StartupEgressFailure> VpnState::_startupEgressFailureOf(
    std::exception_ptr failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const StartupEgressFailure& egress) {
    return egress;
  } catch (...) {
    return std::nullopt;
  }
}

QUrl VpnState::_physicalReconnectProbeUri() {
  // The deployment's first egress-probe address: a public resolver's HTTPS endpoint.
  return QUrl(deploymentEgressProbeUrls().value(0));
}

QString VpnState::_engineLabel(const QString& mode) {
  if (mode == QLatin1String("singbox")) return QStringLiteral("vless_reality");
  if (mode == QLatin1String("xhttp")) return QStringLiteral("xhttp");
  return mode;
}

VpnState::SessionTest VpnState::_startupSessionTest() {
  const SessionKey key = _sessionKey();
  // A newer choice that canceled the connect ends its proof at the next step too.
  return [this, alive = aliveToken(), key, handle = _runningConnect] {
    return alive && !manualStop() && !killSwitchChanging() && _sessionKey() == key &&
           !(handle && handle->canceled);
  };
}

qint64 VpnState::_startupProtectionBudget(const QString& mode,
                                          const VpnProtectionSnapshot& snapshot,
                                          const NativeProbeFailureEvidence& evidence,
                                          bool acceptRouteDown) {
  // A guard that is still verifying, or failing its own probes, gets more time before the
  // engine is given up, as long as its probes have not failed twice yet.
  const bool stillProbing = snapshot.phase == VpnProtectionPhase::blocked &&
                            snapshot.paused == false &&
                            (snapshot.reason == QStringLiteral("verifying") ||
                             snapshot.reason == QStringLiteral("vpn_unavailable")) &&
                            evidence.count() < 2;
  if ((mode == QLatin1String("singbox") || acceptRouteDown) && stillProbing) {
    return kStartupProtectionExtendedBudgetMs;
  }
  return kStartupProtectionBudgetMs;
}

// -----------------------------------------------------------------------------------------------
// The proof

// What one startup proof carries between its steps.
struct VpnState::StartupEgressCheck {
  // The model is there.
  FlowGuard guard;
  // The model is there and the session is the one the proof began in.
  FlowGuard session;
  SessionTest sameSession;
  QString mode;
  bool acceptRouteDown = false;
  QString engine;
  int attemptId = 0;
  NativeProbeFailureEvidence* evidence = nullptr;
};

QCoro::Task<std::pair<std::optional<VpnProtectionPhase>, VpnState::StartupProof>>
VpnState::_verifyStartupEgress(QString mode, bool acceptRouteDown) {
  using Result = StartupEgressResult;
  const bool xhttp = mode == QLatin1String("xhttp");
  if (!xhttp && !killSwitch()) co_return Result(std::nullopt, StartupProof::none);
  const SessionTest sameSession = _startupSessionTest();
  const FlowGuard guard(aliveToken());
  StartupEgressCheck check{guard,
                           guard.narrowed(sameSession),
                           sameSession,
                           mode,
                           acceptRouteDown,
                           _engineLabel(mode),
                           _epochs->connectAttemptId(),
                           &_nativeFailureEvidenceForSession()};
  co_return co_await runFlow(_startupEgressSteps(check),
                             Result(std::nullopt, StartupProof::superseded));
}

QCoro::Task<VpnState::StartupEgressResult> VpnState::_startupEgressSteps(
    StartupEgressCheck& check) {
  using Result = StartupEgressResult;
  if (check.mode != QLatin1String("xhttp")) {
    co_return co_await check.guard(_observeDirectStartupProtection(check));
  }
  const StartupProtectionWait waited = co_await check.guard(_awaitStartupProtection(check));
  if (!waited.current) co_return Result(std::nullopt, StartupProof::superseded);
  if (waited.routeDownAccepted) {
    // The live apply reads this: the engine runs behind a guard that still blocks its route.
    _proof->markGuardPending(check.attemptId);
    co_return Result(waited.phase, StartupProof::guardPending);
  }
  co_return co_await check.guard(_probeStartupEgress(check, waited.phase));
}

// "direct" with the kill switch on: one read feeds the evidence; waiting for the guard is the
// outcome report's business.
QCoro::Task<VpnState::StartupEgressResult> VpnState::_observeDirectStartupProtection(
    StartupEgressCheck& check) {
  using Result = StartupEgressResult;
  try {
    const VpnProtectionSnapshot snapshot = co_await check.guard(
        withTimeout(_ctx.scheduler(), _backend->getProtectionState(), kProtectionReadLimitMs,
                    QStringLiteral("getProtectionState timed out")));
    if (check.sameSession()) check.evidence->observe(snapshot);
  } catch (...) {
    rethrowIfFlowEnded();
    if (check.sameSession()) check.evidence->reset();
    _exceptionLater(std::current_exception(),
                    QStringLiteral("startup_egress_protection_read_failed"));
  }
  co_return Result(std::nullopt, StartupProof::guardPending);
}

// Until the guard forwards; a guard that never does fails the proof (see _failStartupProtection).
QCoro::Task<VpnState::StartupProtectionWait> VpnState::_awaitStartupProtection(
    StartupEgressCheck& check) {
  StartupProtectionWait waited;
  std::exception_ptr waitFailure;
  try {
    waited = co_await check.guard(_waitForStartupProtection(check.acceptRouteDown, *check.evidence,
                                                            check.mode, check.sameSession));
  } catch (...) {
    rethrowIfFlowEnded();
    waitFailure = std::current_exception();
  }
  if (waitFailure) co_await check.guard(_failStartupProtection(check, waitFailure));
  co_return waited;
}

// The guard never forwarded: the engine is stopped and the proof fails.
QCoro::Task<void> VpnState::_failStartupProtection(StartupEgressCheck& check,
                                                   std::exception_ptr waitFailure) {
  bool nativeSeen = false;
  try {
    std::rethrow_exception(waitFailure);
  } catch (const StartupProtectionTimeout& timeout) {
    nativeSeen = timeout.nativeProbeFailureSeen();
  } catch (...) {
  }
  const bool flag = nativeSeen && check.sameSession();
  Json reportFields = Json::object();
  reportFields["server"] = utf8(selectedServerId());
  reportFields["method"] = utf8(check.engine);
  _exceptionLater(waitFailure, QStringLiteral("startup_egress_protection_not_ready"), reportFields);
  check.session.check();
  Json fields = Json::object();
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(check.engine);
  fields["protection_phase"] = utf8(protectionPhaseName(protection().phase));
  fields["exit_failure_eligible"] = flag;
  co_await check.session(_event(QStringLiteral("startup_egress_failure_classified"),
                                std::move(fields), QStringLiteral("warning")));
  co_await check.guard(_stopAfterStartupEgressProbeFailure(waitFailure, check.engine));
  throw StartupEgressFailure(check.engine, waitFailure, flag,
                             !isA<StartupProtectionRequiresAction>(waitFailure), flag,
                             check.sameSession);
}

// Probes through the tunnel until one gets through; none does: the proof fails.
QCoro::Task<VpnState::StartupEgressResult> VpnState::_probeStartupEgress(
    StartupEgressCheck& check, std::optional<VpnProtectionPhase> phase) {
  using Result = StartupEgressResult;
  const QUrl probeUrl = _physicalReconnectProbeUri();
  std::exception_ptr lastError;
  for (int attempt = 1; attempt <= kStartupEgressProbeAttempts; ++attempt) {
    std::exception_ptr probeFailure;
    co_await check.guard(_probeEgress(std::nullopt, probeFailure));
    Json fields = _baseFields();
    fields["method"] = utf8(check.engine);
    fields["probe_url"] = utf8(probeUrl.toString());
    Json metrics = Json::object();
    metrics["attempt"] = attempt;
    if (!probeFailure) {
      _recordExitEgressHealthy(selectedServerId());
      fields["result"] = "success";
      _eventLater(QStringLiteral("startup_egress_probe"), std::move(fields), QStringLiteral("info"),
                  QString(), std::move(metrics));
      co_return Result(phase,
                       check.sameSession() ? StartupProof::verified : StartupProof::superseded);
    }
    lastError = probeFailure;
    fields["result"] = "failure";
    _eventLater(QStringLiteral("startup_egress_probe"), std::move(fields), QStringLiteral("error"),
                errorText(probeFailure), std::move(metrics));
    // A probe of a session that has since changed (network, server, method, kill switch, the
    // user's Off) says nothing about the tunnel now: no stop, no failure, no retry.
    check.session.check();
    if (attempt < kStartupEgressProbeAttempts) {
      co_await check.session.pause(_ctx.scheduler(), kStartupEgressProbePauseMs);
    }
  }
  co_await check.guard(_failStartupEgressProbes(check, lastError));
  co_return Result(std::nullopt, StartupProof::superseded);  // not reached: the step throws
}

// Nothing got through: the engine is stopped and the proof fails.
QCoro::Task<void> VpnState::_failStartupEgressProbes(StartupEgressCheck& check,
                                                     std::exception_ptr lastError) {
  const std::exception_ptr cause =
      lastError ? lastError : std::make_exception_ptr(TextFailure(QStringLiteral("probe failed")));
  const bool eligibleCause = isA<SocketException>(cause) || isA<TimeoutException>(cause);
  VpnProtectionPhase phase = VpnProtectionPhase::unconfirmed;
  try {
    const VpnProtectionSnapshot snapshot = co_await check.guard(
        withTimeout(_ctx.scheduler(), _backend->getProtectionState(), kProtectionReadLimitMs,
                    QStringLiteral("getProtectionState timed out")));
    phase = snapshot.phase;
  } catch (...) {
    rethrowIfFlowEnded();
    _exceptionLater(std::current_exception(),
                    QStringLiteral("startup_egress_protection_read_failed"));
  }
  check.session.check();
  // Only a tunnel the guard let through (or that runs without a guard) blames its exit server.
  const bool exitFailureEligible = eligibleCause && forwardsOrIsOff(phase, killSwitch());
  Json fields = Json::object();
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(check.engine);
  fields["protection_phase"] = utf8(protectionPhaseName(phase));
  fields["exit_failure_eligible"] = exitFailureEligible;
  _eventLater(QStringLiteral("startup_egress_failure_classified"), std::move(fields),
              QStringLiteral("warning"));
  co_await check.guard(_stopAfterStartupEgressProbeFailure(cause, check.engine));
  throw StartupEgressFailure(check.engine, cause, exitFailureEligible, true, false, {});
}

// One probe through the tunnel; `failure` takes how it failed.
QCoro::Task<void> VpnState::_probeEgress(std::optional<QUrl> uri, std::exception_ptr& failure) {
  try {
    QCoro::Task<void> probing = _probePhysicalReconnectEgress(std::move(uri));
    co_await probing;
  } catch (...) {
    failure = std::current_exception();
  }
}
// What one wait for the guard at start-up carries between its steps.
struct VpnState::StartupProtectionPoll {
  // The model is there.
  FlowGuard guard;
  // The model is there and the session is the one the proof began in.
  FlowGuard session;
  bool acceptRouteDown = false;
  NativeProbeFailureEvidence* evidence = nullptr;
  QString mode;
  qint64 started = 0;
  qint64 budget = kStartupProtectionBudgetMs;
  qint64 lastTick = 0;
  bool waitingLogged = false;
  bool extendedLogged = false;
  bool rereadDone = false;
};

QCoro::Task<VpnState::StartupProtectionWait> VpnState::_waitForStartupProtection(
    bool acceptRouteDown, NativeProbeFailureEvidence& evidence, QString mode,
    SessionTest sameSession) {
  const FlowGuard guard(aliveToken());
  StartupProtectionPoll poll{guard,           guard.narrowed(std::move(sameSession)),
                             acceptRouteDown, &evidence,
                             std::move(mode), _elapsed()};
  co_return co_await runFlow(_pollStartupProtection(poll), StartupProtectionWait{});
}

QCoro::Task<VpnState::StartupProtectionWait> VpnState::_pollStartupProtection(
    StartupProtectionPoll& poll) {
  while (true) {
    poll.session.check();
    const qint64 limit = _startupProtectionReadLimit(poll);
    const std::optional<VpnProtectionSnapshot> snapshot =
        co_await poll.guard(_readStartupProtection(limit));
    const qint64 elapsed = _elapsed() - poll.started;
    if (!snapshot) {
      _log(QStringLiteral("startup protection: read exceeded ") +
           QString::number(kProtectionReadLimitMs) + QStringLiteral("ms after ") +
           seconds(elapsed) + QStringLiteral("s; retrying within the budget"));
      continue;
    }
    poll.lastTick = elapsed;
    poll.session.check();
    poll.evidence->observe(*snapshot);
    _installExternalRead(*snapshot);
    if (const auto settled = _startupProtectionSettled(poll, *snapshot, elapsed)) {
      co_return *settled;
    }
    _noteStartupProtectionWaiting(poll, snapshot->phase, *snapshot, elapsed);
    const qint64 left = poll.budget - (_elapsed() - poll.started);
    if (left > 0) {
      co_await poll.guard.pause(_ctx.scheduler(), std::min(left, kStartupProtectionPollMs));
    }
  }
}

// How long the next read of the guard may take; throws once the budget is spent.
qint64 VpnState::_startupProtectionReadLimit(StartupProtectionPoll& poll) {
  const qint64 elapsed = _elapsed() - poll.started;
  const qint64 remaining = poll.budget - elapsed;
  if (remaining > 0) return std::min(remaining, kProtectionReadLimitMs);
  // Time that passed while the process was paused (the machine slept) was not spent waiting for
  // the guard: look at it once more before giving up.
  if (poll.rereadDone || elapsed - poll.lastTick <= 5500) {
    throw StartupProtectionTimeout(std::max(elapsed, poll.budget), poll.evidence->count() >= 2);
  }
  _log(QStringLiteral("startup protection: budget spent across a ") +
       seconds(elapsed - poll.lastTick) + QStringLiteral("s pause; reading the guard once more"));
  poll.rereadDone = true;
  return kProtectionReadLimitMs;
}

// The guard's state; none when the read timed out.
QCoro::Task<std::optional<VpnProtectionSnapshot>> VpnState::_readStartupProtection(qint64 limit) {
  std::optional<VpnProtectionSnapshot> snapshot;
  try {
    QCoro::Task<VpnProtectionSnapshot> reading =
        withTimeout(_ctx.scheduler(), _backend->getProtectionState(), limit,
                    QStringLiteral("getProtectionState timed out"));
    snapshot = co_await reading;
  } catch (const TimeoutException&) {
    snapshot.reset();
  }
  co_return snapshot;
}

// The wait's answer once the guard forwards, or blocks the route of an engine that may stay
// behind it; throws when the guard needs the user.
std::optional<VpnState::StartupProtectionWait> VpnState::_startupProtectionSettled(
    const StartupProtectionPoll& poll, const VpnProtectionSnapshot& snapshot, qint64 elapsed) {
  const VpnProtectionPhase phase = snapshot.phase;
  if (forwardsOrIsOff(phase, killSwitch())) {
    if (poll.waitingLogged) {
      Json fields = Json::object();
      fields["protection_phase"] = utf8(protectionPhaseName(phase));
      Json metrics = Json::object();
      metrics["protection_wait_ms"] = elapsed;
      _eventLater(QStringLiteral("startup_protection_ready"), std::move(fields),
                  QStringLiteral("info"), QString(), std::move(metrics));
    }
    notifyListeners();
    StartupProtectionWait ready;
    ready.current = true;
    ready.phase = phase;
    return ready;
  }
  if (phase == VpnProtectionPhase::requiresAction) {
    _cancelAutoReconnect();
    notifyListeners();
    throw StartupProtectionRequiresAction(snapshot.message);
  }
  if (!poll.acceptRouteDown || !_isLiveGuardBlock(snapshot) || !snapshot.vpnRouteDown()) {
    return std::nullopt;
  }
  _log(QStringLiteral("startup protection: VPN route still down after ") + seconds(elapsed) +
       QStringLiteral("s; keeping this engine behind its guard"));
  Json fields = Json::object();
  fields["protection_phase"] = utf8(protectionPhaseName(phase));
  if (snapshot.failurePhase) fields["failure_phase"] = utf8(*snapshot.failurePhase);
  fields["relay_reachable"] = snapshot.relayReachable;
  Json metrics = Json::object();
  metrics["protection_wait_ms"] = elapsed;
  _eventLater(QStringLiteral("startup_protection_route_down"), std::move(fields),
              QStringLiteral("info"), QString(), std::move(metrics));
  notifyListeners();
  StartupProtectionWait behindGuard;
  behindGuard.current = true;
  behindGuard.phase = phase;
  behindGuard.routeDownAccepted = true;
  return behindGuard;
}

// The guard still does not forward: the wait is reported once, and its budget follows what the
// guard is doing.
void VpnState::_noteStartupProtectionWaiting(StartupProtectionPoll& poll, VpnProtectionPhase phase,
                                             const VpnProtectionSnapshot& snapshot,
                                             qint64 elapsed) {
  if (!poll.waitingLogged) {
    poll.waitingLogged = true;
    Json fields = Json::object();
    fields["protection_phase"] = utf8(protectionPhaseName(phase));
    _eventLater(QStringLiteral("startup_egress_waiting_for_protection"), std::move(fields));
  }
  poll.budget = _startupProtectionBudget(poll.mode, snapshot, *poll.evidence, poll.acceptRouteDown);
  if (poll.extendedLogged || poll.budget <= kStartupProtectionBudgetMs ||
      elapsed < kStartupProtectionBudgetMs) {
    return;
  }
  poll.extendedLogged = true;
  _log(QStringLiteral("startup protection: native guard still probing after ") + seconds(elapsed) +
       QStringLiteral("s; keeping this engine up to ") + seconds(poll.budget) +
       QStringLiteral("s"));
  Json fields = Json::object();
  fields["protection_phase"] = utf8(protectionPhaseName(phase));
  Json metrics = Json::object();
  metrics["protection_wait_ms"] = elapsed;
  _eventLater(QStringLiteral("startup_protection_wait_extended"), std::move(fields),
              QStringLiteral("info"), QString(), std::move(metrics));
}

QCoro::Task<void> VpnState::_probePhysicalReconnectEgress(std::optional<QUrl> uri) {
  QCoro::Task<void> probing = _ctx.probes().probe(uri.value_or(_physicalReconnectProbeUri()));
  co_await probing;
}

QCoro::Task<void> VpnState::_stopAfterStartupEgressProbeFailure(std::exception_ptr cause,
                                                                QString engine) {
  co_await runFlow(_stopAfterStartupEgressProbeFailureSteps(std::move(cause), std::move(engine),
                                                            FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_stopAfterStartupEgressProbeFailureSteps(std::exception_ptr cause,
                                                                     QString engine,
                                                                     FlowGuard guard) {
  // The coming stop is the model's own: the status handler treats it as expected.
  _proof->markSelfStop(_epochs->connectAttemptId());
  Json fields = _baseFields();
  fields["method"] = utf8(engine);
  try {
    // No manual stop: with the kill switch on, the host keeps the tunnel in its blocking pause.
    const bool stopped = co_await guard(_backend->stopVPN());
    fields["result"] = stopped ? "success" : "failure";
    fields["cause"] = utf8(errorText(cause));
    if (stopped) {
      _eventLater(QStringLiteral("startup_egress_probe_stop"), std::move(fields));
    } else {
      _eventLater(QStringLiteral("startup_egress_probe_stop"), std::move(fields),
                  QStringLiteral("error"),
                  QStringLiteral("Native stopVPN returned false after startup probe failure"));
    }
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    fields["cause"] = utf8(errorText(cause));
    _exceptionLater(failure, QStringLiteral("startup_egress_probe_stop_failed"), std::move(fields),
                    errorText(failure));
  }
}

// -----------------------------------------------------------------------------------------------
// The outcome report

// What one outcome report carries between its steps.
struct VpnState::OutcomeReport {
  // The model is there.
  FlowGuard guard;
  // The connect's session is still the current one.
  SessionTest current;
  // No newer connect, choice of server or method, or Off since the report began.
  SessionTest stillTheUsers;
  int attemptId = 0;
  qint64 startedElapsed = 0;
  QString initiator;
  std::optional<qint64> connectTimeMs;
  QString mode;
  int reconnectAttempts = 0;
};

QCoro::Task<void> VpnState::_reportConnectOutcome(
    int attemptId, qint64 startedElapsed, QString initiator, std::optional<qint64> connectTimeMs,
    QString mode, std::pair<std::optional<VpnProtectionPhase>, StartupProof> proof, Intent intent) {
  return runFlow(_connectOutcomeReport(attemptId, startedElapsed, std::move(initiator),
                                       connectTimeMs, std::move(mode), std::move(proof), intent,
                                       FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_connectOutcomeReport(int attemptId, qint64 startedElapsed,
                                                  QString initiator,
                                                  std::optional<qint64> connectTimeMs, QString mode,
                                                  StartupEgressResult proof, Intent intent,
                                                  FlowGuard guard) {
  try {
    const SessionKey key = _sessionKey();
    const SessionTest current = [this, guard, intent, attemptId, key] {
      return guard.alive() && intent.holds(*_epochs, manualStop()) && !killSwitchChanging() &&
             _epochs->connectAttemptId() == attemptId && _sessionKey() == key;
    };
    const SessionTest stillTheUsers = [this, guard, intent, attemptId, key] {
      return guard.alive() && intent.holds(*_epochs, manualStop()) &&
             _epochs->connectAttemptId() == attemptId &&
             _epochs->selectionGeneration() == key.selectionGeneration &&
             selectedServerId() == key.selectedServerId && bypassMethod() == key.bypassMethod;
    };
    OutcomeReport report{guard,         current,         stillTheUsers,
                         attemptId,     startedElapsed,  std::move(initiator),
                         connectTimeMs, std::move(mode), _reconnect->attempts()};
    QCoro::Task<void> reporting = guard(_connectOutcomeSteps(report, proof));
    co_await reporting;
  } catch (...) {
    rethrowIfFlowEnded();
    _exceptionLater(std::current_exception(), QStringLiteral("connect_outcome_report_failed"));
  }
}

QCoro::Task<void> VpnState::_connectOutcomeSteps(OutcomeReport& report, StartupEgressResult proof) {
  if (proof.second == StartupProof::superseded || !report.current()) {
    co_await report.guard(_afterSupersededProof(report));
    co_return;
  }
  const bool connected = co_await report.guard(_untilConnected(report.current));
  if (!connected) {
    co_await report.guard(_afterConnectNeverCame(report));
    co_return;
  }
  std::optional<VpnProtectionPhase> phase = proof.first;
  if (proof.second == StartupProof::guardPending) {
    phase = co_await report.guard(_awaitOutcomeGuard(report));
  }
  _reportConnectSucceeded(report, phase);
}

void VpnState::_reportOutcomeSkipped(const OutcomeReport& report, const QString& connectPhase,
                                     const QString& outcome) {
  _log(QStringLiteral("connect outcome not reported: ") + outcome + QStringLiteral(" during ") +
       connectPhase);
  Json fields = Json::object();
  fields["initiator"] = utf8(report.initiator);
  fields["connect_phase"] = utf8(connectPhase);
  fields["outcome"] = utf8(outcome);
  _eventLater(QStringLiteral("connect_outcome_skipped"), std::move(fields), QStringLiteral("info"),
              QString(), _outcomeMetrics(report));
}

VpnState::Json VpnState::_outcomeMetrics(const OutcomeReport& report) const {
  Json metrics = Json::object();
  metrics["elapsed_ms"] = _elapsed() - report.startedElapsed;
  return metrics;
}

// The tunnel of the connect the user still wants went down before its outcome was known. The
// drop came while the connect ran, so neither its reason was shown nor a reconnect armed: both
// happen now, as for a tunnel that drops once connected.
// A tunnel the host is bringing back by itself (for a kill-switch change, say) may still fail:
// the reconnect waits for its outcome, and a tunnel that connects cancels it.
void VpnState::_recoverFromStopBeforeOutcome(int attemptId) {
  if (manualStop() || _connect->connecting() || autoReconnectPending() || restartInProgress() ||
      !isActivated() || statusCode() == tunnel_status::connected) {
    return;
  }
  _log(QStringLiteral("connect's tunnel went down before its outcome; reconnecting"));
  if (statusCode() == tunnel_status::disconnected) detach(_readLastErrorAfterStop(attemptId));
  _scheduleAutoReconnect();
}

// A network change or a kill-switch change made the proof moot, yet nothing newer took the
// connect over: a tunnel that went down meanwhile comes back as after any drop, once the
// kill-switch change has ended.
QCoro::Task<void> VpnState::_afterSupersededProof(OutcomeReport& report) {
  _reportOutcomeSkipped(report, QStringLiteral("verify_egress"), QStringLiteral("superseded"));
  if (!report.stillTheUsers()) co_return;
  co_await report.guard(_awaitKillSwitchChanges(QStringLiteral("connect outcome report")));
  co_await report.guard.pause(_ctx.scheduler(), 0);
  if (report.stillTheUsers()) _recoverFromStopBeforeOutcome(report.attemptId);
}

QCoro::Task<void> VpnState::_afterConnectNeverCame(OutcomeReport& report) {
  const bool stopped = report.current();
  const QString outcome = stopped ? QStringLiteral("stopped") : QStringLiteral("superseded");
  _reportOutcomeSkipped(report, QStringLiteral("await_connected"), outcome);
  if (!stopped) co_return;
  // The connect that handed over this report ends first.
  co_await report.guard.pause(_ctx.scheduler(), 0);
  if (report.current()) _recoverFromStopBeforeOutcome(report.attemptId);
}

// The phase the guard opened in; a guard that did not open ends the report.
QCoro::Task<std::optional<VpnProtectionPhase>> VpnState::_awaitOutcomeGuard(OutcomeReport& report) {
  const GuardWait wait = co_await report.guard(_waitForGuardToOpen(report.mode, report.current));
  if (wait.outcome == GuardWaitOutcome::superseded || wait.outcome == GuardWaitOutcome::stopped) {
    _reportOutcomeSkipped(report, QStringLiteral("await_guard"),
                          guardWaitOutcomeName(wait.outcome));
    if (wait.outcome == GuardWaitOutcome::stopped && report.current()) {
      co_await report.guard.pause(_ctx.scheduler(), 0);
      if (report.current()) _recoverFromStopBeforeOutcome(report.attemptId);
    }
    throw FlowEnded{};
  }
  if (wait.outcome != GuardWaitOutcome::opened) {
    _reportOutcomeGuardFailed(report, wait);
    throw FlowEnded{};
  }
  co_return wait.phase;
}

void VpnState::_reportOutcomeGuardFailed(const OutcomeReport& report, const GuardWait& wait) {
  const QString text = errorText(wait.error);
  const DisconnectReason reason = disconnect_reason::classify(text);
  Json fields = Json::object();
  fields["phase"] = "verify_tunnel";
  fields["reason"] = utf8(disconnect_reason::code(reason));
  fields["error_type"] = utf8(connectErrorType(wait.error));
  fields["initiator"] = utf8(report.initiator);
  if (wait.phase) fields["protection_phase"] = utf8(protectionPhaseName(*wait.phase));
  fields["disconnect_reason"] = utf8(disconnect_reason::name(reason));
  fields["connect_phase"] = "await_guard";
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  _eventLater(QStringLiteral("connect_failed"), std::move(fields), QStringLiteral("error"), text,
              _outcomeMetrics(report));
}

void VpnState::_reportConnectSucceeded(const OutcomeReport& report,
                                       std::optional<VpnProtectionPhase> phase) {
  Json fields = Json::object();
  fields["initiator"] = utf8(report.initiator);
  if (phase) fields["protection_phase"] = utf8(protectionPhaseName(*phase));
  Json metrics = _outcomeMetrics(report);
  if (report.connectTimeMs) metrics["connect_time_ms"] = *report.connectTimeMs;
  metrics["attempt"] = report.reconnectAttempts;
  _eventLater(QStringLiteral("connect_succeeded"), std::move(fields), QStringLiteral("info"),
              QString(), std::move(metrics));
}
QCoro::Task<bool> VpnState::_untilConnected(SessionTest current) {
  // A tunnel already down answers at once: no later status change may come to end the wait.
  if (!current() || statusCode() == tunnel_status::disconnected) co_return false;
  if (isConnected()) co_return true;
  const FlowGuard guard(aliveToken());
  Completer<bool> result(_ctx.scheduler());
  const quint64 token = addListener([this, result, current]() mutable {
    if (result.isCompleted()) return;
    if (!current() || statusCode() == tunnel_status::disconnected) {
      result.complete(false);
    } else if (isConnected()) {
      result.complete(true);
    }
  });
  _tunnel->awaitConnected(result);
  SharedTask<bool> waiting = result.future();
  const bool connected = co_await waiting;
  // The listener and the settled waits belong to the model: a model gone took them with it.
  guard.check();
  removeListener(token);
  _tunnel->dropSettledWaits();
  co_return connected;
}

// What one wait for the guard to open has seen so far.
struct VpnState::GuardOpenWait {
  GuardOpenWait(NativeProbeFailureEvidence fresh, qint64 startedAt)
      : evidence(std::move(fresh)), started(startedAt) {}

  NativeProbeFailureEvidence evidence;
  qint64 started;
  qint64 budget = kStartupProtectionBudgetMs;
  std::optional<VpnProtectionPhase> last;

  GuardWait outcome(GuardWaitOutcome result, std::exception_ptr error = {}) const {
    GuardWait wait;
    wait.error = std::move(error);
    wait.outcome = result;
    wait.phase = last;
    return wait;
  }
};

QCoro::Task<VpnState::GuardWait> VpnState::_waitForGuardToOpen(QString mode, SessionTest current) {
  GuardOpenWait wait(_newNativeFailureEvidence(), _elapsed());
  const std::optional<GuardWait> ended;
  const std::optional<GuardWait> done = co_await runFlow(
      _pollGuardUntilOpen(std::move(mode), std::move(current), wait, FlowGuard(aliveToken())),
      ended);
  // A model gone meanwhile answers as a wait that was overtaken.
  if (!done) co_return wait.outcome(GuardWaitOutcome::superseded);
  co_return *done;
}

QCoro::Task<std::optional<VpnState::GuardWait>> VpnState::_pollGuardUntilOpen(QString mode,
                                                                              SessionTest current,
                                                                              GuardOpenWait& wait,
                                                                              FlowGuard guard) {
  while (true) {
    if (!current()) co_return wait.outcome(GuardWaitOutcome::superseded);
    if (statusCode() == tunnel_status::disconnected) {
      co_return wait.outcome(GuardWaitOutcome::stopped);
    }
    const qint64 elapsed = _elapsed() - wait.started;
    const qint64 remaining = wait.budget - elapsed;
    if (remaining <= 0) {
      co_return wait.outcome(GuardWaitOutcome::closed,
                             std::make_exception_ptr(StartupProtectionTimeout(
                                 std::max(elapsed, wait.budget), wait.evidence.count() >= 2)));
    }

    VpnProtectionSnapshot snapshot;
    bool readTimedOut = false;
    std::exception_ptr readFailure;
    try {
      QCoro::Task<VpnProtectionSnapshot> reading =
          guard(withTimeout(_ctx.scheduler(), _backend->getProtectionState(),
                            std::min(remaining, kProtectionReadLimitMs),
                            QStringLiteral("getProtectionState timed out")));
      snapshot = co_await reading;
    } catch (const TimeoutException&) {
      readTimedOut = true;
    } catch (...) {
      rethrowIfFlowEnded();
      readFailure = std::current_exception();
    }
    if (readTimedOut) {
      _log(QStringLiteral("connect outcome: protection read exceeded its timeout"));
      continue;
    }
    if (readFailure) {
      _exceptionLater(readFailure, QStringLiteral("connect_outcome_protection_read_failed"));
      co_return wait.outcome(GuardWaitOutcome::readFailed, readFailure);
    }
    if (!current()) co_return wait.outcome(GuardWaitOutcome::superseded);

    // Read only to decide; the snapshot is not installed in `protection`.
    wait.evidence.observe(snapshot);
    wait.last = snapshot.phase;
    if (forwardsOrIsOff(snapshot.phase, killSwitch())) {
      co_return wait.outcome(GuardWaitOutcome::opened);
    }
    wait.budget = _startupProtectionBudget(mode, snapshot, wait.evidence);
    const qint64 left = wait.budget - (_elapsed() - wait.started);
    if (left > 0) co_await guard.pause(_ctx.scheduler(), std::min(left, kStartupProtectionPollMs));
  }
}

}  // namespace kivo
