/*
 * Builds the protection summary line and keeps the tracker's state: the kill switch and its
 * serialized changes, a generation that overtakes stale reads, the block timer, the forwarding
 * span, the gate episode, and per-session probe-failure evidence. Callers run a change as
 * beginChange, applyKillSwitch and endChange. beginChange raises the generation so reads begun
 * earlier are overtaken.
 */
#include "app/state/model/protection_tracker.h"

#include <utility>

#include "app/l10n/app_localizations.h"
#include "engine/async/scheduler.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

QString protectionSummary(const AppLocalizations& strings, const ProtectionSummaryInputs& inputs) {
  const VpnProtectionSnapshot& protection = inputs.protection;
  // Rows are checked in priority order: a kill-switch change hides every other state, then setup
  // the system asks for, then a route that is down.
  if (inputs.killSwitchChanging) return strings.protectionUpdating();
  if (protection.phase == VpnProtectionPhase::requiresAction) {
    // An empty message from the guard falls back to the generic finish-setup text.
    return protection.message.isEmpty() ? strings.protectionFinishSetup() : protection.message;
  }
  if (inputs.vpnRouteDown) {
    return inputs.anyBypassOn ? strings.blockedRouteDownBypassOn() : strings.blockedRouteDown();
  }
  switch (protection.phase) {
    case VpnProtectionPhase::blocked:
      return strings.blockedInternet();
    case VpnProtectionPhase::forwarding:
      return strings.protectionActive();
    case VpnProtectionPhase::off:
      return strings.protectionOffHint();
    // Unconfirmed falls through to the intent check below; requiresAction was already handled
    // above.
    case VpnProtectionPhase::unconfirmed:
    case VpnProtectionPhase::requiresAction:
      break;
  }
  // With the kill switch off and requested holding no value, an unconfirmed guard reads as off;
  // otherwise it reads as unconfirmed.
  if (!inputs.killSwitch && !protection.requested) return strings.protectionOffHint();
  return strings.protectionUnconfirmed();
}

ProtectionTracker::ProtectionTracker(Scheduler& scheduler)
    : _scheduler(&scheduler), _killSwitchChain(scheduler) {}

bool ProtectionTracker::load(const PreferencesStore& prefs) {
  // A stored value wins and nothing needs storing. Only when none is stored is the default "on"
  // flagged pending and reported to the caller.
  if (auto stored = prefs.getBool(QStringLiteral("kill_switch"))) {
    _killSwitch = *stored;
    return false;
  }
  _killSwitch = true;
  _killSwitchDefaultPending = true;
  return true;
}

void ProtectionTracker::resetToUnconfirmed(std::optional<bool> requested) {
  VpnProtectionSnapshot unconfirmed;
  // Every other snapshot field keeps its default-constructed value, so the old phase and message
  // are dropped.
  unconfirmed.requested = requested;
  _protection = unconfirmed;
}

QCoro::Task<void> ProtectionTracker::runChange(std::function<QCoro::Task<void>()> change) {
  return _killSwitchChain.run(std::move(change));
}

QCoro::Task<void> ProtectionTracker::drainChanges() { return _killSwitchChain.drain(); }

int ProtectionTracker::beginChange() {
  _killSwitchChanging = true;
  // The pre-increment returns the new generation: from 4 the change gets 5, and a read that began
  // at 4 no longer matches.
  ++_changesBegun;
  return ++_protectionGeneration;
}

void ProtectionTracker::applyKillSwitch(bool enabled) {
  _killSwitch = enabled;
  // The host now holds the user's value, so the start-up default is no longer pending.
  _killSwitchDefaultPending = false;
}

bool ProtectionTracker::takeRefreshAfterChange() {
  return std::exchange(_protectionRefreshAfterKillSwitch, false);
}

ProtectionTracker::BlockChange ProtectionTracker::trackBlock(bool blocked, qint64 now,
                                                             qint64 prolongedMs) {
  if (!blocked) {
    _protectionBlockedSince.reset();
    // Ended is returned only when a prolonged block had been shown; a short block ends as none.
    return std::exchange(_blockProlonged, false) ? BlockChange::ended : BlockChange::none;
  }
  if (!_protectionBlockedSince) _protectionBlockedSince = now;
  // With prolongedMs 10000 and a block first seen at 1000, the call returns none at 8000 and
  // prolonged once at 11000. Later calls return none until the block ends.
  if (_blockProlonged || now - *_protectionBlockedSince < prolongedMs) return BlockChange::none;
  _blockProlonged = true;
  return BlockChange::prolonged;
}

void ProtectionTracker::observeForwarding(const VpnProtectionSnapshot& snapshot, qint64 at) {
  if (snapshot.phase == VpnProtectionPhase::forwarding && snapshot.generation) {
    // Repeated snapshots of the same generation keep the original start. A snapshot that is not
    // forwarding, or has no generation, clears the span.
    if (snapshot.generation != _forwardingGeneration) {
      _forwardingGeneration = snapshot.generation;
      _forwardingSince = at;
    }
    return;
  }
  _forwardingGeneration.reset();
  _forwardingSince.reset();
}

void ProtectionTracker::noteGuardForwarded(bool connected, qint64 at) {
  // The last forward time is updated even when not connected, but only a connected forward counts
  // for the session.
  if (connected) _guardForwardedThisSession = true;
  _lastGuardForwardAt = at;
}

void ProtectionTracker::endSessionForwarding() {
  _guardForwardedThisSession = false;
  _forwardingGeneration.reset();
  _forwardingSince.reset();
}

bool ProtectionTracker::foldIntoEpisode(const VpnProtectionSnapshot& snapshot) {
  if (!_gateEpisode) return false;
  // Only the failure fields the snapshot has overwrite the episode's, and relayReachable, once
  // true, stays true.
  if (snapshot.failurePhase) _gateEpisode->failurePhase = snapshot.failurePhase;
  if (snapshot.failureKind) _gateEpisode->failureKind = snapshot.failureKind;
  if (snapshot.relayReachable) _gateEpisode->relayReachable = true;
  return true;
}

void ProtectionTracker::markEpisodeRestarted() {
  if (_gateEpisode) _gateEpisode->restarted = true;
}

std::optional<GateEpisode> ProtectionTracker::takeEpisode() {
  return std::exchange(_gateEpisode, std::nullopt);
}

NativeProbeFailureEvidence& ProtectionTracker::evidenceFor(const SessionKey& key) {
  if (!_nativeFailureEvidence) {
    Scheduler* scheduler = _scheduler;
    // The clock captures the scheduler pointer rather than the tracker, so the evidence reads the
    // scheduler's time.
    _nativeFailureEvidence.emplace([scheduler] { return scheduler->now(); });
  }
  if (_nativeFailureEvidenceKey != key) {
    _nativeFailureEvidenceKey = key;
    // A different session key, including the first one seen, resets the count.
    _nativeFailureEvidence->reset();
  }
  return *_nativeFailureEvidence;
}

void ProtectionTracker::resetEvidence() {
  if (_nativeFailureEvidence) _nativeFailureEvidence->reset();
}

}  // namespace kivo
