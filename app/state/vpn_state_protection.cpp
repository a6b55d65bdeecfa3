// VpnState: the library's view of the host's kill switch. The host enforces it (the guard); the
// model reads the guard's state one read at a time, tracks how long it blocks, records each
// closure of the protection gate during a connected session, applies the user's kill-switch
// changes through the host one after another, re-arms an unenforced kill switch while the
// tunnel is stopped, and gives the screens a summary.

#include <algorithm>

#include "app/l10n/app_localizations.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/model/connect_state.h"
#include "app/state/model/protection_tracker.h"
#include "app/state/model/tunnel_status.h"
#include "app/state/model_names.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

namespace {

const QString kKillSwitchKey = QStringLiteral("kill_switch");

// The parts of a snapshot whose change the screens show.
bool shownDifferently(const VpnProtectionSnapshot& a, const VpnProtectionSnapshot& b) {
  return a.phase != b.phase || a.message != b.message || a.requested != b.requested ||
         a.vpnRouteDown() != b.vpnRouteDown() || a.bypassBlocked() != b.bypassBlocked();
}

bool enforcing(VpnProtectionPhase phase) {
  return phase == VpnProtectionPhase::blocked || phase == VpnProtectionPhase::forwarding;
}

// The kill-switch value the guard holds, when the snapshot tells one.
std::optional<bool> hostKillSwitch(const VpnProtectionSnapshot& snapshot) {
  if (snapshot.requested) return snapshot.requested;
  if (enforcing(snapshot.phase)) return true;
  if (snapshot.phase == VpnProtectionPhase::off) return false;
  return std::nullopt;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// The state the screens read

bool VpnState::killSwitch() const { return _protection->killSwitch(); }
bool VpnState::killSwitchChanging() const { return _protection->killSwitchChanging(); }
const VpnProtectionSnapshot& VpnState::protection() const { return _protection->protection(); }
bool VpnState::blockProlonged() const { return _protection->blockProlonged(); }

// -----------------------------------------------------------------------------------------------
// Reading the guard

QCoro::Task<void> VpnState::refreshProtection(bool force) {
  if (_disposed) co_return;
  if (killSwitchChanging()) {
    if (force) _protection->askRefreshAfterChange();
    co_return;
  }
  if (_protection->refreshInFlight()) {
    if (force) _protection->askRefreshAgain();
    SharedTask<void> inflight = *_protection->refreshInFlight();
    co_await inflight;
    co_return;
  }
  Completer<void> done(_ctx.scheduler());
  _protection->beginRefresh(done.future());
  co_await runFlow(_readProtectionUntilSettled(FlowGuard(aliveToken())));
  done.complete();
}

QCoro::Task<void> VpnState::_readProtectionUntilSettled(FlowGuard guard) {
  do {
    _protection->clearRefreshAgain();
    co_await guard(_readProtection());
  } while (_protection->refreshAgainAsked() && !_disposed && !killSwitchChanging());
  // A forced reader that arrived during the last read while a change started: the change's end
  // reads again.
  if (_protection->refreshAgainAsked() && killSwitchChanging() && !_disposed) {
    _protection->askRefreshAfterChange();
  }
  _protection->endRefresh();
}

// The host's guard is the truth about the kill switch: adopt what it holds. A host that reads
// as off without an intent of its own has not taken the start-up default yet. Answers whether
// the model's kill switch changed.
QCoro::Task<bool> VpnState::_adoptHostKillSwitch(VpnProtectionSnapshot snapshot) {
  const std::optional<bool> held = hostKillSwitch(snapshot);
  const bool defaultNotTaken = _protection->defaultPending() && !snapshot.requested &&
                               snapshot.phase == VpnProtectionPhase::off;
  if (!held || *held == killSwitch() || defaultNotTaken) co_return false;
  _protection->adoptKillSwitch(*held);
  QCoro::Task<bool> storing = _prefs->setBool(kKillSwitchKey, *held);
  co_await storing;
  co_return true;
}

QCoro::Task<void> VpnState::_readProtection() {
  co_await runFlow(_readProtectionOnce(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_readProtectionOnce(FlowGuard guard) {
  const int generation = _protection->generation();
  const int changes = _protection->changesBegun();
  const SessionKey key = _sessionKey();
  const qint64 startedAt = _now();
  try {
    const VpnProtectionSnapshot snapshot = co_await guard(
        withTimeout(_ctx.scheduler(), _backend->getProtectionState(), kProtectionReadLimitMs,
                    QStringLiteral("getProtectionState timed out")));
    // A kill-switch change, a stop or a proof installed something newer meanwhile: the snapshot
    // is not installed. The kill switch the host holds is still the truth unless a change has
    // begun since (a drop or a stop does not change it); without it, a change the host refused
    // while a drop overtook every read would leave the model showing the user's wish.
    if (_protection->generation() != generation) {
      if (_protection->changesBegun() == changes && !killSwitchChanging()) {
        const bool adopted = co_await guard(_adoptHostKillSwitch(snapshot));
        if (adopted && !_disposed) notifyListeners();
      }
      co_return;
    }
    const bool sameSession = _sessionKey() == key;
    if (sameSession && isConnected() && !manualStop()) {
      _nativeFailureEvidenceForSession().observe(snapshot);
    }
    bool changed = shownDifferently(protection(), snapshot);
    _protection->install(snapshot);
    _trackProtectionBlock(snapshot.phase == VpnProtectionPhase::blocked);
    if (sameSession) _observeGate(snapshot, startedAt);
    changed |= co_await guard(_adoptHostKillSwitch(snapshot));
    if (changed && !_disposed) notifyListeners();
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    if (_sessionKey() == key) _protection->resetEvidence();
    if (_protection->generation() == generation) {
      _protection->install(VpnProtectionSnapshot());
      notifyListeners();
    }
    _exceptionLater(failure, QStringLiteral("kill_switch_status_failed"));
  }
}

void VpnState::_installProtection(const VpnProtectionSnapshot& snapshot,
                                  std::optional<qint64> observedAt) {
  _protection->install(snapshot);
  _trackProtectionBlock(snapshot.phase == VpnProtectionPhase::blocked);
  _observeGate(snapshot, observedAt);
}

void VpnState::_installExternalRead(const VpnProtectionSnapshot& snapshot,
                                    std::optional<qint64> observedAt) {
  _protection->supersedeReads();
  _installProtection(snapshot, observedAt);
}

void VpnState::_resetProtectionToUnconfirmed(std::optional<bool> requested) {
  _protection->resetToUnconfirmed(requested);
  _trackProtectionBlock(false);
}

// No timer of its own: the test runs whenever a snapshot is installed.
void VpnState::_trackProtectionBlock(bool blocked) {
  const auto change = _protection->trackBlock(blocked, _now(), kBlockProlongedMs);
  if (change == ProtectionTracker::BlockChange::none) return;
  notifyListeners();
  if (change == ProtectionTracker::BlockChange::ended) return;
  Json fields = Json::object();
  fields["method"] = utf8(method());
  _eventLater(QStringLiteral("kill_switch_block_prolonged"), std::move(fields),
              QStringLiteral("warning"));
}

// -----------------------------------------------------------------------------------------------
// Native failure evidence

NativeProbeFailureEvidence VpnState::_newNativeFailureEvidence() const {
  Scheduler* scheduler = &_ctx.scheduler();
  return NativeProbeFailureEvidence([scheduler] { return scheduler->now(); });
}

NativeProbeFailureEvidence& VpnState::_nativeFailureEvidenceForSession() {
  return _protection->evidenceFor(_sessionKey());
}

// -----------------------------------------------------------------------------------------------
// The protection gate

QString VpnState::_gateClosedReason(const VpnProtectionSnapshot& snapshot) {
  const QStringList& known = protectionGateFieldValues()[QStringLiteral("closed_reason")];
  if (snapshot.reason && known.contains(*snapshot.reason)) return *snapshot.reason;
  if (!snapshot.reason && snapshot.paused == true) return QStringLiteral("held");
  return QStringLiteral("unknown");
}

bool VpnState::_isLiveGuardBlock(const VpnProtectionSnapshot& snapshot) {
  return snapshot.phase == VpnProtectionPhase::blocked && snapshot.paused == false &&
         snapshot.generation.has_value() && snapshot.reason == QStringLiteral("vpn_unavailable");
}

void VpnState::_observeGate(const VpnProtectionSnapshot& snapshot,
                            std::optional<qint64> observedAt) {
  if (_disposed) return;
  const qint64 at = observedAt.value_or(_now());

  // The live apply's settle lease reads how long the guard has forwarded with one generation.
  _protection->observeForwarding(snapshot, at);

  const bool connected = isConnected();
  switch (snapshot.phase) {
    case VpnProtectionPhase::unconfirmed:
    case VpnProtectionPhase::requiresAction:
      return;
    case VpnProtectionPhase::off:
      _finishGateEpisode(model_names::kSessionEnded, at);
      _resumeConfigLiveApply(QStringLiteral("protection off"), vpnRouteDown());
      return;
    case VpnProtectionPhase::blocked: {
      _trackProtectionBlock(true);
      if (_protection->foldIntoEpisode(snapshot)) return;
      // Only a gate that closes on a session that was already flowing is an episode; a guard
      // that has not forwarded yet is still coming up.
      if (!_protection->guardForwardedThisSession() || !connected || manualStop() ||
          restartInProgress() || _connect->connecting() || _connect->disconnecting() ||
          killSwitchChanging()) {
        return;
      }
      qint64 startedAt = at;
      if (snapshot.unhealthySince && *snapshot.unhealthySince < at) {
        startedAt = *snapshot.unhealthySince;
        if (const auto lastForward = _protection->lastGuardForwardAt()) {
          startedAt = std::max(startedAt, *lastForward);
        }
      }
      GateEpisode episode;
      episode.startedAt = startedAt;
      episode.closedReason = _gateClosedReason(snapshot);
      _protection->openEpisode(episode);
      _protection->foldIntoEpisode(snapshot);
      _log(QStringLiteral("protection gate closed: ") + episode.closedReason +
           (snapshot.vpnRouteDown() ? QStringLiteral(" (bypass still allowed)") : QString()));
      return;
    }
    case VpnProtectionPhase::forwarding:
      _protection->noteGuardForwarded(connected, at);
      _trackProtectionBlock(false);
      _endBlockedRepairEpisode();
      _finishGateEpisode(QStringLiteral("reopened"), at);
      if (connected) _onGuardForwarding();
      _resumeConfigLiveApply(QStringLiteral("guard forwards again"), vpnRouteDown());
      return;
  }
}

void VpnState::_finishGateEpisode(const QString& endedBy, std::optional<qint64> at) {
  const std::optional<GateEpisode> ended = _protection->takeEpisode();
  if (!ended) return;
  const GateEpisode& episode = *ended;
  const qint64 end = at.value_or(_now());
  const qint64 durationMs = std::max<qint64>(0, end - episode.startedAt);
  _log(QStringLiteral("protection gate episode ended (") + endedBy + QStringLiteral(") after ") +
       QString::number(durationMs) + QStringLiteral("ms: closed_reason=") + episode.closedReason +
       QStringLiteral(" failure_phase=") + episode.failurePhase.value_or(QStringLiteral("-")) +
       QStringLiteral(" failure_kind=") + episode.failureKind.value_or(QStringLiteral("-")) +
       QStringLiteral(" relay_reachable=") + boolText(episode.relayReachable) +
       QStringLiteral(" restarted=") + boolText(episode.restarted));
  Json fields = Json::object();
  fields["closed_reason"] = utf8(episode.closedReason);
  if (episode.failurePhase) fields["failure_phase"] = utf8(*episode.failurePhase);
  if (episode.failureKind) fields["failure_kind"] = utf8(*episode.failureKind);
  fields["relay_reachable"] = episode.relayReachable;
  fields["restarted"] = episode.restarted;
  fields["bypass_on"] = anyBypassOn();
  fields["ended_by"] = utf8(endedBy);
  fields["server"] = utf8(selectedServerId());
  Json metrics = Json::object();
  metrics["duration_ms"] = durationMs;
  _eventLater(QStringLiteral("protection_gate_episode"), std::move(fields), QStringLiteral("info"),
              QString(), std::move(metrics));
}

// -----------------------------------------------------------------------------------------------
// Kill-switch changes

QCoro::Task<void> VpnState::setKillSwitch(bool enabled) {
  auto alive = aliveToken();
  // Each change starts when the one before it has finished, however that ended.
  QCoro::Task<void> queued = _protection->runChange([this, alive, enabled]() -> QCoro::Task<void> {
    if (!alive) return []() -> QCoro::Task<void> { co_return; }();
    return _changeKillSwitch(enabled);
  });
  co_await queued;
}

// What one kill-switch change carries between its steps.
struct VpnState::KillSwitchChange {
  // What the decision of a kill-switch change came to.
  enum class Outcome { intentSaved, setupRequired, applied };

  bool enabled = false;
  int generation = 0;
  // A drop while the change runs is taken for the change's own restart of the tunnel.
  bool tunnelWasUp = false;
  // The host took the change.
  bool applied = false;
  // Overtaken by a newer intent (a manual stop, a stop of the tunnel) whose snapshot this change
  // must not overwrite.
  bool stale = false;
  Outcome outcome = Outcome::applied;
  VpnProtectionPhase phase = VpnProtectionPhase::unconfirmed;
  // The notices shown before the change began: only those are the change's to clear.
  quint64 noticesBefore = 0;
};

QCoro::Task<void> VpnState::_changeKillSwitch(bool enabled) {
  if (_disposed) co_return;
  _finishGateEpisode(model_names::kSessionEnded);
  KillSwitchChange change;
  change.enabled = enabled;
  change.generation = _protection->beginChange();
  change.tunnelWasUp = statusCode() != tunnel_status::disconnected && !manualStop();
  change.noticesBefore = _notice.shownCount();
  notifyListeners();
  _log(QStringLiteral("killSwitch requested: ") + boolText(killSwitch()) + QStringLiteral(" → ") +
       boolText(enabled));
  co_await runFlow(_runKillSwitchChange(change, FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_runKillSwitchChange(KillSwitchChange& change, FlowGuard guard) {
  try {
    co_await _askHostForKillSwitch(change, guard);
  } catch (...) {
    rethrowIfFlowEnded();
    guard.check();
    const auto failure = std::current_exception();
    _notice.show(errorText(failure), NoticeReason::killSwitchFailed);
    _protection->noteChangeFailure(*_notice.text());
    Json fields = Json::object();
    fields["requested"] = change.enabled;
    fields["previous"] = killSwitch();
    _exceptionLater(failure, QStringLiteral("kill_switch_change_failed"), std::move(fields));
  }

  guard.check();
  _protection->endChange();
  notifyListeners();
  if (_protection->takeRefreshAfterChange()) {
    if (!_disposed) detach(refreshProtection(true));
  }
  _reconnectAfterKillSwitchChange(change.tunnelWasUp);
}

// After every wait (the guard ends the change once the model is gone): overtaken by a newer
// intent, the change installs nothing and has the guard's state read again once it has ended.
bool VpnState::_killSwitchChangeOvertaken(const KillSwitchChange& change) {
  if (_protection->generation() == change.generation) return false;
  _log(QStringLiteral("Kill Switch snapshot superseded by newer intent"));
  _protection->askRefreshAfterChange();
  return true;
}

QCoro::Task<void> VpnState::_askHostForKillSwitch(KillSwitchChange& change, FlowGuard guard) {
  change.applied = co_await guard(_backend->setKillSwitch(change.enabled));
  // Overtaken, the change installs nothing: the newer intent's snapshot stands. A refusal is
  // still told, though: the host kept its policy whatever came meanwhile (a status change, a
  // drop), and the user must hear that the change did not happen.
  change.stale = _killSwitchChangeOvertaken(change);
  if (change.stale && change.applied) co_return;
  if (!change.stale && _protection->refreshInFlight()) {
    co_await guard(*_protection->refreshInFlight());
    change.stale = _killSwitchChangeOvertaken(change);
    if (change.stale && change.applied) co_return;
  }
  const VpnProtectionSnapshot snapshot = co_await guard(
      withTimeout(_ctx.scheduler(), _backend->getProtectionState(), kProtectionReadLimitMs,
                  QStringLiteral("getProtectionState timed out")));
  change.stale = change.stale || _killSwitchChangeOvertaken(change);
  if (change.stale && change.applied) co_return;
  if (!change.stale) _installProtection(snapshot);

  if (const std::optional<QString> refusal = co_await _killSwitchRefusal(change, snapshot, guard)) {
    throw StateError(*refusal);
  }
  if (change.stale) co_return;
  co_await _keepKillSwitchChange(change, guard);
}

QCoro::Task<std::optional<QString>> VpnState::_killSwitchRefusal(KillSwitchChange& change,
                                                                 VpnProtectionSnapshot snapshot,
                                                                 FlowGuard guard) {
  using Outcome = KillSwitchChange::Outcome;
  change.phase = snapshot.phase;
  change.outcome = Outcome::applied;
  if (snapshot.requested == change.enabled && (change.phase == VpnProtectionPhase::requiresAction ||
                                               change.phase == VpnProtectionPhase::unconfirmed)) {
    change.outcome = Outcome::intentSaved;
  } else if (change.phase == VpnProtectionPhase::requiresAction) {
    change.outcome = Outcome::setupRequired;
  } else if (!change.applied) {
    const QString lastError = co_await guard(_backend->getLastError());
    change.stale = change.stale || _killSwitchChangeOvertaken(change);
    co_return lastError.isEmpty()
        ? QStringLiteral("Kill Switch could not be changed. Protection is unconfirmed.")
        : lastError;
  } else if (!(change.enabled ? enforcing(change.phase)
                              : change.phase == VpnProtectionPhase::off)) {
    co_return snapshot.message.isEmpty()
        ? QStringLiteral("The system has not confirmed Kill Switch protection.")
        : snapshot.message;
  }
  co_return std::nullopt;
}

// A notice that stood when the change began is cleared by its success; one shown since (a connect
// that failed while the change ran, say) is newer than the change and stays.
void VpnState::_clearNoticeOfBefore(const KillSwitchChange& change) {
  if (_notice.shownCount() != change.noticesBefore) return;
  _notice.clear(NoticeReason::killSwitchChanged);
}

QCoro::Task<void> VpnState::_keepKillSwitchChange(KillSwitchChange& change, FlowGuard guard) {
  using Outcome = KillSwitchChange::Outcome;
  if (change.outcome == Outcome::setupRequired) {
    _clearNoticeOfBefore(change);
    Json fields = Json::object();
    fields["requested"] = change.enabled;
    _eventLater(QStringLiteral("kill_switch_setup_required"), std::move(fields));
    co_return;
  }
  _protection->applyKillSwitch(change.enabled);
  co_await guard(_prefs->setBool(kKillSwitchKey, change.enabled));
  if (_killSwitchChangeOvertaken(change)) co_return;
  co_await guard(_syncNativeSharedDefaults());
  if (_killSwitchChangeOvertaken(change)) co_return;
  _clearNoticeOfBefore(change);
  Json fields = Json::object();
  if (change.outcome == Outcome::intentSaved) {
    fields["requested"] = change.enabled;
    fields["protection_phase"] = utf8(protectionPhaseName(change.phase));
    fields["enforced"] = false;
    _eventLater(QStringLiteral("kill_switch_intent_saved"), std::move(fields));
  } else {
    fields["enabled"] = change.enabled;
    _eventLater(QStringLiteral("kill_switch_applied"), std::move(fields));
  }
}

// The tunnel the user had on is still down once the change has ended: nothing else brings it
// back, so it comes back as after any drop. One the host is still moving by itself (a failed
// change bringing it back with its old settings) may yet fail to come up, and a tunnel that
// never connected is not reconnected when it drops: the reconnect waits for its outcome.
void VpnState::_reconnectAfterKillSwitchChange(bool tunnelWasUp) {
  const bool hostMovesTunnel = (statusCode() == tunnel_status::connecting && !isReasserting()) ||
                               statusCode() == tunnel_status::disconnecting;
  if (!tunnelWasUp || _disposed || manualStop() || _connect->userDisconnectRequested() ||
      !isActivated()) {
    return;
  }
  if ((statusCode() != tunnel_status::disconnected && !hostMovesTunnel) || _connect->connecting() ||
      _connect->disconnecting() || restartInProgress() || autoReconnectPending()) {
    return;
  }
  _log(hostMovesTunnel ? QStringLiteral("the host still moves the tunnel after the kill-switch "
                                        "change; a reconnect waits for its outcome")
                       : QStringLiteral("tunnel went down during the kill-switch change; "
                                        "reconnecting"));
  _scheduleAutoReconnect();
}

// Called at the end of refreshStatus: the user wants the kill switch, a tunnel was established
// once, the tunnel is stopped and nothing else is changing it, yet the guard does not enforce.
// One re-arm at a time: status refreshes overlap, and each would otherwise ask the host again.
QCoro::Task<void> VpnState::_maybeRearmKillSwitchProtection() {
  if (_protection->rearmInFlight()) {
    SharedTask<void> running = *_protection->rearmInFlight();
    co_await running;
    co_return;
  }
  if (!killSwitch() || manualStop() || !_tunnel->connectedOnce() || !isActivated() ||
      statusCode() != tunnel_status::disconnected || _connect->connecting() ||
      restartInProgress() || killSwitchChanging() || _connect->disconnecting() ||
      (protection().phase != VpnProtectionPhase::unconfirmed &&
       protection().phase != VpnProtectionPhase::off)) {
    co_return;
  }
  Completer<void> done(_ctx.scheduler());
  _protection->beginRearm(done.future());
  _log(QStringLiteral("kill switch armed but unenforced while stopped — re-arming"));
  co_await runFlow(_rearmKillSwitch(FlowGuard(aliveToken())));
  done.complete();
}

QCoro::Task<void> VpnState::_rearmKillSwitch(FlowGuard guard) {
  try {
    const bool applied = co_await guard(_backend->setKillSwitch(true));
    co_await guard(refreshProtection());
    const bool enforced = enforcing(protection().phase);
    Json fields = Json::object();
    fields["applied"] = applied;
    fields["enforced"] = enforced;
    fields["blocked"] = protection().phase == VpnProtectionPhase::blocked;
    _eventLater(QStringLiteral("kill_switch_rearm"), std::move(fields),
                applied && enforced ? QStringLiteral("info") : QStringLiteral("warning"));
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("kill switch re-arm failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("kill_switch_rearm_failed"), Json::object(),
                    errorText(failure));
  }
  _protection->endRearm();
}

QCoro::Task<void> VpnState::openProtectionSettings() {
  if (_disposed) co_return;
  co_await runFlow(_openProtectionSettings(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_openProtectionSettings(FlowGuard guard) {
  try {
    const bool opened = co_await guard(_backend->openProtectionSettings());
    if (!opened) {
      throw StateError(QStringLiteral("Open system VPN settings to finish Kill Switch setup."));
    }
    _eventLater(QStringLiteral("kill_switch_settings_opened"), Json::object());
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _notice.show(errorText(failure), NoticeReason::protectionSettingsFailed);
    _exceptionLater(failure, QStringLiteral("kill_switch_settings_failed"));
    notifyListeners();
  }
}

// -----------------------------------------------------------------------------------------------
// What the screens show

QString VpnState::protectionSummary() const {
  ProtectionSummaryInputs inputs;
  inputs.killSwitch = killSwitch();
  inputs.killSwitchChanging = killSwitchChanging();
  inputs.protection = protection();
  inputs.vpnRouteDown = vpnRouteDown();
  inputs.anyBypassOn = anyBypassOn();
  // In the interface's language, as every other text the screens show.
  return kivo::protectionSummary(appLocalizationsFor(appLanguage()), inputs);
}

bool VpnState::vpnRouteDown() const { return isConnected() && protection().vpnRouteDown(); }

}  // namespace kivo
