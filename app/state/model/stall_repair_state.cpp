/*
 * Mutators for the stall check's bookkeeping: the in-flight flag and recheck request, the
 * guard-blocked repair streak tied to a session key, and the native-health deferral count. A
 * repair commit returns the pacing it replaced so that withdrawRepair can put it back.
 */
#include "app/state/model/stall_repair_state.h"

#include <utility>

namespace kivo {

void StallRepairState::beginCheck() { _stallCheckInFlight = true; }

void StallRepairState::endCheck() { _stallCheckInFlight = false; }

void StallRepairState::requestRecheck() { _stallRecheckRequested = true; }

// Reads and clears the request in one step, so one request yields at most one recheck.
bool StallRepairState::takeRecheck() { return std::exchange(_stallRecheckRequested, false); }

void StallRepairState::endBlockedRepairEpisode() {
  // The episode key stays, so a later keepBlockedRepairEpisode under the same key does not reset
  // the streak.
  _blockedRepairStreak = 0;
  _blockedRepairNotBefore.reset();
  _lastBlockedRepairAt.reset();
}

void StallRepairState::keepBlockedRepairEpisode(const SessionKey& key) {
  // The same key keeps the streak. A different key resets it to 0 but leaves the postponement and
  // the last repair time as they were.
  if (_blockedRepairEpisodeKey == key) return;
  _blockedRepairEpisodeKey = key;
  _blockedRepairStreak = 0;
}

void StallRepairState::postponeBlockedRepairUntil(qint64 at) { _blockedRepairNotBefore = at; }

void StallRepairState::clearNativeHealthDeferrals() {
  _nativeHealthDeferrals = 0;
  _nativeHealthDeferralSince.reset();
}

void StallRepairState::keepNativeHealthDeferralKey(const SessionKey& key) {
  if (_nativeHealthDeferralKey == key) return;
  _nativeHealthDeferralKey = key;
  clearNativeHealthDeferrals();
}

void StallRepairState::deferForNativeHealth(qint64 now) {
  ++_nativeHealthDeferrals;
  // The count grows on every call; the time of the first deferral is kept until the deferrals are
  // cleared.
  if (!_nativeHealthDeferralSince) _nativeHealthDeferralSince = now;
}

StallRepairState::Pacing StallRepairState::commitRepair(qint64 at, const SessionKey& blockedKey,
                                                        bool liveBlock) {
  Pacing before{_lastStallRecoveryAt, _blockedRepairStreak, _blockedRepairEpisodeKey,
                _blockedRepairNotBefore, _lastBlockedRepairAt};
  _lastStallRecoveryAt = at;
  _lastBlockedRepairAt = at;
  // Example: a live block under the episode's key with streak 2 gives 3, under a new key gives 1,
  // and without a live block gives 0.
  _blockedRepairStreak =
      liveBlock ? (blockedKey == _blockedRepairEpisodeKey ? _blockedRepairStreak + 1 : 1) : 0;
  _blockedRepairEpisodeKey = blockedKey;
  _blockedRepairNotBefore.reset();
  ++_stallRecoveryCount;
  return before;
}

void StallRepairState::withdrawRepair(const Pacing& before) {
  _lastStallRecoveryAt = before.lastStallRecoveryAt;
  --_stallRecoveryCount;
  // Commit always sets this time, so finding it empty means endBlockedRepairEpisode ran since
  // then, and the blocked-repair fields stay cleared.
  if (!_lastBlockedRepairAt) return;
  _lastBlockedRepairAt = before.lastBlockedRepairAt;
  _blockedRepairStreak = before.blockedRepairStreak;
  _blockedRepairEpisodeKey = before.blockedRepairEpisodeKey;
  _blockedRepairNotBefore = before.blockedRepairNotBefore;
}

}  // namespace kivo
