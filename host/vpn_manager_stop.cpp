// The VPN stop: cancels a running or queued start, shares its answer with the stops that arrive
// while it runs, and then either holds the tunnel in the kill switch's blocking state (kill switch
// in force, no manual stop) or switches on-demand off and stops the tunnel. Its end decides the
// fate of a start queued behind it.

#include <QPointer>

#include "host/store_tries.h"
#include "host/tunnel_protection.h"
#include "host/tunnel_reconciler.h"
#include "host/vpn_manager.h"

namespace kivo {

namespace {

constexpr double kRecoveryPauseSeconds = 10.0;

}  // namespace

void VPNManager::stopVPN(const Arguments& args, MethodResult result) {
  // "forceStop" is read for the protocol's sake; every stop is the same.
  const bool forceStop = args.boolean(QStringLiteral("forceStop")).value_or(false);
  stopVPN(forceStop, channelResult(std::move(result)));
}

void VPNManager::stopVPNFromMenuBar() {
  // A stop refused while a kill-switch change runs changes nothing, so the user's off is not
  // recorded either: the change would go on to bring the tunnel up under a recorded off.
  if (!tunnel_.protectionChanging()) setSharedFlag(kManualStopKey, true, noteRequest());
  QPointer<VPNManager> self(this);
  stopVPN(false, [self](const ChannelAnswer& answer) {
    if (self && answer.error) {
      self->log(QStringLiteral("[VPNManager] Menu bar stop failed: ") + answer.error->message);
    }
  });
}

void VPNManager::stopVPN(bool forceStop, ResultCallback result) {
  Q_UNUSED(forceStop);
  if (tunnel_.protectionChanging()) {
    tunnel_.noteStopRefusedDuringChange();
    result(ChannelAnswer::failed(QStringLiteral("PROTECTION_BUSY"),
                                 QStringLiteral("Wait for protection setup to finish.")));
    return;
  }
  if (tunnel_.preparing() || tunnel_.startWaits()) {
    // A start that had not reached the system yet never ran: the off it cleared stands again, as
    // for a start queued behind a stop.
    if (tunnel_.startUntouched()) restoreManualStopAfterFailedStart();
    if (auto operation = tunnel_.cancelStart()) {
      operation->finish(ChannelAnswer::failed(QStringLiteral("START_CANCELLED"),
                                              QStringLiteral("VPN start cancelled by stop.")));
    }
    finishStart(false, QStringLiteral("VPN start cancelled by stop."));
  }
  if (auto queued = tunnel_.takeQueuedStart()) {
    // The start never ran: the off it cleared when it was queued stands again, and the stop
    // this one joins finishes what it began. An off the user has just switched (the menu's
    // Disconnect) stands either way.
    setSharedFlag(kManualStopKey, manualStop() || queued->manualStopBefore, queued->moment);
    queued->result(ChannelAnswer::failed(QStringLiteral("START_CANCELLED"),
                                         QStringLiteral("Start cancelled by a later stop.")));
  }
  if (tunnel_.stopRuns()) {
    tunnel_.joinStop(std::move(result));
    return;
  }
  const quint64 generation = tunnel_.beginStop(std::move(result));
  armStopTimeout(generation);
  loadProfilesForStop(generation);
}

void VPNManager::loadProfilesForStop(quint64 generation) {
  // The stop decides for every tunnel of ours, which it can only do knowing them: a start it
  // cancelled may have left another engine held or a rule on, and nothing else comes back to
  // them.
  QPointer<VPNManager> self(this);
  loadAllTrying(
      vpnSystem_,
      [self, generation](const PlatformError& error, int triesLeft) {
        if (!self || !self->tunnel_.stopIsCurrent(generation)) return false;
        if (triesLeft > 0) {
          self->log(QStringLiteral("[STATE] stop: manager load failed, trying again: ") +
                    error.description);
        }
        return true;
      },
      [self, generation](Profiles profiles, std::optional<PlatformError> error) {
        if (!self || !self->tunnel_.stopIsCurrent(generation)) return;
        self->stopProfilesLoaded(generation, profiles, error);
      });
}

void VPNManager::stopProfilesLoaded(quint64 generation, Profiles profiles,
                                    const std::optional<PlatformError>& error) {
  if (error) {
    log(QStringLiteral("[STATE] stop: manager load failed: ") + error->description);
    // The user switched off: the profile the host knows is stopped all the same.
    if (!manualStopStands() || !tunnel_.reported()) {
      finishStop(false, error->description);
      return;
    }
    profiles.clear();
  }
  Profile profile = resolveAnyManagedTunnel(profiles);
  if (!profile) profile = tunnel_.reported();
  const bool retainProtection = protectionRequested() && !manualStopStands();
  if (!profile) {
    finishStopWithoutProfile(retainProtection);
    return;
  }
  tunnel_.setReported(profile);
  observeVPNStatus(/*sendInitialSnapshot=*/false);
  // Only one tunnel of ours may stay: the one held for the kill switch, or none after a manual
  // stop. An engine change leaves the other engine's profile behind, up, coming up or with its
  // on-demand rule on, and nothing else would end it.
  quietOtherProfiles(otherOwnProfiles(profiles, profile));
  if (!retainProtection) {
    completeNativeStop(profile, generation);
    return;
  }
  holdTunnelForStop(profile, generation);
}

void VPNManager::finishStopWithoutProfile(bool retainProtection) {
  if (retainProtection) {
    finishStop(false, QStringLiteral("No VPN profile is available to retain protection."));
  } else {
    finishStop(true);
  }
}

void VPNManager::holdTunnelForStop(const Profile& profile, quint64 generation) {
  // Kill switch in force and no manual stop: the tunnel stays up and blocks everything.
  QPointer<VPNManager> self(this);
  tunnelProtection().pause(profile, kRecoveryPauseSeconds, stopGoesOn(generation),
                           [self, generation, profile](ProtectionResult<bool> outcome) {
                             if (self) self->stopHoldEnded(profile, generation, outcome);
                           });
}

void VPNManager::stopHoldEnded(const Profile& profile, quint64 generation,
                               const ProtectionResult<bool>& outcome) {
  if (!tunnel_.stopIsCurrent(generation)) return;
  if (manualStopStands()) {
    completeNativeStop(profile, generation);
    return;
  }
  handleStatusChange();
  if (const auto* error = std::get_if<PlatformError>(&outcome)) {
    log(QStringLiteral("[PROTECTION] recovery stop failed: ") + error->description);
    finishStop(false, error->description);
    return;
  }
  const bool confirmed = std::get<bool>(outcome);
  log(QStringLiteral("[PROTECTION] recovery stop confirmed=%1; blocking interface retained")
          .arg(confirmed ? QStringLiteral("true") : QStringLiteral("false")));
  if (confirmed) {
    finishStop(true);
  } else {
    finishStop(false, QStringLiteral("VPN protection did not confirm the recovery block."));
  }
}

void VPNManager::completeNativeStop(const Profile& manager, quint64 generation) {
  if (!tunnel_.stopIsCurrent(generation)) return;
  QPointer<VPNManager> self(this);
  // A stop that ran out of time meanwhile has left the rest to the reconcile.
  const auto stopTunnel = [self, manager, generation] {
    if (!self || !self->tunnel_.stopIsCurrent(generation)) return;
    self->tunnel_.endStopHold();
    if (isDown(manager->connection()->status())) {
      self->finishStop(true);
      return;
    }
    // The status handler ends the stop once the tunnel is down.
    manager->connection()->stopTunnel();
  };
  // A profile with an on-demand rule (the kill switch writes one) would bring the tunnel straight
  // back, and the stop would have answered success for nothing. The profile's own flag decides:
  // without shared settings the request reads false although a start wrote the rule.
  if (!protectionRequested() && !manager->isOnDemandEnabled()) {
    stopTunnel();
    return;
  }
  switchOnDemandOff(
      manager, QStringLiteral("[PROTECTION] manual stop: on-demand disable failed: "),
      [stopTunnel](std::optional<PlatformError>) { stopTunnel(); }, stopGoesOn(generation));
}

std::function<bool()> VPNManager::stopGoesOn(quint64 generation) {
  QPointer<VPNManager> self(this);
  return [self, generation] { return self && self->tunnel_.stopIsCurrent(generation); };
}

void VPNManager::stopTunnelIfUp(const Profile& profile) {
  const VpnStatus status = profile->connection()->status();
  if (status == VpnStatus::Connecting || status == VpnStatus::Connected ||
      status == VpnStatus::Reasserting) {
    profile->connection()->stopTunnel();
  }
}

void VPNManager::quietOtherProfiles(const Profiles& others, const QString& failureLog,
                                    std::function<bool()> stillWanted) {
  for (const Profile& other : others) {
    const auto stopIfUp = [other, stillWanted] {
      if (!stillWanted || stillWanted()) stopTunnelIfUp(other);
    };
    if (!other->isOnDemandEnabled()) {
      stopIfUp();
      continue;
    }
    // Switched off first: on-demand would bring the tunnel straight back once it is down.
    switchOnDemandOff(
        other, failureLog, [stopIfUp](std::optional<PlatformError>) { stopIfUp(); }, stillWanted);
  }
}

void VPNManager::switchOnDemandOff(const Profile& profile, const QString& failureLog,
                                   std::function<void(std::optional<PlatformError>)> done,
                                   std::function<bool()> stillWanted) {
  QPointer<VPNManager> self(this);
  // A rule left on would bring the tunnel back against the user's wish, so a failed save is
  // tried again; not once the wish has changed: a kill-switch enable that came since has saved
  // its rule, and a later switch-off would undo it.
  saveTrying(
      profile, [profile] { profile->setOnDemandEnabled(false); },
      [self, failureLog, stillWanted](const PlatformError& error, int) {
        if (!self) return false;
        self->log(failureLog + error.description);
        return !stillWanted || stillWanted();
      },
      std::move(done));
}

void VPNManager::armStopTimeout(quint64 generation) {
  QPointer<VPNManager> self(this);
  tunnel_.setStopTimeout(
      scheduler_.after(std::llround(stopTimeoutSeconds * 1000.0), [self, generation] {
        if (!self || !self->tunnel_.stopIsCurrent(generation)) return;
        self->log(QStringLiteral("[TIMEOUT] stop timeout fired - cancelling"));
        // Whatever held the stop up, the reconcile that follows its end switches every rule off
        // and stops every tunnel of ours while the user's off stands.
        self->finishStop(false, QStringLiteral("VPN stop timed out."));
      }));
}

void VPNManager::finishStop(bool success, const QString& errorMessage) {
  if (!tunnel_.stopRuns()) return;
  reconciler_->request();
  const QList<ResultCallback> results = tunnel_.takeStopResults();

  const ChannelAnswer answer =
      success ? ChannelAnswer::ok(true)
              : ChannelAnswer::failed(
                    QStringLiteral("STOP_FAILED"),
                    errorMessage.isEmpty() ? QStringLiteral("VPN failed to stop") : errorMessage);
  for (const ResultCallback& result : results) result(answer);
  runQueuedStart(success);
  updateVpnActivityAssertion();
}

void VPNManager::runQueuedStart(bool stopSucceeded) {
  if (auto queued = tunnel_.takeQueuedStart()) {
    if (!stopSucceeded) {
      // The start never ran: the user's off from before it was queued still stands.
      setSharedFlag(kManualStopKey, queued->manualStopBefore, queued->moment);
      queued->result(ChannelAnswer::failed(
          QStringLiteral("STOP_FAILED"),
          QStringLiteral("The previous VPN did not confirm its stop or block.")));
    } else if (manualStop()) {
      log(QStringLiteral("[STATE] queued start vetoed by manual stop"));
      queued->result(ChannelAnswer::failed(QStringLiteral("START_CANCELLED"),
                                           QStringLiteral("Start cancelled by a manual stop.")));
    } else {
      log(QStringLiteral("[STATE] executing queued start after stop completed"));
      // Queueing cleared the off; the start takes it as it stood before, so that a start that
      // fails before reaching the system leaves it standing.
      setSharedFlag(kManualStopKey, queued->manualStopBefore, queued->moment);
      startVPN(queued->killSwitch, queued->mode, std::move(queued->result), queued->moment);
    }
  }
}

}  // namespace kivo
