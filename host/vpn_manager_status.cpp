// Tunnel status: the observer of the current profile's connection, the mapping to the channel's
// status names, the "status_events", the end of pending starts and stops, the process activity,
// and the provider ping.

#include <QPointer>
#include <QStringDecoder>

#include "engine/text.h"
#include "host/status_bar_manager.h"
#include "host/tunnel_protection.h"
#include "host/tunnel_reconciler.h"
#include "host/vpn_manager.h"

namespace kivo {

namespace {

constexpr qint64 kPingTimeoutMs = 20'000;

bool isDownOrGoingDown(VpnStatus status) {
  return isDown(status) || status == VpnStatus::Disconnecting;
}

}  // namespace

VpnStatusName VPNManager::mapVPNStatus(VpnStatus status, bool blocking) {
  switch (status) {
    case VpnStatus::Connecting:
      return {QStringLiteral("Starting"), 1};
    case VpnStatus::Connected:
      // A tunnel held in the blocking state carries nothing: for the user it is off.
      return blocking ? VpnStatusName{QStringLiteral("Stopped"), 0}
                      : VpnStatusName{QStringLiteral("Started"), 2};
    case VpnStatus::Reasserting:
      return blocking ? VpnStatusName{QStringLiteral("Stopped"), 0}
                      : VpnStatusName{QStringLiteral("Reasserting"), 1};
    case VpnStatus::Disconnecting:
      return {QStringLiteral("Stopping"), 3};
    case VpnStatus::Invalid:
    case VpnStatus::Disconnected:
      break;
  }
  return {QStringLiteral("Stopped"), 0};
}

VpnStatusName VPNManager::mapVPNStatus(VpnStatus status) {
  return mapVPNStatus(status, tunnelProtection().paused());
}

void VPNManager::getVPNStatus(const Arguments&, MethodResult result) {
  if (!tunnel_.reported()) {
    result.success(QStringLiteral("Stopped"));
    return;
  }
  result.success(mapVPNStatus(tunnel_.reported()->connection()->status()).name);
}

void VPNManager::sendStatus(const VpnStatusName& status, bool isReasserting) {
  statusStreamHandler_->send(QVariantMap{
      {QStringLiteral("status"), status.name},
      {QStringLiteral("statusCode"), status.code},
      {QStringLiteral("isReasserting"), isReasserting},
  });
  statusBar_->updateStatus(status.name, status.code);
}

void VPNManager::observeVPNStatus(bool sendInitialSnapshot) {
  const std::shared_ptr<VpnConnection> connection =
      tunnel_.reported() ? tunnel_.reported()->connection() : nullptr;
  const std::optional<quint64> identifier =
      connection ? std::optional<quint64>(connection->identifier()) : std::nullopt;
  if (statusObserver_ && identifier == observedConnectionIdentifier_) {
    if (sendInitialSnapshot) handleStatusChange();
    return;
  }
  if (statusObserver_) vpnSystem_.removeStatusObserver(*statusObserver_);
  observedConnectionIdentifier_ = identifier;
  // The host holds another profile now: what runs is judged against it.
  reconciler_->request();
  QPointer<VPNManager> self(this);
  // Without a connection every connection is observed, so each change still reports "Stopped".
  statusObserver_ = vpnSystem_.addStatusObserver(connection, [self](const auto&) {
    if (self) self->handleStatusChange();
  });
  log(QStringLiteral("[OBS] VPN status observer registered"));
  if (sendInitialSnapshot) handleStatusChange();
}

void VPNManager::handleStatusChange() {
  const Profile profile = tunnel_.reported();
  if (!profile || !profile->connection()) {
    sendStatus({QStringLiteral("Stopped"), 0}, false);
    return;
  }
  const VpnStatus status = profile->connection()->status();
  const VpnStatusName mapped = statusNameDuringPreflight(status);
  const bool reasserting = status == VpnStatus::Reasserting;
  log(QStringLiteral("[STATE] statusCode: %1 (%2) reasserting=%3")
          .arg(mapped.code)
          .arg(mapped.name, boolText(reasserting)));
  if (tearDownAbortedStartOnConnected(profile, status)) return;
  if (continueRestartOfStart(profile, status, mapped)) return;
  if (tunnel_.startWaits() && isDown(status)) {
    log(QStringLiteral("[STATE] suppressing transient '") + mapped.name +
        QStringLiteral("' during startup"));
  } else {
    sendStatus(mapped, reasserting);
  }
  afterStatusReported(profile, status);
  endPendingOperationsOnStatus(status);
  updateVpnActivityAssertion();
}

VpnStatusName VPNManager::statusNameDuringPreflight(VpnStatus status) {
  const VpnStatusName mapped = mapVPNStatus(status);
  // A tunnel that comes up while a start still prepares its profile runs the settings stored
  // before that start: the start restarts it, or takes it over once its own settings are saved,
  // and reports it then. Until then it is the start's way up, not a tunnel the start brought up.
  if (tunnel_.preflightRuns() && mapped.code == 2) {
    tunnel_.noteUpHiddenDuringPreflight();
    return {QStringLiteral("Starting"), 1};
  }
  return mapped;
}

bool VPNManager::tearDownAbortedStartOnConnected(const Profile& profile, VpnStatus status) {
  // A late "connected" of a start that a manual stop cancelled: the user wants the tunnel off.
  // The teardown runs once and only while the manual stop still stands, so that a tunnel that
  // something else brings up later (a kill-switch enable clears the manual stop) is left alone.
  if (status != VpnStatus::Connected || !tunnel_.abortedStartToTearDown()) return false;
  log(QStringLiteral("[STATE] suppressing connected status from aborted start generation %1")
          .arg(tunnel_.abortedStart()));
  tunnel_.clearAbortedStart();
  profile->setOnDemandEnabled(false);
  QPointer<VPNManager> self(this);
  const quint64 issued = tunnel_.currentStart();
  profile->save([self, profile, issued](std::optional<PlatformError> error) {
    if (self && error) {
      self->log(QStringLiteral("[PROTECTION] aborted start cleanup: save failed: ") +
                error->description);
    }
    if (self && self->newerStartKeepsRule(profile, issued)) return;
    profile->connection()->stopTunnel();
  });
  sendStatus({QStringLiteral("Stopping"), 3}, false);
  return true;
}

bool VPNManager::continueRestartOfStart(const Profile& profile, VpnStatus status,
                                        const VpnStatusName& mapped) {
  // A start that restarts a running tunnel: its way down is part of the start, and once it is
  // down the start brings it up again with the new settings.
  if (!tunnel_.restartRuns() || !isDownOrGoingDown(status)) {
    return false;
  }
  log(QStringLiteral("[STATE] suppressing transient '") + mapped.name +
      QStringLiteral("' during restart"));
  if (isDown(status)) {
    tunnel_.restartDone();
    startTunnelOfStart(profile);
  }
  updateVpnActivityAssertion();
  return true;
}

void VPNManager::afterStatusReported(const Profile& profile, VpnStatus status) {
  if (status == VpnStatus::Connected) {
    reassertHoldOnReturn(profile);
    log(currentTunnelMode() == QLatin1String("xhttp")
            ? QStringLiteral("[CMD] skipping CommandClient for XHTTP LibXray mode")
            : QStringLiteral(
                  "[CMD] skipping CommandClient because libbox is isolated inside the extension"));
  } else if (isDownOrGoingDown(status) && tunnel_.startLingers()) {
    log(QStringLiteral("[STATE] start cleanup completed after disconnect"));
    tunnel_.startCleanedUp();
  }
}

void VPNManager::endPendingOperationsOnStatus(VpnStatus status) {
  if (tunnel_.startWaits()) {
    if (isDown(status)) {
      scheduleStartRecheck();
    } else if (status == VpnStatus::Connected) {
      finishStart(true);
    }
  }
  if (tunnel_.stopRuns() && !tunnel_.stopHolds() && isDown(status)) finishStop(true);
}

void VPNManager::reassertHoldOnReturn(const Profile& profile) {
  // A tunnel held blocking that comes back on its own (on demand after sleep or a network change)
  // runs the settings saved last, and those may forward when saving the hold had failed. The host
  // counts it held, so its guard is told to hold again; a guard that says it still forwards is no
  // longer counted held. Starts and kill-switch changes manage the guard themselves. A stop that
  // holds the tunnel does too, but the guard it told to hold may belong to a session that dropped
  // and came back on demand while the stop saved the held settings: the new one is told as well,
  // and what it answers is left to the stop.
  if (!protectionRequested() || !sharedFlag(QStringLiteral("protection_paused")) || manualStop() ||
      tunnel_.operationManagesTheGuard(guardChangingPolicy())) {
    return;
  }
  const bool duringStop = tunnel_.stopRuns();
  QPointer<VPNManager> self(this);
  tunnelProtection().message(profile,
                             {{QStringLiteral("protection_command"), QStringLiteral("pause")}},
                             [self, profile, duringStop](ProtectionResult<QVariantMap> outcome) {
                               if (self)
                                 self->holdAfterReturnAnswered(profile, duringStop, outcome);
                             });
}

void VPNManager::holdAfterReturnAnswered(const Profile& profile, bool duringStop,
                                         const ProtectionResult<QVariantMap>& outcome) {
  if (const auto* error = std::get_if<PlatformError>(&outcome)) {
    log(QStringLiteral("[PROTECTION] hold after return failed: ") + error->description);
    return;
  }
  const QVariantMap& reply = std::get<QVariantMap>(outcome);
  if (duringStop || TunnelProtection::reportsEverythingBlocked(reply)) return;
  const QVariant paused = reply.value(QStringLiteral("paused"));
  if (tunnel_.reported() == profile && paused.typeId() == QMetaType::Bool && !paused.toBool()) {
    setSharedFlag(QStringLiteral("protection_paused"), false);
    handleStatusChange();
  }
}

void VPNManager::reconcileHold(const Profile& profile) {
  QPointer<VPNManager> self(this);
  const QVariantMap command{{QStringLiteral("protection_command"), QStringLiteral("state")}};
  tunnelProtection().message(
      profile, command, [self, profile](ProtectionResult<QVariantMap> outcome) {
        if (!self || self->operationRuns() || self->tunnel_.reported() != profile) return;
        const auto* reply = std::get_if<QVariantMap>(&outcome);
        if (reply) self->countHoldAsTheGuardReports(profile, *reply);
      });
}

void VPNManager::startHeldTunnel(const Profile& profile) {
  // The profile may carry settings saved without the kill switch (a disable, a failed start):
  // under the kill switch it runs with its policy.
  TunnelProtection::configure(*profile, /*enabled=*/true,
                              sharedFlag(QStringLiteral("protection_paused")));
  QPointer<VPNManager> self(this);
  profile->save([self, profile](std::optional<PlatformError> error) {
    if (!self || self->operationRuns()) return;
    if (error) {
      self->log(QStringLiteral("[RECONCILE] saving the held profile failed: ") +
                error->description);
      return;
    }
    if (isDown(profile->connection()->status())) profile->connection()->startTunnel();
  });
}

void VPNManager::countHoldAsTheGuardReports(const Profile& profile, const QVariantMap& reply) {
  const QString pausedKey = QStringLiteral("protection_paused");
  if (sharedFlag(pausedKey)) {
    // Counted held: a guard that forwards is told to hold again.
    if (!TunnelProtection::reportsEverythingBlocked(reply)) reassertHoldOnReturn(profile);
    return;
  }
  // A guard that holds the tunnel (a hand-off's block that outlived its start) holds traffic: the
  // host counts it held, which is what the app must show.
  const QVariant paused = reply.value(QStringLiteral("paused"));
  if (paused.typeId() == QMetaType::Bool && paused.toBool()) {
    log(QStringLiteral("[RECONCILE] the guard holds the tunnel; counting it held"));
    setSharedFlag(pausedKey, true);
    handleStatusChange();
    return;
  }
  // The kill switch stands: a guard that does not enforce gets the policy.
  if (reply.value(QStringLiteral("enforced")) != QVariant(true)) {
    log(QStringLiteral("[RECONCILE] the guard does not enforce the kill switch; applying it"));
    tunnelProtection().setPolicy(profile, true, [](ProtectionResult<bool>) {});
  }
}

void VPNManager::updateVpnActivityAssertion() {
  const auto connection = tunnel_.reported() ? tunnel_.reported()->connection() : nullptr;
  const bool tunnelDown = !connection || isDown(connection->status());
  const bool startRunning = tunnel_.startRuns();
  if (!startRunning && tunnelDown && manualStop()) {
    if (vpnActivityAssertion_) {
      log(QStringLiteral("[POWER] releasing activity assertion (manual stop)"));
      vpnActivityAssertion_ = false;
    }
    return;
  }
  if (!vpnActivityAssertion_) {
    // The platform's idle throttling is what the assertion holds off; nothing throttles a
    // process here, so holding it is bookkeeping for the logs.
    log(QStringLiteral("[POWER] holding activity assertion (recovery timers stay scheduled)"));
    vpnActivityAssertion_ = true;
  }
}

void VPNManager::pingNE(const Arguments&, MethodResult result) {
  const auto connection = tunnel_.reported() ? tunnel_.reported()->connection() : nullptr;
  if (!connection || !connection->isTunnelProviderSession() ||
      connection->status() != VpnStatus::Connected) {
    result.error(QStringLiteral("NO_SESSION"), QStringLiteral("Not connected"));
    return;
  }
  log(QStringLiteral("[PING] sent"));

  // Answered once: by the reply, or after 20 s by NO_RESPONSE when the provider stays silent.
  struct Pending {
    MethodResult result;
    bool answered = false;
    Timer timeout;
  };
  auto pending = std::make_shared<Pending>(Pending{result, false, {}});
  QPointer<VPNManager> self(this);
  const auto noResponse = [](Pending& pending) {
    pending.answered = true;
    pending.timeout.cancel();
    pending.result.error(QStringLiteral("NO_RESPONSE"), QStringLiteral("NE did not respond"));
  };
  const auto sendError = connection->sendProviderMessage(
      QByteArrayLiteral("ping"), [self, pending, noResponse](std::optional<QByteArray> reply) {
        if (pending->answered) return;
        if (reply) {
          QStringDecoder decoder(QStringDecoder::Utf8);
          const QString text = decoder(*reply);
          if (!decoder.hasError()) {
            if (self) self->log(QStringLiteral("[PING] response: ") + text);
            pending->answered = true;
            pending->timeout.cancel();
            pending->result.success(text);
            return;
          }
        }
        if (self) self->log(QStringLiteral("[PING] response: nil"));
        noResponse(*pending);
      });
  if (sendError) {
    pending->answered = true;
    result.error(QStringLiteral("SEND_ERROR"), sendError->description);
    return;
  }
  pending->timeout = scheduler_.after(kPingTimeoutMs, [self, pending, noResponse] {
    if (pending->answered) return;
    if (self) self->log(QStringLiteral("[PING] no response within 20 s"));
    noResponse(*pending);
  });
}

}  // namespace kivo
