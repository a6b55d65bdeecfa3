/*
 * Fakes each backend operation: it records a Call, chooses a Reply with take and waits it out with
 * deliver. take tries, in order, the queued reply for the shared-settings key, the queued one for
 * the method, the standing one for the key, the standing one for the method, and last the
 * operation's fallback. boolCall, textCall and optionalBoolCall turn deliver's QVariant into the
 * operation's result type. After some answers, the public fields change as the host's state would:
 * status events while autoStatus is on, and writes to sharedDefaults. Replies made with never()
 * leave a Completer in hanging_, and only leave() settles it.
 */
#include "tests/support/fake_vpn_backend.h"

#include <utility>

#include "engine/async/tasks.h"

namespace kivo {

namespace {

// Resumes the awaiting coroutine on the scheduler's next turn.
struct NextTurn {
  // Must outlive the suspension, since the posted lambda resumes the handle through it on a later
  // turn.
  Scheduler& scheduler;
  // Returns false so the caller always suspends, even when the scheduler could run it now.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    scheduler.post([handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace

// A reply with a null value makes boolCall answer false, textCall its fallback, and pingNE and the
// optional reads nothing.
FakeVpnBackend::Reply FakeVpnBackend::Reply::of(QVariant value, qint64 delayMs) {
  Reply reply;
  reply.value = std::move(value);
  reply.delayMs = delayMs;
  return reply;
}

FakeVpnBackend::Reply FakeVpnBackend::Reply::failure(std::exception_ptr error, qint64 delayMs) {
  Reply reply;
  reply.error = std::move(error);
  reply.delayMs = delayMs;
  return reply;
}

// delayMs stays 0 because deliver never reads it for a hanging reply.
FakeVpnBackend::Reply FakeVpnBackend::Reply::never() {
  Reply reply;
  reply.hang = true;
  return reply;
}

FakeVpnBackend::FakeVpnBackend(Scheduler& scheduler)
    : status(scheduler),
      traffic(scheduler),
      log(scheduler),
      latency(scheduler),
      network(scheduler),
      deepLinks(scheduler),
      scheduler_(scheduler) {}

// Replaces any earlier standing reply for the same name; queued replies for the name are still
// used first.
void FakeVpnBackend::setReply(const QString& method, Reply reply) {
  standing_[method] = std::move(reply);
}

// Queued replies for one name are used first in, first out, and each is used once.
void FakeVpnBackend::queueReply(const QString& method, Reply reply) {
  queued_[method].push_back(std::move(reply));
}

QStringList FakeVpnBackend::callNames() const {
  QStringList names;
  for (const Call& call : calls_) names << call.method;
  return names;
}

int FakeVpnBackend::callCount(const QString& method) const {
  int count = 0;
  // forceStopVPN is recorded as "stopVPN", so it counts under that name.
  for (const Call& call : calls_) count += call.method == method ? 1 : 0;
  return count;
}

QStringList FakeVpnBackend::sharedWrites() const {
  QStringList writes;
  // Reads the call log, so a write answered false or with an error is still listed, though
  // sharedDefaults was left unchanged.
  for (const Call& call : calls_) {
    if (call.method != QLatin1String("setSharedDefault")) continue;
    writes << call.args.value(QStringLiteral("key")).toString() + QLatin1Char('=') +
                  call.args.value(QStringLiteral("value")).toString();
  }
  return writes;
}

void FakeVpnBackend::leave() {
  // The exchange empties hanging_ before any answer is completed, so the loop walks a list that
  // completing cannot change. The null answer makes each waiting caller get its neutral result.
  for (Completer<QVariant>& answer : std::exchange(hanging_, {})) answer.complete(QVariant());
}

void FakeVpnBackend::pushStatus(const QString& text, int code, bool reasserting) {
  // Read by getVPNStatus at the moment of a call while statusFollowsEvents is on.
  lastPushedStatus_ = text;
  status.add(QVariantMap{{QStringLiteral("status"), text},
                         {QStringLiteral("statusCode"), code},
                         {QStringLiteral("isReasserting"), reasserting}});
}

FakeVpnBackend::Reply FakeVpnBackend::take(const QString& method, const QVariantMap& args,
                                           QVariant fallback) {
  // Recorded before the reply is chosen, so calls that fail or never answer are still logged with
  // their arrival time.
  Call call{method, args, scheduler_.now()};
  calls_.push_back(call);
  // Runs before the lookup, so a hook that calls setReply or queueReply decides the reply to this
  // very call.
  if (onCall) onCall(call);
  // A reply scripted for one shared-settings key goes before one for the whole method.
  QStringList names{method};
  // For getSharedDefault("resolved_mode"), names becomes ["getSharedDefault/resolved_mode",
  // "getSharedDefault"].
  if (args.contains(QStringLiteral("key"))) {
    names.prepend(method + QLatin1Char('/') + args.value(QStringLiteral("key")).toString());
  }
  // Every queue is tried before any standing reply. A queued reply for the whole method therefore
  // beats a standing reply for one key.
  for (const QString& name : names) {
    auto queue = queued_.find(name);
    if (queue != queued_.end() && !queue->second.empty()) {
      Reply reply = std::move(queue->second.front());
      queue->second.pop_front();
      return reply;
    }
  }
  for (const QString& name : names) {
    auto standing = standing_.find(name);
    // Returned as a copy, so the standing reply stays in place for later calls.
    if (standing != standing_.end()) return standing->second;
  }
  // With nothing scripted, the answer is the operation's own default, given with no delay.
  return Reply::of(std::move(fallback));
}

QCoro::Task<QVariant> FakeVpnBackend::deliver(Reply reply) {
  if (reply.hang) {
    // Completed only when the host leaves: until then the caller stays suspended, as with a
    // host that never answers.
    Completer<QVariant> never(scheduler_);
    hanging_.push_back(never);
    co_return co_await never.future();
  }
  // A delay counts in the scheduler's virtual milliseconds. With 0 the answer still waits one
  // posted turn, so no answer is ever ready on the turn the call is made.
  if (reply.delayMs > 0) {
    co_await sleep(scheduler_, reply.delayMs);
  } else {
    co_await NextTurn{scheduler_};
  }
  // The error is thrown only after the wait, so a failure arrives with the same timing as a value
  // would.
  if (reply.error) std::rethrow_exception(reply.error);
  co_return reply.value;
}

QCoro::Task<bool> FakeVpnBackend::boolCall(QString method, QVariantMap args, bool fallback) {
  QCoro::Task<QVariant> answer = deliver(take(method, args, fallback));
  const QVariant value = co_await answer;
  // A null value gives false, not the fallback. The fallback only applies when it was itself the
  // reply because nothing was scripted.
  co_return value.isNull() ? false : value.toBool();
}

QCoro::Task<QString> FakeVpnBackend::textCall(QString method, QVariantMap args, QString fallback) {
  QCoro::Task<QVariant> answer = deliver(take(method, args, fallback));
  const QVariant value = co_await answer;
  // A null value, from a scripted null or from leave(), gives the fallback text.
  co_return value.isNull() ? fallback : value.toString();
}

QCoro::Task<bool> FakeVpnBackend::saveConfig(QString config) {
  return boolCall(QStringLiteral("saveConfig"), {{QStringLiteral("config"), config}}, true);
}

QCoro::Task<bool> FakeVpnBackend::startVPN(bool killSwitch, QString mode) {
  QCoro::Task<bool> call =
      boolCall(QStringLiteral("startVPN"),
               {{QStringLiteral("killSwitch"), killSwitch}, {QStringLiteral("mode"), mode}}, true);
  const bool started = co_await call;
  // The status is pushed only on a true answer. resolved_mode is stored first, so it is already in
  // place whenever the event is handled.
  if (started && autoStatus) {
    // The provider that comes up reports its engine, as the host's providers do.
    sharedDefaults[QStringLiteral("resolved_mode")] = mode;
    pushStatus(QStringLiteral("Started"), 2);
  }
  co_return started;
}

QCoro::Task<bool> FakeVpnBackend::stopVPN() {
  QCoro::Task<bool> call = boolCall(QStringLiteral("stopVPN"), {}, true);
  const bool stopped = co_await call;
  // Pushed even when the answer is false. An error thrown by the call skips it.
  if (autoStatus) pushStatus(QStringLiteral("Stopped"), 0);
  co_return stopped;
}

QCoro::Task<bool> FakeVpnBackend::forceStopVPN() {
  // Shares the "stopVPN" name, so replies scripted for "stopVPN" answer forced stops too, and
  // tests tell the two apart by args.
  QCoro::Task<bool> call =
      boolCall(QStringLiteral("stopVPN"), {{QStringLiteral("forceStop"), true}}, true);
  const bool stopped = co_await call;
  if (autoStatus) pushStatus(QStringLiteral("Stopped"), 0);
  co_return stopped;
}

QCoro::Task<QString> FakeVpnBackend::getVPNStatus() {
  // The fallback is read when the call is made, not when it answers, so an event pushed during the
  // wait does not change this answer.
  return textCall(QStringLiteral("getVPNStatus"), {},
                  statusFollowsEvents ? lastPushedStatus_ : QStringLiteral("Stopped"));
}

QCoro::Task<QString> FakeVpnBackend::getNetworkType() {
  return textCall(QStringLiteral("getNetworkType"), {}, QStringLiteral("wifi"));
}

QCoro::Task<QString> FakeVpnBackend::getLastError() {
  return textCall(QStringLiteral("getLastError"), {}, QString());
}

QCoro::Task<QString> FakeVpnBackend::getDebugLogTail(int maxBytes) {
  return textCall(QStringLiteral("getDebugLogTail"), {{QStringLiteral("maxBytes"), maxBytes}},
                  QString());
}

QCoro::Task<std::optional<QString>> FakeVpnBackend::pingNE() {
  // The fallback is null, so pingNE answers nothing unless a reply is scripted.
  QCoro::Task<QVariant> answer = deliver(take(QStringLiteral("pingNE"), {}, QVariant()));
  const QVariant value = co_await answer;
  if (value.isNull()) co_return std::nullopt;
  co_return value.toString();
}

QCoro::Task<VpnProtectionSnapshot> FakeVpnBackend::getProtectionState() {
  QCoro::Task<QVariant> answer = deliver(take(QStringLiteral("getProtectionState"), {}, {}));
  // The value is ignored, but a scripted delay, error or hang still applies. The snapshot is taken
  // after the wait, so it reflects protectionState at answer time.
  co_await answer;
  // A copy: QCoro moves from a non-const lvalue handed to co_return.
  VpnProtectionSnapshot snapshot = protectionState;
  co_return snapshot;
}

QCoro::Task<bool> FakeVpnBackend::setKillSwitch(bool enabled) {
  return boolCall(QStringLiteral("setKillSwitch"), {{QStringLiteral("enabled"), enabled}}, true);
}

QCoro::Task<bool> FakeVpnBackend::openProtectionSettings() {
  return boolCall(QStringLiteral("openProtectionSettings"), {}, true);
}

QCoro::Task<bool> FakeVpnBackend::setMenuBarEnabled(bool enabled) {
  return boolCall(QStringLiteral("setMenuBarEnabled"), {{QStringLiteral("enabled"), enabled}},
                  true);
}

QCoro::Task<bool> FakeVpnBackend::setStartOnStartup(bool enabled) {
  return boolCall(QStringLiteral("setStartOnStartup"), {{QStringLiteral("enabled"), enabled}},
                  true);
}

QCoro::Task<std::optional<bool>> FakeVpnBackend::optionalBoolCall(QString method) {
  QCoro::Task<QVariant> answer = deliver(take(method, {}, QVariant()));
  const QVariant value = co_await answer;
  // Only a Bool-typed value counts: Reply::of(1) or Reply::of("true") gives nothing.
  if (value.typeId() != QMetaType::Bool) co_return std::nullopt;
  co_return value.toBool();
}

QCoro::Task<std::optional<bool>> FakeVpnBackend::getMenuBarEnabled() {
  return optionalBoolCall(QStringLiteral("getMenuBarEnabled"));
}

QCoro::Task<std::optional<bool>> FakeVpnBackend::getStartOnStartup() {
  return optionalBoolCall(QStringLiteral("getStartOnStartup"));
}

QCoro::Task<QString> FakeVpnBackend::getSharedDefault(QString key) {
  const auto stored = sharedDefaults.find(key);
  // A missing key reads as an empty string, and that string is the answer unless a reply is
  // scripted.
  const QString current = stored == sharedDefaults.end() ? QString() : stored->second;
  return textCall(QStringLiteral("getSharedDefault"), {{QStringLiteral("key"), key}}, current);
}

QCoro::Task<bool> FakeVpnBackend::setSharedDefault(QString key, QString value) {
  QCoro::Task<bool> call =
      boolCall(QStringLiteral("setSharedDefault"),
               {{QStringLiteral("key"), key}, {QStringLiteral("value"), value}}, true);
  const bool stored = co_await call;
  // sharedDefaults changes only after a true answer, so a write answered false or failing leaves
  // the map as it was.
  if (stored) sharedDefaults[key] = value;
  co_return stored;
}

QCoro::Task<bool> FakeVpnBackend::clearRuntimeState() {
  QCoro::Task<bool> call = boolCall(QStringLiteral("clearRuntimeState"), {}, true);
  const bool cleared = co_await call;
  // The host forgets the engine its provider reported with the rest of the runtime state.
  if (cleared) sharedDefaults.erase(QStringLiteral("resolved_mode"));
  co_return cleared;
}

}  // namespace kivo
