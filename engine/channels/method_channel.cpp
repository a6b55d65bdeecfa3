#include "engine/channels/method_channel.h"

#include <QDebug>
#include <atomic>
#include <coroutine>
#include <utility>

#include "engine/errors.h"

namespace kivo {

struct MethodResult::State {
  BinaryReply reply;
  QString label;
  std::atomic<bool> answered{false};
};

MethodResult::MethodResult(BinaryReply reply, QString label) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
  state_->label = std::move(label);
}

void MethodResult::answer(const std::optional<QByteArray>& envelope, const char* kind) const {
  if (state_->answered.exchange(true)) {
    qWarning().noquote() << "[MethodChannel] ignored a second answer (" << kind << ") to"
                         << state_->label;
    return;
  }
  if (state_->reply) state_->reply(envelope);
}

void MethodResult::success(const QVariant& result) const {
  QByteArray envelope;
  try {
    envelope = StandardMethodCodec::encodeSuccessEnvelope(result);
  } catch (const Error& e) {
    // A result the codec cannot carry must still answer the caller, or it would wait forever.
    qWarning().noquote() << "[MethodChannel] cannot send the result of" << state_->label << ":"
                         << e.text();
    envelope = StandardMethodCodec::encodeErrorEnvelope(QStringLiteral("error"), e.text());
  }
  answer(envelope, "success");
}

void MethodResult::error(const QString& code, const QString& message,
                         const QVariant& details) const {
  QByteArray envelope;
  try {
    envelope = StandardMethodCodec::encodeErrorEnvelope(code, message, details);
  } catch (const Error& e) {
    qWarning().noquote() << "[MethodChannel] cannot send the error details of" << state_->label
                         << ":" << e.text();
    envelope = StandardMethodCodec::encodeErrorEnvelope(code, message);
  }
  answer(envelope, "error");
}

void MethodResult::notImplemented() const { answer(std::nullopt, "notImplemented"); }

bool MethodResult::isAnswered() const { return state_->answered.load(); }

MethodChannel::MethodChannel(BinaryMessenger& messenger, QString name, Worker encoder)
    : messenger_(messenger), name_(std::move(name)), encoder_(std::move(encoder)) {}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_.setMessageHandler(name_, {});
    return;
  }
  messenger_.setMessageHandler(name_, [handler = std::move(handler), channel = name_](
                                          const QByteArray& message, BinaryReply reply) {
    MethodCall call;
    try {
      call = StandardMethodCodec::decodeMethodCall(message);
    } catch (const Error& e) {
      qWarning().noquote() << "[MethodChannel] malformed call on" << channel << ":" << e.text();
      if (reply) reply(StandardMethodCodec::encodeErrorEnvelope(QStringLiteral("error"), e.text()));
      return;
    }
    MethodResult result(std::move(reply), channel + QLatin1Char('.') + call.method);
    try {
      handler(call, result);
    } catch (const std::exception& e) {
      result.error(QStringLiteral("error"), errorText(e));
    } catch (...) {
      result.error(QStringLiteral("error"), QStringLiteral("Unknown error"));
    }
  });
}

namespace {

// Where the messenger's reply meets the coroutine waiting for it. Both run on the loop; the
// waiter is cleared when the waiting coroutine is destroyed, so a late reply resumes nothing.
struct PendingReply {
  std::optional<std::optional<QByteArray>> reply;
  std::coroutine_handle<> waiter;

  void complete(const std::optional<QByteArray>& answer) {
    reply = answer;
    if (auto handle = std::exchange(waiter, {})) handle.resume();
  }
};

class ReplyAwaiter {
 public:
  explicit ReplyAwaiter(std::shared_ptr<PendingReply> pending) : pending_(std::move(pending)) {}

  bool await_ready() const noexcept { return pending_->reply.has_value(); }
  void await_suspend(std::coroutine_handle<> handle) noexcept { pending_->waiter = handle; }
  std::optional<QByteArray> await_resume() { return std::move(*pending_->reply); }

 private:
  std::shared_ptr<PendingReply> pending_;
};

// A local of the waiting coroutine: when its frame is destroyed while suspended, a late reply
// must not resume it.
struct WaiterGuard {
  std::shared_ptr<PendingReply> pending;
  ~WaiterGuard() { pending->waiter = {}; }
};

// Whether the texts and byte buffers of `value` add up to at least `limit` characters; stops
// counting once they do.
bool atLeast(const QVariant& value, qsizetype& limit) {
  switch (value.typeId()) {
    case QMetaType::QString:
      limit -= value.toString().size();
      break;
    case QMetaType::QByteArray:
      limit -= value.toByteArray().size();
      break;
    case QMetaType::QVariantList:
      for (const QVariant& item : value.toList()) {
        if (atLeast(item, limit)) return true;
      }
      break;
    case QMetaType::QVariantMap: {
      const QVariantMap map = value.toMap();
      for (auto it = map.cbegin(); it != map.cend(); ++it) {
        limit -= it.key().size();
        if (atLeast(it.value(), limit)) return true;
      }
      break;
    }
    default:
      break;
  }
  return limit <= 0;
}

}  // namespace

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const {
  // Everything this call needs is copied before the first suspension: the channel object may be
  // gone by the time the answer arrives.
  const QString channel = name_;
  auto pending = std::make_shared<PendingReply>();
  BinaryReply onReply = [pending](const std::optional<QByteArray>& answer) {
    pending->complete(answer);
  };
  qsizetype limit = kLargeArgumentsSize;
  if (encoder_ && atLeast(arguments, limit)) {
    // The call takes its place now, so that calls made while it is encoded go after it; a
    // failed encoding gives the place up and reaches the caller as it would have on the loop.
    BinaryMessenger::Slot place = messenger_.reserve(channel);
    QCoro::Task<QByteArray> encoding =
        onWorker<QByteArray>(encoder_, [call = MethodCall{method, std::move(arguments)}] {
          return StandardMethodCodec::encodeMethodCall(call);
        });
    const QByteArray message = co_await encoding;
    place.fill(message, std::move(onReply));
  } else {
    const QByteArray message = StandardMethodCodec::encodeMethodCall({method, arguments});
    messenger_.send(channel, message, std::move(onReply));
  }
  const WaiterGuard guard{pending};
  const std::optional<QByteArray> reply = co_await ReplyAwaiter(pending);
  if (!reply) {
    throw MissingPluginException(QStringLiteral("No implementation found for method ") + method +
                                 QStringLiteral(" on channel ") + channel);
  }
  co_return StandardMethodCodec::decodeEnvelope(*reply);
}

}  // namespace kivo
