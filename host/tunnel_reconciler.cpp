#include "host/tunnel_reconciler.h"

namespace kivo {

namespace {

bool isUpOrComingUp(VpnStatus status) {
  return status == VpnStatus::Connecting || status == VpnStatus::Connected ||
         status == VpnStatus::Reasserting;
}

}  // namespace

TunnelReconciler::TunnelReconciler(Scheduler& scheduler, VpnSystem& system,
                                   const TunnelLedger& ledger, Hooks hooks)
    : scheduler_(scheduler), system_(system), ledger_(ledger), hooks_(std::move(hooks)) {
  // Every connection of ours: a tunnel that comes back by itself is a system event too.
  observer_ =
      system_.addStatusObserver(nullptr, [alive = std::weak_ptr<bool>(alive_), this](const auto&) {
        if (alive.lock()) request();
      });
}

TunnelReconciler::~TunnelReconciler() {
  *alive_ = false;
  if (observer_) system_.removeStatusObserver(*observer_);
}

TunnelReconciler::Wanted TunnelReconciler::wanted() const {
  Wanted wanted;
  wanted.usersOff = ledger_.manualStopStands();
  wanted.protection = ledger_.protectionRequested();
  const Profile& reported = ledger_.reported();
  if (reported && hooks_.isOwn(reported)) wanted.held = reported;
  return wanted;
}

bool TunnelReconciler::busy() const { return ledger_.operationRuns(hooks_.guardChanging()); }

void TunnelReconciler::requestIn(qint64 ms) {
  const qint64 due = scheduler_.elapsed() + ms;
  if (next_.isActive() && nextDue_ <= due) return;
  nextDue_ = due;
  next_ = scheduler_.after(ms, [this] { runPass(); });
}

void TunnelReconciler::runPass() {
  // The operation that runs decides; the pass waits for its end.
  if (busy()) return requestIn(kQuietMs);
  const quint64 pass = ++pass_;
  std::weak_ptr<bool> alive = alive_;
  system_.loadAll([this, alive, pass](Profiles profiles, std::optional<PlatformError> error) {
    if (!alive.lock() || !isCurrent(pass)) return;
    if (error) {
      requestIn(kRetryMs);
      return;
    }
    if (busy()) return requestIn(kQuietMs);
    apply(pass, profiles);
  });
}

void TunnelReconciler::apply(quint64 pass, const Profiles& profiles) {
  const Wanted wanted = this->wanted();
  const QString heldId = wanted.held ? wanted.held->profileIdentifier() : QString();
  QHash<QString, qint64> stillConnecting;
  for (const Profile& loaded : profiles) {
    if (!hooks_.isOwn(loaded)) continue;
    const QString id = loaded->profileIdentifier();
    // Decided on what is stored, done through the host's own handle of the profile it holds, so
    // that what the host knows of it stays what is stored.
    const Profile acting = id == heldId ? wanted.held : loaded;
    if (loaded->connection()->status() == VpnStatus::Connecting) {
      stillConnecting.insert(id, connectingSince_.value(id, scheduler_.elapsed()));
    }
    // After the user's off nothing of ours runs; under the kill switch only the held one.
    if (wanted.usersOff || (wanted.protection && !heldId.isEmpty() && id != heldId)) {
      quiet(pass, loaded->isOnDemandEnabled(), acting);
    }
  }
  connectingSince_ = stillConnecting;
  if (wanted.usersOff || !wanted.protection || heldId.isEmpty()) return;
  holdTheHeld(wanted.held);
}

void TunnelReconciler::holdTheHeld(const Profile& held) {
  const VpnStatus status = held->connection()->status();
  if (isDown(status)) {
    // Under the kill switch the held tunnel runs, blocking or forwarding; one the system gave up
    // (a refused start, a drop its rule did not bring back) is started again, less often each
    // time it fails at once.
    hooks_.log(QStringLiteral("[RECONCILE] the held tunnel is down; starting it"));
    hooks_.startHeld(held);
    // Looked at again later, less often each time it is still down then.
    requestIn(startRetryMs_);
    startRetryMs_ = qMin<qint64>(startRetryMs_ * 2, kRetryLimitMs);
    return;
  }
  startRetryMs_ = kRetryMs;
  if (status == VpnStatus::Connected || status == VpnStatus::Reasserting) {
    hooks_.checkGuard(held);
    return;
  }
  // A connect that never ends is stopped, and started again once it is down.
  const auto since = connectingSince_.find(held->profileIdentifier());
  if (since == connectingSince_.end()) return;
  if (stopWhenStuck(held)) {
    connectingSince_.erase(since);
  } else {
    requestIn(since.value() + kConnectingLimitMs - scheduler_.elapsed());
  }
}

void TunnelReconciler::quiet(quint64 pass, bool ruleOn, const Profile& profile) {
  if (ruleOn) {
    switchRuleOff(pass, profile, /*stopAfter=*/true);
    return;
  }
  if (isUpOrComingUp(profile->connection()->status())) profile->connection()->stopTunnel();
}

bool TunnelReconciler::stopWhenStuck(const Profile& profile) {
  const QString id = profile->profileIdentifier();
  if (profile->connection()->status() != VpnStatus::Connecting) return false;
  if (scheduler_.elapsed() - connectingSince_.value(id) < kConnectingLimitMs) return false;
  hooks_.log(QStringLiteral("[RECONCILE] tunnel still connecting after its limit; restarting it"));
  profile->connection()->stopTunnel();
  return true;
}

void TunnelReconciler::switchRuleOff(quint64 pass, const Profile& profile, bool stopAfter) {
  const auto* protocol = profile->tunnelProviderProtocol();
  hooks_.log(QStringLiteral("[RECONCILE] switching off the on-demand rule of %1")
                 .arg(protocol ? protocol->providerBundleIdentifier : QStringLiteral("?")));
  profile->setOnDemandEnabled(false);
  std::weak_ptr<bool> alive = alive_;
  profile->save([this, alive, pass, profile, stopAfter](std::optional<PlatformError> error) {
    if (!alive.lock()) return;
    if (error) {
      hooks_.log(QStringLiteral("[RECONCILE] on-demand disable failed: ") + error->description);
      // The whole pass again: what is wanted may have changed by then.
      requestIn(kRetryMs);
      return;
    }
    if (!isCurrent(pass) || busy()) return;
    if (stopAfter && isUpOrComingUp(profile->connection()->status())) {
      profile->connection()->stopTunnel();
    }
  });
}

}  // namespace kivo
