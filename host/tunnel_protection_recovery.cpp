// The kill switch's recovery operations: the pause that holds a tunnel in the blocking state
// instead of stopping it, the in-place resume of a blocking tunnel, the hand-off that blocks the
// other engine's tunnel before an engine change, and the rollback of a failed disable.

#include <cmath>

#include "host/store_tries.h"
#include "host/tunnel_operation.h"
#include "host/tunnel_protection.h"
#include "host/tunnel_protection_p.h"

namespace kivo {

using protection::isRunning;
using protection::isTrue;
using protection::kPausedKey;
using protection::kPollMs;
using protection::kRequestedKey;
using protection::statusOf;

namespace {

using Core = TunnelProtection::Core;
using Profile = TunnelProtection::Profile;

// The two providers whose profiles are the application's own.
const QString kLibboxProvider = QStringLiteral("is.kivonet.vpn.VPNExtension");
const QString kXhttpProvider = QStringLiteral("is.kivonet.vpn.XHTTPVPNExtension");

constexpr double kHandoffPauseSeconds = 10.0;

QVariantMap command(const char* name) {
  return {{QStringLiteral("protection_command"), QString::fromLatin1(name)}};
}

// One recovery pause. It ends exactly once: by its time-out, by the gate, by an error or with
// its answer; whatever arrives after that is ignored.
class RecoveryPause : public std::enable_shared_from_this<RecoveryPause> {
 public:
  RecoveryPause(std::shared_ptr<Core> core, Profile profile,
                TunnelProtection::ShouldContinue shouldContinue,
                TunnelProtection::BoolCompletion completion,
                TunnelProtection::ShouldContinue ruleWanted)
      : core_(std::move(core)),
        profile_(std::move(profile)),
        shouldContinue_(std::move(shouldContinue)),
        completion_(std::move(completion)),
        ruleWanted_(std::move(ruleWanted)) {}

  void begin(double timeoutSeconds) {
    if (!wanted()) {
      finish(core_->failure(QStringLiteral("VPN recovery pause was superseded.")));
      return;
    }
    auto self = shared_from_this();
    timeout_ = core_->scheduler().after(std::llround(timeoutSeconds * 1000.0), [self] {
      if (self->done_) return;
      self->finish(self->core_->failure(QStringLiteral("VPN recovery pause timed out.")));
    });
    pausedBefore_ = core_->flag(kPausedKey);
    ticket_ = ++core_->latestPause;
    core_->setFlag(kPausedKey, true);
    if (isRunning(statusOf(profile_))) {
      pauseRunning();
    } else {
      pauseStopped();
    }
  }

 private:
  bool wanted() const { return (!shouldContinue_ || shouldContinue_()) && !core_->manualStop(); }

  // Run before every step that follows a wait: a stop, a newer start or a manual stop that came
  // meanwhile ends the pause here.
  bool gate() {
    if (done_) return false;
    if (wanted()) return true;
    finish(core_->failure(QStringLiteral("VPN recovery pause was superseded.")));
    return false;
  }

  void pauseRunning() {
    auto self = shared_from_this();
    core_->message(profile_, command("pause"), [self](ProtectionResult<QVariantMap> outcome) {
      if (!self->gate()) return;
      if (const auto* error = std::get_if<PlatformError>(&outcome)) {
        // A provider that died on the command has taken its tunnel down: it is brought up again
        // in the blocking state, as a stopped tunnel is.
        if (!isRunning(statusOf(self->profile_))) return self->pauseStopped();
        return self->finish(*error);
      }
      const QVariantMap& reply = std::get<QVariantMap>(outcome);
      const QVariant enabled = reply.value(QStringLiteral("enabled"));
      if (!TunnelProtection::reportsEverythingBlocked(reply) && !self->enabledGuard_ &&
          enabled.typeId() == QMetaType::Bool && !enabled.toBool()) {
        // The tunnel was started without the kill switch, so its guard holds nothing back: it is
        // switched on, and then asked to pause again.
        return self->enableGuardThenPause();
      }
      if (!TunnelProtection::reportsEverythingBlocked(reply)) {
        // A guard that says it still forwards is not held, whatever the request was.
        const QVariant paused = reply.value(QStringLiteral("paused"));
        if (paused.typeId() == QMetaType::Bool && !paused.toBool()) {
          self->setPausedFlag(false);
          // This pause saved the blocking settings before it reached the guard: they are put
          // back to forwarding, or the tunnel would come back held the next time it starts
          // while nothing counts it held.
          if (self->savedBlocking_) return self->saveForwarding();
        }
        return self->finish(false);
      }
      self->saveHeldRunning();
    });
  }

  // Saves the kill switch's settings, held or forwarding, tried again while the pause goes on;
  // `landed` gets whether the last try saved the on-demand rule, and its outcome.
  void saveSettings(bool paused,
                    std::function<void(bool ruleSaved, std::optional<PlatformError>)> landed) {
    auto self = shared_from_this();
    auto ruleSaved = std::make_shared<bool>(false);
    saveTrying(
        profile_,
        [self, paused, ruleSaved] {
          TunnelProtection::configure(*self->profile_, true, paused);
          *ruleSaved = self->profile_->isOnDemandEnabled();
        },
        [self](const PlatformError&, int) { return self->gate(); },
        [ruleSaved, landed](std::optional<PlatformError> error) { landed(*ruleSaved, error); });
  }

  void saveForwarding() {
    auto self = shared_from_this();
    saveSettings(false, [self](bool ruleSaved, std::optional<PlatformError> error) {
      if (!error) self->savedBlocking_ = false;
      if (!self->gate()) return self->afterGivenUp(ruleSaved, /*savedBlocking=*/false, error);
      self->finish(false);
    });
  }

  void enableGuardThenPause() {
    enabledGuard_ = true;
    QVariantMap policy = command("policy");
    policy.insert(QStringLiteral("enabled"), true);
    auto self = shared_from_this();
    core_->message(profile_, policy, [self](ProtectionResult<QVariantMap> outcome) {
      if (!self->gate()) return;
      if (const auto* error = std::get_if<PlatformError>(&outcome)) {
        if (!isRunning(statusOf(self->profile_))) return self->pauseStopped();
        return self->finish(*error);
      }
      self->pauseRunning();
    });
  }

  // The guard holds the running tunnel; the saved settings must hold it too, or a tunnel that
  // drops later comes back with the rule it had before (none, after a hand-off), and nothing
  // else would save it again.
  void saveHeldRunning() {
    auto self = shared_from_this();
    saveSettings(true, [self](bool ruleSaved, std::optional<PlatformError> error) {
      self->savedBlocking_ |= !error;
      if (!self->gate()) return self->afterGivenUp(ruleSaved, /*savedBlocking=*/true, error);
      if (error) {
        return self->finish(self->core_->failure(
            QStringLiteral("Could not save the paused state: ") + error->description));
      }
      self->finish(true);
    });
  }

  // Nothing else brings a stopped tunnel back: its save is tried again.
  void pauseStopped() {
    auto self = shared_from_this();
    saveSettings(true, [self](bool ruleSaved, std::optional<PlatformError> error) {
      self->savedBlocking_ |= !error;
      if (!self->gate()) return self->afterGivenUp(ruleSaved, /*savedBlocking=*/true, error);
      if (error) {
        return self->finish(self->core_->failure(
            QStringLiteral("Could not save recovery protection: ") + error->description));
      }
      self->profile_->reload([self](std::optional<PlatformError> error) {
        if (!self->gate()) return;
        if (error) {
          return self->finish(self->core_->failure(
              QStringLiteral("Could not reload recovery protection: ") + error->description));
        }
        self->bringUpBlocking();
      });
    });
  }

  // The rule a save of this pause wrote may stand once the pause is given up: not after the
  // user's off, nor when something newer no longer counts on this profile.
  bool ruleStillWanted() const { return !core_->manualStop() && (!ruleWanted_ || ruleWanted_()); }

  // A save of this pause that landed after the pause was given up. The stop or start that gave it
  // up may have switched the rule off before it, and the rule it wrote would bring the tunnel
  // straight back. And when the pause ended with the shared flag put back (nothing counts this
  // tunnel held), the blocking settings it stored would bring the tunnel back held the next time
  // it starts, with nothing to resume it: they go back to forwarding, unless a newer pause has
  // taken the flag over since.
  void afterGivenUp(bool ruleSaved, bool savedBlocking, const std::optional<PlatformError>& error) {
    if (error) return;
    const bool ruleOff = ruleSaved && !ruleStillWanted();
    const bool forwardAgain = savedBlocking && nothingCountsItHeld();
    if (!ruleOff && !forwardAgain) return;
    if (forwardAgain) setForwardingKeepingRule();
    if (ruleOff) setRuleOff();
    saveGivenUpSettings(ruleOff, forwardAgain);
  }

  // The pause ended with the shared flag put back, no newer pause has taken it over since, and
  // nothing counts the tunnel held.
  bool nothingCountsItHeld() const {
    return flagPutBack_ && core_->latestPause == ticket_ && !core_->paused();
  }

  void setForwardingKeepingRule() {
    const bool rule = profile_->isOnDemandEnabled();
    TunnelProtection::configure(*profile_, true, false);
    profile_->setOnDemandEnabled(rule);
    core_->log(QStringLiteral("[PROTECTION] recovery pause given up; saved settings forward"));
  }

  void setRuleOff() {
    core_->log(QStringLiteral("[PROTECTION] recovery pause given up; on-demand off"));
    profile_->setOnDemandEnabled(false);
  }

  void saveGivenUpSettings(bool ruleOff, bool forwardAgain) {
    auto self = shared_from_this();
    const TunnelProviderProtocol* protocol = profile_->tunnelProviderProtocol();
    const QVariantMap configuration = protocol ? protocol->providerConfiguration : QVariantMap();
    profile_->save(
        [self, ruleOff, forwardAgain, configuration](std::optional<PlatformError> error) {
          self->givenUpSettingsSaved(error, ruleOff, forwardAgain, configuration);
        });
  }

  void givenUpSettingsSaved(const std::optional<PlatformError>& error, bool ruleOff,
                            bool forwardAgain, const QVariantMap& configuration) {
    if (error) {
      core_->log(QStringLiteral("[PROTECTION] given-up pause: settings save failed: ") +
                 error->description);
    }
    // The rule may have brought the tunnel up with the blocking settings before this save.
    if (forwardAgain && !error && !ruleOff) resumeIfHeld(configuration);
    if (ruleOff) stopUnlessRuleWanted();
  }

  // What the rule brought up meanwhile goes down again, unless the rule is wanted once more.
  void stopUnlessRuleWanted() {
    const VpnStatus status = statusOf(profile_);
    if (!ruleStillWanted() && (isRunning(status) || status == VpnStatus::Connecting)) {
      profile_->connection()->stopTunnel();
    }
  }

  // No newer pause has taken the flag, nothing counts the tunnel held, and no manual stop stands.
  bool resumeStillWanted() const {
    return core_->latestPause == ticket_ && !core_->paused() && !core_->manualStop();
  }

  // A tunnel that came up held after the pause was given up, while nothing counts it held, is told
  // to forward again (once it is up), unless a newer pause or the user's off has come since.
  void resumeIfHeld(const QVariantMap& configuration) {
    if (!resumeStillWanted()) return;
    const VpnStatus status = statusOf(profile_);
    auto self = shared_from_this();
    if (status == VpnStatus::Connecting) {
      core_->wait(profile_, true, core_->deadlineFromNow(), kPollMs,
                  [self, configuration](std::optional<PlatformError> error) {
                    if (!error) self->resumeIfHeld(configuration);
                  });
      return;
    }
    if (!isRunning(status)) return;
    core_->snapshot(profile_, [self, configuration](const QVariantMap& snapshot) {
      if (!isTrue(snapshot, QStringLiteral("paused"))) return;
      if (!self->resumeStillWanted()) return;
      self->core_->log(
          QStringLiteral("[PROTECTION] given-up pause: tunnel came up held; resuming"));
      self->core_->resume(self->profile_, configuration, [self](ProtectionResult<bool> outcome) {
        if (std::holds_alternative<PlatformError>(outcome) || !std::get<bool>(outcome)) {
          self->core_->log(QStringLiteral("[PROTECTION] given-up pause: resume not confirmed"));
        }
      });
    });
  }

  // The shared "protection_paused" is the latest pause's to write: a newer one (a stop's, after a
  // hand-off it gave up) has set it for its own tunnel, and what this one found out about the
  // state before it no longer holds.
  bool setPausedFlag(bool value) {
    if (core_->latestPause != ticket_) return false;
    core_->setFlag(kPausedKey, value);
    return true;
  }

  // The pause never stops a tunnel: a stopped one is started in the blocking state.
  void bringUpBlocking() {
    const VpnStatus status = statusOf(profile_);
    // A tunnel that came up meanwhile (on its own, or from a start that was cancelled) runs the
    // settings it started with: its guard is told to block.
    if (isRunning(status)) return pauseRunning();
    if (status != VpnStatus::Connecting) {
      if (const auto error = profile_->connection()->startTunnel()) {
        return finish(core_->failure(QStringLiteral("Could not start recovery protection: ") +
                                     error->description));
      }
    }
    if (statusOf(profile_) == VpnStatus::Connected) return confirm();
    // A tunnel that was already coming up runs the settings it started with, which may forward:
    // once it is up, its guard is told to block.
    const bool wasComingUp = status == VpnStatus::Connecting;
    auto self = shared_from_this();
    core_->wait(profile_, true, core_->deadlineFromNow(), kPollMs,
                [self, wasComingUp](std::optional<PlatformError> error) {
                  if (!self->gate()) return;
                  if (error) return self->finish(*error);
                  if (wasComingUp) return self->pauseRunning();
                  self->confirm();
                });
  }

  void confirm() {
    auto self = shared_from_this();
    core_->snapshot(profile_, [self](const QVariantMap& snapshot) {
      if (!self->gate()) return;
      self->finish(TunnelProtection::reportsEverythingBlocked(snapshot));
    });
  }

  void finish(ProtectionResult<bool> result) {
    if (done_) return;
    done_ = true;
    timeout_.cancel();
    const bool confirmed = std::holds_alternative<bool>(result) && std::get<bool>(result);
    if (!confirmed && !savedBlocking_ && !isRunning(statusOf(profile_))) {
      // The tunnel is down and its profile still holds the settings it had: that is how it comes
      // back (on demand), so the shared settings must say what they said before.
      flagPutBack_ = setPausedFlag(pausedBefore_);
    }
    core_->post([completion = std::move(completion_), result] { completion(result); });
  }

  std::shared_ptr<Core> core_;
  Profile profile_;
  TunnelProtection::ShouldContinue shouldContinue_;
  TunnelProtection::BoolCompletion completion_;
  Timer timeout_;
  bool done_ = false;
  bool pausedBefore_ = false;   // the shared "protection_paused" before this pause
  quint64 ticket_ = 0;          // this pause's number among the controller's pauses
  bool savedBlocking_ = false;  // the blocking policy is saved in the profile
  bool enabledGuard_ = false;   // the guard was off and has been told to switch on
  bool flagPutBack_ = false;    // the pause ended with the shared flag back as it was before
  TunnelProtection::ShouldContinue ruleWanted_;
};

}  // namespace

void TunnelProtection::Core::pause(const Profile& profile, double timeoutSeconds,
                                   ShouldContinue shouldContinue, BoolCompletion completion,
                                   ShouldContinue ruleWanted) {
  std::make_shared<RecoveryPause>(shared_from_this(), profile, std::move(shouldContinue),
                                  std::move(completion), std::move(ruleWanted))
      ->begin(timeoutSeconds);
}

void TunnelProtection::Core::resume(const Profile& profile, const QVariantMap& configuration,
                                    BoolCompletion completion) {
  setFlag(kPausedKey, false);
  QVariantMap payload = configuration;
  payload.insert(QStringLiteral("protection_command"), QStringLiteral("resume"));
  message(profile, payload, [completion](ProtectionResult<QVariantMap> outcome) {
    if (const auto* error = std::get_if<PlatformError>(&outcome)) return completion(*error);
    const QVariantMap& reply = std::get<QVariantMap>(outcome);
    const QVariant enforced = reply.value(QStringLiteral("enforced"));
    const QVariant message = reply.value(QStringLiteral("message"));
    // A guard that still has something to say (no usable configuration, say) has not resumed.
    const bool quiet = message.typeId() != QMetaType::QString || message.toString().isEmpty();
    completion(enforced.typeId() == QMetaType::Bool && enforced.toBool() && quiet);
  });
}

TunnelProtection::Profile TunnelProtection::handoffSource(const QList<Profile>& profiles,
                                                          const QString& target) {
  for (const Profile& profile : profiles) {
    const TunnelProviderProtocol* protocol = profile ? profile->tunnelProviderProtocol() : nullptr;
    if (!protocol) continue;
    const QString& provider = protocol->providerBundleIdentifier;
    if (provider != kLibboxProvider && provider != kXhttpProvider) continue;
    if (provider != target && isRunning(statusOf(profile))) return profile;
  }
  return Profile();
}

namespace {

// One protected engine change: the other engine's running tunnel is held in the blocking state and
// its on-demand rule switched off, so that it stays down once the new engine takes over. It ends
// exactly once: by its time-out, by the gate, by an error or with the held profile.
class EngineHandoff : public std::enable_shared_from_this<EngineHandoff> {
 public:
  using Operation = TunnelOperation<ProtectionResult<Profile>>;

  EngineHandoff(std::shared_ptr<Core> core, TunnelProtection::ShouldContinue shouldContinue,
                TunnelProtection::HandoffCompletion completion,
                TunnelProtection::ShouldContinue ruleBackWanted)
      : core_(std::move(core)),
        shouldContinue_(std::move(shouldContinue)),
        ruleBackWanted_(std::move(ruleBackWanted)),
        operation_(Operation::create(
            core_->scheduler(),
            [core = core_, completion = std::move(completion)](ProtectionResult<Profile> outcome) {
              core->post([completion, outcome] { completion(outcome); });
            })) {}

  void begin(const QList<Profile>& profiles, const QString& target, double timeoutSeconds) {
    if (!wanted()) return supersede();
    if (!core_->flag(kRequestedKey)) return operation_->finish(Profile());
    previous_ = TunnelProtection::handoffSource(profiles, target);
    if (!previous_) return operation_->finish(Profile());
    armTimeout(timeoutSeconds);
    blockPrevious();
  }

 private:
  bool wanted() const { return (!shouldContinue_ || shouldContinue_()) && !core_->manualStop(); }

  void supersede() {
    operation_->finish(core_->failure(QStringLiteral("VPN engine change was superseded.")));
  }

  // Run before every step that follows a wait: a stop, a newer start or a manual stop that came
  // meanwhile ends the change here.
  bool gate() {
    if (operation_->isFinished()) return false;
    if (wanted()) return true;
    supersede();
    return false;
  }

  void armTimeout(double timeoutSeconds) {
    operation_->armTimeout(timeoutSeconds, [core = core_] {
      return ProtectionResult<Profile>(
          core->failure(QStringLiteral("VPN engine change preparation timed out.")));
    });
  }

  void blockPrevious() {
    auto self = shared_from_this();
    core_->pause(
        previous_, kHandoffPauseSeconds, [self] { return self->gate(); },
        [self](ProtectionResult<bool> outcome) { self->previousPaused(outcome); });
  }

  void previousPaused(const ProtectionResult<bool>& outcome) {
    if (!gate()) return;
    if (const auto* error = std::get_if<PlatformError>(&outcome)) {
      return operation_->finish(*error);
    }
    if (!std::get<bool>(outcome)) {
      return operation_->finish(
          core_->failure(QStringLiteral("The previous VPN did not confirm its block.")));
    }
    switchPreviousRuleOff();
  }

  // Blocking, it must stay down once the new engine takes over.
  void switchPreviousRuleOff() {
    const bool ruleWasOn = previous_->isOnDemandEnabled();
    previous_->setOnDemandEnabled(false);
    auto self = shared_from_this();
    previous_->save([self, ruleWasOn](std::optional<PlatformError> error) {
      self->previousRuleSaved(ruleWasOn, error);
    });
  }

  void previousRuleSaved(bool ruleWasOn, const std::optional<PlatformError>& error) {
    if (!gate()) return givenUpWhileSwitchingRuleOff(ruleWasOn);
    if (error) {
      return operation_->finish(core_->failure(
          QStringLiteral("Could not prepare protected engine change: ") + fullErrorText(*error)));
    }
    operation_->finish(previous_);
  }

  // The held engine's rule may come back: something asks for it, the kill switch stands and no
  // manual stop does.
  bool ruleBackStillWanted() const {
    return ruleBackWanted_ && ruleBackWanted_() && core_->flag(kRequestedKey) &&
           !core_->manualStop();
  }

  // The change ran out of time or was given up while the rule was being switched off. Unless
  // something newer owns the state, the held engine is still the protected one, and only its rule
  // brings it back after a drop.
  void givenUpWhileSwitchingRuleOff(bool ruleWasOn) {
    if (!ruleWasOn || !ruleBackStillWanted()) return;
    putRuleBack();
  }

  void putRuleBack() {
    core_->log(
        QStringLiteral("[PROTECTION] engine change given up; the held engine keeps its rule"));
    // With the blocking state the host counts now: a newer start of the held engine may have saved
    // it forwarding meanwhile, and this copy still carries the pause's blocking settings, with
    // which the tunnel would come back held.
    TunnelProtection::configure(*previous_, true, core_->paused());
    auto self = shared_from_this();
    previous_->save([self](std::optional<PlatformError> error) { self->ruleBackSaved(error); });
  }

  void ruleBackSaved(const std::optional<PlatformError>& error) {
    if (error) {
      core_->log(QStringLiteral("[PROTECTION] held engine rule save failed: ") +
                 error->description);
      return;
    }
    // A newer start or a stop that came while this save ran has decided for the engine meanwhile,
    // and may have switched the rule off before this save landed.
    if (ruleBackStillWanted()) return;
    switchRuleOffAgain();
  }

  void switchRuleOffAgain() {
    previous_->setOnDemandEnabled(false);
    auto self = shared_from_this();
    previous_->save([self](std::optional<PlatformError>) { self->stopUnderManualStop(); });
  }

  // Under the user's off, what the rule brought up meanwhile goes down too.
  void stopUnderManualStop() {
    const VpnStatus status = statusOf(previous_);
    if (core_->manualStop() && (isRunning(status) || status == VpnStatus::Connecting)) {
      previous_->connection()->stopTunnel();
    }
  }

  std::shared_ptr<Core> core_;
  TunnelProtection::ShouldContinue shouldContinue_;
  TunnelProtection::ShouldContinue ruleBackWanted_;
  std::shared_ptr<Operation> operation_;
  Profile previous_;  // the other engine's tunnel this change holds
};

}  // namespace

void TunnelProtection::Core::prepareHandoff(const QList<Profile>& profiles, const QString& target,
                                            double timeoutSeconds, ShouldContinue shouldContinue,
                                            HandoffCompletion completion,
                                            ShouldContinue ruleBackWanted) {
  std::make_shared<EngineHandoff>(shared_from_this(), std::move(shouldContinue),
                                  std::move(completion), std::move(ruleBackWanted))
      ->begin(profiles, target, timeoutSeconds);
}

namespace {

// A guard's answer to "pause" that says it still forwards: not everything blocked, and "paused"
// false.
bool saysItForwards(const QVariantMap& reply) {
  const QVariant paused = reply.value(QStringLiteral("paused"));
  return !TunnelProtection::reportsEverythingBlocked(reply) && paused.typeId() == QMetaType::Bool &&
         !paused.toBool();
}

// The rollback of a failed disable: the blocking policy is saved again, and a running guard is told
// to hold. Nothing else writes the blocking policy back once the disable has failed: a preference
// write that fails once often succeeds the next time. It always completes, once.
class PolicyRollback : public std::enable_shared_from_this<PolicyRollback> {
 public:
  // `stayDown`: after the user's off the tunnel stays down; the policy is kept, but no on-demand
  // rule may bring the tunnel back behind the off.
  PolicyRollback(std::shared_ptr<Core> core, Profile profile, bool stayDown,
                 std::function<void()> completion)
      : core_(std::move(core)),
        profile_(std::move(profile)),
        stayDown_(stayDown),
        completion_(std::move(completion)) {}

  void begin() {
    if (!isRunning(statusOf(profile_))) return save(/*holdIfUp=*/true);
    // The saved policy is what must hold. A provider that died on the hold has taken its tunnel
    // down, and on demand brings it back with the settings saved before (which forward) while the
    // save runs: a tunnel up once the save has landed is told to hold again.
    auto self = shared_from_this();
    hold([self](bool answered) {
      const bool wentDown = !answered && !isRunning(statusOf(self->profile_));
      self->save(/*holdIfUp=*/wentDown);
    });
  }

 private:
  void complete() const {
    if (completion_) completion_();
  }

  // `holdIfUp`: a tunnel that came up while the save ran (on demand, after a wake, say) runs the
  // settings saved before it, which forward; its guard is told to hold.
  void save(bool holdIfUp) {
    auto self = shared_from_this();
    saveTrying(
        profile_,
        [self] {
          TunnelProtection::configure(*self->profile_, true, self->core_->paused());
          if (self->stayDown_) self->profile_->setOnDemandEnabled(false);
        },
        [self](const PlatformError& error, int) {
          self->core_->log(QStringLiteral("[PROTECTION] rollback save failed: ") +
                           error.description);
          return true;
        },
        [self, holdIfUp](std::optional<PlatformError>) { self->saved(holdIfUp); });
  }

  void saved(bool holdIfUp) {
    auto self = shared_from_this();
    profile_->reload(
        [self, holdIfUp](std::optional<PlatformError> error) { self->reloaded(error, holdIfUp); });
  }

  void reloaded(const std::optional<PlatformError>& error, bool holdIfUp) {
    if (error) {
      core_->log(QStringLiteral("[PROTECTION] rollback reload failed: ") + error->description);
    }
    if (!holdIfUp || stayDown_ || !core_->paused()) return complete();
    holdOnceUp();
  }

  void holdOnceUp() {
    const VpnStatus status = statusOf(profile_);
    if (isRunning(status)) return holdAndKeepTheFlag();
    if (status != VpnStatus::Connecting) return complete();
    auto self = shared_from_this();
    core_->wait(profile_, true, core_->deadlineFromNow(), kPollMs,
                [self](std::optional<PlatformError> error) {
                  if (error) return self->complete();
                  self->holdAndKeepTheFlag();
                });
  }

  void holdAndKeepTheFlag() {
    auto self = shared_from_this();
    hold([self](bool) {
      // A guard that would not hold keeps forwarding: the saved settings say so too.
      if (self->core_->paused()) return self->complete();
      self->save(/*holdIfUp=*/false);
    });
  }

  // The running guard is told to enforce and to hold; each command may fail (the provider may be
  // gone), and `then` runs either way, told whether the guard answered the hold.
  void hold(const std::function<void(bool answered)>& then) {
    QVariantMap policy = command("policy");
    policy.insert(QStringLiteral("enabled"), true);
    auto self = shared_from_this();
    core_->message(profile_, policy, [self, then](ProtectionResult<QVariantMap> outcome) {
      if (const auto* error = std::get_if<PlatformError>(&outcome)) {
        self->core_->log(QStringLiteral("[PROTECTION] rollback gate failed: ") +
                         error->description);
      }
      self->pauseGuard(then);
    });
  }

  void pauseGuard(const std::function<void(bool answered)>& then) {
    auto self = shared_from_this();
    core_->message(profile_, command("pause"), [self, then](ProtectionResult<QVariantMap> outcome) {
      then(self->pauseAnswered(outcome));
    });
  }

  // Whether the guard answered the pause.
  bool pauseAnswered(const ProtectionResult<QVariantMap>& outcome) {
    if (const auto* error = std::get_if<PlatformError>(&outcome)) {
      core_->log(QStringLiteral("[PROTECTION] rollback pause failed: ") + error->description);
      return false;
    }
    if (saysItForwards(std::get<QVariantMap>(outcome))) {
      // The guard still forwards (it enforces the policy sent before): it is not held, and the
      // saved settings say the same, so a restart brings it back as it runs now.
      core_->log(QStringLiteral("[PROTECTION] rollback pause not confirmed; guard enforces"));
      core_->setFlag(kPausedKey, false);
    }
    return true;
  }

  std::shared_ptr<Core> core_;
  Profile profile_;
  bool stayDown_;
  std::function<void()> completion_;
};

}  // namespace

void TunnelProtection::Core::restoreBlockedPolicy(const Profile& profile,
                                                  std::function<void()> completion) {
  setFlag(kRequestedKey, true);
  setFlag(kPausedKey, true);
  const bool stayDown = manualStop();
  std::make_shared<PolicyRollback>(shared_from_this(), profile, stayDown, std::move(completion))
      ->begin();
}

}  // namespace kivo
