#pragma once
// The live apply's state: the settings the running engine was built with (their fingerprint, read
// back as settings, and a generation raised by every engine start), and the apply of an edit to
// that engine: its one timer, the trigger it carries, whether it is parked or running, its
// attempts and the deferral episode recorded once. The apply itself runs in the model.

#include <QString>
#include <memory>
#include <optional>

#include "app/state/built_settings.h"
#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"

namespace kivo {

class ModelContext;

class LiveApplyState {
 public:
  explicit LiveApplyState(const ModelContext& context) : _ctx(context) {}

  const std::optional<QString>& appliedFingerprint() const { return _appliedFingerprint; }
  const std::optional<BuiltSettings>& appliedSettings() const { return _appliedSettings; }
  // Raised by every engine start that recorded its settings.
  int appliedGeneration() const { return _appliedGeneration; }
  const std::optional<QString>& pendingTrigger() const { return _pendingApplyTrigger; }
  // The trigger to report: the pending one, or the bypass list's.
  QString trigger() const;
  int triggerSerial() const { return _pendingApplyTriggerSerial; }
  bool timerActive() const { return _liveApplyTimer.isActive(); }
  bool parked() const { return _liveApplyParked; }
  bool running() const { return _liveApplyRunning; }
  int attempt() const { return _liveApplyAttempt; }
  const std::shared_ptr<SharedTask<void>>& launchRestore() const { return _launchSettingsRestore; }

  // The fingerprint's settings; none (reported) when it cannot be read.
  std::optional<BuiltSettings> parseBuiltSettings(const std::optional<QString>& fingerprint) const;
  // The fingerprint stored by an earlier run, at start-up.
  void restoreApplied(std::optional<QString> fingerprint);
  // An engine start built with `fingerprint`.
  void recordApplied(const QString& fingerprint);

  // A new trigger (an edit, or a resume that found the settings changed).
  void setTrigger(const QString& trigger);
  // An edit restarts the delay: the apply starts over, not parked, with no attempts.
  void restartEpisode();
  // The apply came to an end (done, unchanged, skipped): no attempts, no trigger, not parked.
  void endEpisode();
  // An apply that ran clears the trigger only when no newer one was set since `serial`.
  void clearTriggerUnlessNewerThan(int serial);
  // The user's Off: nothing pending, nothing parked, no deferral episode.
  void cancelForUserStop();
  // The model's end.
  void cancel();

  void armTimer(Timer timer);
  void setRunning(bool running);
  // Waits for the guard's lease with a timer, or for a resume or an engine start without one.
  void park();
  void unpark();
  void resetAttempts();
  // One more attempt that waits without a timer for a resume or an engine start.
  void parkDeferred();
  // One more attempt put off while something else runs; whether `cause` starts a new deferral
  // episode (which is recorded once, again only when its cause changes).
  bool deferTransient(const QString& cause);
  // The retries of the deferral episode, for its outcome report; the episode ends.
  int takeDeferrals();
  // Whether the mode mismatch `key` is new (each is recorded once).
  bool noteModeMismatch(const QString& key);

  void trackLaunchRestore(std::shared_ptr<SharedTask<void>> restore);
  // The launch's settings restore ended.
  void forgetLaunchRestore(const std::shared_ptr<SharedTask<void>>& restore);
  // Whether a resume starts waiting for the launch's settings restore (one wait at a time).
  bool beginRestoreWait();
  void endRestoreWait(const std::shared_ptr<SharedTask<void>>& restore);

 private:
  friend class LiveApplyStateTestPeer;

  const ModelContext& _ctx;
  Timer _liveApplyTimer;
  int _liveApplyAttempt = 0;
  std::optional<QString> _pendingApplyTrigger;
  // Raised whenever an edit or a resume sets the pending apply trigger: an apply clears the
  // trigger only when no newer one was set while it ran.
  int _pendingApplyTriggerSerial = 0;
  bool _liveApplyParked = false;
  bool _liveApplyRunning = false;
  bool _resumeWaitsForRestore = false;
  std::shared_ptr<SharedTask<void>> _launchSettingsRestore;
  std::optional<QString> _liveApplyModeMismatchNoted;
  std::optional<QString> _appliedFingerprint;
  std::optional<BuiltSettings> _appliedSettings;
  int _appliedGeneration = 0;
  // One deferral episode is recorded once: the cause recorded and the retries since.
  std::optional<QString> _liveApplyDeferralCause;
  int _liveApplyDeferrals = 0;
};

}  // namespace kivo
