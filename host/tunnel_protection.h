#pragma once
// The kill-switch controller: turns the wish for protection into the VPN profile's policy and
// into commands for the guard inside the tunnel provider, checks that the provider enforces it,
// and reports the kill switch's state.

#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "engine/async/scheduler.h"
#include "engine/errors.h"
#include "platform/netext/vpn_system.h"

namespace kivo {

class UserDefaults;

inline const QString kProtectionErrorDomain = QStringLiteral("KivoProtection");
// The shared setting, written by the app and the host, that says the user stopped the VPN.
inline const QString kManualStopKey = QStringLiteral("manual_stop");

// A controller result: the value, or the controller's failure (domain "KivoProtection", code 1).
template <typename T>
using ProtectionResult = std::variant<T, PlatformError>;

// An error written out in full (domain, code and description), as the platform prints its errors.
QString fullErrorText(const PlatformError& error);

class TunnelProtection {
 public:
  using Profile = std::shared_ptr<TunnelProviderManager>;
  using Log = std::function<void(const QString& line)>;
  using ShouldContinue = std::function<bool()>;
  using BoolCompletion = std::function<void(ProtectionResult<bool> outcome)>;
  using MessageCompletion = std::function<void(ProtectionResult<QVariantMap> reply)>;
  using SnapshotCompletion = std::function<void(QVariantMap snapshot)>;
  using WaitCompletion = std::function<void(std::optional<PlatformError> error)>;
  // A null profile: there is no previous engine to hand off from.
  using HandoffCompletion = std::function<void(ProtectionResult<Profile> previous)>;

  // `defaults` may be null (no shared settings): every read of a flag is then false and writes
  // are skipped. `log` writes the host log.
  TunnelProtection(std::shared_ptr<UserDefaults> defaults, Log log,
                   Scheduler& scheduler = Scheduler::main());
  ~TunnelProtection();
  TunnelProtection(const TunnelProtection&) = delete;
  TunnelProtection& operator=(const TunnelProtection&) = delete;

  // Writes of the shared "manual_stop" go through `write` (the host orders them among the
  // requests); without it they go straight to the shared settings.
  void setManualStopWriter(std::function<void(bool value)> write);

  // Shared "protection_requested" and "protection_paused" both true.
  bool paused() const;
  // The controller's error with `message` as its description; the message is logged first.
  PlatformError failure(const QString& message) const;
  // A policy change (`setPolicy`) is in flight.
  bool changingPolicy() const;

  // The one place that writes kill-switch policy into a profile (only the profile object; the
  // caller saves it). Does nothing for a profile without a tunnel-provider protocol.
  static void configure(TunnelProviderManager& profile, bool enabled, bool paused);
  // "enforced" true, and then "bypass_blocked" (or else "blocked") true.
  static bool reportsEverythingBlocked(const QVariantMap& reply);

  // Every completion below runs exactly once, on the main loop, never inside the call that
  // started the operation; an operation keeps what it needs alive until it has answered, also
  // when the controller goes away first. Only `message`, `snapshot` and `readSnapshot` take a null
  // profile.

  // One provider command, answered within 20 s.
  void message(const Profile& profile, const QVariantMap& payload, MessageCompletion completion);
  // The state dictionary of "getProtectionState" for `profile` (may be null). Never fails.
  void snapshot(const Profile& profile, SnapshotCompletion completion);
  void readSnapshot(const Profile& profile, SnapshotCompletion completion);
  // Until the tunnel is connected (or down, for `connected` false) or `deadlineMs` (the
  // scheduler's elapsed clock) has passed; polls every 0.2 s.
  void wait(const Profile& profile, bool connected, qint64 deadlineMs, WaitCompletion completion);
  // Switches the kill switch on or off; true when the provider confirms the change. A rule that a
  // failed enable saves afterwards stays only while `ruleWanted` holds (when given) once it lands.
  void setPolicy(const Profile& profile, bool enabled, BoolCompletion completion,
                 ShouldContinue ruleWanted = nullptr);

  // Recovery operations.
  // Holds the tunnel in the blocking state instead of stopping it; true when the provider
  // confirms that everything is blocked. A save of the pause that lands after it was given up
  // leaves the kill switch's rule on only while `ruleWanted` holds (when given) and no manual stop
  // stands; otherwise the rule goes off again and the tunnel goes down.
  void pause(const Profile& profile, double timeoutSeconds, ShouldContinue shouldContinue,
             BoolCompletion completion, ShouldContinue ruleWanted = nullptr);
  // Lets a blocking tunnel forward again with a new provider configuration.
  void resume(const Profile& profile, const QVariantMap& configuration, BoolCompletion completion);
  // Blocks the other engine's running tunnel before the engine `target` starts. When the hand-off
  // ends without success after the blocked tunnel's on-demand rule was switched off, the rule is
  // put back while `ruleBackWanted` holds (and the kill switch stands, with no manual stop): the
  // held engine is then the one that must come back.
  void prepareHandoff(const QList<Profile>& profiles, const QString& target, double timeoutSeconds,
                      ShouldContinue shouldContinue, HandoffCompletion completion,
                      ShouldContinue ruleBackWanted = nullptr);
  // The tunnel a hand-off to the engine `target` blocks: the first own profile of another engine
  // whose tunnel is up; none when there is none.
  static Profile handoffSource(const QList<Profile>& profiles, const QString& target);
  // Back to requested, paused and blocking after a failed disable. Always completes.
  void restoreBlockedPolicy(const Profile& profile, std::function<void()> completion);

  class Core;

 private:
  // Shared with the operations in flight, which may outlive the controller.
  std::shared_ptr<Core> core_;
};

}  // namespace kivo
