// VpnState: auto-reconnect, exit failures, server and method switching.

#include "app/services/telemetry/telemetry_service.h"
#include "app/state/catalog/connection_methods.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/model/auto_reconnect.h"
#include "app/state/model/connect_state.h"
#include "app/state/model/selection.h"
#include "app/state/model/session_epochs.h"
#include "app/state/model/tunnel_status.h"
#include "app/state/model_names.h"
#include "app/state/reconnect_policy.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

namespace {

using model_names::kSessionEnded;

// The telemetry name of a chosen method's engine.
QString engineMethodOf(const QString& bypassMethod) {
  return bypassMethod == catalog::kXhttpMethod ? QStringLiteral("xhttp")
                                               : QStringLiteral("vless_reality");
}

}  // namespace

const QString& VpnState::selectedServerId() const { return _selection->selectedServerId(); }
const QString& VpnState::bypassMethod() const { return _selection->bypassMethod(); }
bool VpnState::restartInProgress() const { return _epochs->restartInProgress(); }
bool VpnState::autoReconnectPending() const { return _reconnect->pending(); }

// -----------------------------------------------------------------------------------------------
// Auto-reconnect

void VpnState::_scheduleAutoReconnect() {
  if (protection().phase == VpnProtectionPhase::requiresAction) {
    _cancelAutoReconnect();
    _log(QStringLiteral("auto-reconnect suppressed: system protection setup required"));
    return;
  }
  if (manualStop()) {
    _log(QStringLiteral("auto-reconnect suppressed: manual stop"));
    return;
  }

  const bool slow = reconnect::isSlowPhase(_reconnect->attempts());
  if (slow) {
    _log(QStringLiteral("auto-reconnect quick budget exhausted; continuing slow recovery"));
    Json fields = Json::object();
    fields["attempt"] = _reconnect->attempts();
    fields["max_attempts"] = _reconnect->maxAttempts();
    fields["server"] = utf8(selectedServerId());
    fields["method"] = utf8(method());
    fields["network_type"] = utf8(networkType());
    detach(_telemetry().captureMessage(QStringLiteral("Auto-reconnect exhausted after ") +
                                           QString::number(_reconnect->attempts()) +
                                           QStringLiteral(" attempts"),
                                       std::move(fields)),
           [](std::exception_ptr) {});
    if (!reconnect::_isUsablePhysicalNetworkType(networkType())) {
      // Nothing to reconnect over: the slow recovery waits until a usable network returns and
      // schedules again. An older timer must not fire meanwhile.
      _reconnect->disarm();
      notifyListeners();
      return;
    }
  }

  const qint64 delayMs =
      reconnect::autoReconnectDelayMs(_reconnect->attempts(), slow ? _random() : 0);
  const Intent intent(*_epochs);
  if (!slow) _reconnect->countAttempt();
  _log(QStringLiteral("auto-reconnect attempt ") + QString::number(_reconnect->attempts()) +
       QStringLiteral("/") + QString::number(reconnect::kQuickAttempts) + QStringLiteral(" in ") +
       QString::number(delayMs) + QStringLiteral("ms"));
  Json fields = Json::object();
  fields["attempt"] = _reconnect->attempts();
  fields["max_attempts"] = reconnect::kQuickAttempts;
  fields["delay_ms"] = delayMs;
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  _eventLater(slow ? QStringLiteral("connection_slow_reconnect")
                   : QStringLiteral("connection_auto_reconnect"),
              std::move(fields));

  _reconnect->beginPending();
  notifyListeners();
  _reconnect->armTimer(
      _ctx.scheduler().after(delayMs, [this, intent, slow] { _fireAutoReconnect(intent, slow); }));
}

void VpnState::_fireAutoReconnect(Intent intent, bool slow) {
  _reconnect->disarm();
  notifyListeners();
  if (!_disposed && !_connect->connecting() && !manualStop() && isActivated() &&
      (statusCode() == tunnel_status::connecting || statusCode() == tunnel_status::disconnecting)) {
    // The host is moving the tunnel by itself (on demand, or into the kill switch's hold): its
    // outcome decides, so the reconnect waits for it instead of being lost.
    _scheduleAutoReconnect();
    return;
  }
  if (_disposed || _connect->connecting() || statusCode() != tunnel_status::disconnected ||
      !isActivated() || protection().phase == VpnProtectionPhase::requiresAction || manualStop()) {
    return;
  }
  if (slow && !reconnect::_isUsablePhysicalNetworkType(networkType())) return;
  if (!intent.holds(*_epochs, manualStop())) {
    _log(QStringLiteral("auto-reconnect canceled by user disconnect"));
    return;
  }
  _log(QStringLiteral("auto-reconnect firing — attempt ") +
       QString::number(_reconnect->attempts()));
  detach(runFlow(_runAutoReconnectAttempt(intent, FlowGuard(aliveToken()))));
}

QCoro::Task<void> VpnState::_runAutoReconnectAttempt(Intent intent, FlowGuard guard) {
  auto result = std::make_shared<ConnectResult>();
  co_await guard(_connectReporting(ConnectOptions::automatic(), result));
  if (_disposed || result->end != ConnectResult::End::failed) co_return;
  // The tunnel the user wants is still down: the next attempt follows, as after a drop, unless
  // the user switched off or something newer (a connect, a restart, an armed reconnect) took over.
  if (!intent.holds(*_epochs, manualStop()) || !isActivated() || autoReconnectPending() ||
      _connect->connecting() || restartInProgress() ||
      statusCode() != tunnel_status::disconnected) {
    co_return;
  }
  _scheduleAutoReconnect();
}

void VpnState::_cancelAutoReconnect(bool resetAttempts) { _reconnect->cancel(resetAttempts); }

void VpnState::_markAutoReconnectConnected() {
  if (!_reconnect->markConnected()) return;
  // The counter survives a drop inside this window, so a flapping tunnel keeps backing off.
  _reconnect->armStableTimer(_ctx.scheduler().after(reconnect::kStableConnectionMs, [this] {
    const bool stable = isConnected() && !_connect->connecting();
    _reconnect->endStableWait(stable);
    if (stable) _log(QStringLiteral("auto-reconnect stable — resetting attempt counter"));
  }));
}

// -----------------------------------------------------------------------------------------------
// Exit failures

void VpnState::_recordExitFailure(const QString& reason, bool oncePerAttempt) {
  if (_disposed || manualStop()) return;
  if (!reconnect::_isUsablePhysicalNetworkType(networkType())) return;
  const qint64 now = _now();
  // Right after a network change a failed probe says more about the network than the exit.
  if (_tunnel->lastNetworkChangeAt() &&
      now - *_tunnel->lastNetworkChangeAt() < reconnect::kNetworkChangeGraceMs) {
    return;
  }
  if (oncePerAttempt) {
    if (!_reconnect->firstExitFailureOf(_epochs->connectAttemptId())) return;
  }
  _pruneExitFailureHistory(now);
  const int count = _reconnect->addExitFailure(selectedServerId(), now);
  if (count < reconnect::kExitFailureThreshold) return;

  _reconnect->clearExitFailures(selectedServerId());
  _log(QStringLiteral("exit instability threshold reached on ") + selectedServerId() +
       QStringLiteral(" (reason=") + reason + QStringLiteral(" failures=") +
       QString::number(count) + QStringLiteral("); staying on user-selected exit"));
  Json fields = Json::object();
  fields["server"] = utf8(selectedServerId());
  fields["reason"] = utf8(reason);
  fields["failures"] = count;
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  _eventLater(QStringLiteral("exit_failover_suppressed"), std::move(fields),
              QStringLiteral("warning"));
}

void VpnState::_recordExitEgressHealthy(const QString& serverId) {
  if (_disposed || !isConnected() || selectedServerId() != serverId) return;
  // A healthy probe only ages the history out; the server's recent failures still count.
  _pruneExitFailureHistory(_now());
}

void VpnState::_pruneExitFailureHistory(qint64 now) { _reconnect->pruneExitFailures(now); }

// -----------------------------------------------------------------------------------------------
// Server switch

QCoro::Task<void> VpnState::_updateTelemetryServer() {
  TelemetryContextUpdate update;
  update.selectedServer = selectedServerId();
  QCoro::Task<void> updating = _telemetry().updateContext(update);
  co_await updating;
}

QCoro::Task<void> VpnState::_takeSelectedServer(QString serverId, bool reconcile, FlowGuard guard) {
  _selection->choose(serverId);
  co_await guard(_persistSelectedServerId());
  co_await guard(_syncNativeSharedDefaults());
  if (reconcile) co_await guard(_reconcileNativeRuntimeState(true));
  co_await _updateTelemetryServer();
}

QCoro::Task<void> VpnState::selectServer(QString serverId) {
  if (_disposed) co_return;
  // The server already chosen: nothing changes, and nothing is restarted. Unless a switch to it
  // is still under way: it may yet fail and put the previous server back, and the user has just
  // asked for this one again.
  if (serverId == selectedServerId() && !_selection->switchingTo(serverId)) co_return;
  const int generation = _epochs->bumpSelection();
  _finishGateEpisode(kSessionEnded);
  const Intent intent(*_epochs);
  const QString methodAtStart = bypassMethod();
  const QString oldServerId = selectedServerId();

  _log(QStringLiteral("server: ") + oldServerId + QStringLiteral(" → ") + serverId);
  {
    Json fields = Json::object();
    fields["old_server"] = utf8(oldServerId);
    fields["new_server"] = utf8(serverId);
    fields["was_connected"] = isConnected();
    fields["method"] = utf8(method());
    _eventLater(QStringLiteral("server_switch_started"), std::move(fields));
  }
  // The preferences store is open for the model's whole life; the selection is re-tested here
  // all the same, as after every wait.
  if (_disposed || _epochs->selectionGeneration() != generation || bypassMethod() != methodAtStart)
    co_return;

  // A running connect or a tunnel on its way up builds (or runs) the old server's configuration,
  // and a restart under way (a method switch, say) gives up once the selection moves on: each is
  // restarted like a connected tunnel, so the new choice is what runs.
  // A kill-switch change restarts a tunnel that ran on the old server, as for a method choice,
  // and a tunnel that dropped and is to come back (the host may bring it back by itself) comes
  // back on the old one.
  // After the user's Off (its stop may still be running) nothing is restarted: the choice is
  // taken for the next connect.
  const bool switchedOff = manualStop() || _connect->userDisconnectRequested();
  if (!switchedOff &&
      (isConnected() || _connect->connecting() || statusCode() == tunnel_status::connecting ||
       isReasserting() || restartInProgress() ||
       (killSwitchChanging() && _tunnel->connectedOnce()) || autoReconnectPending())) {
    const QString trigger = method() == QLatin1String("xhttp")
                                ? method() + QStringLiteral("_mode")
                                : QStringLiteral("reconnect_required");
    QCoro::Task<void> switching = _switchServerWithReconnect(methodAtStart, oldServerId, generation,
                                                             serverId, trigger, intent);
    co_await switching;
    co_return;
  }

  co_await runFlow(_takeServerForNextConnect(serverId, FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_takeServerForNextConnect(QString serverId, FlowGuard guard) {
  co_await guard(_takeSelectedServer(serverId, /*reconcile=*/true, guard));
  // A start the host never answered may still bring up the server given up.
  co_await guard(_stopGivenUpStart());
  Json fields = Json::object();
  fields["selected_server"] = utf8(selectedServerId());
  _eventLater(QStringLiteral("server_selected"), std::move(fields));
  notifyListeners();
}

// What a server switch of a running tunnel carries between its steps.
struct VpnState::ServerSwitch {
  QString methodAtStart{};
  QString oldServerId{};
  int generation = 0;
  QString serverId{};
  QString trigger{};
  Intent intent;
  QString triggerMessage{};
  int restart = 0;
  int latestAttempt = 0;
  std::shared_ptr<ConnectResult> connected = std::make_shared<ConnectResult>();
  // A failure of the failure handling, rethrown once the restart flag is released.
  std::exception_ptr handlingFailure{};
};

QCoro::Task<void> VpnState::_switchServerWithReconnect(QString methodAtStart, QString oldServerId,
                                                       int generation, QString serverId,
                                                       QString trigger, Intent intent,
                                                       QString triggerMessage) {
  ServerSwitch run{.methodAtStart = methodAtStart,
                   .oldServerId = oldServerId,
                   .generation = generation,
                   .serverId = serverId,
                   .trigger = trigger,
                   .intent = intent,
                   .triggerMessage = triggerMessage};
  if (!_serverSwitchHolds(run)) co_return;
  co_await runFlow(_runServerSwitch(run, FlowGuard(aliveToken())));
}

bool VpnState::_serverSwitchHolds(const ServerSwitch& run) const {
  return !_disposed && run.intent.holds(*_epochs, manualStop()) &&
         _epochs->selectionGeneration() == run.generation && bypassMethod() == run.methodAtStart;
}

bool VpnState::_stillOnSwitchedServer(const ServerSwitch& run) const {
  return _serverSwitchHolds(run) && selectedServerId() == run.serverId;
}

QCoro::Task<void> VpnState::_runServerSwitch(ServerSwitch& run, FlowGuard guard) {
  co_await guard(_takeSelectedServer(run.serverId, /*reconcile=*/false, guard));
  if (!_stillOnSwitchedServer(run)) co_return;

  _log(run.trigger + QStringLiteral(" server switch: disconnect+reconnect to ") + run.serverId);
  run.restart = _epochs->beginRestart();
  _selection->beginServerSwitch(run.serverId, run.generation);
  run.latestAttempt = _epochs->connectGeneration();
  notifyListeners();

  std::exception_ptr failure;
  try {
    co_await _reconnectOnChosenServer(run, guard);
  } catch (...) {
    rethrowIfFlowEnded();
    failure = std::current_exception();
  }

  // The failure handling awaits too; whatever happens there, the restart flag is released below.
  if (failure) co_await _recoverFromServerSwitchFailure(run, failure, guard);
  guard.check();
  _epochs->endRestart(run.restart);
  _selection->endServerSwitch(run.generation);
  notifyListeners();
  if (run.handlingFailure) std::rethrow_exception(run.handlingFailure);
}

QCoro::Task<void> VpnState::_reconnectOnChosenServer(ServerSwitch& run, FlowGuard guard) {
  // A connect still running (its proof, say) holds the old server and the connect flag: it
  // ends first, stopping what it started.
  co_await guard(_supersedeRunningConnect());
  // The host refuses a stop while a kill-switch change runs, and the change's own restart
  // brings the tunnel back on the old server: the switch stops it once the change has ended.
  co_await guard(_awaitKillSwitchChanges(QStringLiteral("server switch")));
  // The user's On that waited behind the superseded connect may have begun meanwhile, for the
  // server chosen now: the switch takes its outcome (below) instead of stopping what it starts.
  if (!_connect->connecting()) co_await guard(disconnect(DisconnectOptions::bySystem(true)));
  if (!_stillOnSwitchedServer(run)) co_return;
  co_await guard(_connectReporting(ConnectOptions::forRestart(run.latestAttempt), run.connected));
  // Only a connect that really connected finishes the switch: one that failed, or that never
  // ran (another connect still running, protection waiting for the user's approval), fails
  // it; one that a newer user action overtook ends it without a verdict.
  if (_serverSwitchHolds(run) && run.connected->end == ConnectResult::End::failed) {
    throw StateError(run.connected->reason);
  }
  if (_serverSwitchHolds(run) && run.connected->end == ConnectResult::End::connected) {
    Json fields = Json::object();
    fields["old_server"] = utf8(run.oldServerId);
    fields["new_server"] = utf8(run.serverId);
    fields["method"] = utf8(method());
    fields["trigger"] = utf8(run.trigger);
    if (!run.triggerMessage.isEmpty()) fields["trigger_message"] = utf8(run.triggerMessage);
    _eventLater(QStringLiteral("server_switched_reconnect"), std::move(fields));
    _notice.clear(NoticeReason::serverSwitched);
    notifyListeners();
  }
}

QCoro::Task<void> VpnState::_recoverFromServerSwitchFailure(ServerSwitch& run,
                                                            std::exception_ptr failure,
                                                            FlowGuard guard) {
  guard.check();
  const QString text = errorText(failure);
  _log(run.trigger + QStringLiteral(" server switch failed: ") + text);
  Json fields = Json::object();
  fields["old_server"] = utf8(run.oldServerId);
  fields["new_server"] = utf8(run.serverId);
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  fields["trigger"] = utf8(run.trigger);
  _eventLater(QStringLiteral("server_switch_reconnect_failed"), std::move(fields),
              QStringLiteral("error"), text);
  _exceptionLater(failure, QStringLiteral("server_switch_reconnect_failed"), Json::object(), text);
  try {
    if (_stillOnSwitchedServer(run)) co_await guard(_stopUnansweredStart(*run.connected));
    if (_stillOnSwitchedServer(run)) {
      co_await guard(_takeSelectedServer(run.oldServerId, /*reconcile=*/false, guard));
    }
    if (_serverSwitchHolds(run)) {
      _notice.show(text, NoticeReason::serverSwitchFailed);
      notifyListeners();
      // A connect whose startup proof failed has already armed its own retry; a second one
      // would spend an attempt and double the first delay.
      if (!manualStop() && isActivated() && !autoReconnectPending()) _scheduleAutoReconnect();
    }
  } catch (...) {
    rethrowIfFlowEnded();
    run.handlingFailure = std::current_exception();
  }
}

// -----------------------------------------------------------------------------------------------
// Method switch

// What a method switch carries between its steps.
struct VpnState::MethodSwitch {
  QString oldMethod{};
  QString requested{};
  QString server{};
  Intent intent;
  int generation = 0;
  // Whether the tunnel runs or is coming up: only then is the engine restarted.
  bool wasActive = false;
  // The switch is still wanted: the user's intent, the selection, the server and the method.
  std::function<bool()> holds{};
  // Set once the restart starts: its 120 s limit clears it, so a late step of a timed-out restart
  // does nothing.
  std::shared_ptr<bool> running = std::make_shared<bool>(false);
  std::optional<int> restart{};
  std::optional<qint64> restartStarted{};
  std::shared_ptr<ConnectResult> connected = std::make_shared<ConnectResult>();
  // A failure of the failure handling, rethrown once the restart flag is released.
  std::exception_ptr handlingFailure{};

  qint64 elapsedMs(qint64 now) const { return restartStarted ? now - *restartStarted : 0; }
  Json fields() const {
    Json fields = Json::object();
    fields["old_method"] = utf8(oldMethod);
    fields["new_method"] = utf8(requested);
    fields["server"] = utf8(server);
    return fields;
  }
};

QCoro::Task<void> VpnState::switchMethod(QString requested) {
  if (_disposed) co_return;
  if (restartInProgress()) co_return;
  if (!_methodChoiceNeedsSwitch(requested)) co_return;
  MethodSwitch run = _beginMethodSwitch(requested);
  co_await runFlow(_runMethodSwitch(run, FlowGuard(aliveToken())));
}

bool VpnState::_methodChoiceNeedsSwitch(const QString& requested) {
  if ((requested != catalog::kDirectMethod && requested != catalog::kXhttpMethod) ||
      !availableMethods().contains(requested)) {
    _notice.show(QStringLiteral("Unsupported method: ") + requested,
                 NoticeReason::unsupportedMethod);
    notifyListeners();
    return false;
  }
  Json fields = Json::object();
  fields["method"] = utf8(requested);
  fields["old_method"] = utf8(bypassMethod());
  _eventLater(QStringLiteral("method_selected"), std::move(fields));
  return requested != bypassMethod();
}

VpnState::MethodSwitch VpnState::_beginMethodSwitch(const QString& requested) {
  const Intent intent(*_epochs);
  const int generation = _epochs->bumpSelection();
  _finishGateEpisode(kSessionEnded);
  MethodSwitch run{.oldMethod = bypassMethod(),
                   .requested = requested,
                   .server = selectedServerId(),
                   .intent = intent,
                   .generation = generation};
  run.holds = [this, alive = aliveToken(), intent, generation, server = run.server, requested] {
    return alive && !_disposed && intent.holds(*_epochs, manualStop()) &&
           _epochs->selectionGeneration() == generation && selectedServerId() == server &&
           bypassMethod() == requested;
  };

  // A connect still running (an auto-reconnect whose tunnel dropped during its proof, say) builds
  // the old method's engine, and a kill-switch change restarts the running tunnel on it: as for a
  // server choice, each is restarted like a running tunnel, unless the user has switched off.
  const bool switchedOff = manualStop() || _connect->userDisconnectRequested();
  run.wasActive = statusCode() != tunnel_status::disconnected || isReasserting() ||
                  (!switchedOff &&
                   (_connect->connecting() || (killSwitchChanging() && _tunnel->connectedOnce()) ||
                    autoReconnectPending()));
  _log(QStringLiteral("method: ") + run.oldMethod + QStringLiteral(" → ") + requested);
  Json fields = Json::object();
  fields["old_method"] = utf8(run.oldMethod);
  fields["new_method"] = utf8(requested);
  fields["was_connected"] = isConnected();
  fields["was_active"] = run.wasActive;
  fields["status_code"] = statusCode();
  fields["server"] = utf8(run.server);
  _eventLater(QStringLiteral("method_switch_started"), std::move(fields));
  return run;
}

QCoro::Task<void> VpnState::_runMethodSwitch(MethodSwitch& run, FlowGuard guard) {
  std::exception_ptr failure;
  try {
    co_await _storeMethodChoice(run, guard);
    if (!run.wasActive) {
      // A start the host never answered may still bring up the method given up.
      co_await guard(_stopGivenUpStart());
      co_return;
    }
    if (!run.holds()) co_return;
    co_await _restartOnChosenMethod(run, guard);
  } catch (...) {
    rethrowIfFlowEnded();
    failure = std::current_exception();
  }

  // The failure handling awaits too; whatever happens there, the restart flag is released below.
  if (failure) co_await _recoverFromMethodSwitchFailure(run, failure, guard);
  guard.check();
  *run.running = false;
  if (run.restart) _epochs->endRestart(*run.restart);
  notifyListeners();
  if (run.handlingFailure) std::rethrow_exception(run.handlingFailure);
}

QCoro::Task<void> VpnState::_storeMethodChoice(MethodSwitch& run, FlowGuard guard) {
  _selection->chooseMethod(run.requested);
  co_await guard(_prefs->setString(catalog::kBypassMethodKey, run.requested));
  co_await guard(_syncNativeSharedDefaults());
  if (run.wasActive) co_await guard(_reconcileNativeRuntimeState(true));
  TelemetryContextUpdate update;
  update.method = engineMethodOf(run.requested);
  co_await guard(_telemetry().updateContext(update));
  Json fields = Json::object();
  fields["method"] = utf8(run.requested);
  _eventLater(QStringLiteral("method_switched"), std::move(fields));
  notifyListeners();
}

QCoro::Task<void> VpnState::_restartOnChosenMethod(MethodSwitch& run, FlowGuard guard) {
  run.restart = _epochs->beginRestart();
  notifyListeners();
  run.restartStarted = _elapsed();
  *run.running = true;

  const std::function<bool()> stillWanted = [running = run.running, holds = run.holds] {
    return *running && holds();
  };
  try {
    co_await guard(withTimeout(
        _ctx.scheduler(),
        _restartForMethodSwitch(run.oldMethod, run.requested, stillWanted, run.connected),
        reconnect::kMethodRestartLimitMs,
        QStringLiteral("Switch to ") + run.requested + QStringLiteral(" did not finish")));
  } catch (...) {
    *run.running = false;
    throw;
  }
  // Completed only when its connect really connected (see the server switch).
  if (run.holds() && run.connected->end == ConnectResult::End::failed) {
    throw StateError(run.connected->reason);
  }
  if (run.holds() && run.connected->end == ConnectResult::End::connected) {
    Json metrics = Json::object();
    metrics["elapsed_ms"] = run.elapsedMs(_elapsed());
    _eventLater(QStringLiteral("mode_switch_completed"), run.fields(), QStringLiteral("info"),
                QString(), std::move(metrics));
  }
}

QCoro::Task<void> VpnState::_recoverFromMethodSwitchFailure(MethodSwitch& run,
                                                            std::exception_ptr failure,
                                                            FlowGuard guard) {
  guard.check();
  const QString text = errorText(failure);
  _log(QStringLiteral("switchMethod failed: ") + text);
  _exceptionLater(failure, QStringLiteral("mode_switch_failed"), Json::object(),
                  QStringLiteral("Switch ") + run.oldMethod + QStringLiteral(" → ") +
                      run.requested + QStringLiteral(" failed"));
  Json metrics = Json::object();
  metrics["elapsed_ms"] = run.elapsedMs(_elapsed());
  _eventLater(QStringLiteral("mode_switch_failed"), run.fields(), QStringLiteral("error"), text,
              std::move(metrics));
  try {
    co_await _restoreOldMethod(run, text, guard);
  } catch (...) {
    rethrowIfFlowEnded();
    run.handlingFailure = std::current_exception();
  }
}

QCoro::Task<void> VpnState::_restoreOldMethod(MethodSwitch& run, QString failureText,
                                              FlowGuard guard) {
  // The restart's own connect may still run (a time-out only stops waiting for it): it is
  // canceled and awaited, so its engine never outlives the switch. So is a connect the switch
  // superseded and stopped waiting for: it is still stopping its engine, and the reconnect
  // below must not take it for a connect that will bring the tunnel up.
  run.connected->canceled = true;
  if (_connect->connecting() && _runningConnect &&
      (_runningConnect == run.connected || _runningConnect->canceled)) {
    co_await guard(_supersedeRunningConnect());
  }
  if (run.holds()) co_await guard(_stopUnansweredStart(*run.connected));
  if (!run.holds()) co_return;
  _selection->restoreMethod(run.oldMethod);
  co_await guard(_prefs->setString(catalog::kBypassMethodKey, run.oldMethod));
  co_await guard(_syncNativeSharedDefaults());
  if (_disposed || run.intent.switchedOffSince(*_epochs) ||
      _epochs->selectionGeneration() != run.generation) {
    co_return;
  }
  _notice.show(QStringLiteral("Mode switch failed: ") + failureText,
               NoticeReason::methodSwitchFailed);
  // The user asked for a connected VPN: as after a failed server switch, it comes back on the
  // method that was restored (unless a failed connect already armed a retry). A tunnel the host
  // is still bringing up by itself may end held: the reconnect waits for its outcome.
  if (!manualStop() && isActivated() && !autoReconnectPending() && !_connect->connecting() &&
      statusCode() != tunnel_status::connected) {
    _scheduleAutoReconnect();
  }
}

QCoro::Task<void> VpnState::_restartForMethodSwitch(QString oldMethod, QString newMethod,
                                                    std::function<bool()> stillWanted,
                                                    std::shared_ptr<ConnectResult> connected) {
  co_await runFlow(_methodRestartSteps(std::move(oldMethod), std::move(newMethod),
                                       std::move(connected),
                                       FlowGuard(aliveToken(), std::move(stillWanted))));
}

QCoro::Task<void> VpnState::_methodRestartSteps(QString oldMethod, QString newMethod,
                                                std::shared_ptr<ConnectResult> connected,
                                                FlowGuard guard) {
  guard.check();
  const int latestAttempt = _epochs->connectGeneration();
  // A connect still running for the old method ends first (as for a server switch).
  co_await guard(_supersedeRunningConnect());
  // As for a server switch: the host refuses a stop while a kill-switch change runs, and the
  // change's restart brings the tunnel back on the old method.
  co_await guard(_awaitKillSwitchChanges(QStringLiteral("method switch")));
  const quint64 stoppedReportsBefore = _tunnel->stoppedReports();
  {
    std::exception_ptr stopFailure;
    try {
      co_await guard(disconnect(DisconnectOptions::bySystem(true)));
    } catch (...) {
      rethrowIfFlowEnded();
      stopFailure = std::current_exception();
    }
    // The user's On came while the switch stopped the old engine, and its connect brought the
    // tunnel up on the method the switch set, so the stop could not see it down: the switch
    // takes that connect's outcome (running, or connected on the new engine by a start made
    // since the switch began) instead of failing beside it.
    if (stopFailure && !_otherConnectRuns(connected)) {
      if (isConnected() && _connect->lastStartedAttempt() > latestAttempt &&
          method() == engineMethodOf(newMethod)) {
        connected->end = ConnectResult::End::connected;
        connected->attempt = _connect->lastStartedAttempt();
        co_return;
      }
      std::rethrow_exception(stopFailure);
    }
  }
  if (reconnect::_isXhttpEngineBoundarySwitch(oldMethod, newMethod)) {
    // Its failure is the switch's even when the switch is no longer wanted: awaited as it is.
    QCoro::Task<void> preparing =
        _prepareXhttpEngineBoundaryRestart(newMethod, guard, oldMethod, stoppedReportsBefore);
    co_await preparing;
  }
  guard.check();
  if (_otherConnectRuns(connected)) {
    // The user's On came while the switch was settling: that connect already runs on the method
    // the switch set, so the switch takes its outcome instead of failing beside it.
    const std::shared_ptr<ConnectResult> running = _runningConnect;
    SharedTask<void> finishing = _connect->connectFinished()->future();
    co_await finishing;
    connected->end = running->end;
    connected->reason = running->reason;
    connected->attempt = running->attempt;
    co_return;
  }
  QCoro::Task<void> connecting =
      _connectReporting(ConnectOptions::forRestart(latestAttempt), connected);
  co_await connecting;
}

bool VpnState::_otherConnectRuns(const std::shared_ptr<ConnectResult>& own) const {
  return _connect->connecting() && _runningConnect && _connect->connectFinished() &&
         _runningConnect != own;
}

// The two engines share the tunnel: the new one starts only once the old one is down and the
// host has dropped the old engine's runtime state.
QCoro::Task<void> VpnState::_prepareXhttpEngineBoundaryRestart(QString newMethod, FlowGuard guard,
                                                               QString oldMethod,
                                                               quint64 stoppedReportsBefore) {
  const qint64 started = _elapsed();
  // A failure of the wait is the switch's even when the switch is no longer wanted.
  co_await runFlow(_waitForNativeStoppedBeforeModeRestart(
      newMethod, oldMethod, stoppedReportsBefore, FlowGuard(aliveToken())));
  guard.check();
  co_await guard(_reconcileNativeRuntimeState(true));
  co_await guard.pause(_ctx.scheduler(), reconnect::kEngineBoundarySettleMs);
  Json fields = Json::object();
  fields["old_method"] = utf8(oldMethod);
  fields["new_method"] = utf8(newMethod);
  fields["server"] = utf8(selectedServerId());
  Json metrics = Json::object();
  metrics["elapsed_ms"] = _elapsed() - started;
  metrics["settle_ms"] = reconnect::kEngineBoundarySettleMs;
  _eventLater(QStringLiteral("mode_switch_engine_boundary_ready"), std::move(fields),
              QStringLiteral("info"), QString(), std::move(metrics));
}

QCoro::Task<void> VpnState::_waitForNativeStoppedBeforeModeRestart(QString newMethod,
                                                                   QString oldMethod,
                                                                   quint64 stoppedReportsBefore,
                                                                   FlowGuard guard) {
  const QString switchText = oldMethod + QStringLiteral(" → ") + newMethod;
  const qint64 started = _elapsed();
  std::optional<QString> lastStatus;
  while (true) {
    QString hostStatus;
    std::exception_ptr failure;
    try {
      hostStatus = co_await guard(withTimeout(_ctx.scheduler(), _backend->getVPNStatus(),
                                              reconnect::kNativeStatusReadLimitMs,
                                              QStringLiteral("getVPNStatus timed out")));
    } catch (...) {
      rethrowIfFlowEnded();
      failure = std::current_exception();
    }
    Json fields = Json::object();
    fields["old_method"] = utf8(oldMethod);
    fields["new_method"] = utf8(newMethod);
    fields["server"] = utf8(selectedServerId());
    if (failure) {
      const QString text = errorText(failure);
      _exceptionLater(failure, QStringLiteral("mode_switch_native_stop_check_failed"), fields,
                      text);
      throw Exception(QStringLiteral("Native VPN status check failed during ") + switchText +
                      QStringLiteral(" switch: ") + text);
    }
    lastStatus = hostStatus.trimmed();
    if (reconnect::isNativeStoppedStatus(*lastStatus)) co_return;
    // The old engine's tunnel stopped, and the host brought one back by itself before this poll
    // looked: waiting for it to stop would only fail the switch. The switch's connect stops it
    // and starts the new engine.
    if (_tunnelBackSinceStop(stoppedReportsBefore)) {
      _log(QStringLiteral("method switch: the host stopped the old engine and a tunnel came back "
                          "by itself (last status: ") +
           *lastStatus + QStringLiteral(")"));
      co_return;
    }

    const qint64 waited = _elapsed() - started;
    if (waited >= reconnect::kNativeStopWaitMs) {
      const QString message = QStringLiteral("Native VPN did not stop before ") + switchText +
                              QStringLiteral(" restart");
      fields["last_native_status"] = utf8(*lastStatus);
      Json metrics = Json::object();
      metrics["wait_ms"] = waited;
      _eventLater(QStringLiteral("mode_switch_native_stop_timeout"), std::move(fields),
                  QStringLiteral("error"), message, std::move(metrics));
      throw Exception(message + QStringLiteral(" (last status: ") + *lastStatus +
                      QStringLiteral(")"));
    }
    co_await guard.pause(_ctx.scheduler(), reconnect::kNativeStopPollMs);
  }
}

}  // namespace kivo
