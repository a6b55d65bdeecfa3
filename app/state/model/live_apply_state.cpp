/*
 * Holds the live apply's bookkeeping. The applied fingerprint is parsed back into settings. Every
 * trigger set carries a serial, so a finished apply clears only its own trigger. The episode calls
 * reset attempts, parking and the deferral record. The launch restore is matched by pointer, so
 * the end of an older restore cannot clear a newer one.
 */
#include "app/state/model/live_apply_state.h"

#include <exception>
#include <utility>

#include "app/state/model/model_context.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"

namespace kivo {

QString LiveApplyState::trigger() const {
  return _pendingApplyTrigger.value_or(QStringLiteral("bypass_list"));
}

std::optional<BuiltSettings> LiveApplyState::parseBuiltSettings(
    const std::optional<QString>& fingerprint) const {
  // With no fingerprint, no settings are returned and nothing is reported.
  if (!fingerprint) return std::nullopt;
  try {
    return built_settings::fromFingerprint(
        parseJson(fingerprint->toUtf8(), QStringLiteral("Settings fingerprint")));
  } catch (const std::exception& parseError) {
    // Errors from both the parse and the conversion are wrapped as a FormatException for the log
    // and the telemetry capture; the caller only sees no settings.
    const auto failure =
        std::make_exception_ptr(FormatException(QString::fromUtf8(parseError.what())));
    _ctx.log(QStringLiteral("applied settings unreadable: ") + errorText(failure));
    _ctx.exceptionLater(failure, QStringLiteral("applied_settings_parse_failed"),
                        ModelContext::Json::object(), std::nullopt);
    return std::nullopt;
  }
}

void LiveApplyState::restoreApplied(std::optional<QString> fingerprint) {
  _appliedFingerprint = std::move(fingerprint);
  // Restoring does not raise the generation; only recordApplied does.
  _appliedSettings = parseBuiltSettings(_appliedFingerprint);
}

void LiveApplyState::recordApplied(const QString& fingerprint) {
  _appliedFingerprint = fingerprint;
  _appliedSettings = parseBuiltSettings(fingerprint);
  ++_appliedGeneration;
}

void LiveApplyState::setTrigger(const QString& trigger) {
  _pendingApplyTrigger = trigger;
  // The serial rises even when the same trigger text is set again, so an apply that ran meanwhile
  // still sees a newer one.
  ++_pendingApplyTriggerSerial;
}

void LiveApplyState::restartEpisode() {
  _liveApplyParked = false;
  _liveApplyAttempt = 0;
  _liveApplyDeferrals = 0;
  _liveApplyDeferralCause.reset();
}

void LiveApplyState::endEpisode() {
  _liveApplyAttempt = 0;
  _pendingApplyTrigger.reset();
  // The deferral count and cause stay for takeDeferrals.
  _liveApplyParked = false;
}

void LiveApplyState::clearTriggerUnlessNewerThan(int serial) {
  // For example, an apply read serial 4 and an edit during it set serial 5: the trigger stays for
  // the next apply.
  if (_pendingApplyTriggerSerial == serial) _pendingApplyTrigger.reset();
}

void LiveApplyState::cancelForUserStop() {
  _liveApplyTimer.cancel();
  restartEpisode();
  // Unlike endEpisode, this also stops the timer and drops the deferral count and cause.
  _pendingApplyTrigger.reset();
}

void LiveApplyState::cancel() { _liveApplyTimer.cancel(); }

void LiveApplyState::armTimer(Timer timer) {
  _liveApplyTimer.cancel();
  _liveApplyTimer = std::move(timer);
}

void LiveApplyState::setRunning(bool running) { _liveApplyRunning = running; }

void LiveApplyState::park() { _liveApplyParked = true; }

void LiveApplyState::unpark() { _liveApplyParked = false; }

void LiveApplyState::resetAttempts() { _liveApplyAttempt = 0; }

void LiveApplyState::parkDeferred() {
  ++_liveApplyAttempt;
  _liveApplyParked = true;
}

bool LiveApplyState::deferTransient(const QString& cause) {
  ++_liveApplyAttempt;
  ++_liveApplyDeferrals;
  // A repeat of the recorded cause is counted but not recorded again. Two deferrals under one
  // cause, then takeDeferrals, return 2.
  if (_liveApplyDeferralCause == cause) return false;
  _liveApplyDeferralCause = cause;
  return true;
}

int LiveApplyState::takeDeferrals() {
  _liveApplyDeferralCause.reset();
  return std::exchange(_liveApplyDeferrals, 0);
}

bool LiveApplyState::noteModeMismatch(const QString& key) {
  // Only the latest key is remembered, so key A, then B, then A again reports A as new the second
  // time.
  if (_liveApplyModeMismatchNoted == key) return false;
  _liveApplyModeMismatchNoted = key;
  return true;
}

void LiveApplyState::trackLaunchRestore(std::shared_ptr<SharedTask<void>> restore) {
  _launchSettingsRestore = std::move(restore);
}

void LiveApplyState::forgetLaunchRestore(const std::shared_ptr<SharedTask<void>>& restore) {
  // Only the restore still tracked is forgotten; a newer one set since stays.
  if (_launchSettingsRestore == restore) _launchSettingsRestore.reset();
}

// True only for the first caller; later callers get false until endRestoreWait.
bool LiveApplyState::beginRestoreWait() { return !std::exchange(_resumeWaitsForRestore, true); }

void LiveApplyState::endRestoreWait(const std::shared_ptr<SharedTask<void>>& restore) {
  _resumeWaitsForRestore = false;
  forgetLaunchRestore(restore);
}

}  // namespace kivo
