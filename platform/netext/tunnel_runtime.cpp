// The tunnel runtime of the stand-in: runs the provider of a profile through the status sequence
// the platform reports, applies the scripted timings and faults, carries provider messages, and
// brings tunnels back on demand.
#include <atomic>

#include "platform/dispatch/serial_queue.h"
#include "platform/netext/tunnel_state_p.h"
#include "platform/netext/vpn_system.h"

namespace kivo {

namespace {

// These are the phases in which a tunnel holds its place or is taking it. Stops, provider cancels,
// drop timers and the one-tunnel-at-a-time check act only on these.
bool isUp(VpnStatus status) {
  return status == VpnStatus::Connecting || status == VpnStatus::Connected ||
         status == VpnStatus::Reasserting;
}

// Bytes that no JSON parser accepts.
const QByteArray kMalformedReply = QByteArrayLiteral("{\"protection\": tru");

}  // namespace

// Lets a provider report from any thread; what it says is applied on the main loop, and only
// while the tunnel it was made for is still the current one.
class VpnSystem::ProviderContext final : public TunnelProviderContext {
 public:
  // The generation is captured at launch, and every later start, failed start or stop bumps it, so
  // reports from an older provider find a mismatch and are dropped.
  ProviderContext(VpnSystem& system, QString profileId, quint64 generation, QString bundleId)
      : system_(&system),
        scheduler_(&system.scheduler_),
        alive_(system.alive_),
        profileId_(std::move(profileId)),
        generation_(generation),
        bundleId_(std::move(bundleId)) {}

  QString bundleIdentifier() const override { return bundleId_; }
  Scheduler& scheduler() const override { return *scheduler_; }
  void setReasserting(bool reasserting) override {
    dispatch([reasserting](VpnSystem& system, Tunnel& tunnel) {
      system.providerReasserting(tunnel, reasserting);
    });
  }
  void cancelTunnel(std::optional<PlatformError> error) override {
    dispatch(
        [error](VpnSystem& system, Tunnel& tunnel) { system.providerCancelled(tunnel, error); });
  }

 private:
  // Only the post happens on the caller's thread. The weak pointer guards against the system being
  // destroyed before the task runs, and the tunnel is looked up again by id because removal may
  // have erased it meanwhile.
  void dispatch(std::function<void(VpnSystem&, Tunnel&)> fn) {
    scheduler_->post([system = system_, alive = alive_, id = profileId_, generation = generation_,
                      fn = std::move(fn)] {
      if (!alive.lock()) return;
      Tunnel* tunnel = system->findTunnel(id);
      if (tunnel && tunnel->generation == generation) fn(*system, *tunnel);
    });
  }

  VpnSystem* system_;
  Scheduler* scheduler_;
  // Locking it fails once the system's owning token is gone; nothing posted afterwards touches the
  // system.
  std::weak_ptr<int> alive_;
  QString profileId_;
  quint64 generation_;
  QString bundleId_;
};

template <typename... Args>
std::function<void(Args...)> VpnSystem::tunnelCallback(
    const QString& profileId, quint64 generation,
    std::type_identity_t<std::function<void(Tunnel&, Args...)>> onMain) {
  // The atomic flag makes only the first call count, from whichever thread makes it. The arguments
  // are copied into the posted task, so they outlive the caller. Example: a start completion
  // called twice posts one task, and one that arrives after a stop sees a newer generation and
  // does nothing.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return [this, fired, scheduler = &scheduler_, alive = std::weak_ptr<int>(alive_), profileId,
          generation, onMain = std::move(onMain)](Args... args) {
    if (fired->exchange(true)) return;  // a provider that answers twice is heard once
    scheduler->post([this, alive, profileId, generation, onMain, args...] {
      if (!alive.lock()) return;
      Tunnel* tunnel = findTunnel(profileId);
      if (tunnel && tunnel->generation == generation) onMain(*tunnel, args...);
    });
  };
}

VpnSystem::~VpnSystem() {
  // Replies still outstanding get their "no reply", as every reply handler is answered once.
  for (auto& [id, tunnel] : tunnels_) answerPendingReplies(*tunnel);
}

// Inserts an entry on first use, so a lookup through here never fails; findTunnel is used wherever
// an absent tunnel must stay visible.
VpnSystem::Tunnel& VpnSystem::tunnelFor(const QString& profileId) {
  auto& slot = tunnels_[profileId];
  if (!slot) {
    slot = std::make_unique<Tunnel>();
    slot->profileId = profileId;
  }
  return *slot;
}

VpnSystem::Tunnel* VpnSystem::findTunnel(const QString& profileId) {
  const auto it = tunnels_.find(profileId);
  return it == tunnels_.end() ? nullptr : it->second.get();
}

void VpnSystem::setScriptForBundle(const QString& bundleId, TunnelScript script) {
  bundleScripts_.insert(bundleId, std::move(script));
}

void VpnSystem::setScriptForProfile(const QString& profileId, TunnelScript script) {
  profileScripts_.insert(profileId, std::move(script));
}

// Precedence is a profile script, then a script keyed by the saved provider bundle, then the
// default. Example: profile P with bundle B and scripts for both gets P's; once P's is gone, it
// gets B's.
TunnelScript VpnSystem::scriptFor(const QString& profileId) const {
  if (const auto it = profileScripts_.find(profileId); it != profileScripts_.end()) return *it;
  if (const StoredProfile* stored = findProfile(profileId);
      stored && stored->configuration.protocol) {
    if (const auto* protocol =
            std::get_if<TunnelProviderProtocol>(&*stored->configuration.protocol)) {
      const auto it = bundleScripts_.find(protocol->providerBundleIdentifier);
      if (it != bundleScripts_.end()) return *it;
    }
  }
  return defaultScript_;
}

// --- Start ---------------------------------------------------------------------------------

std::optional<PlatformError> VpnSystem::startTunnel(const QString& profileId,
                                                    const QVariantMap& options) {
  // These three checks return before any Tunnel entry is created, so a missing, disabled or
  // providerless profile leaves no trace.
  const StoredProfile* stored = findProfile(profileId);
  if (!stored) {
    return vpnError(VpnErrorCode::ConfigurationInvalid,
                    QStringLiteral("The VPN configuration no longer exists."));
  }
  if (!stored->configuration.enabled) {
    return vpnError(VpnErrorCode::ConfigurationDisabled,
                    QStringLiteral("The VPN configuration is disabled."));
  }
  const auto* saved = stored->configuration.protocol
                          ? std::get_if<TunnelProviderProtocol>(&*stored->configuration.protocol)
                          : nullptr;
  if (!saved) {
    return vpnError(VpnErrorCode::ConfigurationInvalid,
                    QStringLiteral("The VPN configuration has no tunnel provider."));
  }
  // The saved settings are the ones the tunnel runs with, whatever the handle holds meanwhile.
  const TunnelProviderProtocol protocol = *saved;

  Tunnel& tunnel = tunnelFor(profileId);
  // A tunnel that isDown does not accept is left alone, and the call still reports success, so
  // starting twice is harmless.
  if (!isDown(tunnel.phase)) return std::nullopt;
  // RefusesStart fails synchronously with the script's own error when it has one. It does so
  // before other tunnels are superseded and before any state changes.
  if (const TunnelScript script = scriptFor(profileId); script.fault == TunnelFault::RefusesStart) {
    return script.failure.value_or(vpnError(VpnErrorCode::ConnectionFailed,
                                            QStringLiteral("The VPN service could not start.")));
  }
  // stopTunnel ignores tunnels that are not up, so only running ones are superseded. This runs
  // before this tunnel's own generation bump.
  if (oneTunnelAtATime_) {
    for (auto& [otherId, other] : tunnels_) {
      if (otherId != profileId) stopTunnel(*other, TunnelStopReason::Superseded);
    }
  }
  // Bumping the generation invalidates every callback and timer still tied to an earlier run of
  // this profile.
  const quint64 generation = ++tunnel.generation;
  // The script is taken into the tunnel at start; a later script change reaches this run only
  // through the reply fault, which is read again for each reply.
  tunnel.script = scriptFor(profileId);
  tunnel.lastError.reset();
  // Otherwise a pending on-demand timer would try to start this tunnel again.
  tunnel.onDemand.cancel();
  tunnel.phase = VpnStatus::Connecting;
  publish(profileId, VpnStatus::Connecting);
  // The provider is created only after connectingMs. Both this step and the timeout capture the
  // generation, so a stop in between turns them into no-ops.
  tunnel.step = scheduler_.after(tunnel.script.timings.connectingMs,
                                 [this, profileId, generation, protocol, options] {
                                   launch(profileId, generation, protocol, options);
                                 });
  // A timeout of zero or less means none. It fails the start only if the tunnel is still
  // Connecting, that is, the provider has not completed.
  if (tunnel.script.timings.connectTimeoutMs > 0) {
    tunnel.connectTimeout =
        scheduler_.after(tunnel.script.timings.connectTimeoutMs, [this, profileId, generation] {
          Tunnel* tunnel = findTunnel(profileId);
          if (!tunnel || tunnel->generation != generation ||
              tunnel->phase != VpnStatus::Connecting) {
            return;
          }
          failStart(*tunnel, vpnError(VpnErrorCode::ConnectionFailed,
                                      QStringLiteral("The VPN connection timed out.")));
        });
  }
  return std::nullopt;
}

void VpnSystem::launch(const QString& profileId, quint64 generation,
                       const TunnelProviderProtocol& protocol, const QVariantMap& options) {
  Tunnel* tunnel = findTunnel(profileId);
  // The step may belong to a run that a failed start has since ended, because failStart does not
  // cancel it.
  if (!tunnel || tunnel->generation != generation || tunnel->phase != VpnStatus::Connecting) {
    return;
  }
  // NeverConnects leaves the tunnel Connecting with no provider, so only the connect timeout or a
  // stop ends it.
  if (tunnel->script.fault == TunnelFault::NeverConnects) return;
  // The context is shared with the provider and carries this generation, so its reports stop
  // counting once the run ends.
  auto context = std::make_shared<ProviderContext>(*this, profileId, generation,
                                                   protocol.providerBundleIdentifier);
  tunnel->provider = registry_.create(protocol.providerBundleIdentifier, context);
  if (!tunnel->provider) {
    failStart(*tunnel, vpnError(VpnErrorCode::ConnectionFailed,
                                QStringLiteral("No tunnel provider is installed for \"%1\".")
                                    .arg(protocol.providerBundleIdentifier)));
    return;
  }
  // The provider is created first so that it can record the error. It is then let go without
  // startTunnel being called.
  if (tunnel->script.fault == TunnelFault::FailsToStart) {
    const PlatformError error = tunnel->script.failure.value_or(
        vpnError(VpnErrorCode::ConnectionFailed, QStringLiteral("The VPN connection failed.")));
    tunnel->provider->recordFailure(error);
    failStart(*tunnel, error);
    return;
  }
  tunnel->provider->startTunnel(
      options, protocol,
      tunnelCallback<std::optional<PlatformError>>(
          profileId, generation, [this](Tunnel& tunnel, std::optional<PlatformError> error) {
            // A completion that still arrives after the tunnel has left Connecting changes
            // nothing.
            if (tunnel.phase != VpnStatus::Connecting) return;
            if (error) {
              failStart(tunnel, *error);
            } else {
              markConnected(tunnel);
            }
          }));
}

// connectTimeout is not cancelled here; its own phase check makes it a no-op once the tunnel is
// Connected.
void VpnSystem::markConnected(Tunnel& tunnel) {
  tunnel.phase = VpnStatus::Connected;
  publish(tunnel.profileId, VpnStatus::Connected);
  // DropsAfterConnecting arms a timer. After dropAfterMs it ends the tunnel as a provider failure,
  // with the script's failure as the last error when one is set.
  if (tunnel.script.fault != TunnelFault::DropsAfterConnecting) return;
  const quint64 generation = tunnel.generation;
  tunnel.drop =
      scheduler_.after(tunnel.script.dropAfterMs, [this, id = tunnel.profileId, generation] {
        Tunnel* tunnel = findTunnel(id);
        // isUp covers Reasserting, so a drop also fires during reassertion.
        if (!tunnel || tunnel->generation != generation || !isUp(tunnel->phase)) return;
        if (tunnel->script.failure) {
          // The provider writes its last error before the status moves, as after a real failure.
          if (tunnel->provider) tunnel->provider->recordFailure(*tunnel->script.failure);
          tunnel->lastError = tunnel->script.failure;
        }
        stopTunnel(*tunnel, TunnelStopReason::ProviderFailed);
      });
}

void VpnSystem::failStart(Tunnel& tunnel, const PlatformError& error) {
  // A provider whose start failed is not asked to stop; it is simply let go.
  tunnel.lastError = error;
  // The new generation makes the provider's late completion, its context reports and the connect
  // timeout all miss. Only the Disconnecting step scheduled below carries it.
  const quint64 generation = ++tunnel.generation;
  tunnel.provider.reset();
  answerPendingReplies(tunnel);
  tunnel.phase = VpnStatus::Disconnecting;
  publish(tunnel.profileId, VpnStatus::Disconnecting);
  tunnel.step =
      scheduler_.after(tunnel.script.timings.disconnectingMs,
                       [this, id = tunnel.profileId, generation] { finishDown(id, generation); });
}

// --- Stop ----------------------------------------------------------------------------------

void VpnSystem::stopTunnel(Tunnel& tunnel, TunnelStopReason reason) {
  // A tunnel that is Disconnecting or down is left as it is, so repeated stops publish nothing.
  if (!isUp(tunnel.phase)) return;
  // Both the retire callback and finishDown must match this generation; a start in between makes
  // them no-ops.
  const quint64 generation = ++tunnel.generation;
  tunnel.step.cancel();
  tunnel.connectTimeout.cancel();
  tunnel.drop.cancel();
  tunnel.reassert.cancel();
  tunnel.phase = VpnStatus::Disconnecting;
  publish(tunnel.profileId, VpnStatus::Disconnecting);
  // Outstanding message handlers get no reply now, before the provider acknowledges the stop.
  answerPendingReplies(tunnel);
  // StuckDisconnecting waits disconnectTimeoutMs instead of disconnectingMs. With a timeout of
  // zero or less, nothing in this path moves the tunnel out of Disconnecting.
  const bool stuck = tunnel.script.fault == TunnelFault::StuckDisconnecting;
  auto stopped = [this, id = tunnel.profileId, generation, stuck] {
    Tunnel* tunnel = findTunnel(id);
    if (!tunnel || tunnel->generation != generation) return;
    const qint64 delay =
        stuck ? tunnel->script.timings.disconnectTimeoutMs : tunnel->script.timings.disconnectingMs;
    if (stuck && delay <= 0) return;
    tunnel->step = scheduler_.after(delay, [this, id, generation] { finishDown(id, generation); });
  };
  // With a provider, the delay starts only once it calls its stop completion. Without one (never
  // launched, or a start that failed), the delay starts at once.
  if (tunnel.provider) {
    retireProvider(std::move(tunnel.provider), reason, std::move(stopped));
  } else {
    stopped();
  }
}

void VpnSystem::retireProvider(std::unique_ptr<TunnelProvider> provider, TunnelStopReason reason,
                               std::function<void()> then) {
  // The provider is parked in retiring_ under a fresh id, so it outlives its tunnel until it
  // acknowledges the stop. One that never calls back stays parked.
  const quint64 retireId = nextRetireId_++;
  TunnelProvider* raw = provider.get();
  retiring_[retireId] = std::move(provider);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  raw->stopTunnel(reason, [this, fired, scheduler = &scheduler_, alive = std::weak_ptr<int>(alive_),
                           retireId, then = std::move(then)] {
    if (fired->exchange(true)) return;
    // Erasure is posted rather than done in the completion, which may be called from inside
    // raw->stopTunnel; destroying the provider there would free it in the middle of its own call.
    scheduler->post([this, alive, retireId, then] {
      if (!alive.lock()) return;
      retiring_.erase(retireId);
      if (then) then();
    });
  });
}

// This acts only for the generation that scheduled it and only while the tunnel is Disconnecting,
// so a restart in between cancels the move to Disconnected.
void VpnSystem::finishDown(const QString& profileId, quint64 generation) {
  Tunnel* tunnel = findTunnel(profileId);
  if (!tunnel || tunnel->generation != generation || tunnel->phase != VpnStatus::Disconnecting) {
    return;
  }
  tunnel->phase = VpnStatus::Disconnected;
  publish(profileId, VpnStatus::Disconnected);
  scheduleOnDemand(profileId);
  // With one tunnel at a time, the tunnel that held the place may have kept another profile's
  // rule waiting: its rule is evaluated again now that the place is free (after this profile's
  // own, which goes first).
  for (const StoredProfile& profile : profiles_) {
    if (profile.id != profileId) scheduleOnDemand(profile.id);
  }
}

// Removal skips the Disconnecting sequence. The provider is retired with no follow-up, and erasing
// the Tunnel makes every pending callback's lookup by id find nothing.
void VpnSystem::endTunnelForRemoval(const QString& profileId) {
  const auto it = tunnels_.find(profileId);
  if (it != tunnels_.end()) {
    Tunnel& tunnel = *it->second;
    answerPendingReplies(tunnel);
    if (tunnel.provider) {
      retireProvider(std::move(tunnel.provider), TunnelStopReason::ConfigurationRemoved, {});
    }
    tunnels_.erase(it);  // its timers (steps, on-demand) go with it
  }
  published_.remove(profileId);
  // Live handles of the removed profile hear that it is gone; their status reads invalid.
  publish(profileId, VpnStatus::Invalid);
}

void VpnSystem::answerPendingReplies(Tunnel& tunnel) {
  // The map is moved out and cleared first, so the walk sees a fixed set. Deliveries that
  // providerReplied delayed then find no entry, and no handler is answered twice.
  auto replies = std::move(tunnel.replies);
  tunnel.replies.clear();
  for (auto& [id, pending] : replies) {
    if (!pending.handler) continue;
    scheduler_.post([handler = std::move(pending.handler)] { handler(std::nullopt); });
  }
}

// --- Network changes and on-demand ---------------------------------------------------------

void VpnSystem::simulateNetworkChange(bool recovers) {
  // A Connected tunnel moves to Reasserting, and one already Reasserting with no recovery pending
  // is included too. With recovers, each gets a timer back to Connected after reassertingMs.
  // Without it, they stay Reasserting with no timer, and a recovery already scheduled is left
  // running. Example: change(false) then change(true) reconnects reassertingMs after the second
  // call.
  for (auto& [id, tunnel] : tunnels_) {
    if (tunnel->phase == VpnStatus::Connected) {
      tunnel->phase = VpnStatus::Reasserting;
      publish(id, VpnStatus::Reasserting);
    } else if (tunnel->phase != VpnStatus::Reasserting || tunnel->reassert.isActive()) {
      continue;  // only a tunnel that lost its network waits for this change to come back
    }
    if (!recovers) {
      tunnel->reassert.cancel();
      continue;
    }
    tunnel->reassert = scheduler_.after(tunnel->script.timings.reassertingMs,
                                        [this, id = id, generation = tunnel->generation] {
                                          Tunnel* tunnel = findTunnel(id);
                                          if (!tunnel || tunnel->generation != generation) return;
                                          providerReasserting(*tunnel, false);
                                        });
  }
  // On-demand rules are evaluated again on every network the machine joins.
  if (recovers) {
    for (const StoredProfile& profile : profiles_) scheduleOnDemand(profile.id);
  }
}

void VpnSystem::simulateSleep() {
  // asleep_ blocks scheduleOnDemand, both when arming and inside pending timers, so tunnels
  // stopped here are not restarted until wake.
  asleep_ = true;
  for (auto& [id, tunnel] : tunnels_) {
    tunnel->onDemand.cancel();
    stopTunnel(*tunnel, TunnelStopReason::SystemSleep);
  }
}

void VpnSystem::simulateWake() {
  // Waking re-evaluates every profile's rule, since sleep cancelled all pending on-demand timers.
  asleep_ = false;
  for (const StoredProfile& profile : profiles_) scheduleOnDemand(profile.id);
}

void VpnSystem::providerReasserting(Tunnel& tunnel, bool reasserting) {
  // Only Connected to Reasserting and Reasserting to Connected are accepted. Example:
  // setReasserting(false) while Connecting is ignored, and repeating the current value publishes
  // nothing.
  const VpnStatus from = reasserting ? VpnStatus::Connected : VpnStatus::Reasserting;
  if (tunnel.phase != from) return;
  tunnel.phase = reasserting ? VpnStatus::Reasserting : VpnStatus::Connected;
  publish(tunnel.profileId, tunnel.phase);
}

void VpnSystem::providerCancelled(Tunnel& tunnel, std::optional<PlatformError> error) {
  if (!isUp(tunnel.phase)) return;
  // The provider's error replaces any earlier last error, even when it passes none.
  tunnel.lastError = std::move(error);
  stopTunnel(tunnel, TunnelStopReason::ProviderFailed);
}

bool VpnSystem::wantsOnDemand(const QString& profileId) const {
  const StoredProfile* stored = findProfile(profileId);
  if (!stored) return false;
  const VpnConfiguration& configuration = stored->configuration;
  // The rules are matched against the current interface type, and only a Connect result counts;
  // other actions leave the profile down.
  return configuration.enabled && configuration.onDemandEnabled &&
         onDemandAction(configuration.onDemandRules, interfaceType_) ==
             OnDemandRule::Action::Connect;
}

bool VpnSystem::anotherTunnelActive(const QString& profileId) const {
  for (const auto& [id, tunnel] : tunnels_) {
    if (id != profileId && isUp(tunnel->phase)) return true;
  }
  return false;
}

void VpnSystem::scheduleOnDemand(const QString& profileId) {
  // Everything is checked twice: here to decide whether to arm the timer, and again in the timer
  // body after onDemandDelayMs.
  if (asleep_ || !wantsOnDemand(profileId)) return;
  Tunnel& tunnel = tunnelFor(profileId);
  if (!isDown(tunnel.phase)) return;
  tunnel.onDemand =
      scheduler_.after(scriptFor(profileId).timings.onDemandDelayMs, [this, profileId] {
        // Everything is checked again: the profile may have been removed, its on-demand switched
        // off or its tunnel started meanwhile. With one tunnel at a time, on-demand does not take
        // the place of another running tunnel.
        Tunnel* tunnel = findTunnel(profileId);
        if (asleep_ || !tunnel || !isDown(tunnel->phase) || !wantsOnDemand(profileId)) return;
        if (oneTunnelAtATime_ && anotherTunnelActive(profileId)) return;
        // startTunnel returns no error on success. With onDemandFails_, the script of the run just
        // started is switched to FailsToStart, so launch fails it after connectingMs.
        if (!startTunnel(profileId, {}) && onDemandFails_) {
          tunnel->script.fault = TunnelFault::FailsToStart;
        }
      });
}

// --- Provider messages ---------------------------------------------------------------------

std::optional<PlatformError> VpnSystem::sendProviderMessage(const QString& profileId,
                                                            const QByteArray& message,
                                                            VpnConnection::ReplyHandler handler) {
  Tunnel* tunnel = findTunnel(profileId);
  // Messages go only to a Connected or Reasserting tunnel with a live provider.
  if (!tunnel || !tunnel->provider ||
      (tunnel->phase != VpnStatus::Connected && tunnel->phase != VpnStatus::Reasserting)) {
    return vpnError(VpnErrorCode::ConnectionFailed,
                    QStringLiteral("The VPN tunnel is not running."));
  }
  const quint64 replyId = nextReplyId_++;
  // The handler is registered before the provider sees the message, so a stop or removal while it
  // is out answers it with no reply.
  tunnel->replies[replyId] = PendingReply{std::move(handler), {}};
  tunnel->provider->handleAppMessage(
      message, tunnelCallback<std::optional<QByteArray>>(
                   profileId, tunnel->generation,
                   [this, replyId](Tunnel& tunnel, std::optional<QByteArray> reply) {
                     providerReplied(tunnel, replyId, std::move(reply));
                   }));
  return std::nullopt;
}

void VpnSystem::providerReplied(Tunnel& tunnel, quint64 replyId, std::optional<QByteArray> reply) {
  const auto pending = tunnel.replies.find(replyId);
  // A missing id means the reply was already answered by a stop, removal or failed start, and the
  // provider's answer is dropped.
  if (pending == tunnel.replies.end()) return;
  // Reply faults are read when the reply comes back, so a test can change them on a running
  // tunnel.
  const TunnelScript script = scriptFor(tunnel.profileId);
  switch (script.replyFault) {
    case ReplyFault::Missing:
      reply.reset();
      break;
    // Empty delivers a present but empty byte array, which differs from Missing's absent reply.
    case ReplyFault::Empty:
      reply = QByteArray();
      break;
    case ReplyFault::Malformed:
      reply = kMalformedReply;
      break;
    case ReplyFault::Late:
    case ReplyFault::None:
      break;
  }
  // Example: Late with lateReplyMs 500 holds the reply for 500 ms, whatever replyDelayMs is. A
  // delay of zero or less delivers at once.
  const qint64 delay =
      script.replyFault == ReplyFault::Late ? script.lateReplyMs : script.timings.replyDelayMs;
  // The reply is looked up again by id because answerPendingReplies may have answered it during
  // the delay; in that case nothing is delivered.
  auto deliver = [this, id = tunnel.profileId, replyId, reply] {
    Tunnel* tunnel = findTunnel(id);
    if (!tunnel) return;
    const auto it = tunnel->replies.find(replyId);
    if (it == tunnel->replies.end()) return;
    auto handler = std::move(it->second.handler);
    tunnel->replies.erase(it);
    if (handler) handler(reply);
  };
  if (delay <= 0) {
    deliver();
  } else {
    // The timer is kept in the pending entry, so it lives exactly as long as the reply is
    // outstanding.
    pending->second.delay = scheduler_.after(delay, std::move(deliver));
  }
}

}  // namespace kivo
