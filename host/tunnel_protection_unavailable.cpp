// The kill-switch controller of a build without it. The policy write and the flag reads are the
// controller's own (the start writes the unprotected policy through them); every operation that
// needs the provider's guard answers "Protection is unavailable in this build." on the main loop.
// protection: filled in by the kill-switch work (this file goes when the controller lands).

#include "host/tunnel_protection.h"
#include "platform/defaults/user_defaults.h"

namespace kivo {

namespace {

// Shared text for every refusal below and for the snapshot's message; failure() logs it with the
// protection prefix before it is handed back.
const QString kUnavailable = QStringLiteral("Protection is unavailable in this build.");

}  // namespace

TunnelProtection::TunnelProtection(std::shared_ptr<UserDefaults> defaults, Log log,
                                   Scheduler& scheduler)
    : defaults_(std::move(defaults)), log_(std::move(log)), scheduler_(scheduler) {}

// True only when defaults exist and both stored flags are set, so a pause stored without a
// protection request reads as not paused.
bool TunnelProtection::paused() const {
  return defaults_ && defaults_->boolean(QStringLiteral("protection_requested")) &&
         defaults_->boolean(QStringLiteral("protection_paused"));
}

// Logs the message when a log sink is set, and builds the error that every refusal hands back,
// with code 1 in the protection domain.
PlatformError TunnelProtection::failure(const QString& message) const {
  if (log_) log_(QStringLiteral("[PROTECTION] ") + message);
  return PlatformError{kProtectionErrorDomain, 1, message};
}

// Does nothing for a profile without a tunnel provider protocol. Otherwise the profile is enabled
// whatever `enabled` is; only the route-all flag, the connect rule and on-demand follow it.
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
  // Paused is stored as true only while protection is enabled, so configure(p, false, true) stores
  // protectionPaused as false.
  protocol->providerConfiguration.insert(QStringLiteral("protectionPaused"), enabled && paused);
  QList<OnDemandRule> rules;
  // When enabled, an always-connect rule on any interface is set; when disabled, the empty list
  // clears any earlier rules.
  if (enabled) rules.append(OnDemandRule{OnDemandRule::Action::Connect, InterfaceType::Any});
  profile.setOnDemandRules(rules);
  profile.setOnDemandEnabled(enabled);
  profile.setEnabled(true);
}

// A reply counts only when enforced is a boolean true. Then bypass_blocked decides, ahead of
// blocked, and if neither is a boolean the result is false. Example: {enforced: true,
// bypass_blocked: false, blocked: true} gives false.
bool TunnelProtection::reportsEverythingBlocked(const QVariantMap& reply) {
  const auto isBool = [&reply](const char* key) {
    return reply.value(QLatin1String(key)).typeId() == QMetaType::Bool;
  };
  if (!isBool("enforced") || !reply.value(QStringLiteral("enforced")).toBool()) return false;
  if (isBool("bypass_blocked")) return reply.value(QStringLiteral("bypass_blocked")).toBool();
  if (isBool("blocked")) return reply.value(QStringLiteral("blocked")).toBool();
  return false;
}

void TunnelProtection::message(const Profile&, const QVariantMap&, MessageCompletion completion) {
  const PlatformError error = failure(kUnavailable);
  // The completion is posted to the scheduler rather than called here, so it runs outside the
  // caller's own call.
  scheduler_.post([completion, error] { completion(error); });
}

// Reports enabled from the stored request and enforced as false; the unavailable message is added
// only when a profile is given.
void TunnelProtection::snapshot(const Profile& profile, SnapshotCompletion completion) {
  const bool requested = defaults_ && defaults_->boolean(QStringLiteral("protection_requested"));
  QVariantMap state{{QStringLiteral("enabled"), requested}, {QStringLiteral("enforced"), false}};
  if (profile) state.insert(QStringLiteral("message"), kUnavailable);
  scheduler_.post([completion, state] { completion(state); });
}

// Gives the same answer as snapshot.
void TunnelProtection::readSnapshot(const Profile& profile, SnapshotCompletion completion) {
  snapshot(profile, std::move(completion));
}

void TunnelProtection::wait(const Profile&, bool, qint64, WaitCompletion completion) {
  const PlatformError error = failure(kUnavailable);
  scheduler_.post([completion, error] { completion(error); });
}

void TunnelProtection::setPolicy(const Profile&, bool, BoolCompletion completion) {
  const PlatformError error = failure(kUnavailable);
  scheduler_.post([completion, error] { completion(error); });
}

void TunnelProtection::pause(const Profile&, double, ShouldContinue, BoolCompletion completion) {
  const PlatformError error = failure(kUnavailable);
  scheduler_.post([completion, error] { completion(error); });
}

void TunnelProtection::resume(const Profile&, const QVariantMap&, BoolCompletion completion) {
  const PlatformError error = failure(kUnavailable);
  scheduler_.post([completion, error] { completion(error); });
}

void TunnelProtection::prepareHandoff(const QList<Profile>&, const QString&, double, ShouldContinue,
                                      HandoffCompletion completion) {
  const PlatformError error = failure(kUnavailable);
  scheduler_.post([completion, error] { completion(error); });
}

// Logs the refusal but passes no error on; the completion, if set, is still posted so the caller's
// sequence can continue.
void TunnelProtection::restoreBlockedPolicy(const Profile&, std::function<void()> completion) {
  failure(kUnavailable);
  scheduler_.post([completion] {
    if (completion) completion();
  });
}

}  // namespace kivo
