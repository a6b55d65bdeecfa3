#pragma once
// A scriptable VpnBackend for the connection model's tests: per-operation answers (value, delay
// in virtual ms, failure, or no answer at all), a log of every call, shared settings kept in a
// map, and stream controllers to push the host's events. Every answer arrives on a later turn
// of the scheduler, as a channel answer would.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <vector>

#include "app/services/vpn_backend.h"
#include "engine/async/scheduler.h"
#include "engine/async/stream.h"
#include "engine/async/tasks.h"

namespace kivo {

class FakeVpnBackend final : public VpnBackend {
 public:
  // One answer to a call. Methods are named as on the channel ("saveConfig", "startVPN",
  // "stopVPN", "getVPNStatus", …); forceStopVPN is "stopVPN" with {"forceStop": true}.
  struct Reply {
    QVariant value;  // converted to the operation's result type; null gives its default
    qint64 delayMs = 0;
    std::exception_ptr error;  // thrown instead of answering
    bool hang = false;         // never answers

    static Reply of(QVariant value, qint64 delayMs = 0);
    static Reply failure(std::exception_ptr error, qint64 delayMs = 0);
    template <typename E>
    static Reply failure(E error, qint64 delayMs = 0) {
      return failure(std::make_exception_ptr(std::move(error)), delayMs);
    }
    static Reply never();
  };

  struct Call {
    QString method;
    QVariantMap args;
    qint64 at = 0;  // scheduler.now() when the call arrived
  };

  explicit FakeVpnBackend(Scheduler& scheduler);

  // Every later call of `method` gets `reply` (until replaced). For the shared-settings calls,
  // "setSharedDefault/<key>" scripts the calls for one key only.
  void setReply(const QString& method, Reply reply);
  // The next call of `method` gets `reply`; queued replies go before the standing one.
  void queueReply(const QString& method, Reply reply);

  // Host-like status events: after "startVPN" answers true, "Started" (2) is pushed and the
  // started engine's mode is stored as "resolved_mode"; after "stopVPN" answers, "Stopped" (0).
  // Off by default.
  bool autoStatus = false;
  // "getVPNStatus" answers the status of the last pushed event (else "Stopped"), as the host
  // reads the same connection whose changes it reports. A scripted reply still goes first. Off
  // by default: the answer is then "Stopped" whatever was pushed.
  bool statusFollowsEvents = false;
  // Runs when a call arrives, before it is answered (to look at the preferences at that moment,
  // or to push an event).
  std::function<void(const Call&)> onCall;

  const std::vector<Call>& calls() const { return calls_; }
  // Method names in call order, optionally leaving out reads that tests rarely care about.
  QStringList callNames() const;
  int callCount(const QString& method) const;
  // "setSharedDefault" writes, "key=value", in order.
  QStringList sharedWrites() const;
  void clearCalls() { calls_.clear(); }

  // The group's shared settings as "setSharedDefault" left them; "getSharedDefault" reads here
  // unless a reply is scripted.
  std::map<QString, QString> sharedDefaults;
  // What "getProtectionState" answers unless a failure or delay is scripted.
  VpnProtectionSnapshot protectionState;
  bool disposed = false;

  // The host goes away: every call scripted never to answer ends now with the neutral answer
  // the channel client gives when its host is gone (false, the method's fallback text, none).
  // Fixtures call it at teardown before draining the scheduler, so that no caller is left
  // waiting for ever.
  void leave();

  // Pushes {"status", "statusCode", "isReasserting"} on the status stream.
  void pushStatus(const QString& status, int code, bool reasserting = false);

  StreamController<QVariantMap> status;
  StreamController<QVariantMap> traffic;
  StreamController<QVariantMap> log;
  StreamController<QVariantMap> latency;
  StreamController<QVariantMap> network;
  StreamController<QString> deepLinks;

  QCoro::Task<bool> saveConfig(QString config) override;
  QCoro::Task<bool> startVPN(bool killSwitch, QString mode) override;
  QCoro::Task<bool> stopVPN() override;
  QCoro::Task<bool> forceStopVPN() override;
  QCoro::Task<QString> getVPNStatus() override;
  QCoro::Task<QString> getNetworkType() override;
  QCoro::Task<QString> getLastError() override;
  QCoro::Task<QString> getDebugLogTail(int maxBytes) override;
  QCoro::Task<std::optional<QString>> pingNE() override;
  QCoro::Task<VpnProtectionSnapshot> getProtectionState() override;
  QCoro::Task<bool> setKillSwitch(bool enabled) override;
  QCoro::Task<bool> openProtectionSettings() override;
  QCoro::Task<bool> setMenuBarEnabled(bool enabled) override;
  QCoro::Task<bool> setStartOnStartup(bool enabled) override;
  // Null unless scripted ("getMenuBarEnabled", "getStartOnStartup").
  QCoro::Task<std::optional<bool>> getMenuBarEnabled() override;
  QCoro::Task<std::optional<bool>> getStartOnStartup() override;
  QCoro::Task<QString> getSharedDefault(QString key) override;
  QCoro::Task<bool> setSharedDefault(QString key, QString value) override;
  QCoro::Task<bool> clearRuntimeState() override;

  BroadcastStream<QVariantMap> onStatusChanged() override { return status.stream(); }
  BroadcastStream<QVariantMap> onTrafficUpdate() override { return traffic.stream(); }
  BroadcastStream<QVariantMap> onLogMessage() override { return log.stream(); }
  BroadcastStream<QVariantMap> onLatencyUpdate() override { return latency.stream(); }
  BroadcastStream<QVariantMap> onNetworkChanged() override { return network.stream(); }
  BroadcastStream<QString> onDeepLink() override { return deepLinks.stream(); }
  void dispose() override { disposed = true; }

 private:
  // Records the call and picks its reply (a queued one first, else the standing one, else
  // `fallback`).
  Reply take(const QString& method, const QVariantMap& args, QVariant fallback);
  // Waits as the reply says (at least one posted turn), then throws its error or returns its
  // value.
  QCoro::Task<QVariant> deliver(Reply reply);
  QCoro::Task<bool> boolCall(QString method, QVariantMap args, bool fallback);
  QCoro::Task<std::optional<bool>> optionalBoolCall(QString method);
  QCoro::Task<QString> textCall(QString method, QVariantMap args, QString fallback);

  Scheduler& scheduler_;
  std::vector<Call> calls_;
  std::map<QString, Reply> standing_;
  std::map<QString, std::deque<Reply>> queued_;
  // The status text of the last pushed status event.
  QString lastPushedStatus_ = QStringLiteral("Stopped");
  // The answers of calls scripted never to answer, settled by leave().
  std::vector<Completer<QVariant>> hanging_;
};

}  // namespace kivo
