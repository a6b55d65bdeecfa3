// The kill-switch orchestration: the channel methods "setKillSwitch", "getProtectionState" and
// "activateSystemExtension", the admission of a kill-switch change, the system-extension
// activation it waits for, the choice of the profile that carries the policy, and the answer.

#include <QPointer>

#include "host/tunnel_protection.h"
#include "host/tunnel_reconciler.h"
#include "host/vpn_manager.h"
#include "platform/defaults/user_defaults.h"

namespace kivo {

namespace {

const QString kProtectionError = QStringLiteral("PROTECTION_ERROR");
const QString kSystemExtensionError = QStringLiteral("SYSEXT_ERROR");

QString activationMessage(const std::optional<QString>& message, const QString& fallback) {
  return message && !message->isEmpty() ? *message : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channel methods

void VPNManager::setKillSwitch(const Arguments& args, MethodResult result) {
  const auto enabled = args.boolean(QStringLiteral("enabled"));
  if (!enabled) {
    result.error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing enabled"));
    return;
  }
  setProtection(*enabled, channelResult(std::move(result)));
}

void VPNManager::getProtectionState(const Arguments&, MethodResult result) {
  tunnelProtection().snapshot(tunnel_.reported(),
                              [result](const QVariantMap& snapshot) { result.success(snapshot); });
}

void VPNManager::activateSystemExtension(const Arguments&, MethodResult result) {
  const auto method =
      sharedDefaults_ ? sharedDefaults_->string(QStringLiteral("bypass_method")) : std::nullopt;
  const QString provider = method && *method == QLatin1String("xhttp")
                               ? xhttpProviderBundleIdentifier
                               : libboxProviderBundleIdentifier;
  requestSystemExtensionActivation(
      provider, [result](bool ok, const std::optional<QString>& message) {
        if (ok) {
          result.success(true);
          return;
        }
        result.error(kSystemExtensionError,
                     activationMessage(message, QStringLiteral("System extension activation "
                                                               "failed")));
      });
}

// ---------------------------------------------------------------------------------------------
// System-extension activation

void VPNManager::requestSystemExtensionActivation(const QString& providerBundleIdentifier,
                                                  ActivationDone done) {
  // One request per provider reaches the system. A second request while the first waits (for the
  // user's approval, say) would replace it there and leave the first caller unanswered, and a
  // kill-switch change waiting on it would hold `isProtectionChanging` for good; so it joins.
  PendingActivation& pending = pendingActivations_[providerBundleIdentifier];
  pending.waiters.push_back(std::move(done));
  if (pending.waiters.size() > 1) return;
  const quint64 request = ++activationRequests_;
  pending.request = request;
  QPointer<VPNManager> self(this);
  activateSystemExtension_(providerBundleIdentifier, [self, providerBundleIdentifier, request](
                                                         bool ok, std::optional<QString> message) {
    if (!self) return;
    const auto it = self->pendingActivations_.find(providerBundleIdentifier);
    // A second answer to a request that was already answered changes nothing.
    if (it == self->pendingActivations_.end() || it->second.request != request) return;
    const std::vector<ActivationDone> waiters = std::move(it->second.waiters);
    self->pendingActivations_.erase(it);
    for (const ActivationDone& waiter : waiters) waiter(ok, message);
  });
}

// ---------------------------------------------------------------------------------------------
// A kill-switch change

void VPNManager::setProtection(bool enabled, ResultCallback result) {
  if (tunnel_.refusesProtectionChange()) {
    result(ChannelAnswer::failed(QStringLiteral("PROTECTION_BUSY"),
                                 QStringLiteral("Wait for the current VPN change to finish.")));
    return;
  }
  tunnel_.beginProtectionChange(noteRequest());
  QPointer<VPNManager> self(this);
  auto answered = std::make_shared<bool>(false);
  changeProtection(enabled, [self, answered, result](const ChannelAnswer& answer) {
    if (*answered) return;
    *answered = true;
    if (self) self->protectionChangeEnded();
    result(answer);
  });
}

// The change writes "manual_stop" itself (an enable clears the user's off, a failed one puts back
// what it found), but an off or on the application wrote while it ran was asked for after the
// change: that write is the user's last word. A stop refused meanwhile is carried out now when
// the user's off stands, so that it does not leave a tunnel of ours up or holding traffic. That
// holds too for an off whose write was asked for before the change and landed during it: its
// stop may arrive just as the change ends, when the caller no longer sees a change to wait for.
void VPNManager::protectionChangeEnded() {
  const TunnelLedger::ChangeEnd ended = tunnel_.endProtectionChange();
  reconciler_->request();
  if (!sharedDefaults_) return;
  if (ended.manualStopWritten) {
    setSharedText(kManualStopKey, *ended.manualStopWritten, ended.manualStopMoment);
  }
  if (ended.staleSave) putKillSwitchBackAfterStaleSave(ended.staleSave);
  if (!ended.stopRefused || !manualStop()) return;
  log(QStringLiteral("[STATE] carrying out the stop refused during the kill-switch change"));
  QPointer<VPNManager> self(this);
  stopVPN(false, [self](const ChannelAnswer& answer) {
    if (self && answer.error) {
      self->log(QStringLiteral("[VPNManager] Stop after the kill-switch change failed: ") +
                answer.error->message);
    }
  });
}

void VPNManager::changeProtection(bool enabled, ResultCallback result) {
  QPointer<VPNManager> self(this);
  // A profile the change has to create is built from the shared settings: storage calls made
  // before the change are waited for.
  const auto loadProfiles = [self, enabled, result] {
    if (!self) return result(ChannelAnswer::ok(false));
    self->afterEarlierFileWork([self, enabled, result] {
      if (!self) return result(ChannelAnswer::ok(false));
      self->vpnSystem_.loadAll(
          [self, enabled, result](Profiles profiles, std::optional<PlatformError> error) {
            if (!self) return result(ChannelAnswer::ok(false));
            self->applyProtectionPolicy(enabled, profiles, error, result);
          });
    });
  };
  if (!enabled) {
    loadProfiles();
    return;
  }
  // Switching on needs the provider's extension; this waits as long as the system's activation
  // request does (the user's approval included).
  requestSystemExtensionActivation(
      providerBundleIdentifier(currentTunnelMode()),
      [self, result, loadProfiles](bool ok, const std::optional<QString>& message) {
        if (!self) return result(ChannelAnswer::ok(false));
        if (!ok) {
          result(ChannelAnswer::failed(
              kSystemExtensionError,
              activationMessage(message, QStringLiteral("VPN extension activation failed."))));
          return;
        }
        loadProfiles();
      });
}

void VPNManager::applyProtectionPolicy(bool enabled, const Profiles& profiles,
                                       const std::optional<PlatformError>& error,
                                       ResultCallback result) {
  if (error) {
    completeProtection(*error, result);
    return;
  }
  const Profile target = policyTarget(profiles);
  const Profile previous = tunnel_.reported();
  tunnel_.setReported(target);
  observeVPNStatus(/*sendInitialSnapshot=*/false);

  // The other engine's profile must not bring its tunnel up on demand beside the protected one.
  Profiles others;
  for (const Profile& profile : profiles) {
    if (profile != target && isOwnProfile(profile)) others.append(profile);
  }
  QPointer<VPNManager> self(this);
  disableOtherProtectionProfiles(
      others, [self, enabled, target, previous, result](std::optional<PlatformError> error) {
        if (!self) return result(ChannelAnswer::ok(false));
        self->otherProtectionProfilesDisabled(enabled, target, previous, error, result);
      });
}

VPNManager::Profile VPNManager::policyTarget(const Profiles& profiles) {
  Profile target = resolveAnyManagedTunnel(profiles);
  if (!target) target = vpnSystem_.createManager();  // saved by the policy change
  if (!target->protocolConfiguration()) {
    target->setProtocolConfiguration(
        configuredProtocol(/*killSwitch=*/false, currentTunnelMode(), std::nullopt));
    target->setLocalizedDescription(tunnelDescription);
  }
  return target;
}

void VPNManager::otherProtectionProfilesDisabled(bool enabled, const Profile& target,
                                                 const Profile& previous,
                                                 const std::optional<PlatformError>& error,
                                                 const ResultCallback& result) {
  if (error) {
    // Nothing of the policy reached the target: the tunnel the system may still bring up on
    // demand is the one it was, so the host keeps reporting on that one.
    if (tunnel_.reported() == target && previous != target) {
      tunnel_.setReported(previous);
      observeVPNStatus(/*sendInitialSnapshot=*/false);
    }
    return completeProtection(*error, result);
  }
  // From here on the change writes the user's off or on itself.
  tunnel_.countPolicyWrite();
  QPointer<VPNManager> self(this);
  const auto applyPolicy = [self, target, enabled, result, ruleWanted = policyRuleWanted(target)] {
    if (!self) return result(ChannelAnswer::ok(false));
    self->tunnelProtection().setPolicy(
        target, enabled,
        [self, result](ProtectionResult<bool> outcome) {
          if (!self) return result(ChannelAnswer::ok(false));
          self->completeProtection(outcome, result);
        },
        ruleWanted);
  };
  if (!enabled) return applyPolicy();
  countHoldOfTunnelMovedOnto(target, previous, applyPolicy);
}

std::function<bool()> VPNManager::policyRuleWanted(const Profile& target) {
  // A failed enable may save the kill switch's rule on the target late: by then the user may have
  // switched off, or a start of the other engine may have begun, and this engine must not come
  // up beside it.
  QPointer<VPNManager> self(this);
  const QString provider = providerOf(target);
  const quint64 startsBefore = tunnel_.latestStart();
  return [self, provider, startsBefore] {
    return !self || self->tunnel_.policyRuleWanted(startsBefore, provider);
  };
}

void VPNManager::countHoldOfTunnelMovedOnto(const Profile& target, const Profile& previous,
                                            std::function<void()> then) {
  // The shared "protection_paused" counts the hold of the tunnel the host reported on. An enable
  // that moves the host onto another profile whose tunnel runs finds it running what was stored
  // for that profile, which may hold (one held after a failed engine change that came back on
  // demand, say): its guard says whether it holds, and the policy is then saved and applied held,
  // so that the stored settings, the guard and the host agree.
  const VpnStatus status = target->connection()->status();
  const bool moved = !previous || previous->profileIdentifier() != target->profileIdentifier();
  if (!moved || (status != VpnStatus::Connected && status != VpnStatus::Reasserting) ||
      sharedFlag(QStringLiteral("protection_paused"))) {
    return then();
  }
  QPointer<VPNManager> self(this);
  tunnelProtection().message(
      target, {{QStringLiteral("protection_command"), QStringLiteral("state")}},
      [self, then](ProtectionResult<QVariantMap> outcome) {
        const auto* reply = std::get_if<QVariantMap>(&outcome);
        const QVariant paused = reply ? reply->value(QStringLiteral("paused")) : QVariant();
        if (self && paused.typeId() == QMetaType::Bool && paused.toBool()) {
          self->setSharedFlag(QStringLiteral("protection_paused"), true);
        }
        then();
      });
}

void VPNManager::disableOtherProtectionProfiles(
    Profiles profiles, std::function<void(std::optional<PlatformError>)> completion) {
  // One at a time, in order; the next only after the save of the previous one has finished.
  while (!profiles.isEmpty() && !profiles.first()->isOnDemandEnabled()) profiles.removeFirst();
  if (profiles.isEmpty()) {
    completion(std::nullopt);
    return;
  }
  const Profile profile = profiles.takeFirst();
  profile->setOnDemandEnabled(false);
  QPointer<VPNManager> self(this);
  profile->save([self, profile, profiles, completion](std::optional<PlatformError> error) {
    if (!self) return completion(error);
    if (error) {
      self->log(QStringLiteral("[PROTECTION] profile save failed: ") + fullErrorText(*error));
      completion(error);
      return;
    }
    // Its rule may have brought its tunnel up (or on its way up) meanwhile: nothing wants it now.
    stopTunnelIfUp(profile);
    self->disableOtherProtectionProfiles(profiles, completion);
  });
}

void VPNManager::completeProtection(ProtectionResult<bool> outcome, ResultCallback result) {
  QPointer<VPNManager> self(this);
  scheduler_.post([self, outcome, result] {
    // A change that failed may still have changed what the tunnel does: a disable that did not go
    // through holds a running tunnel in the blocking pause, and the application must see it off.
    if (self) self->handleStatusChange();
    if (const auto* error = std::get_if<PlatformError>(&outcome)) {
      if (self) self->log(QStringLiteral("[PROTECTION] ") + error->description);
      result(ChannelAnswer::failed(kProtectionError, error->description));
      return;
    }
    result(ChannelAnswer::ok(std::get<bool>(outcome)));
  });
}

}  // namespace kivo
