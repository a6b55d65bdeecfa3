// The VPN start: refused or queued while another change runs, then a profile preparation under a
// 45 s limit (profile load, de-duplication, system-extension activation, engine hand-off), then an
// in-place resume of a blocking tunnel or a saved profile and a tunnel start, and a wait of up to
// 45 s for "connected". Every step re-checks the start generation it was given instead of taking
// locks; every answer of a start that has begun preparing goes through its preparation operation,
// so the channel hears exactly one.

#include <QPointer>

#include "host/tunnel_protection.h"
#include "host/tunnel_reconciler.h"
#include "host/vpn_manager.h"
#include "platform/defaults/user_defaults.h"

namespace kivo {

namespace {

const QString kStartCancelled = QStringLiteral("START_CANCELLED");
const QString kStartFailed = QStringLiteral("START_FAILED");

ChannelAnswer managerGone() {
  return ChannelAnswer::failed(QStringLiteral("MANAGER_DEALLOCATED"),
                               QStringLiteral("VPN manager deallocated"));
}

// The profile is saved with the kill switch's on-demand rule and policy.
bool carriesKillSwitchRule(const TunnelProviderManager& profile) {
  const TunnelProviderProtocol* protocol = profile.tunnelProviderProtocol();
  return profile.isOnDemandEnabled() && protocol && protocol->includeAllNetworks;
}

constexpr qint64 kStartRecheckMs = 2'000;
constexpr double kHandoffTimeoutSeconds = 15.0;
constexpr double kRecoveryPauseSeconds = 10.0;

}  // namespace

bool ChannelAnswer::isFailureOrFalse() const {
  return error.has_value() || (value.typeId() == QMetaType::Bool && !value.toBool());
}

ResultCallback channelResult(MethodResult result) {
  return [result](const ChannelAnswer& answer) {
    if (answer.error) {
      result.error(answer.error->code, answer.error->message);
    } else {
      result.success(answer.value);
    }
  };
}

// ---------------------------------------------------------------------------------------------
// Entries

void VPNManager::startVPN(const Arguments& args, MethodResult result) {
  const bool killSwitch = args.boolean(QStringLiteral("killSwitch")).value_or(false);
  const QString mode = args.text(QStringLiteral("mode")).value_or(QStringLiteral("singbox"));
  setSharedFlag(QStringLiteral("kill_switch"), killSwitch);
  startVPN(killSwitch, mode, channelResult(std::move(result)), noteRequest());
}

void VPNManager::startVPNFromMenuBar() {
  const bool killSwitch = sharedFlag(QStringLiteral("kill_switch"));
  const QString method = sharedDefaults_ ? sharedDefaults_->string(QStringLiteral("bypass_method"))
                                               .value_or(QStringLiteral("direct"))
                                         : QStringLiteral("direct");
  const QString mode =
      method == QLatin1String("xhttp") ? QStringLiteral("xhttp") : QStringLiteral("singbox");
  QPointer<VPNManager> self(this);
  startVPN(killSwitch, mode, [self](const ChannelAnswer& answer) {
    if (self && answer.error) {
      self->log(QStringLiteral("[VPNManager] Menu bar start failed: ") + answer.error->message);
    }
  });
}

void VPNManager::startVPN(bool killSwitch, const QString& mode, ResultCallback result,
                          quint64 moment) {
  if (moment == 0) moment = noteRequest();
  if (refuseStartWhileBusy(result)) return;
  if (tunnel_.stopRuns()) {
    queueStartBehindStop(killSwitch, mode, std::move(result), moment);
    return;
  }
  const quint64 generation = tunnel_.beginStart(providerBundleIdentifier(mode), moment);
  setSharedFlag(kManualStopKey, false, moment);
  // The channel result sits behind a slot so that a hand-off can wrap it later; the operation's
  // completion is what every answer of this start goes through.
  auto channel = std::make_shared<ResultCallback>(std::move(result));
  const std::shared_ptr<StartOperation> operation = openStartOperation(generation, channel);
  const ResultCallback answer = [operation](const ChannelAnswer& value) {
    operation->finish(value);
  };
  loadProfilesForStart(generation, killSwitch, mode, answer, channel);
}

bool VPNManager::refuseStartWhileBusy(const ResultCallback& result) const {
  const std::optional<ChannelAnswer> refusal = tunnel_.startRefusal();
  if (refusal) result(*refusal);
  return refusal.has_value();
}

void VPNManager::queueStartBehindStop(bool killSwitch, const QString& mode, ResultCallback result,
                                      quint64 moment) {
  log(
      QStringLiteral("[STATE] start requested during active stop — queueing until stop "
                     "completes"));
  if (const ResultCallback superseded = tunnel_.queueStart(killSwitch, mode, result, moment)) {
    log(QStringLiteral("[STATE] superseding previously queued start"));
    superseded(ChannelAnswer::failed(QStringLiteral("SUPERSEDED"),
                                     QStringLiteral("Start superseded by newer request")));
  }
  setSharedFlag(kManualStopKey, false, moment);
}

std::shared_ptr<VPNManager::StartOperation> VPNManager::openStartOperation(
    quint64 generation, const std::shared_ptr<ResultCallback>& channel) {
  QPointer<VPNManager> self(this);
  auto operation =
      StartOperation::create(scheduler_, [self, generation, channel](ChannelAnswer answer) {
        if (self && self->tunnel_.isLatestStart(generation)) self->startPreparationAnswered();
        (*channel)(answer);
      });
  tunnel_.attachPreparation(operation);
  operation->armTimeout(startTimeoutSeconds, [self, generation] {
    if (self) self->startPreparationTimedOut(generation);
    return ChannelAnswer::failed(kStartFailed,
                                 QStringLiteral("VPN profile preparation timed out."));
  });
  return operation;
}

void VPNManager::startPreparationAnswered() {
  // Answered before it waited for a tunnel of its own: one it reported as starting is reported as
  // it is.
  if (tunnel_.endPreparation()) handleStatusChange();
}

void VPNManager::startPreparationTimedOut(quint64 generation) {
  log(QStringLiteral("[TIMEOUT] start profile preparation timed out"));
  if (tunnel_.isLatestStart(generation) && !tunnel_.touchedSystem()) {
    restoreManualStopAfterFailedStart();
  }
}

void VPNManager::loadProfilesForStart(quint64 generation, bool killSwitch, const QString& mode,
                                      const ResultCallback& answer,
                                      const std::shared_ptr<ResultCallback>& channel) {
  // The profile is built from the engine configuration in the shared settings: a storage call
  // made before this start (and still on a slow disk) is waited for, so the start uses what it
  // left.
  QPointer<VPNManager> self(this);
  afterEarlierFileWork([self, generation, killSwitch, mode, answer, channel] {
    if (!self) return answer(managerGone());
    self->vpnSystem_.loadAll([self, generation, killSwitch, mode, answer, channel](
                                 Profiles profiles, std::optional<PlatformError> error) {
      if (!self) return answer(managerGone());
      self->startProfilesLoaded(generation, killSwitch, mode, profiles, error, answer, channel);
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Preparation

void VPNManager::restoreManualStopAfterFailedStart() {
  // Nothing of this start reached the system: no profile saved, no tunnel asked to start. An off
  // that the user had switched before it still stands.
  if (!tunnel_.offBeforeStartStands()) return;
  setSharedFlag(kManualStopKey, true, tunnel_.startMoment());
  // While the off was lifted, the rule of an earlier start may have brought its tunnel up: the
  // reconcile after this start's end brings everything of ours down again.
}

bool VPNManager::startStepIsStale(quint64 generation, const ResultCallback& answer) {
  if (tunnel_.startIsCurrent(generation)) return false;
  answer(ChannelAnswer::failed(kStartCancelled, QStringLiteral("VPN start cancelled.")));
  return true;
}

std::function<bool()> VPNManager::startShouldContinue(quint64 generation) {
  QPointer<VPNManager> self(this);
  return [self, generation] {
    return self && self->tunnel_.startIsCurrent(generation) && !self->manualStop();
  };
}

void VPNManager::startProfilesLoaded(quint64 generation, bool killSwitch, const QString& mode,
                                     const Profiles& profiles,
                                     const std::optional<PlatformError>& error,
                                     const ResultCallback& answer,
                                     const std::shared_ptr<ResultCallback>& channel) {
  if (startStepIsStale(generation, answer)) return;
  if (error) {
    tunnel_.stopPreparing();
    restoreManualStopAfterFailedStart();
    answer(ChannelAnswer::failed(QStringLiteral("LOAD_ERROR"), error->description));
    return;
  }
  const QString provider = providerBundleIdentifier(mode);
  // The target comes from the profiles that stay: a duplicate being removed in the background
  // must not be the one that is saved and started.
  const Profiles staying = deduplicateManagedTunnels(profiles);
  const Profile target = resolveManagedTunnel(staying, provider);

  QPointer<VPNManager> self(this);
  requestSystemExtensionActivation(
      provider, [self, generation, killSwitch, mode, staying, target, answer, channel](
                    bool ok, std::optional<QString> message) {
        if (!self) return answer(managerGone());
        if (self->startStepIsStale(generation, answer)) return;
        if (!ok) {
          self->tunnel_.stopPreparing();
          self->restoreManualStopAfterFailedStart();
          answer(ChannelAnswer::failed(QStringLiteral("SYSEXT_ERROR"),
                                       message && !message->isEmpty()
                                           ? *message
                                           : QStringLiteral("System extension activation failed")));
          return;
        }
        self->log(QStringLiteral("[SYSEXT] activation request completed"));
        self->startHandoff(generation, killSwitch, mode, staying, target, answer, channel);
      });
}

void VPNManager::startHandoff(quint64 generation, bool killSwitch, const QString& mode,
                              const Profiles& profiles, const Profile& target,
                              const ResultCallback& answer,
                              const std::shared_ptr<ResultCallback>& channel) {
  const auto shouldContinue = startShouldContinue(generation);
  if (!shouldContinue()) {
    startHandoffDone(
        generation, killSwitch, mode, target,
        tunnelProtection().failure(QStringLiteral("VPN engine change was superseded.")), answer,
        channel);
    return;
  }
  if (!protectionRequested()) {
    // Without the kill switch in force nothing holds the other engine: no hand-off.
    startHandoffDone(generation, killSwitch, mode, target, Profile(), answer, channel);
    return;
  }
  tunnel_.beginChangingSystem();
  switchOffIdleRulesBesideTarget(generation, profiles, target, shouldContinue);
  const Profile held = TunnelProtection::handoffSource(profiles, providerBundleIdentifier(mode));
  QPointer<VPNManager> self(this);
  tunnelProtection().prepareHandoff(
      profiles, providerBundleIdentifier(mode), kHandoffTimeoutSeconds, shouldContinue,
      [self, generation, killSwitch, mode, target, answer, channel,
       held](ProtectionResult<Profile> outcome) {
        if (!self) return answer(managerGone());
        self->reportOnHeldAfterFailedHandoff(generation, held, outcome);
        self->startHandoffDone(generation, killSwitch, mode, target, outcome, answer, channel);
      },
      handoffRuleBackWanted(generation, providerOf(held)));
}

void VPNManager::switchOffIdleRulesBesideTarget(quint64 generation, const Profiles& profiles,
                                                const Profile& target,
                                                const std::function<bool()>& shouldContinue) {
  QPointer<VPNManager> self(this);
  // The kill switch holds: the other engine's running tunnel is blocked before this one starts,
  // and an idle profile of the other engine must not come up on demand beside it.
  for (const Profile& other : profiles) {
    if (!isOwnProfile(other) || other == target || !other->isOnDemandEnabled()) continue;
    const VpnStatus status = other->connection()->status();
    if (status == VpnStatus::Connected || status == VpnStatus::Reasserting) continue;
    switchOnDemandOff(
        other, QStringLiteral("[PROTECTION] engine change: on-demand disable failed: "),
        [self, generation, other, shouldContinue](std::optional<PlatformError> error) {
          if (self) self->idleRuleSwitchedOff(generation, other, shouldContinue, error);
        });
  }
}

void VPNManager::idleRuleSwitchedOff(quint64 generation, const Profile& other,
                                     const std::function<bool()>& shouldContinue,
                                     const std::optional<PlatformError>& error) {
  // While the start goes on, a tunnel of that engine still coming up goes down too: once its rule
  // is off nothing wants it, and while it tries it keeps the system from bringing the new engine
  // up on demand.
  if (!error && shouldContinue()) {
    tunnel_.noteRuleOffForStart(other);
    return stopTunnelIfUp(other);
  }
  if (error || !tunnel_.givenUpStartLeftHeldRuleOff(generation, other)) return;
  log(QStringLiteral("[PROTECTION] engine change given up; the held engine keeps its rule"));
  putHeldRuleBack(other);
}

std::function<bool()> VPNManager::handoffRuleBackWanted(quint64 generation,
                                                        const QString& heldProvider) {
  QPointer<VPNManager> self(this);
  return [self, generation, heldProvider] {
    return self && self->tunnel_.handoffRuleBackWanted(generation, heldProvider);
  };
}

void VPNManager::reportOnHeldAfterFailedHandoff(quint64 generation, const Profile& held,
                                                const ProtectionResult<Profile>& outcome) {
  // A hand-off that fails leaves the other engine's tunnel with its rule: under the kill switch it
  // is still the one that holds, whatever profile a stop before this start had picked, so the
  // host reports on it.
  if (held && std::holds_alternative<PlatformError>(outcome) &&
      tunnel_.startIsCurrent(generation) && protectionRequested() && !manualStop()) {
    tunnel_.setReported(held);
    observeVPNStatus(/*sendInitialSnapshot=*/false);
  }
}

void VPNManager::startHandoffDone(quint64 generation, bool killSwitch, const QString& mode,
                                  const Profile& target, const ProtectionResult<Profile>& outcome,
                                  const ResultCallback& answer,
                                  const std::shared_ptr<ResultCallback>& channel) {
  if (startStepIsStale(generation, answer)) return;
  if (const auto* error = std::get_if<PlatformError>(&outcome)) {
    tunnel_.stopPreparing();
    completeProtection(*error, answer);
    return;
  }
  if (const Profile& previous = std::get<Profile>(outcome)) {
    *channel = protectedStartResult(previous, generation, *channel);
  }
  if (target) {
    prepareManagerAndStart(target, killSwitch, mode, generation, answer);
  } else {
    createAndStartVPN(killSwitch, mode, generation, answer);
  }
}

ResultCallback VPNManager::protectedStartResult(const Profile& previous, quint64 generation,
                                                ResultCallback result) {
  QPointer<VPNManager> self(this);
  return [self, previous, generation, result](const ChannelAnswer& answer) {
    if (!self || !self->tunnel_.isLatestStart(generation) || self->manualStop() ||
        !answer.isFailureOrFalse()) {
      result(answer);
      return;
    }
    self->log(QStringLiteral(
        "[PROTECTION] engine change failed; restoring the previous blocking profile"));
    self->switchOffOtherOnDemand(previous, generation);
    self->tunnel_.setReported(previous);
    self->observeVPNStatus(/*sendInitialSnapshot=*/false);
    // The start itself is over by now (its answer is what brought us here), so the restore holds
    // only while no newer start and no manual stop came.
    // A stop that comes meanwhile decides for the host's profile itself.
    const auto restoreWanted = [self, generation] {
      return self && self->tunnel_.restoreGoesOn(generation);
    };
    // The start still waits for its answer: a kill-switch change must not run beside the restore.
    self->tunnel_.beginRestore();
    // A save of the restore that lands late keeps its rule only while the host still reports on
    // the restored profile: a newer start of the other engine has moved it and has already
    // looked at this profile's rule.
    const auto ruleWanted = [self, previous] { return self && self->tunnel_.reportsOn(previous); };
    self->tunnelProtection().pause(
        previous, kRecoveryPauseSeconds, restoreWanted,
        [self, result, answer](ProtectionResult<bool> outcome) {
          if (self) {
            self->tunnel_.endRestore();
            if (const auto* error = std::get_if<PlatformError>(&outcome)) {
              self->log(QStringLiteral("[PROTECTION] blocking profile recovery failed: ") +
                        error->description);
            }
          }
          result(answer);
        },
        ruleWanted);
  };
}

void VPNManager::switchOffOtherOnDemand(const Profile& previous, quint64 generation) {
  // The failed engine's profile was saved with the kill switch's on-demand rule; left on, it would
  // bring that engine back beside (or in place of) the restored one. It may be a profile this
  // start created, so the profiles are loaded afresh. A load that fails leaves the rule to the
  // reconcile once the restore has ended.
  QPointer<VPNManager> self(this);
  vpnSystem_.loadAll([self, previous, generation](Profiles profiles,
                                                  std::optional<PlatformError> error) {
    if (!self || error || self->tunnel_.supersededFor(generation) || self->manualStop()) return;
    for (const Profile& profile : profiles) {
      if (!self->isOwnProfile(profile) || !profile->isOnDemandEnabled() ||
          profile->profileIdentifier() == previous->profileIdentifier()) {
        continue;
      }
      // Its tunnel, still coming up (or up) beside the restored engine, goes down with the
      // rule: while it tries, the system does not bring the restored engine up on demand.
      self->switchOnDemandOff(profile,
                              QStringLiteral("[PROTECTION] failed engine cleanup: save failed: "),
                              [self, profile, generation](std::optional<PlatformError> error) {
                                if (!error && self && self->tunnel_.restoreGoesOn(generation)) {
                                  stopTunnelIfUp(profile);
                                }
                              });
    }
  });
}

void VPNManager::prepareManagerAndStart(const Profile& manager, bool killSwitch,
                                        const QString& mode, quint64 generation,
                                        const ResultCallback& answer) {
  tunnel_.beginChangingSystem();
  const VpnStatus status = manager->connection()->status();
  if (protectionRequested() &&
      (status == VpnStatus::Connected || status == VpnStatus::Reasserting)) {
    resumeInPlace(manager, mode, generation, answer);
    return;
  }
  tunnel_.noteBeforeSave(sharedFlag(QStringLiteral("protection_paused")),
                         manager->isOnDemandEnabled(), tunnel_.reported());
  setSharedFlag(QStringLiteral("protection_paused"), false);
  tunnel_.setReported(manager);
  // Observed from here on: a start that fails before its tunnel starts leaves the host on this
  // profile, and its status changes (on demand, say) must reach the host.
  observeVPNStatus(/*sendInitialSnapshot=*/false);
  manager->setLocalizedDescription(tunnelDescription);
  std::optional<TunnelProviderProtocol> existing;
  if (const TunnelProviderProtocol* protocol = manager->tunnelProviderProtocol()) {
    existing = *protocol;
  }
  manager->setProtocolConfiguration(configuredProtocol(killSwitch, mode, existing));
  manager->setEnabled(true);
  TunnelProtection::configure(*manager, killSwitch || protectionRequested(), /*paused=*/false);
  saveAndStart(manager, killSwitch, generation, answer);
}

void VPNManager::resumeInPlace(const Profile& manager, const QString& mode, quint64 generation,
                               const ResultCallback& answer) {
  tunnel_.setReported(manager);
  observeVPNStatus(/*sendInitialSnapshot=*/false);
  const bool wasHeld = sharedFlag(QStringLiteral("protection_paused"));
  setSharedFlag(QStringLiteral("protection_paused"), false);
  manager->setProtocolConfiguration(configuredProtocol(/*killSwitch=*/true, mode, std::nullopt));
  TunnelProtection::configure(*manager, /*enabled=*/true, /*paused=*/false);
  // The provider gets the settings as they are saved now: the profile object is shared with the
  // status reads, whose reload may put the older stored settings back while the save runs.
  const TunnelProviderProtocol* saved = manager->tunnelProviderProtocol();
  const QVariantMap configuration = saved ? saved->providerConfiguration : QVariantMap();
  // This start saves the profile as a start from scratch would: an older start's late rule
  // switch-off on it gives the rule back.
  tunnel_.noteSaving(manager, generation);
  QPointer<VPNManager> self(this);
  manager->save([self, manager, generation, answer, wasHeld,
                 configuration](std::optional<PlatformError> error) {
    if (!self) return answer(managerGone());
    // A rule this save wrote after the user's off or a newer start overtook it is the
    // reconcile's to switch off, once it has landed.
    if (self->startStepIsStale(generation, answer)) return self->reconciler_->request();
    if (error) {
      // Nothing reached the provider: the tunnel is as it was (held, or forwarding when it was
      // already resumed), and must be reported so.
      self->setSharedFlag(QStringLiteral("protection_paused"), wasHeld);
      self->completeProtection(*error, answer);
      return;
    }
    self->setSharedFlag(QStringLiteral("protection_paused"), false);
    self->tunnelProtection().resume(manager, configuration,
                                    [self, generation, answer](ProtectionResult<bool> outcome) {
                                      if (!self) return answer(managerGone());
                                      if (self->startStepIsStale(generation, answer)) return;
                                      self->tunnel_.stopPreparing();
                                      self->completeProtection(outcome, answer);
                                    });
  });
}

void VPNManager::createAndStartVPN(bool killSwitch, const QString& mode, quint64 generation,
                                   const ResultCallback& answer) {
  tunnel_.beginChangingSystem();
  tunnel_.noteBeforeSave(sharedFlag(QStringLiteral("protection_paused")), /*onDemand=*/false,
                         tunnel_.reported());
  setSharedFlag(QStringLiteral("protection_paused"), false);
  const Profile manager = vpnSystem_.createManager();
  manager->setProtocolConfiguration(configuredProtocol(killSwitch, mode, std::nullopt));
  manager->setLocalizedDescription(tunnelDescription);
  manager->setEnabled(true);
  TunnelProtection::configure(*manager, killSwitch || protectionRequested(), /*paused=*/false);
  saveAndStart(manager, killSwitch, generation, answer);
}

void VPNManager::saveAndStart(const Profile& manager, bool killSwitch, quint64 generation,
                              const ResultCallback& answer) {
  // What this save writes, as it is now: the profile object is shared with the status reads,
  // whose reload puts the stored settings back while the save runs.
  const bool ruleSaved = manager->isOnDemandEnabled();
  tunnel_.noteSaving(manager, generation);
  const quint64 protectionChangesAtSave = tunnel_.policyWrites();
  QPointer<VPNManager> self(this);
  manager->save([self, manager, killSwitch, generation, answer, ruleSaved,
                 protectionChangesAtSave](std::optional<PlatformError> error) {
    if (!self) return answer(managerGone());
    if (self->startStepIsStale(generation, answer)) {
      return self->staleStartSaveLanded(manager, generation, error, protectionChangesAtSave);
    }
    if (error) return self->startSaveFailed(manager, *error, answer);
    self->reloadSavedStart(manager, killSwitch, generation, answer, ruleSaved);
  });
}

void VPNManager::staleStartSaveLanded(const Profile& manager, quint64 generation,
                                      const std::optional<PlatformError>& error,
                                      quint64 protectionChangesAtSave) {
  // A hold this start cleared and a rule it wrote are the reconcile's to bring back to what is
  // wanted once nothing runs.
  if (!error && tunnel_.policyWrites() != protectionChangesAtSave) {
    putKillSwitchBackAfterStaleSave(manager);
  }
  if (!error) reportOnSavedProfileIfNone(manager);
  // What the save stored (a rule, say) landed after its start was given up: the reconcile looks
  // at the profiles again once it has.
  reconciler_->request();
  // A start that ran out of time and whose save then failed saved nothing: an off that the user
  // had switched before it stands again.
  if (error && tunnel_.isLatestStart(generation) && !tunnel_.preparing() && !tunnel_.startWaits()) {
    restoreManualStopAfterFailedStart();
  }
}

void VPNManager::startSaveFailed(const Profile& manager, const PlatformError& error,
                                 const ResultCallback& answer) {
  tunnel_.stopPreparing();
  restoreManualStopAfterFailedStart();
  // Nor did the profile it saves: the host reports on the one it reported on before, which under
  // the kill switch is the engine that still holds (an engine change may still be switching its
  // rule off, and puts it back when it finds the host on that profile).
  const TunnelLedger::BeforeSave& before = tunnel_.beforeSave();
  const bool backToEarlier = tunnel_.reported() == manager && before.host && before.host != manager;
  const Profile held = backToEarlier ? before.host : tunnel_.reported();
  // A tunnel held blocking stays held: nothing of this start reached it. Under the kill switch
  // one that is down comes back holding too (the reconcile or its rule brings it up): it would
  // run the configuration the app has just moved away from, not the one it asked for.
  const bool heldDown = !held || isDown(held->connection()->status());
  setSharedFlag(QStringLiteral("protection_paused"),
                before.held || (protectionRequested() && heldDown));
  if (backToEarlier) {
    tunnel_.setReported(before.host);
    observeVPNStatus(/*sendInitialSnapshot=*/false);
  }
  restoreRulesOffForStart();
  answer(ChannelAnswer::failed(QStringLiteral("SAVE_ERROR"), error.description));
}

void VPNManager::reloadSavedStart(const Profile& manager, bool killSwitch, quint64 generation,
                                  const ResultCallback& answer, bool ruleSaved) {
  // Recorded once the profile carries the kill switch's rule: a start that could not save it
  // leaves nothing that would hold traffic, and the shared settings must not claim otherwise.
  tunnel_.noteRequestedBeforeSave(protectionRequested());
  if (killSwitch) setSharedFlag(QStringLiteral("protection_requested"), true);
  // Down now, the tunnel can only come up from what this save stored (the system acts on a saved
  // on-demand rule at once, while the reload below is still on its way).
  const bool downWhenSaved = isDown(manager->connection()->status());
  QPointer<VPNManager> self(this);
  manager->reload([self, manager, generation, answer, ruleSaved,
                   downWhenSaved](std::optional<PlatformError> error) {
    if (!self) return answer(managerGone());
    if (self->startStepIsStale(generation, answer)) {
      return self->reportOnSavedProfileIfNone(manager);
    }
    if (error) {
      self->undoSavedStart(manager, ruleSaved);
      answer(ChannelAnswer::failed(QStringLiteral("LOAD_ERROR"), error->description));
      return;
    }
    self->tunnel_.setReported(manager);
    self->observeVPNStatus(/*sendInitialSnapshot=*/false);
    self->doStartVPN(manager, answer, downWhenSaved);
  });
}

void VPNManager::reportOnSavedProfileIfNone(const Profile& manager) {
  // The abandoned start's save stored this profile, and the system may bring it up from there (its
  // rule, a start already on its way): a host that reports on no profile reports on this one, or
  // the app never hears of that tunnel. One the host reports on already stays: the reconcile
  // decides between them.
  if (tunnel_.reported() || !isOwnProfile(manager)) return;
  tunnel_.setReported(manager);
  observeVPNStatus(/*sendInitialSnapshot=*/false);
}

void VPNManager::putKillSwitchBackAfterStaleSave(const Profile& manager) {
  // A kill-switch change saved its policy on this profile while the abandoned start's save was on
  // its way, and that save landed last: the stored profile now forwards without the rule, and
  // nothing would bring a protected tunnel up. The policy goes back on while the kill switch
  // still stands and nothing newer is deciding for the profile.
  // A change still running decides when it ends, which looks at this save again.
  if (tunnel_.protectionChanging()) {
    tunnel_.noteStaleSaveDuringChange(manager);
    return;
  }
  if (!tunnel_.staleSaveRuleWanted(manager) || !isOwnProfile(manager) ||
      carriesKillSwitchRule(*manager)) {
    return;
  }
  log(
      QStringLiteral("[PROTECTION] an abandoned start's save landed over the kill switch; "
                     "saving its policy again"));
  TunnelProtection::configure(*manager, true, tunnelProtection().paused());
  QPointer<VPNManager> self(this);
  manager->save([self, manager](std::optional<PlatformError> error) {
    if (!self) return;
    if (error) {
      self->log(QStringLiteral("[PROTECTION] kill switch policy save failed: ") +
                error->description);
      return;
    }
    // The user's off, or a newer decision, came while the save ran: the rule goes off again.
    if (self->manualStop() || !self->protectionRequested()) {
      self->switchOnDemandOff(manager,
                              QStringLiteral("[PROTECTION] kill switch policy: on-demand disable "
                                             "failed: "),
                              [](std::optional<PlatformError>) {});
    }
  });
}

void VPNManager::undoSavedStart(const Profile& manager, bool ruleSaved) {
  // The profile is saved but the system could not load it back, so no tunnel is asked to start.
  // What the save switched on must not outlive the failed start: an on-demand rule would bring
  // this engine up later on its own, beside another engine that nothing holds.
  const TunnelLedger::BeforeSave& before = tunnel_.beforeSave();
  setSharedFlag(QStringLiteral("protection_requested"), before.requested);
  // A held tunnel still running stays held; one that is down comes back with the settings this
  // start saved, which forward.
  setSharedFlag(QStringLiteral("protection_paused"),
                before.held && !isDown(manager->connection()->status()));
  restoreManualStopAfterFailedStart();
  // With the kill switch asked for before this start, the rule is what brings a protected tunnel
  // up again (an engine change has switched the other engine's rule off by now); it stays.
  if (before.onDemand || !ruleSaved) return;
  if (before.requested && !manualStop()) {
    // The host reports on the profile that carries the rule.
    tunnel_.setReported(manager);
    observeVPNStatus(/*sendInitialSnapshot=*/false);
    return;
  }
  // The rule may have brought the tunnel up already; under the user's off it goes down again.
  QPointer<VPNManager> self(this);
  const quint64 issued = tunnel_.currentStart();
  switchOnDemandOff(manager, QStringLiteral("[STATE] failed start: on-demand disable failed: "),
                    [self, manager, issued](std::optional<PlatformError>) {
                      if (!self) return;
                      // A newer kill-switch start may have saved this profile's rule while the
                      // switch-off (tried again after a failed save) ran: its rule comes back.
                      if (self->newerStartKeepsRule(manager, issued)) return;
                      if (self->manualStop()) stopTunnelIfUp(manager);
                    });
}

void VPNManager::restoreRulesOffForStart() {
  const Profiles profiles = tunnel_.takeRulesOffForStart();
  // A profile of this engine that already carries a rule holds by itself.
  if (profiles.isEmpty() || tunnel_.beforeSave().onDemand || !protectionRequested() || manualStop())
    return;
  log(QStringLiteral("[PROTECTION] engine change failed; the held engine keeps its rule"));
  tunnel_.setReported(profiles.first());
  observeVPNStatus(/*sendInitialSnapshot=*/false);
  for (const Profile& profile : profiles) putHeldRuleBack(profile);
}

void VPNManager::putHeldRuleBack(const Profile& profile) {
  // Saved with the kill switch's settings as they stand now: a stop that holds the engine may
  // have saved its blocking settings meanwhile, which this copy does not carry.
  TunnelProtection::configure(*profile, true, tunnelProtection().paused());
  QPointer<VPNManager> self(this);
  profile->save([self, profile](std::optional<PlatformError> error) {
    if (!self) return;
    if (error) {
      self->log(QStringLiteral("[PROTECTION] held engine rule save failed: ") + error->description);
      return;
    }
    // A newer start (or the given-up start's own late rule) may have taken the host over while
    // this save ran, having looked at the profiles before it landed, or the user switched off:
    // then this rule goes off again.
    if (self->tunnel_.isTheHeldProfile(profile)) return;
    self->switchOnDemandOff(
        profile, QStringLiteral("[PROTECTION] engine change: on-demand disable failed: "),
        [profile](std::optional<PlatformError>) { stopTunnelIfUp(profile); });
  });
}

bool VPNManager::newerStartKeepsRule(const Profile& profile, quint64 issued) {
  // A newer start that saved this profile with the kill switch's rule while the switch-off ran
  // has had its rule undone: its settings are saved again, and its tunnel stays. A newer start
  // that saved another profile (one of the other engine) left this one as it was: its rule goes.
  if (!tunnel_.newerStartSavedRule(profile, issued)) return false;
  if (tunnel_.reported()->isOnDemandEnabled())
    tunnel_.reported()->save([](std::optional<PlatformError>) {});
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tunnel start and the wait for "connected"

void VPNManager::doStartVPN(const Profile& manager, const ResultCallback& result,
                            bool downWhenSaved) {
  clearLastError();
  beginStartWait(result);
  const VpnStatus status = manager->connection()->status();
  if (downWhenSaved && (status == VpnStatus::Connecting || status == VpnStatus::Connected ||
                        status == VpnStatus::Reasserting)) {
    // Brought up after this start's save (on demand, under the kill switch): it already runs the
    // settings just saved, and a restart would only drop the connection the user asked for. The
    // start waits for it as for a tunnel it started itself. A new profile was not observed while
    // it came up, so its status is reported now (which also ends the start once it is connected).
    log(QStringLiteral("[STATE] the tunnel came up with the saved settings; no restart"));
    handleStatusChange();
    return;
  }
  if (!isDown(status)) {
    // A tunnel that is up (or on its way up or down) keeps the settings it started with: a kill
    // switch asked for or a new configuration takes effect only when it starts again. The status
    // handling starts it once it is down.
    log(QStringLiteral("[STATE] restarting the running tunnel to apply its new settings"));
    tunnel_.markRestart();
    manager->connection()->stopTunnel();
    return;
  }
  startTunnelOfStart(manager);
}

void VPNManager::startTunnelOfStart(const Profile& manager) {
  if (const auto error = manager->connection()->startTunnel()) {
    // Under the kill switch the profile keeps its rule, which brings the tunnel up on demand once
    // the system lets it; the reconcile after the start's end quiets our other engines beside it.
    if (protectionRequested()) {
      log(QStringLiteral("[PROTECTION] start failed: ") + error->description);
    }
    finishStart(false, error->description);
  }
}

void VPNManager::beginStartWait(const ResultCallback& result) {
  armStartTimeout(tunnel_.beginStartWait(result));
}

void VPNManager::armStartTimeout(quint64 generation) {
  QPointer<VPNManager> self(this);
  tunnel_.setStartTimeout(
      scheduler_.after(std::llround(startTimeoutSeconds * 1000.0), [self, generation] {
        if (!self || !self->tunnel_.startWaitIsCurrent(generation)) return;
        self->log(QStringLiteral("[TIMEOUT] start timeout fired - reporting soft failure"));
        const Profile profile = self->tunnel_.reported();
        self->finishStart(false, QStringLiteral("VPN start timed out."));
        // A tunnel still connecting after the start has been answered as failed would come up
        // later behind the user's back; on-demand, where the kill switch asked for it, tries
        // again from a clean start.
        if (profile && profile->connection()->status() == VpnStatus::Connecting) {
          profile->connection()->stopTunnel();
        }
      }));
}

void VPNManager::scheduleStartRecheck() {
  // A down status during a start is often transient; it counts only when it still holds 2 s later
  // for the same start. A newer start owns the state and its own re-checks.
  const quint64 generation = tunnel_.currentStart();
  QPointer<VPNManager> self(this);
  tunnel_.addStartRecheck(scheduler_.after(kStartRecheckMs, [self, generation] {
    if (!self || !self->tunnel_.startWaitIsCurrent(generation)) return;
    const Profile profile = self->tunnel_.reported();
    if (!profile || !isDown(profile->connection()->status())) return;
    const QString lastError = self->readLastError();
    self->finishStart(false, lastError.isEmpty()
                                 ? QStringLiteral("Tunnel disconnected before becoming connected.")
                                 : lastError);
  }));
}

void VPNManager::finishStart(bool success, const QString& errorMessage) {
  if (!tunnel_.startWaits()) return;
  reconciler_->request();
  const ResultCallback result = tunnel_.takeStartResult();
  if (!success) {
    result(ChannelAnswer::failed(kStartFailed, errorMessage.isEmpty()
                                                   ? QStringLiteral("VPN failed to start")
                                                   : errorMessage));
    // A "Stopped" held back as a transient of the start is what the tunnel is now.
    if (tunnel_.reported() && isDown(tunnel_.reported()->connection()->status()))
      handleStatusChange();
    return;
  }
  tunnel_.clearAbortedStart();
  clearLastError();
  if (manualStop()) {
    result(ChannelAnswer::failed(kStartCancelled,
                                 QStringLiteral("VPN was turned off during startup.")));
  } else {
    result(ChannelAnswer::ok(true));
  }
}

}  // namespace kivo
