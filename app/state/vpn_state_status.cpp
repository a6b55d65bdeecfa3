// VpnState: host status tracking — status events, the last error after a drop, the session
// start and end, refreshStatus, traffic, latency, network and engine-log events, and the
// reconciliation of the host's runtime state at launch.

#include <QDateTime>
#include <QGuiApplication>
#include <QTimeZone>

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

QCoro::Task<void> VpnState::_handleStatusEvent(QVariantMap event) {
  auto alive = aliveToken();
  if (!alive) co_return;
  const auto parsed = parseStatusEvent(event);
  if (!parsed) {
    if (const auto alert = engineAlertOf(event)) {
      _log(QStringLiteral("NE alert: ") + *alert);
      _notice.show(*alert, NoticeReason::tunnelAlert);
      notifyListeners();
    }
    co_return;
  }

  // A tunnel coming up for a start that ended without one (unanswered in time, or refused after
  // its configuration was saved), after the user chose otherwise: nobody wants it, so it is
  // stopped and never shown as the user's connection.
  if (parsed->code != tunnel_status::disconnected &&
      _tunnel->nativeStatusCode() == tunnel_status::disconnected && _lateStartGivenUp()) {
    _log(QStringLiteral("status: ") + parsed->status +
         QStringLiteral(" of a start the user gave up, not taken"));
    // The kill switch's blocking pause ("Stopped" while reasserting) is the host holding traffic
    // back, and it is what the host answers a stop with: stopping it would go on for ever.
    if (parsed->code != tunnel_status::disconnecting && !parsed->reasserting) {
      detach(_stopGivenUpStart());
    }
    co_return;
  }
  if (tunnel_status::carriesTraffic(parsed->code, parsed->reasserting)) {
    // The tunnel of a late start that still runs what the user chose is the user's.
    _connect->forgetLateStart();
  }

  // The handler awaits in the middle; a later event may be handled meanwhile. Its steps that
  // shape the current session apply only while no newer event has been handled, so the newest
  // status always wins. The report of a session that ended still goes out.
  const quint64 sequence = _tunnel->nextStatusEvent();
  const auto newest = [this, sequence] { return _tunnel->isNewestStatusEvent(sequence); };
  const int previousCode = _tunnel->nativeStatusCode();
  const QString previousStatus = status();
  const bool previousReasserting = isReasserting();
  _tunnel->show(parsed->code, displayStatusFor(parsed->status), parsed->reasserting);

  if (wentDown(previousCode, parsed->code)) {
    _tunnel->clearLatencies();
    _protection->supersedeReads();
    if (protection().phase == VpnProtectionPhase::forwarding) {
      _resetProtectionToUnconfirmed(protection().requested ? protection().requested : killSwitch());
    }
    if (!manualStop() && !_connect->userDisconnectRequested()) detach(refreshProtection(true));
  }
  if (tunnel_status::carriesTraffic(parsed->code, parsed->reasserting))
    _notice.clear(NoticeReason::tunnelCarriesTraffic);

  _log(QStringLiteral("status: ") + previousStatus + QStringLiteral(" → ") + status() +
       QStringLiteral(" (") + QString::number(statusCode()) + QStringLiteral(") reasserting=") +
       boolText(isReasserting()) + QStringLiteral(" @ ") +
       QDateTime::fromMSecsSinceEpoch(_now(), QTimeZone::systemTimeZone())
           .toString(Qt::ISODateWithMs));

  {
    TelemetryContextUpdate update;
    update.method = method();
    update.networkType = networkType();
    update.selectedServer = selectedServerId();
    QCoro::Task<void> updating = _telemetry().updateContext(update);
    co_await updating;
    if (!alive) co_return;
  }
  notifyListeners();

  const int attempt = _epochs->connectAttemptId();
  // The host reports a reasserting tunnel as connecting: the session it belongs to was connected,
  // and a drop from there is a drop of a connected tunnel.
  const bool wasUp = previousCode == tunnel_status::connected ||
                     (previousCode == tunnel_status::connecting && previousReasserting);
  if (wasUp && parsed->code == tunnel_status::disconnecting && newest()) {
    _tunnel->markStoppingFromConnected();
  }
  const bool userStop = _connect->userDisconnectRequested() || manualStop();
  const bool expected =
      userStop || killSwitchChanging() || restartInProgress() || _proof->isSelfStop(attempt);

  if (wentDown(previousCode, parsed->code) && newest()) {
    const bool stoppingFromConnected = _tunnel->takeStoppingFromConnected();
    const bool fromConnected =
        wasUp || (previousCode == tunnel_status::disconnecting && stoppingFromConnected);
    if (!expected || userStop) {
      _finishGateEpisode(model_names::kSessionEnded);
    } else {
      _protection->markEpisodeRestarted();
    }
    if (expected && userStop) {
      // The user's stop ends the tunnel's error, not a kill-switch change's failure.
      if (!_protection->isChangeFailure(_notice.text()))
        _notice.clear(NoticeReason::userDisconnected);
      notifyListeners();
    } else if (!expected) {
      detach(_readLastErrorAfterStop(attempt));
    }
    if (fromConnected && !expected && !_connect->connecting() && !manualStop() && isActivated()) {
      _scheduleAutoReconnect();
    }
  }

  const bool startedReasserting =
      previousCode == tunnel_status::connected && !previousReasserting && parsed->reasserting;
  if (startedReasserting) {
    _eventLater(QStringLiteral("connection_reconnecting"), _baseFields());
  }

  if (previousCode == tunnel_status::connected &&
      (parsed->code != tunnel_status::connected || startedReasserting)) {
    QCoro::Task<void> leaving = _leaveConnected(parsed->status, parsed->code, previousReasserting,
                                                parsed->reasserting, expected);
    co_await leaving;
    if (!alive) co_return;
  }
  if (!newest()) co_return;

  if (parsed->code != tunnel_status::connected) {
    _cancelPostConnectSubscriptionRefresh();
    _stopTunnelHealthCheck();
    _protection->endSessionForwarding();
  }

  if (tunnel_status::carriesTraffic(parsed->code, parsed->reasserting)) {
    _tunnel->markConnectedAt(_now());
    _markAutoReconnectConnected();
    _startTunnelHealthCheck();
    _markTunnelEstablished();
    _tunnel->markSessionEstablished();
    _diagnostics->onConnected();
    {
      Json metrics = Json::object();
      metrics["connect_time_ms"] = _diagnostics->connectTimeMs();
      QCoro::Task<void> recording = _event(QStringLiteral("tunnel_established"), _baseFields(),
                                           QStringLiteral("info"), QString(), std::move(metrics));
      co_await recording;
      if (!alive) co_return;
    }
    _flushTelemetryLater(QStringLiteral("connected"));
    if (!newest()) co_return;
    _schedulePostConnectSubscriptionRefresh();
    detach(_readResolvedMode());
    detach(_showDebugLog());
  }
}

// The session ends when the tunnel leaves connected: the reason is read from the host's last
// error and reported, and the telemetry session is closed.
QCoro::Task<void> VpnState::_leaveConnected(QString eventStatus, int newCode, bool wasReasserting,
                                            bool nowReasserting, bool expected) {
  auto alive = aliveToken();
  // A connect began a session while a tunnel from before was still up, and that tunnel went down
  // before the session's own came up (the host restarts a running tunnel for new settings): the
  // session it belonged to was sealed when the new one began, and the new one has not connected.
  // Nothing of that end is written into the new session, nor is the new session ended.
  if (!_tunnel->sessionEstablished()) {
    _log(QStringLiteral("tunnel from before this session left connected; its session has ended"));
    co_return;
  }
  // Until its records are written, this is the current session: a new connect waits for it.
  const SessionEndInProgress ending(_sessionEndsOpen, _sessionEnded, _ctx.scheduler(), alive);
  const int attempt = _epochs->connectAttemptId();
  // The session that ended: a newer connected event may restart the clock while this awaits.
  const std::optional<qint64> connectedSince = _tunnel->connectedSince();
  const qint64 leftAt = _now();
  QString lastError;
  try {
    QCoro::Task<QString> reading = _backend->getLastError();
    lastError = co_await reading;
    if (!alive) co_return;
    if (!lastError.isEmpty()) _log(QStringLiteral("NE error at disconnect: ") + lastError);
  } catch (...) {
    if (!alive) co_return;
    const auto failure = std::current_exception();
    _log(QStringLiteral("NE error read at disconnect failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("disconnect_error_read_failed"), _baseFields());
    lastError.clear();
  }
  // The host hands its last error out once; the read one second after a drop finds it gone.
  if (!lastError.isEmpty()) _tunnel->rememberErrorAtDrop(attempt, lastError);

  const QString rawReason = lastError.isEmpty() ? eventStatus : lastError;
  const DisconnectReason reason = (_connect->userDisconnectRequested() || manualStop())
                                      ? DisconnectReason::userInitiated
                                      : disconnect_reason::classify(rawReason);
  const QString lifecycle = _appLifecycle();
  std::optional<SessionDiagnostics> session;
  {
    QCoro::Task<std::optional<SessionDiagnostics>> ending = _diagnostics->onDisconnected(rawReason);
    session = co_await ending;
    if (!alive) co_return;
  }
  Json metrics = Json::object();
  if (session) {
    metrics["connect_time_ms"] = session->connectTimeMs;
    metrics["session_duration_s"] = session->sessionDurationS;
  }
  if (connectedSince) {
    metrics["total_session_s"] = (leftAt - *connectedSince) / 1000;
  } else if (session) {
    metrics["total_session_s"] = session->sessionDurationS;
  }

  Json fields = Json::object();
  fields["disconnect_reason"] = utf8(disconnect_reason::name(reason));
  fields["raw_reason"] = utf8(eventStatus);
  fields["ne_error"] = lastError.isEmpty() ? std::string("(none)") : utf8(lastError);
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  fields["was_reasserting"] = wasReasserting;
  fields["is_reasserting"] = nowReasserting;
  fields["app_lifecycle"] = utf8(lifecycle);
  {
    Json interrupted = fields;
    interrupted["planned"] = expected;
    const bool byUser = reason == DisconnectReason::userInitiated;
    QCoro::Task<void> recording =
        _event(QStringLiteral("connection_interrupted"), std::move(interrupted),
               byUser ? QStringLiteral("info") : QStringLiteral("warning"), QString(), metrics);
    co_await recording;
    if (!alive) co_return;
  }
  if (reason != DisconnectReason::userInitiated && !expected) {
    Json unexpected = fields;
    unexpected["ne_error"] = lastError.isEmpty() ? std::string("(empty)") : utf8(lastError);
    _eventLater(QStringLiteral("connection_interrupted_unexpected"), std::move(unexpected),
                QStringLiteral("warning"),
                disconnect_reason::toSentryMessage(reason, lastError, eventStatus, method(),
                                                   networkType(), lifecycle),
                metrics);
  }
  {
    Json sessionMetrics = Json::object();
    if (session) {
      sessionMetrics["connect_time_ms"] = session->connectTimeMs;
      sessionMetrics["session_duration_s"] = session->sessionDurationS;
    }
    QCoro::Task<void> ending = _telemetry().endSession(
        newCode == tunnel_status::disconnected ? QStringLiteral("disconnected")
                                               : QStringLiteral("reasserting"),
        disconnect_reason::name(reason), std::move(sessionMetrics));
    co_await ending;
    if (!alive) co_return;
  }
  _flushTelemetryLater(QStringLiteral("status:") + eventStatus);
}

// Shows why the tunnel stopped, one second after an unexpected stop, unless the user, a manual
// stop, a restart, a kill-switch change, a new connect attempt or a reconnection made it moot.
QCoro::Task<void> VpnState::_readLastErrorAfterStop(int attempt) {
  auto alive = aliveToken();
  const Intent intent(*_epochs);
  const auto relevant = [&] {
    return alive && !_connect->userDisconnectRequested() && intent.holds(*_epochs, manualStop());
  };
  const auto superseded = [&](bool connectedEndsIt) {
    return !relevant() || _epochs->connectAttemptId() != attempt || _proof->isSelfStop(attempt) ||
           connectedEndsIt || restartInProgress() || _connect->connecting() || killSwitchChanging();
  };
  if (!relevant() || _proof->isSelfStop(attempt)) co_return;

  co_await sleep(_ctx.scheduler(), kLastErrorDelayMs);
  if (!alive || superseded(statusCode() == tunnel_status::connected)) co_return;

  QString text;
  try {
    QCoro::Task<QString> reading = _backend->getLastError();
    text = co_await reading;
  } catch (...) {
    if (!alive) co_return;
    _exceptionLater(std::current_exception(), QStringLiteral("vpn_last_error_read_failed"),
                    _baseFields());
    text = kUnexpectedStop;
  }
  if (!alive || superseded(isConnected())) co_return;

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
  auto alive = aliveToken();
  try {
    QCoro::Task<QString> reading = _backend->getSharedDefault(QStringLiteral("resolved_mode"));
    const QString resolved = co_await reading;
    if (!alive) co_return;
    if (!resolved.isEmpty()) {
      if (resolved == QLatin1String("singbox")) {
        _tunnel->setMethod(QStringLiteral("vless_reality"));
      } else {
        _tunnel->setMethod(resolved);
      }
      _diagnostics->setMethod(method());
    }
    QCoro::Task<QString> typing = _backend->getNetworkType();
    const QString type = co_await typing;
    if (!alive) co_return;
    _tunnel->setNetworkType(type);
    _diagnostics->setNetworkType(type);
    TelemetryContextUpdate update;
    update.method = method();
    update.networkType = networkType();
    QCoro::Task<void> updating = _telemetry().updateContext(update);
    co_await updating;
    if (!alive) co_return;
    notifyListeners();
  } catch (...) {
    if (!alive) co_return;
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
  auto alive = aliveToken();
  if (_disposed) co_return;
  try {
    QCoro::Task<QString> reading = _backend->getVPNStatus();
    const QString text = co_await reading;
    if (!alive) co_return;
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
    QCoro::Task<void> protecting = refreshProtection(true);
    co_await protecting;
    if (!alive) co_return;
    if (isConnected() && protection().phase != VpnProtectionPhase::requiresAction) {
      _resumeConfigLiveApply(QStringLiteral("attached to the running tunnel"), vpnRouteDown());
    }
    notifyListeners();
    QCoro::Task<void> rearming = _maybeRearmKillSwitchProtection();
    co_await rearming;
  } catch (...) {
    if (!alive) co_return;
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
  // A running connect writes the payloads for what is chosen now and starts its tunnel from them;
  // the host reports that tunnel only a moment later.
  const auto busy = [this] {
    return isConnected() || statusCode() == tunnel_status::connecting || isReasserting() ||
           autoReconnectPending() || _connect->connecting();
  };
  if (busy()) co_return;
  auto alive = aliveToken();
  try {
    QCoro::Task<QString> readingMethod = _readSharedDefaultLimited(QStringLiteral("bypass_method"));
    const QString sharedMethod = co_await readingMethod;
    if (!alive) co_return;
    QCoro::Task<QString> readingServer =
        _readSharedDefaultLimited(QStringLiteral("selected_server"));
    const QString sharedServer = co_await readingServer;
    if (!alive) co_return;
    QCoro::Task<QString> readingConfig =
        _readSharedDefaultLimited(QStringLiteral("singbox_config"));
    const QString sharedConfig = co_await readingConfig;
    if (!alive) co_return;

    bool stale = force || (!sharedMethod.isEmpty() && sharedMethod != bypassMethod()) ||
                 (!sharedServer.isEmpty() && sharedServer != selectedServerId()) ||
                 catalog::_nativeConfigLooksStale(sharedConfig, selectedServerId());
    if (!stale) {
      static const QStringList kLegacyKeys{
          QStringLiteral("vk_turn_link"), QStringLiteral("vk_turn_exit_addr"),
          QStringLiteral("vk_turn_wg_server_pubkey"), QStringLiteral("vk_turn_wg_client_privkey"),
          QStringLiteral("vk_turn_wg_client_ip")};
      for (const QString& key : kLegacyKeys) {
        QCoro::Task<QString> reading = _readSharedDefaultLimited(key);
        const QString value = co_await reading;
        if (!alive) co_return;
        if (!value.isEmpty()) {
          stale = true;
          break;
        }
      }
    }
    if (!stale || busy()) co_return;
    _log(QStringLiteral("clearing stale native runtime payloads — server=") + selectedServerId() +
         QStringLiteral(" method=") + bypassMethod());
    QCoro::Task<bool> clearing = _backend->clearRuntimeState();
    co_await clearing;
    if (!alive) co_return;
    QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
    co_await mirroring;
  } catch (...) {
    if (!alive) co_return;
    const auto failure = std::current_exception();
    _log(QStringLiteral("native runtime reconciliation failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("native_reconciliation_failed"), Json::object(),
                    errorText(failure));
  }
}

}  // namespace kivo
