#pragma once
// The reconcile step of the host's tunnels: after every operation, failure and system event it
// compares what is wanted (the user's off, the kill switch and the profile the host holds, as the
// tunnel ledger has them) with what the system runs (our profiles, their on-demand rules and
// tunnels, as loaded afresh) and brings what runs to what is wanted. It acts only while no
// operation runs, so that an operation decides alone while it runs and the reconcile tidies what it
// leaves. Every pass is idempotent: a store call that fails is tried again by running the whole
// pass again later.

#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/scheduler.h"
#include "host/tunnel_ledger.h"
#include "platform/netext/vpn_system.h"

namespace kivo {

class TunnelReconciler {
 public:
  using Profile = std::shared_ptr<TunnelProviderManager>;
  using Profiles = QList<Profile>;

  struct Hooks {
    // The kill-switch controller is writing a guard's policy (an operation of its own).
    std::function<bool()> guardChanging;
    std::function<bool(const Profile&)> isOwn;
    std::function<void(const QString&)> log;
    // The held tunnel is up: its guard is brought to what the host counts (held or forwarding).
    std::function<void(const Profile&)> checkGuard;
    // The held tunnel is down: it is saved with the kill switch's policy and started.
    std::function<void(const Profile&)> startHeld;
  };

  // How long a tunnel may stay connecting before it is stopped (and its rule brings it back).
  static constexpr qint64 kConnectingLimitMs = 45'000;
  // After a trigger: the operation's last steps land first.
  static constexpr qint64 kQuietMs = 1'000;
  // A store call that failed is tried again this long after.
  static constexpr qint64 kRetryMs = 2'000;
  static constexpr qint64 kRetryLimitMs = 60'000;

  TunnelReconciler(Scheduler& scheduler, VpnSystem& system, const TunnelLedger& ledger,
                   Hooks hooks);
  ~TunnelReconciler();
  TunnelReconciler(const TunnelReconciler&) = delete;
  TunnelReconciler& operator=(const TunnelReconciler&) = delete;

  // Something may have moved what runs away from what is wanted: a pass follows shortly.
  void request() { requestIn(kQuietMs); }

 private:
  // What the user and the app ask for, as the ledger has it now.
  struct Wanted {
    bool usersOff = false;    // the user's off stands: nothing of ours may run or come back
    bool protection = false;  // the kill switch stands
    Profile held;             // the profile the host holds under the kill switch (may be null)
  };
  Wanted wanted() const;
  // An operation runs: it decides until its end.
  bool busy() const;
  void requestIn(qint64 ms);
  void runPass();
  void apply(quint64 pass, const Profiles& profiles);
  // The user's off: every rule off, every tunnel down.
  void quiet(quint64 pass, bool ruleOn, const Profile& profile);
  // Under the kill switch: the held tunnel runs, and a connect that never ends starts over.
  void holdTheHeld(const Profile& held);
  // A tunnel connecting past its limit is stopped; true when it was.
  bool stopWhenStuck(const Profile& profile);
  // Switches the rule off and saves it; a failed save brings the pass back later.
  void switchRuleOff(quint64 pass, const Profile& profile, bool stopAfter);
  bool isCurrent(quint64 pass) const { return *alive_ && pass == pass_; }

  Scheduler& scheduler_;
  VpnSystem& system_;
  const TunnelLedger& ledger_;
  Hooks hooks_;
  std::optional<VpnSystem::ObserverToken> observer_;
  Timer next_;
  qint64 nextDue_ = 0;
  // The pass that runs; a newer one makes the older one's late answers void.
  quint64 pass_ = 0;
  // By profile: when the reconcile first saw its tunnel connecting.
  QHash<QString, qint64> connectingSince_;
  qint64 startRetryMs_ = kRetryMs;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivo
