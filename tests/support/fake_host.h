#pragma once
// A scriptable stand-in for the host program's side of the library's channels: the method
// channel "com.moxlab.flutter_singbox/methods" and the five event channels. Tests script each
// method's answer, read back every call in order, push events and call into the library.
//
// Put the host on one end of a messenger and the library on the other:
//
//   ManualScheduler scheduler;
//   BinaryMessenger messenger(scheduler);   // declared before the host: it must outlive it
//   FakeHost host(messenger);               // the library uses messenger.peer()
//   host.on("getVPNStatus", FakeHost::Reply::value("Started"));
//   host.on("startVPN", FakeHost::Reply::error("START_FAILED", "VPN start timed out.").after(500));
//
// A method without a script is answered not-implemented, as the real host answers a method it
// does not offer. Every answer, like every message, arrives on a later turn of the scheduler.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/scheduler.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/event_channel.h"
#include "engine/channels/method_channel.h"

namespace kivo {

class FakeHost {
 public:
  static inline const QString kMethodChannel = QStringLiteral("com.moxlab.flutter_singbox/methods");
  static inline const QString kStatusEvents =
      QStringLiteral("com.moxlab.flutter_singbox/status_events");
  static inline const QString kTrafficEvents =
      QStringLiteral("com.moxlab.flutter_singbox/traffic_events");
  static inline const QString kLogEvents = QStringLiteral("com.moxlab.flutter_singbox/log_events");
  static inline const QString kLatencyEvents =
      QStringLiteral("com.moxlab.flutter_singbox/latency_events");
  static inline const QString kNetworkEvents =
      QStringLiteral("com.moxlab.flutter_singbox/network_events");

  // How the host answers one call.
  class Reply {
   public:
    enum class Kind { value, error, notImplemented, never };

    // Success with `result` (an invalid QVariant is a null result).
    static Reply value(const QVariant& result = {});
    // A channel error; a null `message` travels as null.
    static Reply error(const QString& code, const QString& message = QString());
    // The engine's not-implemented marker: the library sees MissingPluginException.
    static Reply notImplemented();
    // No answer at all: the caller waits until its own time limit, if any.
    static Reply never();
    // The same answer given `ms` of virtual time after the call arrives.
    Reply after(qint64 ms) const;

    Kind kind() const { return kind_; }
    const QVariant& result() const { return result_; }
    const QString& code() const { return code_; }
    const QString& message() const { return message_; }
    qint64 delayMs() const { return delayMs_; }

   private:
    Kind kind_ = Kind::value;
    QVariant result_;
    QString code_;
    QString message_;
    qint64 delayMs_ = 0;
  };

  // Decides the reply from the call's arguments (e.g. answer by key, or differently per call).
  using Responder = std::function<Reply(const QVariant& arguments)>;

  struct Call {
    QString method;
    QVariant arguments;
  };

  // Installs the host's handlers on `hostEnd`; the library talks through `hostEnd.peer()`. The
  // messenger must outlive the host.
  explicit FakeHost(BinaryMessenger& hostEnd);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Scripts every later call of `method`; a later script replaces an earlier one.
  void on(const QString& method, Reply reply);
  void on(const QString& method, Responder responder);
  // Forgets the script of `method`: it is answered not-implemented again.
  void clear(const QString& method);

  // The host goes away, as when its side of the connection closes: every call it has not
  // answered (scripted never, or still waiting out a delay) ends with MissingPluginException, as
  // the channel ends a call whose peer is gone, and later calls and listens find no handler.
  // Fixtures call it before their last drain of the scheduler, so that no caller is left waiting
  // on a host that is gone; the destructor does it too.
  void leave();

  // Removes (false) or reinstalls (true) the host's method-call handler. Without it the
  // channel has no handler at all and nothing is recorded.
  void setMethodHandlerInstalled(bool installed);

  // Every call received, in order of arrival.
  const std::vector<Call>& calls() const { return calls_; }
  QStringList methods() const;
  // The calls of one method, in order.
  std::vector<Call> callsOf(const QString& method) const;
  int callCount(const QString& method) const;

  // Whether the library currently listens on the event channel `channel`.
  bool isListening(const QString& channel) const;
  // Sends `event` on `channel`. Answers false, and the event is lost, when the library does not
  // listen: events are never buffered.
  bool push(const QString& channel, const QVariant& event);
  // Sends an error event; false when nobody listens.
  bool pushError(const QString& channel, const QString& code, const QString& message = QString());
  // A status event as the host sends it: {"status", "statusCode", "isReasserting"}.
  bool pushStatus(const QString& status, int statusCode, bool isReasserting = false);

  // Calls `method` on the library's side of the method channel (the host's own calls, such as
  // "deepLinkActivate"); fails like any channel call.
  QCoro::Task<QVariant> invokeLibrary(const QString& method, const QVariant& arguments = {});
  // The host handing over an activation code: "deepLinkActivate" with {"code": code}, or with
  // no arguments for none.
  QCoro::Task<QVariant> deepLinkActivate(const std::optional<QString>& code);

 private:
  class EventStream;
  void handle(const MethodCall& call, const MethodResult& result);
  void answer(const Reply& reply, const MethodResult& result);

  BinaryMessenger& messenger_;
  MethodChannel channel_;
  QHash<QString, Responder> scripts_;
  std::vector<Call> calls_;
  QHash<QString, std::shared_ptr<EventStream>> streams_;
  std::vector<Timer> delayed_;
  // Every call given a scripted never or a delayed answer, to settle when the host leaves.
  std::vector<MethodResult> owed_;
};

}  // namespace kivo
