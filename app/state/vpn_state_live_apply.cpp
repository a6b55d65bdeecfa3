// VpnState: the record of the settings the running engine was built with, and the live apply that
// hands changed routing settings to a running engine (reloaded in place or restarted).
//
// A live apply is idle, scheduled (3 s after the last edit), deferred (retried every 5 s while a
// start, stop or kill-switch change runs), parked (waiting for the guard, the user or the settle
// lease) or running. The three timers share the one timer of `LiveApplyState`, so at most one is
// pending.

#include <algorithm>

#include "app/state/built_settings.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/model/connect_state.h"
#include "app/state/model/live_apply_state.h"
#include "app/state/model/protection_tracker.h"
#include "app/state/model/session_epochs.h"
#include "app/state/model/startup_proof_state.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

// -----------------------------------------------------------------------------------------------
// Applied settings

std::optional<VpnState::BuiltSettings> VpnState::_parseBuiltSettings(
    const std::optional<QString>& fingerprint) {
  return _liveApply->parseBuiltSettings(fingerprint);
}

void VpnState::_recordAppliedSettings(const QString& fingerprint) {
  _liveApply->recordApplied(fingerprint);
  auto alive = aliveToken();
  detach(_prefs->setString(QStringLiteral("applied_settings_fingerprint"), fingerprint),
         [this, alive](std::exception_ptr failure) {
           if (!alive) return;
           _log(QStringLiteral("applied settings persist failed: ") + errorText(failure));
           _exceptionLater(failure, QStringLiteral("applied_settings_persist_failed"));
         });
  _noteAppliedByStart(fingerprint);
}

VpnState::BuiltSettings VpnState::_currentBuiltSettings() const {
  BuiltSettings settings;
  settings.ruBypass = ruBypass();
  settings.aiBypass = aiBypass();
  if (aiBypass()) {
    std::vector<std::string> domains;
    for (const QString& domain : bypassDomains()) domains.push_back(utf8(domain));
    for (const std::string& domain : engine_config::_effectiveAiBypassDomains(domains)) {
      settings.bypassDomains.insert(QString::fromStdString(domain));
    }
  }
  settings.adBlock = adBlock();
  settings.debugLogging = debugLogging();
  return settings;
}

bool VpnState::anyBypassOn() const {
  const std::optional<BuiltSettings>& applied = _liveApply->appliedSettings();
  return built_settings::anyBypass(applied ? *applied : _currentBuiltSettings());
}

bool VpnState::_settingsNarrowAppliedBypass() const {
  const std::optional<BuiltSettings>& applied = _liveApply->appliedSettings();
  if (!applied) return true;
  return built_settings::narrowedBy(*applied, _currentBuiltSettings());
}

void VpnState::_noteAppliedByStart(const QString& fingerprint) {
  if (!_liveApply->parked() || _settingsFingerprint(_resolveMode()) != fingerprint) return;
  const QString trigger = _liveApply->trigger();
  _liveApply->cancel();
  _liveApply->endEpisode();
  _log(QStringLiteral("config live-apply (") + trigger +
       QStringLiteral("): applied by this engine start"));
  Json fields = Json::object();
  fields["cause"] = "applied_by_start";
  fields["apply_trigger"] = utf8(trigger);
  _eventLater(QStringLiteral("config_live_apply_skipped"), std::move(fields));
}

// -----------------------------------------------------------------------------------------------
// Conditions

bool VpnState::_configLiveApplyCanRun() const {
  return isConnected() && !_connect->connecting() && !restartInProgress() &&
         !killSwitchChanging() && !_connect->disconnecting() && !_liveApply->running();
}

// The guard holds the tunnel (blocking or forwarding): the engine can be swapped under it without
// stopping the tunnel, so no packet leaves outside it meanwhile.
bool VpnState::_reloadsConfigInPlace() const {
  return killSwitch() && (protection().phase == VpnProtectionPhase::blocked ||
                          protection().phase == VpnProtectionPhase::forwarding);
}

// A guard that has only just started forwarding may still fall back to blocking; an apply waits
// until it has forwarded for one lease.
qint64 VpnState::_configLiveApplySettleRemaining() const {
  const std::optional<qint64> forwardingSince = _protection->forwardingSince();
  if (protection().phase != VpnProtectionPhase::forwarding || !forwardingSince) return 0;
  const qint64 since = _now() - *forwardingSince;
  if (since < 0) return kLiveApplyLeaseMs;
  return std::max<qint64>(0, kLiveApplyLeaseMs - since);
}

// -----------------------------------------------------------------------------------------------
// Scheduling

void VpnState::_startLiveApplyTimer(qint64 delayMs) {
  _liveApply->armTimer(_ctx.scheduler().after(delayMs, [this, alive = aliveToken()] {
    if (!alive) return;
    detach(_runConfigLiveApply());
  }));
}

void VpnState::_scheduleConfigLiveApply(const QString& trigger) {
  _liveApply->setTrigger(trigger);
  if (manualStop()) {
    _log(QStringLiteral("config live-apply skipped: manual stop"));
    Json fields = Json::object();
    fields["cause"] = "manual_stop";
    fields["apply_trigger"] = utf8(trigger);
    _eventLater(QStringLiteral("config_live_apply_skipped"), std::move(fields));
    return;
  }
  // Every edit restarts the delay, so a burst of edits gives one apply with the last trigger.
  _liveApply->restartEpisode();
  _startLiveApplyTimer(kLiveApplyDelayMs);
}

QCoro::Task<void> VpnState::_runConfigLiveApply() {
  if (_disposed) co_return;
  co_await runFlow(_runConfigLiveApplyFlow(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_runConfigLiveApplyFlow(FlowGuard guard) {
  const QString trigger = _liveApply->trigger();
  if (manualStop()) {
    _skipConfigLiveApplyForManualStop(trigger);
    co_return;
  }

  if (_configLiveApplyCanRun()) {
    if (_liveApply->appliedFingerprint() == _settingsFingerprint(_resolveMode())) {
      _reportConfigLiveApplyUnchanged(trigger);
      co_return;
    }
    _liveApply->setRunning(true);
    bool done = false;
    try {
      done = co_await guard(_runConfigLiveApplyNow(trigger));
    } catch (const FlowEnded&) {
      throw;
    } catch (...) {
      _liveApply->setRunning(false);
      throw;
    }
    _liveApply->setRunning(false);
    if (done) co_return;
  }

  const bool transient = _connect->connecting() || restartInProgress() || killSwitchChanging() ||
                         _connect->disconnecting() || statusCode() == tunnel_status::connecting ||
                         isReasserting() || autoReconnectPending() || _liveApply->running();
  if (transient) {
    const QString cause = killSwitchChanging() ? QStringLiteral("kill_switch_change")
                                               : QStringLiteral("not_connected");
    // A tunnel that reasserts for an hour retries every few seconds: the episode is recorded
    // once (again only when its cause changes), and its outcome report carries the count.
    if (_liveApply->deferTransient(cause)) _reportConfigLiveApplyDeferred(trigger, cause, cause);
    _startLiveApplyTimer(kLiveApplyRetryMs);
    co_return;
  }

  // The tunnel is simply down: the next connect builds with the new settings anyway.
  _liveApply->endEpisode();
  _log(QStringLiteral("config live-apply skipped: not connected"));
  Json fields = Json::object();
  fields["cause"] = "not_connected";
  fields["apply_trigger"] = utf8(trigger);
  fields["connected"] = isConnected();
  fields["connect_in_progress"] = _connect->connecting();
  Json metrics = Json::object();
  if (const int deferrals = _liveApply->takeDeferrals()) metrics["deferred_attempts"] = deferrals;
  _eventLater(QStringLiteral("config_live_apply_skipped"), std::move(fields),
              QStringLiteral("info"), QString(), std::move(metrics));
}

// -----------------------------------------------------------------------------------------------
// The apply itself

// What one live apply carries between its steps.
struct VpnState::LiveApplyRun {
  QString trigger{};
  bool wasParked = false;
  int triggerSerial = 0;
  QString mode{};
  VpnProtectionPhase phase = VpnProtectionPhase::unconfirmed;
  // The edit sends less traffic outside the tunnel than the running engine does.
  bool narrows = false;
  bool inPlace = false;
  // "in_place" or "restart".
  QString path{};
  bool acceptRouteDown = false;
  // What the user wanted when the restart began: the apply gives up once it moves on.
  std::optional<Intent> intent{};
  int selection = 0;
  QString chosenServer{};
  QString chosenMethod{};
  int restartGeneration = 0;
  qint64 started = 0;
  int appliedGeneration = 0;
  int connectGeneration = 0;
  // "applied" or "failed".
  QString outcome{};
  std::optional<QString> cause{};
  std::optional<QString> failureText{};
};

QCoro::Task<bool> VpnState::_runConfigLiveApplyNow(QString trigger) {
  LiveApplyRun run;
  run.trigger = trigger;
  run.wasParked = _liveApply->parked();
  run.triggerSerial = _liveApply->triggerSerial();
  co_return co_await runFlow(_applyConfigLive(run, FlowGuard(aliveToken())), true);
}

QCoro::Task<bool> VpnState::_applyConfigLive(LiveApplyRun& run, FlowGuard guard) {
  co_await guard(refreshProtection(true));
  if (_disposed) co_return true;
  if (manualStop()) {
    _skipConfigLiveApplyForManualStop(run.trigger);
    co_return true;
  }
  if (!(isConnected() && !_connect->connecting() && !restartInProgress() && !killSwitchChanging() &&
        !_connect->disconnecting())) {
    co_return false;
  }
  if (_liveApplyEndsBeforeRestart(run)) co_return true;

  _beginLiveApplyRestart(run);
  try {
    if (!co_await _restartWithNewSettings(run, guard)) {
      _endLiveApplyRestart(run);
      _log(QStringLiteral("config live-apply superseded by a newer intent"));
      co_return true;
    }
  } catch (...) {
    rethrowIfFlowEnded();
    guard.check();
    const auto failure = std::current_exception();
    _log(QStringLiteral("config live-apply failed: ") + errorText(failure));
    Json fields = Json::object();
    fields["apply_trigger"] = utf8(run.trigger);
    _exceptionLater(failure, QStringLiteral("config_live_apply_failed"), std::move(fields));
    run.outcome = QStringLiteral("failed");
    run.failureText = errorText(failure);
  }
  co_return co_await _finishConfigLiveApply(run, guard);
}

bool VpnState::_liveApplyEndsBeforeRestart(LiveApplyRun& run) {
  run.mode = _resolveMode();
  if (_liveApply->appliedFingerprint() == _settingsFingerprint(run.mode)) {
    // An engine start meanwhile has applied these settings and ended the park.
    if (run.wasParked && !_liveApply->parked()) return true;
    _reportConfigLiveApplyUnchanged(run.trigger);
    return true;
  }

  run.phase = protection().phase;
  run.narrows = _settingsNarrowAppliedBypass();
  // Only an edit that sends more traffic outside the tunnel needs the user's approval first.
  if (run.phase == VpnProtectionPhase::requiresAction && !run.narrows) {
    _deferConfigLiveApply(run.trigger, QStringLiteral("requires_action"),
                          QStringLiteral("the system protection setup needs the user"));
    return true;
  }
  run.inPlace = _reloadsConfigInPlace();
  run.path = run.inPlace ? QStringLiteral("in_place") : QStringLiteral("restart");
  return _liveApplyWaitsForGuard(run);
}

bool VpnState::_liveApplyWaitsForGuard(LiveApplyRun& run) {
  const bool guarded = run.inPlace || run.mode == QLatin1String("xhttp");
  if (guarded && vpnRouteDown()) {
    if (!run.narrows) {
      _deferConfigLiveApply(run.trigger, QStringLiteral("vpn_route_down"),
                            QStringLiteral("VPN route down, waiting for the guard"));
      return true;
    }
    _log(QStringLiteral("config live-apply (") + run.trigger +
         QStringLiteral("): VPN route down, but the edit narrows the bypass; applying now"));
    run.acceptRouteDown = true;
    return false;
  }
  if (!guarded || run.narrows) return false;
  const qint64 remaining = _configLiveApplySettleRemaining();
  if (remaining <= 0) return false;
  _log(QStringLiteral("config live-apply (") + run.trigger +
       QStringLiteral("): guard forwarding for less than one lease; ") + run.path +
       QStringLiteral(" in ") + QString::number(remaining) + QStringLiteral("ms"));
  _liveApply->park();
  _startLiveApplyTimer(remaining);
  return true;
}

void VpnState::_beginLiveApplyRestart(LiveApplyRun& run) {
  _liveApply->unpark();
  run.intent.emplace(*_epochs);
  run.selection = _epochs->selectionGeneration();
  run.chosenServer = selectedServerId();
  run.chosenMethod = bypassMethod();
  _log(QStringLiteral("config live-apply (") + run.trigger + QStringLiteral("): ") + run.path +
       QStringLiteral(" with the new settings"));
  run.restartGeneration = _epochs->beginRestart();
  notifyListeners();
  run.started = _elapsed();
  run.appliedGeneration = _liveApply->appliedGeneration();
  run.connectGeneration = _epochs->connectGeneration();
}

void VpnState::_endLiveApplyRestart(const LiveApplyRun& run) {
  _epochs->endRestart(run.restartGeneration);
  _liveApply->resetAttempts();
  notifyListeners();
}

bool VpnState::_liveApplyStillWanted(const LiveApplyRun& run) const {
  return !_disposed && run.intent->holds(*_epochs, manualStop()) &&
         _epochs->selectionGeneration() == run.selection &&
         selectedServerId() == run.chosenServer && bypassMethod() == run.chosenMethod;
}

QCoro::Task<bool> VpnState::_restartWithNewSettings(LiveApplyRun& run, FlowGuard guard) {
  if (!run.inPlace) {
    co_await guard(disconnect(DisconnectOptions::bySystem(true)));
    if (!_liveApplyStillWanted(run)) co_return false;
  }
  ConnectOptions options;
  options.autoReconnect = true;
  options.reloadInPlace = run.inPlace;
  options.acceptRouteDown = run.acceptRouteDown;
  // A restart that stopped the tunnel takes no tunnel it did not start for these settings.
  if (!run.inPlace) options.restartAfterAttempt = run.connectGeneration;
  co_await guard(connect(options));
  if (!_liveApplyStillWanted(run)) co_return false;
  if (statusCode() == tunnel_status::disconnected ||
      _liveApply->appliedGeneration() == run.appliedGeneration) {
    run.outcome = QStringLiteral("failed");
    co_return true;
  }
  run.outcome = QStringLiteral("applied");
  const std::optional<int> guardPending = _proof->guardPendingFor();
  if (guardPending && *guardPending > run.connectGeneration) {
    run.cause = QStringLiteral("vpn_route_down");
    _log(QStringLiteral("config live-apply (") + run.trigger +
         QStringLiteral("): applied; the VPN route is still down, the engine runs behind its "
                        "guard"));
  }
  co_return true;
}

QCoro::Task<bool> VpnState::_finishConfigLiveApply(LiveApplyRun& run, FlowGuard guard) {
  if (run.outcome == QLatin1String("failed")) {
    // A failed connect shows "Disconnected", but a reload that failed before the engine was
    // swapped leaves the host's tunnel running on its old configuration. The host's own status
    // is what the user sees; `error` keeps the failure, which reading a running tunnel clears.
    if (!run.failureText) run.failureText = _notice.text();
    co_await guard(refreshStatus());
    if (run.failureText) _notice.show(*run.failureText, NoticeReason::liveApplyFailed);
  }

  _endLiveApplyRestart(run);
  _reportConfigLiveApply(run.trigger, run.outcome, run.phase, run.cause, _elapsed() - run.started,
                         run.path);
  if (run.outcome == QLatin1String("applied")) {
    // An edit made while this apply ran keeps its own trigger for the apply that follows.
    _liveApply->clearTriggerUnlessNewerThan(run.triggerSerial);
    co_return true;
  }
  // The tunnel still runs: nothing is scheduled; a later resume or engine start applies the
  // settings.
  if (statusCode() != tunnel_status::disconnected) co_return true;
  // The restart left the tunnel down: auto-reconnect brings it back as after any drop.
  if (!manualStop() && isActivated() && !autoReconnectPending() && !_connect->connecting()) {
    _scheduleAutoReconnect();
  }
  co_return false;
}

// -----------------------------------------------------------------------------------------------
// Skips, deferrals and reports

void VpnState::_deferConfigLiveApply(const QString& trigger, const QString& cause,
                                     const QString& reason) {
  // No timer: a parked apply waits for a resume or for an engine start that applies it.
  _liveApply->parkDeferred();
  _reportConfigLiveApplyDeferred(trigger, cause, reason);
}

void VpnState::_reportConfigLiveApplyDeferred(const QString& trigger, const QString& cause,
                                              const QString& reason) {
  _log(QStringLiteral("config live-apply deferred: ") + reason + QStringLiteral(" (attempt ") +
       QString::number(_liveApply->attempt()) + QStringLiteral(")"));
  Json fields = Json::object();
  fields["cause"] = utf8(cause);
  fields["apply_trigger"] = utf8(trigger);
  fields["attempt"] = _liveApply->attempt();
  _eventLater(QStringLiteral("config_live_apply_deferred"), std::move(fields));
}

void VpnState::_reportConfigLiveApply(const QString& trigger, const QString& outcome,
                                      VpnProtectionPhase phase, const std::optional<QString>& cause,
                                      std::optional<qint64> elapsedMs,
                                      const std::optional<QString>& path) {
  Json fields = Json::object();
  fields["apply_trigger"] = utf8(trigger);
  fields["apply_outcome"] = utf8(outcome);
  if (path) fields["apply_path"] = utf8(*path);
  fields["protection_phase"] = utf8(protectionPhaseName(phase));
  if (cause) fields["cause"] = utf8(*cause);
  fields["kill_switch"] = killSwitch();
  fields["server"] = utf8(selectedServerId());
  Json metrics = Json::object();
  if (elapsedMs) metrics["elapsed_ms"] = *elapsedMs;
  if (const int deferrals = _liveApply->takeDeferrals()) metrics["deferred_attempts"] = deferrals;
  _eventLater(
      QStringLiteral("config_live_apply"), std::move(fields),
      outcome == QLatin1String("failed") ? QStringLiteral("warning") : QStringLiteral("info"),
      QString(), std::move(metrics));
}

void VpnState::_reportConfigLiveApplyUnchanged(const QString& trigger) {
  _liveApply->endEpisode();
  _log(QStringLiteral("config live-apply skipped: the running tunnel already uses these settings"));
  _reportConfigLiveApply(trigger, QStringLiteral("unchanged"), protection().phase);
}

void VpnState::_skipConfigLiveApplyForManualStop(const QString& trigger) {
  _liveApply->endEpisode();
  _log(QStringLiteral("config live-apply skipped: manual stop"));
  Json fields = Json::object();
  fields["cause"] = "manual_stop";
  fields["apply_trigger"] = utf8(trigger);
  _eventLater(QStringLiteral("config_live_apply_skipped"), std::move(fields));
}

// -----------------------------------------------------------------------------------------------
// Resuming

void VpnState::_resumeConfigLiveApply(const QString& reason, bool routeDown) {
  if (_disposed || manualStop() || !isConnected() || _liveApply->running() ||
      _liveApply->timerActive() || _connect->connecting() || restartInProgress() ||
      _connect->disconnecting()) {
    return;
  }
  if (_liveApply->parked()) {
    if (routeDown) return;
  } else {
    const std::optional<QString>& appliedFingerprint = _liveApply->appliedFingerprint();
    const std::optional<BuiltSettings>& applied = _liveApply->appliedSettings();
    if (!appliedFingerprint) return;
    const QString mode = _resolveMode();
    if (*appliedFingerprint == _settingsFingerprint(mode)) return;
    // The same settings, only the method resolves differently from the engine that runs.
    if (applied && applied->mode && _settingsFingerprint(*applied->mode) == *appliedFingerprint) {
      _noteConfigLiveApplyModeMismatch(*appliedFingerprint, *applied->mode);
      return;
    }
    if (_liveApply->launchRestore() && _settingsNarrowAppliedBypass()) {
      _resumeAfterLaunchRestore(_liveApply->launchRestore());
      return;
    }
    _liveApply->park();
    std::optional<QString> changed;
    if (applied) changed = built_settings::changedIn(*applied, _currentBuiltSettings());
    _liveApply->setTrigger(changed.value_or(QStringLiteral("bypass_list")));
  }
  _log(QStringLiteral("config live-apply resumed: ") + reason);
  _startLiveApplyTimer(kLiveApplyDelayMs);
}

void VpnState::_noteConfigLiveApplyModeMismatch(const QString& appliedFingerprint,
                                                const QString& engineMode) {
  const QString mode = _resolveMode();
  const QString key = engineMode + QLatin1Char('>') + mode + QLatin1Char(' ') + appliedFingerprint;
  if (!_liveApply->noteModeMismatch(key)) return;
  _log(QStringLiteral("config live-apply not resumed: the engine runs ") + engineMode +
       QStringLiteral(" with the current settings, the method resolves to ") + mode);
  Json fields = Json::object();
  fields["cause"] = "mode_mismatch";
  fields["engine_mode"] = utf8(engineMode);
  fields["mode"] = utf8(mode);
  _eventLater(QStringLiteral("config_live_apply_skipped"), std::move(fields));
}

void VpnState::_resumeAfterLaunchRestore(std::shared_ptr<SharedTask<void>> restore) {
  if (!_liveApply->beginRestoreWait()) return;
  _log(QStringLiteral("config live-apply: resume waits for the settings restore"));
  detach(_waitForLaunchRestore(std::move(restore)));
}

QCoro::Task<void> VpnState::_waitForLaunchRestore(std::shared_ptr<SharedTask<void>> restore) {
  co_await runFlow(_resumeOnceRestored(std::move(restore), FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_resumeOnceRestored(std::shared_ptr<SharedTask<void>> restore,
                                                FlowGuard guard) {
  try {
    co_await guard(*restore);
  } catch (...) {
    rethrowIfFlowEnded();
    // The restore reports its own failures.
  }
  _liveApply->endRestoreWait(restore);
  if (protection().phase == VpnProtectionPhase::requiresAction) co_return;
  _resumeConfigLiveApply(QStringLiteral("settings restore finished"), vpnRouteDown());
}

}  // namespace kivo
