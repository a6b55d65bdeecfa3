/*
 * Implements FakeHost. The constructor installs the method-call handler and registers one
 * EventStream per event channel. `handle` records each call, picks the scripted Reply
 * (not-implemented when there is no script) and answers at once, after a scheduler timer, or
 * never. `owed_` and `delayed_` track answers still pending so that `leave` can drop the timers
 * and settle them. Reply is a plain value built by static factories and copied by `after`. The
 * push helpers deliver only while the library listens on that channel.
 */
#include "tests/support/fake_host.h"

#include <QVariantMap>
#include <utility>

namespace kivo {

// The sending side of one event channel: remembers the sink of the library's current listen.
class FakeHost::EventStream final : public StreamHandler {
 public:
  // A second listen replaces the stored sink without a cancel in between.
  std::optional<ChannelError> onListen(const QVariant&, EventSink sink) override {
    sink_ = std::move(sink);
    listening_ = true;
    return std::nullopt;
  }
  std::optional<ChannelError> onCancel(const QVariant&) override {
    // The sink is reset to an empty one, so the stream keeps no reference to the cancelled
    // listener.
    sink_ = EventSink();
    listening_ = false;
    return std::nullopt;
  }

  bool listening() const { return listening_; }
  const EventSink& sink() const { return sink_; }

 private:
  EventSink sink_;
  bool listening_ = false;
};

FakeHost::Reply FakeHost::Reply::value(const QVariant& result) {
  Reply reply;
  reply.kind_ = Kind::value;
  reply.result_ = result;
  return reply;
}

FakeHost::Reply FakeHost::Reply::error(const QString& code, const QString& message) {
  Reply reply;
  reply.kind_ = Kind::error;
  reply.code_ = code;
  reply.message_ = message;
  return reply;
}

FakeHost::Reply FakeHost::Reply::notImplemented() {
  Reply reply;
  reply.kind_ = Kind::notImplemented;
  return reply;
}

FakeHost::Reply FakeHost::Reply::never() {
  Reply reply;
  reply.kind_ = Kind::never;
  return reply;
}

// `after` returns a copy, so the original reply keeps its own delay, e.g. Reply::value(1) stays
// immediate while .after(500) answers 500 ms later.
FakeHost::Reply FakeHost::Reply::after(qint64 ms) const {
  Reply delayed = *this;
  delayed.delayMs_ = ms;
  return delayed;
}

FakeHost::FakeHost(BinaryMessenger& hostEnd)
    : messenger_(hostEnd), channel_(hostEnd, kMethodChannel) {
  setMethodHandlerInstalled(true);
  for (const QString& name :
       {kStatusEvents, kTrafficEvents, kLogEvents, kLatencyEvents, kNetworkEvents}) {
    auto stream = std::make_shared<EventStream>();
    streams_.insert(name, stream);
    // The EventChannel is a temporary; the stream is kept in `streams_` so `push` and
    // `isListening` can reach its sink later.
    EventChannel(messenger_, name).setStreamHandler(stream);
  }
}

FakeHost::~FakeHost() { leave(); }

void FakeHost::leave() {
  // Handlers go first so no new call or listen arrives while pending answers are settled.
  channel_.setMethodCallHandler({});
  for (auto it = streams_.cbegin(); it != streams_.cend(); ++it) {
    EventChannel(messenger_, it.key()).setStreamHandler(nullptr);
  }
  delayed_.clear();
  // `std::exchange` empties `owed_` before the loop, so a second `leave`, such as the destructor
  // after an explicit one, finds nothing to settle.
  for (const MethodResult& result : std::exchange(owed_, {})) {
    // Delayed answers that already fired stay in `owed_`, so `isAnswered` keeps them from being
    // answered twice.
    if (!result.isAnswered()) result.notImplemented();
  }
}

void FakeHost::on(const QString& method, Reply reply) {
  // The reply is captured by value: every later call of the method gets the same answer until it
  // is rescripted.
  scripts_.insert(method, [reply](const QVariant&) { return reply; });
}

void FakeHost::on(const QString& method, Responder responder) {
  scripts_.insert(method, std::move(responder));
}

void FakeHost::clear(const QString& method) { scripts_.remove(method); }

void FakeHost::setMethodHandlerInstalled(bool installed) {
  if (!installed) {
    channel_.setMethodCallHandler({});
    return;
  }
  channel_.setMethodCallHandler(
      [this](const MethodCall& call, MethodResult result) { handle(call, result); });
}

void FakeHost::handle(const MethodCall& call, const MethodResult& result) {
  // The call is recorded before any script is looked up, so unscripted calls appear in `calls()`
  // too.
  calls_.push_back({call.method, call.arguments});
  const auto script = scripts_.constFind(call.method);
  const Reply reply =
      script == scripts_.constEnd() ? Reply::notImplemented() : (*script)(call.arguments);
  // A never-reply is only kept in `owed_`; nothing answers it before `leave`.
  if (reply.kind() == Reply::Kind::never) {
    owed_.push_back(result);
    return;
  }
  if (reply.delayMs() <= 0) {
    answer(reply, result);
    return;
  }
  // The result goes into `owed_` as well, so a `leave` before the timer fires still settles it.
  owed_.push_back(result);
  // The timer captures `this` and is kept in `delayed_`, so `leave` drops it along with the host.
  delayed_.push_back(messenger_.scheduler().after(
      reply.delayMs(), [this, reply, result] { answer(reply, result); }));
}

void FakeHost::answer(const Reply& reply, const MethodResult& result) {
  switch (reply.kind()) {
    case Reply::Kind::value:
      result.success(reply.result());
      break;
    case Reply::Kind::error:
      result.error(reply.code(), reply.message());
      break;
    case Reply::Kind::notImplemented:
      result.notImplemented();
      break;
    // `handle` never routes a never-reply here; the case is a no-op.
    case Reply::Kind::never:
      break;
  }
}

QStringList FakeHost::methods() const {
  QStringList names;
  for (const Call& call : calls_) names << call.method;
  return names;
}

std::vector<FakeHost::Call> FakeHost::callsOf(const QString& method) const {
  std::vector<Call> matching;
  for (const Call& call : calls_) {
    if (call.method == method) matching.push_back(call);
  }
  return matching;
}

int FakeHost::callCount(const QString& method) const {
  return static_cast<int>(callsOf(method).size());
}

bool FakeHost::isListening(const QString& channel) const {
  // `value` yields a null pointer for an unknown channel name, so such a channel reads as not
  // listening and pushes to it return false.
  const auto stream = streams_.value(channel);
  return stream && stream->listening();
}

bool FakeHost::push(const QString& channel, const QVariant& event) {
  if (!isListening(channel)) return false;
  streams_.value(channel)->sink().success(event);
  return true;
}

bool FakeHost::pushError(const QString& channel, const QString& code, const QString& message) {
  if (!isListening(channel)) return false;
  streams_.value(channel)->sink().error(code, message);
  return true;
}

bool FakeHost::pushStatus(const QString& status, int statusCode, bool isReasserting) {
  return push(kStatusEvents, QVariantMap{{QStringLiteral("status"), status},
                                         {QStringLiteral("statusCode"), statusCode},
                                         {QStringLiteral("isReasserting"), isReasserting}});
}

QCoro::Task<QVariant> FakeHost::invokeLibrary(const QString& method, const QVariant& arguments) {
  return channel_.invokeMethod(method, arguments);
}

QCoro::Task<QVariant> FakeHost::deepLinkActivate(const std::optional<QString>& code) {
  // Without a code, the call carries the default null arguments, not an empty map.
  if (!code) return invokeLibrary(QStringLiteral("deepLinkActivate"));
  return invokeLibrary(QStringLiteral("deepLinkActivate"),
                       QVariantMap{{QStringLiteral("code"), *code}});
}

}  // namespace kivo
