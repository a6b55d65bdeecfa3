#pragma once
// The one owner of the host's tunnel sequences: what the user and the app ask for (as the shared
// settings hold it: the user's off, the kill switch) and what the host runs and does (the profile
// it reports on, the start, stop, kill-switch change or restore that runs, the start that waits
// behind a stop). Every step of those operations reads this state here and changes it only through
// the transitions below, and every step asks here, with the token its operation was given when it
// began, whether that operation still decides. The rules of what makes a step stale live in this
// class and nowhere else.
//
// Operations run one at a time. What a request finds decides what it does:
//
//   request      | nothing runs | a start runs       | a stop runs          | a kill-switch change
//   -------------+--------------+--------------------+----------------------+---------------------
//   start        | runs         | ALREADY_STARTING   | waits for the stop's | PROTECTION_BUSY
//                |              |                    | end; a newer one     |
//                |              |                    | replaces it          |
//   stop         | runs         | cancels the start, | joins it (one answer | PROTECTION_BUSY
//                |              | then runs          | for all)             |
//   kill switch  | runs         | PROTECTION_BUSY    | PROTECTION_BUSY      | PROTECTION_BUSY
//
// The restore of a failed engine change belongs to its start (the start's answer waits for it): a
// start or a kill-switch change asked for meanwhile is refused as above, and a stop runs while the
// restore gives way. The hold of a stop under the kill switch belongs to that stop.

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/scheduler.h"
#include "host/channel_answer.h"
#include "host/tunnel_operation.h"
#include "platform/netext/vpn_system.h"

namespace kivo {

class UserDefaults;

class TunnelLedger {
 public:
  using Profile = std::shared_ptr<TunnelProviderManager>;
  using Profiles = QList<Profile>;
  using StartOperation = TunnelOperation<ChannelAnswer>;
  // The number an operation was given when it began. Starts and stops count apart; a stop that
  // cancels a start moves the start count on, which makes every step of that start stale.
  using Token = quint64;

  // A start asked for while a stop runs: it waits for the stop's end. A newer one replaces it.
  struct QueuedStart {
    bool killSwitch = false;
    QString mode;
    ResultCallback result;
    bool manualStopBefore = false;  // the shared "manual_stop" when the first one was queued
    quint64 moment = 0;             // the request's place among the requests
  };
  // What a start's save found before it wrote: put back when nothing of the start lands.
  struct BeforeSave {
    bool held = false;       // "protection_paused"
    bool requested = false;  // "protection_requested"
    bool onDemand = false;   // the saved profile's on-demand rule
    Profile host;            // the profile the host reported on
  };
  // What came while a kill-switch change ran, handed over when it ends.
  struct ChangeEnd {
    std::optional<QString> manualStopWritten;  // the app's latest "manual_stop" write
    quint64 manualStopMoment = 0;
    bool stopRefused = false;
    Profile staleSave;  // an abandoned start's save that landed over the change's policy
  };

  explicit TunnelLedger(std::shared_ptr<UserDefaults> sharedDefaults);

  // --- What is wanted --------------------------------------------------------------------------
  bool manualStop() const;
  bool protectionRequested() const;
  // The user's off as a stop must honour it: a start queued behind the stop clears the shared flag
  // when it is queued, but until it runs the off it found still stands.
  bool manualStopStands() const;

  // --- What runs -------------------------------------------------------------------------------
  // The profile the host reports on; under the kill switch, the one it holds.
  const Profile& reported() const { return reported_; }
  void setReported(const Profile& profile) { reported_ = profile; }
  bool reportsOn(const Profile& profile) const;
  // The kill switch stands, the user has not switched off and the host reports on this profile.
  bool isTheHeldProfile(const Profile& profile) const;

  // --- The start -------------------------------------------------------------------------------
  // Answered for a start asked for now: refused while a kill-switch change, another start or the
  // restore of a failed engine change runs.
  std::optional<ChannelAnswer> startRefusal() const;
  Token beginStart(const QString& provider, quint64 moment);
  // The preparation (profile load, hand-off, save) runs through `operation` under its time limit.
  void attachPreparation(const std::shared_ptr<StartOperation>& operation);
  // The preparation has answered; true when a tunnel that came up meanwhile was hidden.
  bool endPreparation();
  // The start gave up before it waits for a tunnel.
  void stopPreparing() { preparing_ = false; }
  // From here on the start decides for the host: an early failure no longer left all as it was.
  void beginChangingSystem();
  void noteSaving(const Profile& profile, Token start);
  void noteBeforeSave(bool held, bool onDemand, const Profile& host);
  void noteRequestedBeforeSave(bool requested) { beforeSave_.requested = requested; }
  const BeforeSave& beforeSave() const { return beforeSave_; }
  void noteRuleOffForStart(const Profile& profile) { rulesOffForStart_.append(profile); }
  Profiles takeRulesOffForStart() { return std::exchange(rulesOffForStart_, {}); }
  // The start waits for its tunnel from now on; its token.
  Token beginStartWait(ResultCallback result);
  void setStartTimeout(Timer timer) { startTimeout_ = std::move(timer); }
  void addStartRecheck(Timer timer);
  // The waiting start's answer, taken once; null when no start waits.
  ResultCallback takeStartResult();
  // The start restarts a running tunnel: it starts it again once it is down.
  void markRestart() { restart_ = startCount_; }
  void restartDone() { restart_ = 0; }
  bool restartRuns() const;
  // A tunnel that came up while the preparation ran is reported as starting.
  bool preflightRuns() const { return preflight_ && preparing_; }
  void noteUpHiddenDuringPreflight() { upHiddenDuringPreflight_ = true; }
  // A stop cancels the running start: its token goes stale. Answers the preparation to finish.
  std::shared_ptr<StartOperation> cancelStart();
  // The cancelled start's late "connected" is torn down while the user's off stands.
  bool abortedStartToTearDown() const;
  quint64 abortedStart() const { return aborted_; }
  void clearAbortedStart() { aborted_ = 0; }
  // A start whose preparation and wait are over, with no stop running, still counts as preparing.
  bool startLingers() const;
  // The start has ended on a tunnel that went down without it.
  void startCleanedUp();
  // Nothing of the preparing start reached the system yet.
  bool startUntouched() const { return preparing_ && !startWait_ && !touchedSystem_; }
  bool touchedSystem() const { return touchedSystem_; }
  // The off that stood before the latest start, when nothing since has spoken over it.
  bool offBeforeStartStands() const;
  quint64 startMoment() const { return startMoment_; }
  const QString& startProvider() const { return startProvider_; }

  // --- The stop --------------------------------------------------------------------------------
  Token beginStop(ResultCallback result);
  void joinStop(ResultCallback result) { joinedStops_.append(std::move(result)); }
  void setStopTimeout(Timer timer) { stopTimeout_ = std::move(timer); }
  // The stop's hold of the tunnel is over (or was never needed).
  void endStopHold() { stopHolds_ = false; }
  // Every answer of the running stop, taken once; empty when no stop runs.
  QList<ResultCallback> takeStopResults();

  // --- The start queued behind a stop --------------------------------------------------------
  // Queues a start; answers the one it replaced (null when none waited).
  ResultCallback queueStart(bool killSwitch, const QString& mode, ResultCallback result,
                            quint64 moment);
  const QueuedStart* queuedStart() const { return queued_ ? &*queued_ : nullptr; }
  std::optional<QueuedStart> takeQueuedStart() { return std::exchange(queued_, std::nullopt); }

  // --- The kill-switch change ----------------------------------------------------------------
  // Answered for a change asked for now: refused while any other operation runs.
  bool refusesProtectionChange() const;
  void beginProtectionChange(quint64 moment);
  ChangeEnd endProtectionChange();
  bool protectionChanging() const { return protectionChanging_; }
  quint64 protectionMoment() const { return protectionMoment_; }
  void noteManualStopWrittenDuringChange(const QString& value, quint64 moment);
  void noteStopRefusedDuringChange() { change_.stopRefused = true; }
  void noteStaleSaveDuringChange(const Profile& profile) { change_.staleSave = profile; }
  // The change begins writing its policy (and the user's off with it).
  void countPolicyWrite() { ++policyWrites_; }
  quint64 policyWrites() const { return policyWrites_; }

  // --- The restore of a failed engine change ---------------------------------------------------
  void beginRestore() { restoring_ = true; }
  void endRestore() { restoring_ = false; }

  // --- Which operation runs ------------------------------------------------------------------
  bool preparing() const { return preparing_; }
  bool startWaits() const { return static_cast<bool>(startWait_); }
  bool stopRuns() const { return static_cast<bool>(stopResult_); }
  // The running stop holds the tunnel (or has not decided yet): its end comes from that step.
  bool stopHolds() const { return stopHolds_; }
  bool startRuns() const { return preparing_ || preflight_ || startWait_; }
  // A start runs, waits for its tunnel or is queued behind a stop.
  bool startRunsOrWaits() const { return preparing_ || startWait_ || queued_; }
  // An operation decides until it ends; `guardChanging`: the guard's policy is being written.
  bool operationRuns(bool guardChanging) const;
  // A start, a kill-switch change or a restore sets the guard itself.
  bool operationManagesTheGuard(bool guardChanging) const;

  // --- Staleness: whether the operation of a token still decides ------------------------------
  // No newer start, and no stop that cancelled a start, came after the start of `start`.
  bool isLatestStart(Token start) const { return startCount_ == start; }
  // The latest start that began (not moved on by a stop's cancel).
  Token latestStart() const { return latestStart_; }
  // The start is the latest and still prepares or starts its tunnel.
  bool startIsCurrent(Token start) const { return isLatestStart(start) && preparing_; }
  // The start is the latest and waits for its tunnel.
  bool startWaitIsCurrent(Token start) const { return startWait_ && isLatestStart(start); }
  // A newer start that has begun changing the system, or a stop that cancelled a start, has taken
  // over from `start`.
  bool supersededFor(Token start) const { return deciding_ != start; }
  bool stopIsCurrent(Token stop) const { return stopCount_ == stop && stopResult_; }
  // The restore that a failed engine change of `start` began still goes on: no newer start
  // decides, the user has not switched off and no stop runs.
  bool restoreGoesOn(Token start) const;
  // `start` was given up while it switched the rule of `other` off, and that profile is still the
  // held one: its rule must come back.
  bool givenUpStartLeftHeldRuleOff(Token start, const Profile& other) const;
  // A late save of a hand-off's rule put-back may keep the held engine's rule.
  bool handoffRuleBackWanted(Token start, const QString& heldProvider) const;
  // A late save of a kill-switch change's policy, begun when `latestStart` was the latest start,
  // may keep the rule on the profile of `provider`.
  bool policyRuleWanted(Token latestStartThen, const QString& provider) const;
  // The kill switch's rule may go back on a profile that an abandoned start's save overwrote.
  bool staleSaveRuleWanted(const Profile& profile) const;
  // A newer start than `issued` has saved this profile with the kill switch's rule since.
  bool newerStartSavedRule(const Profile& profile, Token issued) const;
  // The start that runs or ran last.
  Token currentStart() const { return startCount_; }

 private:
  bool sharedFlag(const QString& key) const;

  std::shared_ptr<UserDefaults> sharedDefaults_;
  Profile reported_;

  // The start.
  bool preparing_ = false;
  std::shared_ptr<StartOperation> preflight_;
  // Lives while any step of the latest start still runs (each holds it), answered or not.
  std::weak_ptr<StartOperation> latestOperation_;
  bool upHiddenDuringPreflight_ = false;
  ResultCallback startWait_;
  Timer startTimeout_;
  std::vector<Timer> startRechecks_;
  Token startCount_ = 0;
  Token latestStart_ = 0;
  Token deciding_ = 0;
  Token aborted_ = 0;
  Token restart_ = 0;
  bool touchedSystem_ = false;
  bool manualStopBeforeStart_ = false;
  quint64 startMoment_ = 0;
  quint64 policyWritesAtStart_ = 0;
  QString startProvider_;
  Profile savingProfile_;
  Token savingStart_ = 0;
  BeforeSave beforeSave_;
  Profiles rulesOffForStart_;

  // The stop.
  ResultCallback stopResult_;
  QList<ResultCallback> joinedStops_;
  Token stopCount_ = 0;
  bool stopHolds_ = false;
  Timer stopTimeout_;

  std::optional<QueuedStart> queued_;

  // The kill-switch change.
  bool protectionChanging_ = false;
  quint64 protectionMoment_ = 0;
  ChangeEnd change_;
  quint64 policyWrites_ = 0;

  bool restoring_ = false;
};

}  // namespace kivo
