#pragma once
// The kill-switch controller's state and operations, shared by the controller and the operations
// in flight (each keeps the core alive until it has answered).

#include "host/tunnel_protection.h"

namespace kivo {

namespace protection {

inline const QString kRequestedKey = QStringLiteral("protection_requested");
inline const QString kPausedKey = QStringLiteral("protection_paused");

// A tunnel transition (start or stop) gets this long.
constexpr qint64 kTransitionMs = 25'000;
// How often a transition is checked.
constexpr qint64 kPollMs = 200;

inline bool isRunning(VpnStatus status) {
  return status == VpnStatus::Connected || status == VpnStatus::Reasserting;
}
// A boolean true in a guard's answer; any other type counts as false.
inline bool isTrue(const QVariantMap& map, const QString& key) {
  const QVariant value = map.value(key);
  return value.typeId() == QMetaType::Bool && value.toBool();
}
inline VpnStatus statusOf(const TunnelProtection::Profile& profile) {
  return profile && profile->connection() ? profile->connection()->status() : VpnStatus::Invalid;
}

}  // namespace protection

class TunnelProtection::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<UserDefaults> defaults, Log log, Scheduler& scheduler)
      : defaults_(std::move(defaults)), log_(std::move(log)), scheduler_(scheduler) {}

  // Shared settings: a missing suite reads false and skips writes.
  bool flag(const QString& key) const;
  void setFlag(const QString& key, bool value);
  std::function<void(bool value)> manualStopWriter;
  bool paused() const;
  bool manualStop() const { return flag(kManualStopKey); }

  void log(const QString& line) const {
    if (log_) log_(line);
  }
  PlatformError failure(const QString& message) const;
  Scheduler& scheduler() const { return scheduler_; }
  // Runs `fn` on the main loop after the current step.
  void post(std::function<void()> fn) const { scheduler_.post(std::move(fn)); }
  // A transition deadline on the elapsed clock.
  qint64 deadlineFromNow() const { return scheduler_.elapsed() + protection::kTransitionMs; }

  void message(const Profile& profile, const QVariantMap& payload, MessageCompletion completion);
  void snapshot(const Profile& profile, SnapshotCompletion completion);
  void readSnapshot(const Profile& profile, SnapshotCompletion completion);
  // `firstCheckMs` 0: the first check runs as soon as the main loop gets to it.
  void wait(const Profile& profile, bool connected, qint64 deadlineMs, qint64 firstCheckMs,
            WaitCompletion completion);
  void setPolicy(const Profile& profile, bool enabled, BoolCompletion completion,
                 ShouldContinue ruleWanted = nullptr);

  void pause(const Profile& profile, double timeoutSeconds, ShouldContinue shouldContinue,
             BoolCompletion completion, ShouldContinue ruleWanted = nullptr);
  void resume(const Profile& profile, const QVariantMap& configuration, BoolCompletion completion);
  void prepareHandoff(const QList<Profile>& profiles, const QString& target, double timeoutSeconds,
                      ShouldContinue shouldContinue, HandoffCompletion completion,
                      ShouldContinue ruleBackWanted);
  void restoreBlockedPolicy(const Profile& profile, std::function<void()> completion);

  // Set from the first step of a policy change until its result is delivered.
  bool changingPolicy = false;
  // The number of the latest recovery pause begun: the one that owns "protection_paused".
  quint64 latestPause = 0;

 private:
  std::shared_ptr<UserDefaults> defaults_;
  Log log_;
  Scheduler& scheduler_;
};

}  // namespace kivo
