// The kill-switch controller: the policy write, the provider commands, the state snapshot, the wait
// for a tunnel transition and the policy change. The recovery operations are in
// tunnel_protection_recovery.cpp.

#include "host/tunnel_protection.h"

#include <QStringList>
#include <nlohmann/json.hpp>

#include "engine/json/json_parse.h"
#include "engine/json/json_variant.h"
#include "host/store_tries.h"
#include "host/tunnel_protection_p.h"
#include "platform/defaults/user_defaults.h"

namespace kivo {

using protection::isRunning;
using protection::isTrue;
using protection::kPausedKey;
using protection::kPollMs;
using protection::kRequestedKey;
using protection::statusOf;

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 kCommandTimeoutMs = 20'000;

const QString kCouldNotConfirm = QStringLiteral("The running VPN could not confirm protection.");

// The guard's diagnostic keys: only an enforcing guard's diagnosis is passed on.
const QStringList kDiagnosticKeys = {
    QStringLiteral("reason"),          QStringLiteral("generation"),
    QStringLiteral("failure_phase"),   QStringLiteral("failure_kind"),
    QStringLiteral("relay_reachable"), QStringLiteral("unhealthy_since_ms"),
};

std::optional<QString> toJson(const QVariant& value, Json& out);

// A scalar payload value (null, Boolean, number or text) as JSON; false for any other value.
bool scalarToJson(const QVariant& value, Json& out) {
  switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
      out = nullptr;
      return true;
    case QMetaType::Bool:
      out = value.toBool();
      return true;
    case QMetaType::Int:
    case QMetaType::LongLong:
      out = value.toLongLong();
      return true;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      out = value.toULongLong();
      return true;
    case QMetaType::Double:
    case QMetaType::Float:
      out = value.toDouble();
      return true;
    case QMetaType::QString:
      out = value.toString().toStdString();
      return true;
    default:
      return false;
  }
}

std::optional<QString> listToJson(const QVariantList& list, Json& out) {
  out = Json::array();
  for (const QVariant& item : list) {
    Json element;
    if (auto error = toJson(item, element)) return error;
    out.push_back(std::move(element));
  }
  return std::nullopt;
}

// Keys keep the map's order; the reason names the key whose value has no JSON form.
std::optional<QString> mapToJson(const QVariantMap& map, Json& out) {
  out = Json::object();
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    Json element;
    if (auto error = toJson(it.value(), element)) {
      return QStringLiteral("\"%1\": %2").arg(it.key(), *error);
    }
    out[it.key().toStdString()] = std::move(element);
  }
  return std::nullopt;
}

// A payload value as JSON; the reason when it has no JSON form.
std::optional<QString> toJson(const QVariant& value, Json& out) {
  if (scalarToJson(value, out)) return std::nullopt;
  switch (value.typeId()) {
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
      return listToJson(value.toList(), out);
    case QMetaType::QVariantMap:
      return mapToJson(value.toMap(), out);
    default:
      return QStringLiteral("a value of type %1 has no JSON form.")
          .arg(QString::fromLatin1(value.metaType().name()));
  }
}

QVariantMap unenforced(bool enabled, const std::optional<QString>& message = std::nullopt) {
  QVariantMap state{{QStringLiteral("enabled"), enabled}, {QStringLiteral("enforced"), false}};
  if (message) state.insert(QStringLiteral("message"), *message);
  return state;
}

}  // namespace

QString fullErrorText(const PlatformError& error) {
  return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"")
      .arg(error.domain)
      .arg(error.code)
      .arg(error.description);
}

// ---------------------------------------------------------------------------------------------
// The controller

TunnelProtection::TunnelProtection(std::shared_ptr<UserDefaults> defaults, Log log,
                                   Scheduler& scheduler)
    : core_(std::make_shared<Core>(std::move(defaults), std::move(log), scheduler)) {}

TunnelProtection::~TunnelProtection() = default;

void TunnelProtection::setManualStopWriter(std::function<void(bool value)> write) {
  core_->manualStopWriter = std::move(write);
}

bool TunnelProtection::paused() const { return core_->paused(); }

PlatformError TunnelProtection::failure(const QString& message) const {
  return core_->failure(message);
}

bool TunnelProtection::changingPolicy() const { return core_->changingPolicy; }

void TunnelProtection::message(const Profile& profile, const QVariantMap& payload,
                               MessageCompletion completion) {
  core_->message(profile, payload, std::move(completion));
}

void TunnelProtection::snapshot(const Profile& profile, SnapshotCompletion completion) {
  core_->snapshot(profile, std::move(completion));
}

void TunnelProtection::readSnapshot(const Profile& profile, SnapshotCompletion completion) {
  core_->readSnapshot(profile, std::move(completion));
}

void TunnelProtection::wait(const Profile& profile, bool connected, qint64 deadlineMs,
                            WaitCompletion completion) {
  core_->wait(profile, connected, deadlineMs, 0, std::move(completion));
}

void TunnelProtection::setPolicy(const Profile& profile, bool enabled, BoolCompletion completion,
                                 ShouldContinue ruleWanted) {
  core_->setPolicy(profile, enabled, std::move(completion), std::move(ruleWanted));
}

void TunnelProtection::pause(const Profile& profile, double timeoutSeconds,
                             ShouldContinue shouldContinue, BoolCompletion completion,
                             ShouldContinue ruleWanted) {
  core_->pause(profile, timeoutSeconds, std::move(shouldContinue), std::move(completion),
               std::move(ruleWanted));
}

void TunnelProtection::resume(const Profile& profile, const QVariantMap& configuration,
                              BoolCompletion completion) {
  core_->resume(profile, configuration, std::move(completion));
}

void TunnelProtection::prepareHandoff(const QList<Profile>& profiles, const QString& target,
                                      double timeoutSeconds, ShouldContinue shouldContinue,
                                      HandoffCompletion completion, ShouldContinue ruleBackWanted) {
  core_->prepareHandoff(profiles, target, timeoutSeconds, std::move(shouldContinue),
                        std::move(completion), std::move(ruleBackWanted));
}

void TunnelProtection::restoreBlockedPolicy(const Profile& profile,
                                            std::function<void()> completion) {
  core_->restoreBlockedPolicy(profile, std::move(completion));
}

void TunnelProtection::configure(TunnelProviderManager& profile, bool enabled, bool paused) {
  TunnelProviderProtocol* protocol = profile.tunnelProviderProtocol();
  if (!protocol) return;
  protocol->includeAllNetworks = enabled;
  protocol->excludeLocalNetworks = true;
  // The stand-in system has every exclusion that the newest platform offers.
  protocol->excludeAPNs = true;
  protocol->excludeCellularServices = true;
  protocol->excludeDeviceCommunication = true;
  protocol->providerConfiguration.insert(QStringLiteral("protectionEnabled"), enabled);
  protocol->providerConfiguration.insert(QStringLiteral("protectionPaused"), enabled && paused);
  QList<OnDemandRule> rules;
  if (enabled) rules.append(OnDemandRule{OnDemandRule::Action::Connect, InterfaceType::Any});
  profile.setOnDemandRules(rules);
  profile.setOnDemandEnabled(enabled);
  profile.setEnabled(true);
}

bool TunnelProtection::reportsEverythingBlocked(const QVariantMap& reply) {
  const auto isBool = [&reply](const char* key) {
    return reply.value(QLatin1String(key)).typeId() == QMetaType::Bool;
  };
  if (!isTrue(reply, QStringLiteral("enforced"))) return false;
  if (isBool("bypass_blocked")) return reply.value(QStringLiteral("bypass_blocked")).toBool();
  if (isBool("blocked")) return reply.value(QStringLiteral("blocked")).toBool();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Core: shared settings and errors

bool TunnelProtection::Core::flag(const QString& key) const {
  return defaults_ && defaults_->boolean(key);
}

void TunnelProtection::Core::setFlag(const QString& key, bool value) {
  if (key == kManualStopKey && manualStopWriter) return manualStopWriter(value);
  if (defaults_) defaults_->set(key, value);
}

bool TunnelProtection::Core::paused() const { return flag(kRequestedKey) && flag(kPausedKey); }

PlatformError TunnelProtection::Core::failure(const QString& message) const {
  log(QStringLiteral("[PROTECTION] ") + message);
  return PlatformError{kProtectionErrorDomain, 1, message};
}

// ---------------------------------------------------------------------------------------------
// Provider commands

void TunnelProtection::Core::message(const Profile& profile, const QVariantMap& payload,
                                     MessageCompletion completion) {
  // One outcome gets through, on the main loop: the reply, a failure, or the time-out; whatever
  // comes later (a reply after 20 s) is dropped.
  struct Pending {
    bool delivered = false;
    MessageCompletion completion;
    Timer timeout;
  };
  auto pending = std::make_shared<Pending>();
  pending->completion = std::move(completion);
  auto self = shared_from_this();
  const auto deliver = [self, pending](ProtectionResult<QVariantMap> outcome) {
    self->post([pending, outcome = std::move(outcome)] {
      if (pending->delivered) return;
      pending->delivered = true;
      pending->timeout.cancel();
      const MessageCompletion completion = std::move(pending->completion);
      completion(outcome);
    });
  };

  const std::shared_ptr<VpnConnection> connection = profile ? profile->connection() : nullptr;
  if (!connection || !connection->isTunnelProviderSession() || !isRunning(connection->status())) {
    deliver(failure(QStringLiteral("VPN provider is unavailable.")));
    return;
  }
  pending->timeout = scheduler_.after(kCommandTimeoutMs, [self, pending, deliver] {
    if (pending->delivered) return;
    deliver(self->failure(QStringLiteral("VPN protection command timed out.")));
  });

  Json json;
  if (const auto error = toJson(payload, json)) {
    deliver(failure(QStringLiteral("Protection command failed: ") + *error));
    return;
  }
  const QByteArray data = QByteArray::fromStdString(json.dump());
  const auto sendError =
      connection->sendProviderMessage(data, [self, deliver](std::optional<QByteArray> reply) {
        if (!reply || reply->isEmpty()) {
          deliver(self->failure(kCouldNotConfirm));
          return;
        }
        Json parsed;
        try {
          parsed = parseJson(*reply, QStringLiteral("the reply"));
        } catch (const FormatException& e) {
          deliver(self->failure(QStringLiteral("Invalid protection response: ") + e.message()));
          return;
        }
        if (!parsed.is_object()) {
          deliver(self->failure(kCouldNotConfirm));
          return;
        }
        deliver(jsonToVariant(parsed, JsonIntegers::wide).toMap());
      });
  if (sendError) {
    deliver(failure(QStringLiteral("Protection command failed: ") + sendError->description));
  }
}

// ---------------------------------------------------------------------------------------------
// Snapshot

void TunnelProtection::Core::snapshot(const Profile& profile, SnapshotCompletion completion) {
  if (!profile) {
    post([completion, state = unenforced(flag(kRequestedKey))] { completion(state); });
    return;
  }
  auto self = shared_from_this();
  profile->reload([self, profile, completion](std::optional<PlatformError> error) {
    if (error) {
      completion(
          unenforced(self->flag(kRequestedKey),
                     QStringLiteral("Could not verify saved protection: ") + error->description));
      return;
    }
    self->readSnapshot(profile, completion);
  });
}

void TunnelProtection::Core::readSnapshot(const Profile& profile, SnapshotCompletion completion) {
  if (!profile || !isRunning(statusOf(profile))) {
    const bool requested = flag(kRequestedKey);
    const bool onDemand = profile && profile->isOnDemandEnabled();
    const QVariantMap state = unenforced(
        requested || onDemand,
        requested ? QStringLiteral("Protection is waiting for the VPN provider.") : QString());
    post([completion, state] { completion(state); });
    return;
  }
  auto self = shared_from_this();
  message(profile, {{QStringLiteral("protection_command"), QStringLiteral("state")}},
          [self, profile, completion](ProtectionResult<QVariantMap> outcome) {
            if (const auto* error = std::get_if<PlatformError>(&outcome)) {
              completion(unenforced(self->flag(kRequestedKey), error->description));
              return;
            }
            QVariantMap reply = std::get<QVariantMap>(std::move(outcome));
            // The profile's policy is the host's own: when the user or the system has switched it
            // off, the provider's belief that it protects counts for nothing.
            const TunnelProviderProtocol* protocol = profile->tunnelProviderProtocol();
            const bool fullTunnel = protocol && protocol->includeAllNetworks;
            if (isTrue(reply, QStringLiteral("enabled")) &&
                (!profile->isOnDemandEnabled() || !(fullTunnel && profile->isEnabled()))) {
              reply.insert(QStringLiteral("enforced"), false);
              reply.insert(QStringLiteral("message"),
                           QStringLiteral("System VPN protection was disabled."));
            }
            if (!isTrue(reply, QStringLiteral("enforced"))) {
              for (const QString& key : kDiagnosticKeys) reply.remove(key);
            }
            completion(reply);
          });
}

// ---------------------------------------------------------------------------------------------
// Wait for a transition

namespace {

struct WaitState {
  TunnelProtection::Profile profile;
  bool connected = false;
  qint64 deadlineMs = 0;
  TunnelProtection::WaitCompletion completion;
  Timer next;
};

void poll(const std::shared_ptr<TunnelProtection::Core>& core,
          const std::shared_ptr<WaitState>& state) {
  const VpnStatus status = statusOf(state->profile);
  const bool done = state->connected ? status == VpnStatus::Connected : isDown(status);
  if (done) {
    state->completion(std::nullopt);
    return;
  }
  if (core->scheduler().elapsed() >= state->deadlineMs) {
    state->completion(core->failure(QStringLiteral("System VPN transition timed out.")));
    return;
  }
  state->next = core->scheduler().after(kPollMs, [core, state] { poll(core, state); });
}

}  // namespace

void TunnelProtection::Core::wait(const Profile& profile, bool connected, qint64 deadlineMs,
                                  qint64 firstCheckMs, WaitCompletion completion) {
  auto state = std::make_shared<WaitState>();
  state->profile = profile;
  state->connected = connected;
  state->deadlineMs = deadlineMs;
  state->completion = std::move(completion);
  auto self = shared_from_this();
  if (firstCheckMs <= 0) {
    post([self, state] { poll(self, state); });
  } else {
    state->next = scheduler_.after(firstCheckMs, [self, state] { poll(self, state); });
  }
}

// ---------------------------------------------------------------------------------------------
// Policy change

namespace {

// One `setPolicy`: its remembered state and its steps. Every path ends in `finish` exactly once.
class PolicyChange : public std::enable_shared_from_this<PolicyChange> {
 public:
  using Core = TunnelProtection::Core;
  using Profile = TunnelProtection::Profile;

  PolicyChange(std::shared_ptr<Core> core, Profile profile, bool enabled,
               TunnelProtection::BoolCompletion completion,
               TunnelProtection::ShouldContinue ruleWanted)
      : core_(std::move(core)),
        profile_(std::move(profile)),
        enabled_(enabled),
        completion_(std::move(completion)),
        ruleWanted_(std::move(ruleWanted)) {}

  void begin() {
    wasRequested_ = core_->flag(kRequestedKey);
    const VpnStatus status = statusOf(profile_);
    running_ = isRunning(status);
    const TunnelProviderProtocol* protocol = profile_->tunnelProviderProtocol();
    const bool hadFullTunnel =
        protocol && protocol->includeAllNetworks && protocol->excludeLocalNetworks;
    wasPaused_ = core_->paused();
    pausedFlagBefore_ = core_->flag(kPausedKey);
    hadRule_ = profile_->isOnDemandEnabled();
    manualStopBefore_ = core_->manualStop();

    core_->setFlag(kRequestedKey, enabled_);
    if (enabled_) {
      core_->setFlag(kManualStopKey, false);
      // A tunnel that is down comes up in the blocking state. One already on its way up for a
      // working VPN (the restart of an earlier change that ran out of time, say) comes up as it
      // was asked to: holding it would switch off a VPN the user has not switched off.
      // A tunnel up while the user's off stands is not a VPN the user wants (an on-demand rule
      // brought it back before a stop that ran out of time switched the rule off): it is held,
      // as a tunnel that is down would come up.
      const bool comingUpToForward = status == VpnStatus::Connecting && !manualStopBefore_;
      holds_ = manualStopBefore_ || (!running_ && !comingUpToForward);
      if (holds_) core_->setFlag(kPausedKey, true);
    }
    if (enabled_ && running_ && !hadFullTunnel) {
      // The full-tunnel settings take effect only when the tunnel starts: it must restart, and
      // on-demand must not bring it straight back while it stops.
      profile_->setOnDemandEnabled(false);
      needsRestart_ = true;
    } else {
      TunnelProtection::configure(*profile_, enabled_, core_->paused());
    }
    saveAndReload(
        QStringLiteral("Could not save VPN protection: "),
        QStringLiteral("Could not reload VPN protection: "),
        [](PolicyChange& change) { change.policyWritten(); },
        /*firstSave=*/true);
  }

 private:
  void saveAndReload(const QString& saveFailure, const QString& reloadFailure,
                     std::function<void(PolicyChange&)> then, bool firstSave = false) {
    auto self = shared_from_this();
    profile_->save(
        [self, saveFailure, reloadFailure, then, firstSave](std::optional<PlatformError> error) {
          if (error && firstSave && self->enabled_) {
            // Nothing of the kill switch reached the system: no rule will bring a tunnel up for it,
            // so the shared settings must not claim that it is in force.
            self->core_->setFlag(kRequestedKey, self->wasRequested_);
            self->core_->setFlag(kPausedKey, self->pausedFlagBefore_);
            self->core_->setFlag(kManualStopKey, self->manualStopBefore_);
          }
          if (error) return self->finish(self->core_->failure(saveFailure + error->description));
          if (firstSave) self->policySaved_ = true;
          if (self->stoppedForRestart_) self->armedForRestart_ = true;
          self->profile_->reload([self, reloadFailure, then](std::optional<PlatformError> error) {
            if (error)
              return self->finish(self->core_->failure(reloadFailure + error->description));
            then(*self);
          });
        });
  }

  void policyWritten() {
    if (!enabled_) {
      if (running_) {
        disableRunning();
      } else {
        endDisable(/*stopDemanded=*/false);
      }
      return;
    }
    if (!running_) {
      startAndVerify();
    } else if (needsRestart_) {
      restart();
    } else {
      auto self = shared_from_this();
      core_->message(profile_, policyCommand(true), [self](ProtectionResult<QVariantMap> reply) {
        if (const auto* error = std::get_if<PlatformError>(&reply)) return self->finish(*error);
        // Any reply will do: the snapshot is what counts. A tunnel the host counts held is saved
        // held just now, but may run forwarding settings (it came back on demand while this
        // change waited, and nothing else tells a guard to hold while a change runs).
        if (self->core_->paused()) return self->holdRunning();
        self->verify();
      });
    }
  }

  static QVariantMap policyCommand(bool enabled) {
    return {{QStringLiteral("protection_command"), QStringLiteral("policy")},
            {QStringLiteral("enabled"), enabled}};
  }

  // Waits for the transition with a fresh 25 s deadline, then runs `then`; a time-out fails the
  // change.
  void waitFor(bool connected, std::function<void(PolicyChange&)> then) {
    auto self = shared_from_this();
    core_->wait(profile_, connected, core_->deadlineFromNow(), kPollMs,
                [self, then](std::optional<PlatformError> error) {
                  if (error) return self->finish(*error);
                  then(*self);
                });
  }

  void restart() {
    stoppedForRestart_ = true;
    profile_->connection()->stopTunnel();
    const auto rearm = [](PolicyChange& change) {
      TunnelProtection::configure(*change.profile_, true, change.core_->paused());
      change.saveAndReload(QStringLiteral("Could not arm protection: "),
                           QStringLiteral("Could not verify protection: "),
                           [](PolicyChange& change) { change.startAndVerify(); });
    };
    if (isDown(statusOf(profile_))) {
      rearm(*this);
    } else {
      waitFor(false, rearm);
    }
  }

  void startAndVerify() {
    const VpnStatus status = statusOf(profile_);
    // A tunnel that came up on its own meanwhile (on demand) runs the settings saved before this
    // change, which may forward: a tunnel that must come up held is told to hold.
    if (isRunning(status)) return holdThenVerify();
    if (status != VpnStatus::Connecting) {
      if (const auto error = profile_->connection()->startTunnel()) {
        return finish(
            core_->failure(QStringLiteral("Could not start protection: ") + error->description));
      }
      if (statusOf(profile_) == VpnStatus::Connected) return verify();
      return waitFor(true, [](PolicyChange& change) { change.verify(); });
    }
    waitFor(true, [](PolicyChange& change) { change.holdThenVerify(); });
  }

  void holdThenVerify() {
    if (!enabled_ || running_ || !core_->paused()) return verify();
    auto self = shared_from_this();
    holdGuard([self](bool held) { held ? self->verify() : self->finish(false); });
  }

  // The running guard is told to hold; one that says it still forwards is no longer counted held.
  // The enable itself stands or falls with the snapshot.
  void holdRunning() {
    auto self = shared_from_this();
    holdGuard([self](bool) { self->verify(); });
  }

  // Sends the guard its hold and reports whether it says everything is blocked; a guard that says
  // it still forwards clears the paused flag. A guard that does not answer ends the change.
  void holdGuard(std::function<void(bool held)> then) {
    auto self = shared_from_this();
    core_->message(profile_, {{QStringLiteral("protection_command"), QStringLiteral("pause")}},
                   [self, then = std::move(then)](ProtectionResult<QVariantMap> reply) {
                     if (const auto* error = std::get_if<PlatformError>(&reply)) {
                       return self->finish(*error);
                     }
                     const QVariantMap& state = std::get<QVariantMap>(reply);
                     const bool held = TunnelProtection::reportsEverythingBlocked(state);
                     const QVariant paused = state.value(QStringLiteral("paused"));
                     if (!held && paused.typeId() == QMetaType::Bool && !paused.toBool()) {
                       self->core_->setFlag(kPausedKey, false);
                     }
                     then(held);
                   });
  }

  void verify() {
    auto self = shared_from_this();
    core_->snapshot(profile_, [self](const QVariantMap& snapshot) {
      const QVariant enforced = snapshot.value(QStringLiteral("enforced"));
      self->finish(enforced.typeId() == QMetaType::Bool && enforced.toBool());
    });
  }

  void disableRunning() {
    auto self = shared_from_this();
    core_->message(profile_, policyCommand(false), [self](ProtectionResult<QVariantMap> outcome) {
      if (const auto* error = std::get_if<PlatformError>(&outcome)) return self->finish(*error);
      const QVariantMap& reply = std::get<QVariantMap>(outcome);
      const QVariant enabled = reply.value(QStringLiteral("enabled"));
      if (enabled.typeId() != QMetaType::Bool || enabled.toBool()) {
        return self->finish(false);  // the guard did not confirm that it let go
      }
      self->endDisable(isTrue(reply, QStringLiteral("interfaceBlocked")));
    });
  }

  void endDisable(bool stopDemanded) {
    core_->setFlag(kPausedKey, false);
    if (!wasPaused_ && !stopDemanded) return finish(true);
    // A blocking tunnel, or an interface that can only block, must not stay up.
    profile_->connection()->stopTunnel();
    if (isDown(statusOf(profile_))) return finish(true);
    waitFor(false, [](PolicyChange& change) { change.finish(true); });
  }

  void finish(ProtectionResult<bool> result) {
    if (finished_) return;
    finished_ = true;
    const bool confirmed = std::holds_alternative<bool>(result) && std::get<bool>(result);
    if (stoppedForRestart_ && !confirmed) bringBackStoppedTunnel();
    // An enable whose first save failed has given the user's off back: it stays off.
    if (enabled_ && !confirmed && core_->flag(kRequestedKey) && !core_->manualStop()) {
      keepFailedEnableInForce();
    }
    if (enabled_ || !wasRequested_ || confirmed) return deliver(result);
    // A disable that did not go through must not leave the user unprotected.
    auto self = shared_from_this();
    core_->restoreBlockedPolicy(profile_, [self, result] { self->deliver(result); });
  }

  // A failed enable still stands as the user's wish ("protection_requested" stays as written), so
  // what it could not finish is put in place as far as it goes: a running guard is told to
  // enforce, and the profile is saved with the kill switch's rule (a restart switched it off), so
  // that a tunnel that goes down, or is still on its way down, comes back protected.
  void keepFailedEnableInForce() {
    if (isRunning(statusOf(profile_)) && !stoppedForRestart_) {
      const std::shared_ptr<Core> core = core_;
      core->message(profile_, policyCommand(true), [core](ProtectionResult<QVariantMap> reply) {
        if (const auto* error = std::get_if<PlatformError>(&reply)) {
          core->log(QStringLiteral("[PROTECTION] guard policy after a failed change failed: ") +
                    error->description);
        }
      });
    }
    // The profile object carries the rule once the policy is written into it, but the system has
    // it only when it had it before or when this change's save landed.
    if (armedForRestart_ ||
        (!needsRestart_ && (hadRule_ || policySaved_) && profile_->isOnDemandEnabled())) {
      return;
    }
    // The tunnel this rule brings up comes up held, as the enable would have brought it up: it
    // would otherwise forward on whatever configuration the profile kept from its last good
    // start, which need not be what the application asked for since (a start whose save failed).
    if (holds_ && isDown(statusOf(profile_))) core_->setFlag(kPausedKey, true);
    TunnelProtection::configure(*profile_, true, core_->paused());
    saveRule(core_, profile_, ruleWanted_);
  }

  // Nothing else brings the tunnel back once it is down: a preference write that fails once often
  // succeeds the next time. A rule that lands once the caller no longer wants it (a newer start of
  // another engine has begun) goes off again, with what it brought up meanwhile.
  static void saveRule(const std::shared_ptr<Core>& core, const Profile& profile,
                       const TunnelProtection::ShouldContinue& ruleWanted) {
    const auto failed = [core](const PlatformError& error, int) {
      core->log(QStringLiteral("[PROTECTION] rule after a failed change not saved: ") +
                error.description);
      return true;
    };
    saveTrying(
        profile, {}, failed, [core, profile, ruleWanted](std::optional<PlatformError> error) {
          if (!error) {
            if (!ruleWanted || ruleWanted()) return;
            core->log(QStringLiteral("[PROTECTION] rule after a failed change no longer wanted"));
            profile->setOnDemandEnabled(false);
            profile->save([core, profile, ruleWanted](std::optional<PlatformError> error) {
              if (error) {
                core->log(
                    QStringLiteral("[PROTECTION] rule after a failed change not switched off: ") +
                    error->description);
              }
              const VpnStatus status = statusOf(profile);
              if (!ruleWanted() && (isRunning(status) || status == VpnStatus::Connecting)) {
                profile->connection()->stopTunnel();
              }
            });
          }
        });
  }

  // This change stopped a working tunnel to restart it under the full-tunnel policy; when it
  // fails half-way, the tunnel must not stay down (nothing else would start it: its on-demand rule
  // was switched off for the restart). It comes back with whatever settings were saved last.
  void bringBackStoppedTunnel() {
    if (!isDown(statusOf(profile_))) return;
    if (const auto error = profile_->connection()->startTunnel()) {
      core_->log(QStringLiteral("[PROTECTION] restart after a failed change failed: ") +
                 error->description);
      return;
    }
    if (!enabled_ || armedForRestart_) return;
    // The kill switch stays asked for, but the tunnel comes back with the settings it had, its
    // guard letting traffic through: once it is up, the guard is told to enforce.
    const std::shared_ptr<Core> core = core_;
    const Profile profile = profile_;
    core->wait(profile, true, core->deadlineFromNow(), kPollMs,
               [core, profile](std::optional<PlatformError> error) {
                 if (error) return;
                 core->message(
                     profile, policyCommand(true), [core](ProtectionResult<QVariantMap> reply) {
                       if (const auto* error = std::get_if<PlatformError>(&reply)) {
                         core->log(QStringLiteral("[PROTECTION] guard policy after a failed change "
                                                  "failed: ") +
                                   error->description);
                       }
                     });
               });
  }

  void deliver(const ProtectionResult<bool>& result) {
    core_->changingPolicy = false;
    const TunnelProtection::BoolCompletion completion = std::move(completion_);
    completion(result);
  }

  std::shared_ptr<Core> core_;
  Profile profile_;
  const bool enabled_;
  TunnelProtection::BoolCompletion completion_;
  bool wasRequested_ = false;
  bool running_ = false;
  bool wasPaused_ = false;
  bool pausedFlagBefore_ = false;
  bool manualStopBefore_ = false;
  bool needsRestart_ = false;
  bool stoppedForRestart_ = false;
  bool armedForRestart_ = false;  // the full-tunnel settings of a restart are saved
  bool policySaved_ = false;      // the first save of the policy landed
  bool hadRule_ = false;          // the profile had its on-demand rule before this change
  bool holds_ = false;  // the enable holds the tunnel it brings up, or finds up after the off
  bool finished_ = false;
  TunnelProtection::ShouldContinue ruleWanted_;
};

}  // namespace

void TunnelProtection::Core::setPolicy(const Profile& profile, bool enabled,
                                       BoolCompletion completion, ShouldContinue ruleWanted) {
  if (changingPolicy) {
    post([completion, error = failure(QStringLiteral("Protection is already changing."))] {
      completion(error);
    });
    return;
  }
  changingPolicy = true;
  std::make_shared<PolicyChange>(shared_from_this(), profile, enabled, std::move(completion),
                                 std::move(ruleWanted))
      ->begin();
}

}  // namespace kivo
