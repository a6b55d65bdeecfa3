#pragma once
// The stall check's own state: one check at a time (and a resume's request to run again after
// it), the pacing of repairs (the last repair, the streak of repairs while the guard itself
// blocks, and when the next such repair may run) and the deferrals while the guard's own health
// proof contradicts the probes. The check itself runs in the model; this keeps what it decided.

#include <QtGlobal>
#include <optional>

#include "app/state/model/session_key.h"

namespace kivo {

class StallRepairState {
 public:
  // What a committed repair moved, so that a repair found stale can be withdrawn.
  struct Pacing {
    std::optional<qint64> lastStallRecoveryAt;
    int blockedRepairStreak = 0;
    std::optional<SessionKey> blockedRepairEpisodeKey;
    std::optional<qint64> blockedRepairNotBefore;
    std::optional<qint64> lastBlockedRepairAt;
  };

  bool checkInFlight() const { return _stallCheckInFlight; }
  int recoveryCount() const { return _stallRecoveryCount; }
  std::optional<qint64> lastRecoveryAt() const { return _lastStallRecoveryAt; }
  int blockedRepairStreak() const { return _blockedRepairStreak; }
  const std::optional<SessionKey>& blockedRepairEpisodeKey() const {
    return _blockedRepairEpisodeKey;
  }
  std::optional<qint64> blockedRepairNotBefore() const { return _blockedRepairNotBefore; }
  std::optional<qint64> lastBlockedRepairAt() const { return _lastBlockedRepairAt; }
  int nativeHealthDeferrals() const { return _nativeHealthDeferrals; }
  std::optional<qint64> nativeHealthDeferralSince() const { return _nativeHealthDeferralSince; }

  // Tested and set without an await in between by the caller: one check at a time.
  void beginCheck();
  void endCheck();
  // A resume asked for a check while one ran: it runs once more when that one ends.
  void requestRecheck();
  // Whether a check was asked for meanwhile; the request is taken.
  bool takeRecheck();

  // A forwarding guard ends the guard-blocked episode. Its key stays: a later block under the
  // same key still counts as the same episode.
  void endBlockedRepairEpisode();
  // A guard-blocked repair under `key`: a new key starts a new streak.
  void keepBlockedRepairEpisode(const SessionKey& key);
  void postponeBlockedRepairUntil(qint64 at);

  // A probe got through: the guard's proof needs no more deferrals.
  void clearNativeHealthDeferrals();
  // Deferrals count per session: a new key starts them over.
  void keepNativeHealthDeferralKey(const SessionKey& key);
  // One more deferral at `now`; the first one's time stays.
  void deferForNativeHealth(qint64 now);

  // A repair committed at `at` under `blockedKey`; a live guard block continues (or starts) the
  // streak, anything else ends it. Returns the pacing as it was before.
  Pacing commitRepair(qint64 at, const SessionKey& blockedKey, bool liveBlock);
  // The committed repair turned out stale: its pacing moves back. A forwarding guard seen
  // meanwhile ended the blocked-repair episode, and that stands.
  void withdrawRepair(const Pacing& before);

 private:
  bool _stallCheckInFlight = false;
  bool _stallRecheckRequested = false;
  int _stallRecoveryCount = 0;
  std::optional<qint64> _lastStallRecoveryAt;
  int _blockedRepairStreak = 0;
  std::optional<SessionKey> _blockedRepairEpisodeKey;
  std::optional<qint64> _blockedRepairNotBefore;
  std::optional<qint64> _lastBlockedRepairAt;
  int _nativeHealthDeferrals = 0;
  std::optional<qint64> _nativeHealthDeferralSince;
  std::optional<SessionKey> _nativeHealthDeferralKey;
};

}  // namespace kivo
