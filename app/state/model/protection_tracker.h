#pragma once
// The protection state: what the host's guard last showed, the kill switch the user holds and
// the change of it in flight, how long the guard has blocked, the open closure of the protection
// gate, how the guard forwarded in this session, and the evidence of the guard's own failed
// probes. The flows that read the guard and change the kill switch decide and notify; this
// keeps the state, and every change to it is one of the commands below.

#include <QCoro/QCoroTask>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <optional>

#include "app/services/vpn_protection.h"
#include "app/state/model/session_key.h"
#include "engine/async/tasks.h"

namespace kivo {

class AppLocalizations;
class PreferencesStore;
class Scheduler;

// How long the user's Off, a connect or another flow waits for a kill-switch change still running
// at the host, which refuses to stop or start a tunnel meanwhile.
inline constexpr qint64 kKillSwitchChangeWaitMs = 30'000;

// One closure of the protection gate while connected.
struct GateEpisode {
  qint64 startedAt = 0;
  QString closedReason;
  std::optional<QString> failurePhase;
  std::optional<QString> failureKind;
  bool relayReachable = false;
  bool restarted = false;
};

// What the screens' protection summary is made from.
struct ProtectionSummaryInputs {
  bool killSwitch = false;
  bool killSwitchChanging = false;
  VpnProtectionSnapshot protection;
  // The tunnel is connected and the guard says the route through it is down.
  bool vpnRouteDown = false;
  bool anyBypassOn = false;
};

// The one line the settings screen shows about protection, in `strings`' language: the first
// matching row of the kill-switch change, the setup the system asks for, a route that is down,
// the guard's phase, and the user's intent.
QString protectionSummary(const AppLocalizations& strings, const ProtectionSummaryInputs& inputs);

class ProtectionTracker {
 public:
  // How a block test changed what the screens show.
  enum class BlockChange { none, ended, prolonged };

  // The change chain and the evidence's clock run on `scheduler`.
  explicit ProtectionTracker(Scheduler& scheduler);

  bool killSwitch() const { return _killSwitch; }
  bool killSwitchChanging() const { return _killSwitchChanging; }
  const VpnProtectionSnapshot& protection() const { return _protection; }
  bool blockProlonged() const { return _blockProlonged; }

  // Start-up: the stored kill switch, or on when none is stored. Returns whether the default was
  // taken, for the caller to store it; until the host holds an intent or the user changes it, a
  // host that reads as off does not turn it off.
  bool load(const PreferencesStore& prefs);
  bool defaultPending() const { return _killSwitchDefaultPending; }

  // The generation of what is installed: a read or a change that began at another one has been
  // overtaken and must not install its result.
  int generation() const { return _protectionGeneration; }
  // Overtakes every read and change in flight.
  void supersedeReads() { ++_protectionGeneration; }

  void install(const VpnProtectionSnapshot& snapshot) { _protection = snapshot; }
  // The guard's state is no longer known: an unconfirmed snapshot holding only `requested`.
  void resetToUnconfirmed(std::optional<bool> requested);
  // The kill switch as the host's guard holds it.
  void adoptKillSwitch(bool held) { _killSwitch = held; }

  // The user's change: one at a time, each after the one before has finished.
  QCoro::Task<void> runChange(std::function<QCoro::Task<void>()> change);
  // Finishes when every change queued so far has finished.
  QCoro::Task<void> drainChanges();
  // A change begins: it overtakes the reads in flight; returns its generation.
  int beginChange();
  // How many changes have begun so far.
  int changesBegun() const { return _changesBegun; }
  // The host took the user's value.
  void applyKillSwitch(bool enabled);
  void endChange() { _killSwitchChanging = false; }
  // The latest change's failure, as the model shows it: the tunnel going down as the user asked
  // does not take it away, since nothing else says that the change did not happen.
  void noteChangeFailure(const QString& text) { _changeFailure = text; }
  bool isChangeFailure(const std::optional<QString>& shown) const {
    return shown && _changeFailure && *shown == *_changeFailure;
  }

  // The single-flight read.
  const std::optional<SharedTask<void>>& refreshInFlight() const { return _protectionRefresh; }
  void beginRefresh(SharedTask<void> refresh) { _protectionRefresh = std::move(refresh); }
  void endRefresh() { _protectionRefresh.reset(); }
  // A forced reader joined the read in flight: read once more when it ends.
  void askRefreshAgain() { _protectionRefreshAgain = true; }
  void clearRefreshAgain() { _protectionRefreshAgain = false; }
  bool refreshAgainAsked() const { return _protectionRefreshAgain; }
  // A read that a change held back: the change's end reads again.
  void askRefreshAfterChange() { _protectionRefreshAfterKillSwitch = true; }
  // Whether one was asked; the request is taken.
  bool takeRefreshAfterChange();

  // The re-arm in flight.
  const std::optional<SharedTask<void>>& rearmInFlight() const { return _killSwitchRearm; }
  void beginRearm(SharedTask<void> rearm) { _killSwitchRearm = std::move(rearm); }
  void endRearm() { _killSwitchRearm.reset(); }

  // Since when the guard blocks, while it does.
  std::optional<qint64> blockedSince() const { return _protectionBlockedSince; }
  // The guard blocks or not at `now`: a block lasting `prolongedMs` is shown as prolonged.
  BlockChange trackBlock(bool blocked, qint64 now, qint64 prolongedMs);

  // How the guard forwards: since when with its current generation, whether it forwarded in the
  // connected session, and when it last did.
  std::optional<qint64> forwardingSince() const { return _forwardingSince; }
  bool guardForwardedThisSession() const { return _guardForwardedThisSession; }
  std::optional<qint64> lastGuardForwardAt() const { return _lastGuardForwardAt; }
  // A snapshot seen at `at`: a forwarding one with a new generation starts a new span.
  void observeForwarding(const VpnProtectionSnapshot& snapshot, qint64 at);
  // The guard forwards at `at`; `connected` while the tunnel is connected.
  void noteGuardForwarded(bool connected, qint64 at);
  // The tunnel left connected: the next session starts without a forward seen.
  void endSessionForwarding();

  // The open gate episode.
  const std::optional<GateEpisode>& gateEpisode() const { return _gateEpisode; }
  void openEpisode(GateEpisode episode) { _gateEpisode = std::move(episode); }
  // The open episode takes what `snapshot` tells of the failure; false when none is open.
  bool foldIntoEpisode(const VpnProtectionSnapshot& snapshot);
  // The engine was restarted during the open episode, if one is open.
  void markEpisodeRestarted();
  // Ends the open episode and returns it.
  std::optional<GateEpisode> takeEpisode();

  // The guard's failed probes counted for the session `key`; a new session starts a new count.
  NativeProbeFailureEvidence& evidenceFor(const SessionKey& key);
  // Forgets the count, if any was kept.
  void resetEvidence();

 private:
  friend class ProtectionTrackerPeer;

  Scheduler* _scheduler;
  bool _killSwitch = false;
  bool _killSwitchChanging = false;
  std::optional<QString> _changeFailure;
  int _changesBegun = 0;
  VpnProtectionSnapshot _protection;
  bool _blockProlonged = false;
  SerialChain _killSwitchChain;
  int _protectionGeneration = 0;
  std::optional<SharedTask<void>> _protectionRefresh;
  bool _protectionRefreshAgain = false;
  bool _protectionRefreshAfterKillSwitch = false;
  std::optional<SharedTask<void>> _killSwitchRearm;
  // Start-up set the kill switch on by default and the host has not taken that intent yet.
  bool _killSwitchDefaultPending = false;
  std::optional<qint64> _protectionBlockedSince;
  std::optional<GateEpisode> _gateEpisode;
  bool _guardForwardedThisSession = false;
  std::optional<qint64> _lastGuardForwardAt;
  std::optional<qint64> _forwardingSince;
  std::optional<qint64> _forwardingGeneration;
  std::optional<SessionKey> _nativeFailureEvidenceKey;
  // Made at its first use (the scheduler's clock, 6 s window).
  std::optional<NativeProbeFailureEvidence> _nativeFailureEvidence;
};

}  // namespace kivo
