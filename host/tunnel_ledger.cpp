#include "host/tunnel_ledger.h"

#include "host/tunnel_protection.h"
#include "platform/defaults/user_defaults.h"

namespace kivo {

TunnelLedger::TunnelLedger(std::shared_ptr<UserDefaults> sharedDefaults)
    : sharedDefaults_(std::move(sharedDefaults)) {}

bool TunnelLedger::sharedFlag(const QString& key) const {
  return sharedDefaults_ && sharedDefaults_->boolean(key);
}

bool TunnelLedger::manualStop() const { return sharedFlag(kManualStopKey); }

bool TunnelLedger::protectionRequested() const {
  return sharedFlag(QStringLiteral("protection_requested"));
}

bool TunnelLedger::manualStopStands() const {
  return manualStop() || (queued_ && queued_->manualStopBefore);
}

bool TunnelLedger::reportsOn(const Profile& profile) const {
  return reported_ && reported_->profileIdentifier() == profile->profileIdentifier();
}

bool TunnelLedger::isTheHeldProfile(const Profile& profile) const {
  return protectionRequested() && !manualStop() && reportsOn(profile);
}

// ---------------------------------------------------------------------------------------------
// The start

std::optional<ChannelAnswer> TunnelLedger::startRefusal() const {
  if (protectionChanging_) {
    return ChannelAnswer::failed(QStringLiteral("PROTECTION_BUSY"),
                                 QStringLiteral("Wait for protection setup to finish."));
  }
  // A failed engine change holds its start's answer back while it restores the held engine: that
  // start is still under way, and a second one beside the restore would leave two engines with
  // their rules on.
  if (preparing_ || startWait_ || restoring_) {
    return ChannelAnswer::failed(QStringLiteral("ALREADY_STARTING"),
                                 QStringLiteral("VPN start already in progress"));
  }
  return std::nullopt;
}

TunnelLedger::Token TunnelLedger::beginStart(const QString& provider, quint64 moment) {
  preparing_ = true;
  const Token start = ++startCount_;
  manualStopBeforeStart_ = manualStop();
  policyWritesAtStart_ = policyWrites_;
  startProvider_ = provider;
  latestStart_ = start;
  rulesOffForStart_.clear();
  touchedSystem_ = false;
  startMoment_ = moment;
  return start;
}

void TunnelLedger::attachPreparation(const std::shared_ptr<StartOperation>& operation) {
  preflight_ = operation;
  latestOperation_ = operation;
}

bool TunnelLedger::endPreparation() {
  preparing_ = false;
  preflight_.reset();
  return std::exchange(upHiddenDuringPreflight_, false);
}

void TunnelLedger::beginChangingSystem() {
  touchedSystem_ = true;
  deciding_ = startCount_;
}

void TunnelLedger::noteSaving(const Profile& profile, Token start) {
  savingProfile_ = profile;
  savingStart_ = start;
}

void TunnelLedger::noteBeforeSave(bool held, bool onDemand, const Profile& host) {
  beforeSave_.held = held;
  beforeSave_.onDemand = onDemand;
  beforeSave_.host = host;
}

TunnelLedger::Token TunnelLedger::beginStartWait(ResultCallback result) {
  if (preflight_) {
    // The operation stays alive inside `result` and still carries the answer.
    preflight_->cancelTimeout();
    preflight_.reset();
  }
  aborted_ = 0;
  upHiddenDuringPreflight_ = false;
  startWait_ = std::move(result);
  return startCount_;
}

void TunnelLedger::addStartRecheck(Timer timer) {
  std::erase_if(startRechecks_, [](const Timer& pending) { return !pending.isActive(); });
  startRechecks_.push_back(std::move(timer));
}

ResultCallback TunnelLedger::takeStartResult() {
  if (!startWait_) return nullptr;
  ResultCallback result = std::exchange(startWait_, nullptr);
  startTimeout_.cancel();
  startRechecks_.clear();
  preparing_ = false;
  restart_ = 0;
  return result;
}

bool TunnelLedger::restartRuns() const {
  return startWait_ && restart_ != 0 && restart_ == startCount_;
}

std::shared_ptr<TunnelLedger::StartOperation> TunnelLedger::cancelStart() {
  const Token start = ++startCount_;
  // The stop decides for the host from here on, over what the cancelled start began.
  deciding_ = start;
  // Remembered so that a late "connected" of the abandoned start is torn down.
  aborted_ = manualStop() ? start : 0;
  preparing_ = false;
  return std::exchange(preflight_, nullptr);
}

bool TunnelLedger::abortedStartToTearDown() const {
  return aborted_ != 0 && aborted_ == startCount_ && manualStop();
}

bool TunnelLedger::startLingers() const {
  return preparing_ && !startWait_ && !preflight_ && !stopResult_;
}

void TunnelLedger::startCleanedUp() {
  preparing_ = false;
  aborted_ = 0;
}

bool TunnelLedger::offBeforeStartStands() const {
  // A kill-switch change that has begun writing its policy since the start began came after it
  // (no change runs beside a start): the off it cleared, or put back, is the user's later word.
  return manualStopBeforeStart_ && policyWrites_ == policyWritesAtStart_ && !manualStop();
}

// ---------------------------------------------------------------------------------------------
// The stop and the start queued behind it

TunnelLedger::Token TunnelLedger::beginStop(ResultCallback result) {
  const Token stop = ++stopCount_;
  stopHolds_ = true;
  stopResult_ = std::move(result);
  return stop;
}

QList<ResultCallback> TunnelLedger::takeStopResults() {
  if (!stopResult_) return {};
  QList<ResultCallback> results{std::exchange(stopResult_, nullptr)};
  ++stopCount_;
  stopHolds_ = false;
  results.append(std::exchange(joinedStops_, {}));
  stopTimeout_.cancel();
  preparing_ = false;
  return results;
}

ResultCallback TunnelLedger::queueStart(bool killSwitch, const QString& mode, ResultCallback result,
                                        quint64 moment) {
  // The off that stood before the first queued start: a queued start clears it, and the one that
  // supersedes it must not take that for the user's state.
  const bool manualStopBefore = queued_ ? queued_->manualStopBefore : manualStop();
  ResultCallback superseded = queued_ ? std::move(queued_->result) : nullptr;
  queued_ = QueuedStart{killSwitch, mode, std::move(result), manualStopBefore, moment};
  return superseded;
}

// ---------------------------------------------------------------------------------------------
// The kill-switch change

bool TunnelLedger::refusesProtectionChange() const {
  return protectionChanging_ || preparing_ || startWait_ || restoring_ || stopResult_;
}

void TunnelLedger::beginProtectionChange(quint64 moment) {
  protectionChanging_ = true;
  protectionMoment_ = moment;
  change_ = ChangeEnd{};
}

TunnelLedger::ChangeEnd TunnelLedger::endProtectionChange() {
  protectionChanging_ = false;
  return std::exchange(change_, ChangeEnd{});
}

void TunnelLedger::noteManualStopWrittenDuringChange(const QString& value, quint64 moment) {
  change_.manualStopWritten = value;
  change_.manualStopMoment = moment;
}

// ---------------------------------------------------------------------------------------------
// Which operation runs, and staleness

bool TunnelLedger::operationRuns(bool guardChanging) const {
  return preparing_ || startWait_ || stopResult_ || protectionChanging_ || queued_ || restoring_ ||
         preflight_ || !latestOperation_.expired() || stopHolds_ || guardChanging;
}

bool TunnelLedger::operationManagesTheGuard(bool guardChanging) const {
  return preparing_ || preflight_ || startWait_ || protectionChanging_ || restoring_ ||
         guardChanging;
}

bool TunnelLedger::restoreGoesOn(Token start) const {
  return !supersededFor(start) && !manualStop() && !stopResult_;
}

bool TunnelLedger::givenUpStartLeftHeldRuleOff(Token start, const Profile& other) const {
  // A newer start decides only once it has begun changing the system (its own hand-off then deals
  // with this rule); one still preparing may yet fail before that, and one that is already over
  // (one that failed early) changes nothing of that either. A start queued behind a stop leaves
  // the decision to that stop.
  const bool newerDecides = supersededFor(start) && startRunsOrWaits();
  return !newerDecides && isTheHeldProfile(other);
}

bool TunnelLedger::handoffRuleBackWanted(Token start, const QString& heldProvider) const {
  // A failed start no longer runs, so the held engine's rule comes back as long as no newer start
  // and no manual stop came. A newer start of the held engine itself saves the same rule on the
  // same profile: a switch-off landing after it would undo it.
  return !manualStop() &&
         (!supersededFor(start) || (!heldProvider.isEmpty() && startProvider_ == heldProvider));
}

bool TunnelLedger::policyRuleWanted(Token latestStartThen, const QString& provider) const {
  return !manualStop() && (latestStart_ == latestStartThen || startProvider_ == provider);
}

bool TunnelLedger::staleSaveRuleWanted(const Profile& profile) const {
  return !startRunsOrWaits() && !protectionChanging_ && isTheHeldProfile(profile);
}

bool TunnelLedger::newerStartSavedRule(const Profile& profile, Token issued) const {
  return !isLatestStart(issued) && isTheHeldProfile(profile) && savingProfile_ &&
         savingStart_ > issued &&
         savingProfile_->profileIdentifier() == profile->profileIdentifier();
}

}  // namespace kivo
