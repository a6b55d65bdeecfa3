// VpnState: host status tracking — status events, the last error after a drop, the session
// start and end, refreshStatus, traffic, latency, network and engine-log events, and the
// reconciliation of the host's runtime state at launch.

#include <QDateTime>
#include <QGuiApplication>
#include <QTimeZone>
#include <vector>

#include "app/services/diagnostics/diagnostics_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/disconnect_reason.h"
#include "app/state/model/connect_state.h"
#include "app/state/model/health_signals.h"
#include "app/state/model/protection_tracker.h"
#include "app/state/model/session_epochs.h"
#include "app/state/model/startup_proof_state.h"
#include "app/state/model/tunnel_status.h"
#include "app/state/model_names.h"
#include "app/state/status_parsing.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

namespace {

const QString kUnexpectedStop = QStringLiteral("VPN stopped unexpectedly.");

bool wentDown(int previousCode, int newCode) {
  return newCode == tunnel_status::disconnected && previousCode >= tunnel_status::connecting &&
         previousCode <= tunnel_status::disconnecting;
}

// Marks one session end in progress for as long as it lives; the last one to leave completes
// the wait that a new connect makes before it starts its own session.
class SessionEndInProgress {
 public:
  SessionEndInProgress(int& open, std::shared_ptr<Completer<void>>& ended, Scheduler& scheduler,
                       LivenessToken alive)
      : open_(open), ended_(ended), alive_(std::move(alive)) {
    if (open_++ == 0) ended_ = std::make_shared<Completer<void>>(scheduler);
  }
  ~SessionEndInProgress() {
    if (!alive_) return;
    if (--open_ > 0) return;
    if (auto ended = std::exchange(ended_, nullptr)) ended->complete();
  }
  SessionEndInProgress(const SessionEndInProgress&) = delete;
  SessionEndInProgress& operator=(const SessionEndInProgress&) = delete;

 private:
  int& open_;
  std::shared_ptr<Completer<void>>& ended_;
  LivenessToken alive_;
};

}  // namespace

const QString& VpnState::status() const { return _tunnel->status(); }
int VpnState::statusCode() const { return _tunnel->statusCode(); }
const QString& VpnState::upSpeed() const { return _tunnel->upSpeed(); }
const QString& VpnState::downSpeed() const { return _tunnel->downSpeed(); }
const QMap<QString, int>& VpnState::latencies() const { return _tunnel->latencies(); }
const QString& VpnState::networkType() const { return _tunnel->networkType(); }
const QString& VpnState::method() const { return _tunnel->method(); }
bool VpnState::isReasserting() const { return _tunnel->isReasserting(); }
bool VpnState::isConnected() const { return _tunnel->isConnected(); }

// -----------------------------------------------------------------------------------------------
// Status events

void VpnState::_handleStatusError(std::exception_ptr failure) {
  _notice.show(errorText(failure), NoticeReason::statusStreamFailed);
  notifyListeners();
}

// One status event as the handler carries it between its steps.
struct VpnState::StatusChange {
  ParsedStatusEvent parsed{};
  // The handler awaits in the middle; a later event may be handled meanwhile. Its steps that
  // shape the current session apply only while no newer event has been handled, so the newest
  // status always wins. The report of a session that ended still goes out.
  quint64 sequence = 0;
  int previousCode = tunnel_status::disconnected;
  bool previousReasserting = false;
  // The tunnel stopped because the user, a kill-switch change, a restart or the startup proof
  // stopped it.
  bool expected = false;

  bool carriesTraffic() const {
    return tunnel_status::carriesTraffic(parsed.code, parsed.reasserting);
  }
  bool wentDown() const { return kivo::wentDown(previousCode, parsed.code); }
  // The host reports a reasserting tunnel as connecting: the session it belongs to was
  // connected, and a drop from there is a drop of a connected tunnel.
  bool wasUp() const {
    return previousCode == tunnel_status::connected ||
           (previousCode == tunnel_status::connecting && previousReasserting);
  }
  bool startedReasserting() const {
    return previousCode == tunnel_status::connected && !previousReasserting && parsed.reasserting;
  }
};

QCoro::Task<void> VpnState::_handleStatusEvent(QVariantMap event) {
  if (isDisposed()) co_return;
  const auto parsed = parseStatusEvent(event);
  if (!parsed) {
    _showEngineAlert(event);
    co_return;
  }
  StatusChange change{.parsed = *parsed};
  if (_refuseGivenUpStart(change)) co_return;
  _showStatusChange(change);
  co_await runFlow(_followStatusChange(change, FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_followStatusChange(StatusChange& change, FlowGuard guard) {
  const FlowGuard newest = guard.narrowed(
      [this, sequence = change.sequence] { return _tunnel->isNewestStatusEvent(sequence); });
  {
    TelemetryContextUpdate update;
    update.method = method();
    update.networkType = networkType();
    update.selectedServer = selectedServerId();
    co_await guard(_telemetry().updateContext(update));
  }
  notifyListeners();

  _settleStop(change, newest.holds());
  if (change.startedReasserting()) {
    _eventLater(QStringLiteral("connection_reconnecting"), _baseFields());
  }
  if (change.previousCode == tunnel_status::connected &&
      (change.parsed.code != tunnel_status::connected || change.startedReasserting())) {
    co_await guard(_leaveConnected(change.parsed.status, change.parsed.code,
                                   change.previousReasserting, change.parsed.reasserting,
                                   change.expected));
  }
  newest.check();

  if (change.parsed.code != tunnel_status::connected) {
    _cancelPostConnectSubscriptionRefresh();
    _stopTunnelHealthCheck();
    _protection->endSessionForwarding();
  }
  if (change.carriesTraffic()) co_await _beginConnectedSession(newest, guard);
}

void VpnState::_showEngineAlert(const QVariantMap& event) {
  const auto alert = engineAlertOf(event);
  if (!alert) return;
  _log(QStringLiteral("NE alert: ") + *alert);
  _notice.show(*alert, NoticeReason::tunnelAlert);
  notifyListeners();
}

bool VpnState::_refuseGivenUpStart(const StatusChange& change) {
  const ParsedStatusEvent& parsed = change.parsed;
  // A tunnel coming up for a start that ended without one (unanswered in time, or refused after
  // its configuration was saved), after the user chose otherwise: nobody wants it, so it is
  // stopped and never shown as the user's connection.
  if (parsed.code != tunnel_status::disconnected &&
      _tunnel->nativeStatusCode() == tunnel_status::disconnected && _lateStartGivenUp()) {
    _log(QStringLiteral("status: ") + parsed.status +
         QStringLiteral(" of a start the user gave up, not taken"));
    // The kill switch's blocking pause ("Stopped" while reasserting) is the host holding traffic
    // back, and it is what the host answers a stop with: stopping it would go on for ever.
    if (parsed.code != tunnel_status::disconnecting && !parsed.reasserting) {
      detach(_stopGivenUpStart());
    }
    return true;
  }
  if (tunnel_status::carriesTraffic(parsed.code, parsed.reasserting)) {
    // The tunnel of a late start that still runs what the user chose is the user's.
    _connect->forgetLateStart();
  }
  return false;
}

void VpnState::_showStatusChange(StatusChange& change) {
  const ParsedStatusEvent& parsed = change.parsed;
  change.sequence = _tunnel->nextStatusEvent();
  change.previousCode = _tunnel->nativeStatusCode();
  change.previousReasserting = isReasserting();
  const QString previousStatus = status();
  _tunnel->show(parsed.code, displayStatusFor(parsed.status), parsed.reasserting);

  if (change.wentDown()) {
    _tunnel->clearLatencies();
    _protection->supersedeReads();
    if (protection().phase == VpnProtectionPhase::forwarding) {
      _resetProtectionToUnconfirmed(protection().requested ? protection().requested : killSwitch());
    }
    if (!manualStop() && !_connect->userDisconnectRequested()) detach(refreshProtection(true));
  }
  if (change.carriesTraffic()) _notice.clear(NoticeReason::tunnelCarriesTraffic);

  _log(QStringLiteral("status: ") + previousStatus + QStringLiteral(" → ") + status() +
       QStringLiteral(" (") + QString::number(statusCode()) + QStringLiteral(") reasserting=") +
       boolText(isReasserting()) + QStringLiteral(" @ ") +
       QDateTime::fromMSecsSinceEpoch(_now(), QTimeZone::systemTimeZone())
           .toString(Qt::ISODateWithMs));
}

void VpnState::_settleStop(StatusChange& change, bool newest) {
  const int attempt = _epochs->connectAttemptId();
  if (change.wasUp() && change.parsed.code == tunnel_status::disconnecting && newest) {
    _tunnel->markStoppingFromConnected();
  }
  const bool userStop = _connect->userDisconnectRequested() || manualStop();
  change.expected =
      userStop || killSwitchChanging() || restartInProgress() || _proof->isSelfStop(attempt);
  if (change.wentDown() && newest) _endStoppedSession(change, userStop, attempt);
}

void VpnState::_endStoppedSession(const StatusChange& change, bool userStop, int attempt) {
  const bool stoppingFromConnected = _tunnel->takeStoppingFromConnected();
  const bool fromConnected =
      change.wasUp() ||
      (change.previousCode == tunnel_status::disconnecting && stoppingFromConnected);
  if (!change.expected || userStop) {
    _finishGateEpisode(model_names::kSessionEnded);
  } else {
    _protection->markEpisodeRestarted();
  }
  if (change.expected && userStop) {
    // The user's stop ends the tunnel's error, not a kill-switch change's failure.
    if (!_protection->isChangeFailure(_notice.text()))
      _notice.clear(NoticeReason::userDisconnected);
    notifyListeners();
  } else if (!change.expected) {
    detach(_readLastErrorAfterStop(attempt));
  }
  if (fromConnected && !change.expected && !_connect->connecting() && !manualStop() &&
      isActivated()) {
    _scheduleAutoReconnect();
  }
}

QCoro::Task<void> VpnState::_beginConnectedSession(FlowGuard newest, FlowGuard guard) {
  _tunnel->markConnectedAt(_now());
  _markAutoReconnectConnected();
  _startTunnelHealthCheck();
  _markTunnelEstablished();
  _tunnel->markSessionEstablished();
  _diagnostics->onConnected();
  {
    Json metrics = Json::object();
    metrics["connect_time_ms"] = _diagnostics->connectTimeMs();
    co_await guard(_event(QStringLiteral("tunnel_established"), _baseFields(),
                          QStringLiteral("info"), QString(), std::move(metrics)));
  }
  _flushTelemetryLater(QStringLiteral("connected"));
  newest.check();
  _schedulePostConnectSubscriptionRefresh();
  detach(_readResolvedMode());
  detach(_showDebugLog());
}

// What the end of a connected session carries between its steps.
struct VpnState::SessionEnd {
  QString eventStatus{};
  int newCode = tunnel_status::disconnected;
  bool wasReasserting = false;
  bool nowReasserting = false;
  bool expected = false;
  int attempt = 0;
  // The session that ended: a newer connected event may restart the clock while this awaits.
  std::optional<qint64> connectedSince{};
  qint64 leftAt = 0;
  QString lastError{};
  DisconnectReason reason = DisconnectReason::unknown;
  QString lifecycle{};
  std::optional<SessionDiagnostics> session{};

  QString rawReason() const { return lastError.isEmpty() ? eventStatus : lastError; }
  bool byUser() const { return reason == DisconnectReason::userInitiated; }
};

// The session ends when the tunnel leaves connected: the reason is read from the host's last
// error and reported, and the telemetry session is closed.
QCoro::Task<void> VpnState::_leaveConnected(QString eventStatus, int newCode, bool wasReasserting,
                                            bool nowReasserting, bool expected) {
  // A connect began a session while a tunnel from before was still up, and that tunnel went down
  // before the session's own came up (the host restarts a running tunnel for new settings): the
  // session it belonged to was sealed when the new one began, and the new one has not connected.
  // Nothing of that end is written into the new session, nor is the new session ended.
  if (!_tunnel->sessionEstablished()) {
    _log(QStringLiteral("tunnel from before this session left connected; its session has ended"));
    co_return;
  }
  // Until its records are written, this is the current session: a new connect waits for it.
  const SessionEndInProgress ending(_sessionEndsOpen, _sessionEnded, _ctx.scheduler(),
                                    aliveToken());
  SessionEnd end{.eventStatus = eventStatus,
                 .newCode = newCode,
                 .wasReasserting = wasReasserting,
                 .nowReasserting = nowReasserting,
                 .expected = expected,
                 .attempt = _epochs->connectAttemptId(),
                 .connectedSince = _tunnel->connectedSince(),
                 .leftAt = _now()};
  co_await runFlow(_recordSessionEnd(end, FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_recordSessionEnd(SessionEnd& end, FlowGuard guard) {
  end.lastError = co_await _readErrorAtDisconnect(end.attempt, guard);
  end.reason = (_connect->userDisconnectRequested() || manualStop())
                   ? DisconnectReason::userInitiated
                   : disconnect_reason::classify(end.rawReason());
  end.lifecycle = _appLifecycle();
  end.session = co_await guard(_diagnostics->onDisconnected(end.rawReason()));
  const Json metrics = _sessionEndMetrics(end);
  const Json fields = _sessionEndFields(end);
  {
    Json interrupted = fields;
    interrupted["planned"] = end.expected;
    co_await guard(_event(QStringLiteral("connection_interrupted"), std::move(interrupted),
                          end.byUser() ? QStringLiteral("info") : QStringLiteral("warning"),
                          QString(), metrics));
  }
  if (!end.byUser() && !end.expected) {
    Json unexpected = fields;
    unexpected["ne_error"] = end.lastError.isEmpty() ? std::string("(empty)") : utf8(end.lastError);
    _eventLater(QStringLiteral("connection_interrupted_unexpected"), std::move(unexpected),
                QStringLiteral("warning"),
                disconnect_reason::toSentryMessage(end.reason, end.lastError, end.eventStatus,
                                                   method(), networkType(), end.lifecycle),
                metrics);
  }
  {
    Json sessionMetrics = Json::object();
    if (end.session) {
      sessionMetrics["connect_time_ms"] = end.session->connectTimeMs;
      sessionMetrics["session_duration_s"] = end.session->sessionDurationS;
    }
    co_await guard(_telemetry().endSession(
        end.newCode == tunnel_status::disconnected ? QStringLiteral("disconnected")
                                                   : QStringLiteral("reasserting"),
        disconnect_reason::name(end.reason), std::move(sessionMetrics)));
  }
  _flushTelemetryLater(QStringLiteral("status:") + end.eventStatus);
}

QCoro::Task<QString> VpnState::_readErrorAtDisconnect(int attempt, FlowGuard guard) {
  QString lastError;
  try {
    lastError = co_await guard(_backend->getLastError());
    if (!lastError.isEmpty()) _log(QStringLiteral("NE error at disconnect: ") + lastError);
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("NE error read at disconnect failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("disconnect_error_read_failed"), _baseFields());
    lastError.clear();
  }
  // The host hands its last error out once; the read one second after a drop finds it gone.
  if (!lastError.isEmpty()) _tunnel->rememberErrorAtDrop(attempt, lastError);
  co_return lastError;
}

VpnState::Json VpnState::_sessionEndMetrics(const SessionEnd& end) const {
  Json metrics = Json::object();
  if (end.session) {
    metrics["connect_time_ms"] = end.session->connectTimeMs;
    metrics["session_duration_s"] = end.session->sessionDurationS;
  }
  if (end.connectedSince) {
    metrics["total_session_s"] = (end.leftAt - *end.connectedSince) / 1000;
  } else if (end.session) {
    metrics["total_session_s"] = end.session->sessionDurationS;
  }
  return metrics;
}

VpnState::Json VpnState::_sessionEndFields(const SessionEnd& end) const {
  Json fields = Json::object();
  fields["disconnect_reason"] = utf8(disconnect_reason::name(end.reason));
  fields["raw_reason"] = utf8(end.eventStatus);
  fields["ne_error"] = end.lastError.isEmpty() ? std::string("(none)") : utf8(end.lastError);
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  fields["was_reasserting"] = end.wasReasserting;
  fields["is_reasserting"] = end.nowReasserting;
  fields["app_lifecycle"] = utf8(end.lifecycle);
  return fields;
}

// Shows why the tunnel stopped, one second after an unexpected stop, unless the user, a manual
// stop, a restart, a kill-switch change, a new connect attempt or a reconnection made it moot.
QCoro::Task<void> VpnState::_readLastErrorAfterStop(int attempt) {
  const Intent intent(*_epochs);
  if (isDisposed() || !_lastErrorRelevant(intent) || _proof->isSelfStop(attempt)) co_return;
  co_await runFlow(_showLastErrorAfterStop(attempt, intent, FlowGuard(aliveToken())));
}

bool VpnState::_lastErrorRelevant(const Intent& intent) const {
  return !_connect->userDisconnectRequested() && intent.holds(*_epochs, manualStop());
}

bool VpnState::_lastErrorMoot(int attempt, const Intent& intent, bool connectedEndsIt) const {
  return !_lastErrorRelevant(intent) || _epochs->connectAttemptId() != attempt ||
         _proof->isSelfStop(attempt) || connectedEndsIt || restartInProgress() ||
         _connect->connecting() || killSwitchChanging();
}

QCoro::Task<void> VpnState::_showLastErrorAfterStop(int attempt, Intent intent, FlowGuard guard) {
  co_await guard.pause(_ctx.scheduler(), kLastErrorDelayMs);
  if (_lastErrorMoot(attempt, intent, statusCode() == tunnel_status::connected)) co_return;

  QString text;
  try {
    text = co_await guard(_backend->getLastError());
  } catch (...) {
    rethrowIfFlowEnded();
    _exceptionLater(std::current_exception(), QStringLiteral("vpn_last_error_read_failed"),
                    _baseFields());
    text = kUnexpectedStop;
  }
  if (_lastErrorMoot(attempt, intent, isConnected())) co_return;

  if (text.isEmpty()) {
    if (auto atDrop = _tunnel->errorAtDrop(attempt)) text = *atDrop;
  }
  if (text.isEmpty()) text = kUnexpectedStop;
  const DisconnectReason reason = disconnect_reason::classify(text);
  _notice.show(text, NoticeReason::tunnelLastError);
  Json fields = _baseFields();
  fields["disconnect_reason"] = utf8(disconnect_reason::name(reason));
  _eventLater(QStringLiteral("vpn_error_read"), std::move(fields), QStringLiteral("warning"), text);
  notifyListeners();
}

void VpnState::_markTunnelEstablished() {
  if (!_tunnel->markConnectedOnce()) return;
  auto alive = aliveToken();
  detach(_prefs->setBool(QStringLiteral("connected_once"), true),
         [this, alive](std::exception_ptr failure) {
           if (alive) _log(QStringLiteral("connected_once persist failed: ") + errorText(failure));
         });
}

// The engine mode the provider actually runs, and the network type after the connect.
QCoro::Task<void> VpnState::_readResolvedMode() {
  co_await runFlow(_takeResolvedMode(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_takeResolvedMode(FlowGuard guard) {
  try {
    const QString resolved =
        co_await guard(_backend->getSharedDefault(QStringLiteral("resolved_mode")));
    if (!resolved.isEmpty()) {
      if (resolved == QLatin1String("singbox")) {
        _tunnel->setMethod(QStringLiteral("vless_reality"));
      } else {
        _tunnel->setMethod(resolved);
      }
      _diagnostics->setMethod(method());
    }
    const QString type = co_await guard(_backend->getNetworkType());
    _tunnel->setNetworkType(type);
    _diagnostics->setNetworkType(type);
    TelemetryContextUpdate update;
    update.method = method();
    update.networkType = networkType();
    co_await guard(_telemetry().updateContext(update));
    notifyListeners();
  } catch (...) {
    rethrowIfFlowEnded();
    _log(QStringLiteral("_readResolvedMode failed: ") + errorText(std::current_exception()));
  }
}

QString VpnState::_appLifecycle() const {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    return QStringLiteral("unknown");
  }
  switch (QGuiApplication::applicationState()) {
    case Qt::ApplicationActive:
      return QStringLiteral("resumed");
    case Qt::ApplicationInactive:
      return QStringLiteral("inactive");
    case Qt::ApplicationHidden:
      return QStringLiteral("hidden");
    case Qt::ApplicationSuspended:
      return QStringLiteral("paused");
  }
  return QStringLiteral("unknown");
}

// -----------------------------------------------------------------------------------------------
// refreshStatus

QCoro::Task<void> VpnState::refreshStatus() {
  if (_disposed) co_return;
  co_await runFlow(_readStatusFromHost(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_readStatusFromHost(FlowGuard guard) {
  try {
    const QString text = co_await guard(_backend->getVPNStatus());
    _tunnel->show(statusCodeFor(text), displayStatusFor(text),
                  text == QLatin1String("Reasserting"));
    const bool connected = isConnected();
    if (connected) {
      _notice.clear(NoticeReason::statusRead);
      if (!_health->tickArmed()) {
        _tunnel->markConnectedUnlessSince(_now());
        _startTunnelHealthCheck();
      }
    }
    co_await guard(refreshProtection(true));
    if (isConnected() && protection().phase != VpnProtectionPhase::requiresAction) {
      _resumeConfigLiveApply(QStringLiteral("attached to the running tunnel"), vpnRouteDown());
    }
    notifyListeners();
    co_await guard(_maybeRearmKillSwitchProtection());
  } catch (...) {
    rethrowIfFlowEnded();
    _notice.show(errorText(std::current_exception()), NoticeReason::statusReadFailed);
    notifyListeners();
  }
}

// -----------------------------------------------------------------------------------------------
// Traffic, latency, network and engine-log events

void VpnState::_handleTraffic(const QVariantMap& event) {
  const QString up =
      speedText(event, QStringLiteral("formattedUplinkSpeed"), QStringLiteral("uplinkSpeed"));
  const QString down =
      speedText(event, QStringLiteral("formattedDownlinkSpeed"), QStringLiteral("downlinkSpeed"));
  _observeTrafficForStall(event);
  if (!_tunnel->setSpeeds(up, down)) return;
  // Speed texts change several times a second; only the open diagnostics screen shows them,
  // and it is redrawn at most twice a second.
  if (!_diagnosticsVisible) return;
  const qint64 now = _now();
  if (!_tunnel->takeTrafficNotify(now, kTrafficNotifyIntervalMs)) return;
  notifyListeners();
}

void VpnState::_handleLatency(const QVariantMap& event) {
  const bool changed = _tunnel->takeLatencies(event, [this](const QString& server, int latency) {
    if (latency != -1) return;
    Json fields = Json::object();
    fields["reason"] = "unknown";
    fields["server"] = utf8(server);
    _eventLater(QStringLiteral("server_latency_unreachable"), std::move(fields));
  });
  if (changed) notifyListeners();
}

void VpnState::_handleNetwork(const QVariantMap& event) {
  const QString type = networkTypeOf(event);
  const QString oldType = networkType();
  if (!_tunnel->changeNetworkType(type, _now())) return;
  _diagnostics->setNetworkType(type);
  TelemetryContextUpdate update;
  update.networkType = type;
  detach(_telemetry().updateContext(update), [](std::exception_ptr) {});
  Json fields = Json::object();
  fields["old_type"] = utf8(oldType);
  fields["new_type"] = utf8(type);
  fields["vpn_status"] = utf8(status());
  fields["vpn_status_code"] = statusCode();
  fields["is_reasserting"] = isReasserting();
  fields["method"] = utf8(method());
  fields["server"] = utf8(selectedServerId());
  _eventLater(QStringLiteral("network_type_changed"), std::move(fields));
  notifyListeners();
  _verifyTunnelSoonAfterNetworkChange(type, oldType);
}

void VpnState::_handleEngineLog(const QVariantMap& event) {
  _observeEngineLogForStall(event);
  detach(_telemetry().recordNativeLog(event), [](std::exception_ptr) {});
}

// -----------------------------------------------------------------------------------------------
// Runtime reconciliation at launch

QCoro::Task<QString> VpnState::_readSharedDefaultLimited(QString key) {
  QCoro::Task<QString> reading =
      withTimeout(_ctx.scheduler(), _backend->getSharedDefault(key), kSharedReadLimitMs,
                  QStringLiteral("getSharedDefault(") + key + QStringLiteral(") timed out"));
  co_return co_await reading;
}

// Clears the engine payloads the host kept from another server, method or configuration, so
// that the next start cannot run them.
QCoro::Task<void> VpnState::_reconcileNativeRuntimeState(bool force) {
  if (_nativeRuntimeBusy()) co_return;
  co_await runFlow(_clearStaleNativeRuntime(force, FlowGuard(aliveToken())));
}

// A running connect writes the payloads for what is chosen now and starts its tunnel from them;
// the host reports that tunnel only a moment later.
bool VpnState::_nativeRuntimeBusy() const {
  return isConnected() || statusCode() == tunnel_status::connecting || isReasserting() ||
         autoReconnectPending() || _connect->connecting();
}

QCoro::Task<void> VpnState::_clearStaleNativeRuntime(bool force, FlowGuard guard) {
  try {
    const bool stale = co_await _nativeRuntimeLooksStale(force, guard);
    if (!stale || _nativeRuntimeBusy()) co_return;
    _log(QStringLiteral("clearing stale native runtime payloads — server=") + selectedServerId() +
         QStringLiteral(" method=") + bypassMethod());
    co_await guard(_backend->clearRuntimeState());
    co_await guard(_syncNativeSharedDefaults());
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("native runtime reconciliation failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("native_reconciliation_failed"), Json::object(),
                    errorText(failure));
  }
}

// The reads of each group are independent: they go out together and are taken in order.
QCoro::Task<bool> VpnState::_nativeRuntimeLooksStale(bool force, FlowGuard guard) {
  QCoro::Task<QString> readingMethod = _readSharedDefaultLimited(QStringLiteral("bypass_method"));
  QCoro::Task<QString> readingServer = _readSharedDefaultLimited(QStringLiteral("selected_server"));
  QCoro::Task<QString> readingConfig = _readSharedDefaultLimited(QStringLiteral("singbox_config"));
  const QString sharedMethod = co_await guard(std::move(readingMethod));
  const QString sharedServer = co_await guard(std::move(readingServer));
  const QString sharedConfig = co_await guard(std::move(readingConfig));
  if (force || (!sharedMethod.isEmpty() && sharedMethod != bypassMethod()) ||
      (!sharedServer.isEmpty() && sharedServer != selectedServerId()) ||
      catalog::_nativeConfigLooksStale(sharedConfig, selectedServerId())) {
    co_return true;
  }
  static const QStringList kLegacyKeys{
      QStringLiteral("vk_turn_link"), QStringLiteral("vk_turn_exit_addr"),
      QStringLiteral("vk_turn_wg_server_pubkey"), QStringLiteral("vk_turn_wg_client_privkey"),
      QStringLiteral("vk_turn_wg_client_ip")};
  std::vector<QCoro::Task<QString>> legacyReads;
  legacyReads.reserve(kLegacyKeys.size());
  for (const QString& key : kLegacyKeys) legacyReads.push_back(_readSharedDefaultLimited(key));
  for (QCoro::Task<QString>& reading : legacyReads) {
    const QString value = co_await guard(std::move(reading));
    if (!value.isEmpty()) co_return true;
  }
  co_return false;
}

}  // namespace kivo
