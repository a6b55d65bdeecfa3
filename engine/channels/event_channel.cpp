#include "engine/channels/event_channel.h"

#include <QDebug>
#include <atomic>
#include <utility>

#include "engine/errors.h"

namespace kivo {

struct EventSink::State {
  State(BinaryMessenger* m, QString c) : messenger(m), channel(std::move(c)) {}
  BinaryMessenger* messenger;
  QString channel;
  // Cleared when the listen this sink belongs to is cancelled or replaced, or the stream ended.
  std::atomic<bool> live{true};
};

void EventSink::success(const QVariant& event) const {
  if (!state_ || !state_->live.load()) return;
  state_->messenger->send(state_->channel, StandardMethodCodec::encodeSuccessEnvelope(event));
}

void EventSink::error(const QString& code, const QString& message, const QVariant& details) const {
  if (!state_ || !state_->live.load()) return;
  state_->messenger->send(state_->channel,
                          StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

void EventSink::endOfStream() const {
  if (!state_ || !state_->live.exchange(false)) return;
  state_->messenger->send(state_->channel, QByteArray());
}

EventChannel::EventChannel(BinaryMessenger& messenger, QString name)
    : messenger_(messenger), name_(std::move(name)) {}

namespace {

void answer(const BinaryReply& reply, const std::optional<QByteArray>& envelope) {
  if (reply) reply(envelope);
}

QByteArray errorEnvelope(const ChannelError& error) {
  return StandardMethodCodec::encodeErrorEnvelope(error.code, error.message, error.details);
}

// Runs one of the handler's callbacks; a throwing handler refuses with the exception's text.
template <typename Fn>
std::optional<ChannelError> guarded(Fn fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return ChannelError{QStringLiteral("error"), errorText(e), {}};
  } catch (...) {
    return ChannelError{QStringLiteral("error"), QStringLiteral("Unknown error"), {}};
  }
}

// The sending side's answers to "listen" and "cancel". At most one listen is active; its sink is
// the only one that still sends.
struct SendCore {
  BinaryMessenger* messenger;
  QString channel;
  std::shared_ptr<StreamHandler> handler;
  std::shared_ptr<EventSink::State> active;

  void deactivate() {
    if (!active) return;
    active->live = false;
    active.reset();
  }

  void handle(const QByteArray& message, const BinaryReply& reply) {
    MethodCall call;
    try {
      call = StandardMethodCodec::decodeMethodCall(message);
    } catch (const Error& e) {
      qWarning().noquote() << "[EventChannel] malformed call on" << channel << ":" << e.text();
      answer(reply, StandardMethodCodec::encodeErrorEnvelope(QStringLiteral("error"), e.text()));
      return;
    }
    if (call.method == QLatin1String("listen")) {
      listen(call.arguments, reply);
    } else if (call.method == QLatin1String("cancel")) {
      cancel(call.arguments, reply);
    } else {
      answer(reply, std::nullopt);
    }
  }

  void listen(const QVariant& arguments, const BinaryReply& reply) {
    if (active) {
      // A new listen replaces the previous one: its sink goes quiet and the handler hears a
      // cancel first.
      deactivate();
      if (auto refused = guarded([&] { return handler->onCancel(QVariant()); })) {
        qWarning().noquote() << "[EventChannel] failed to close the previous stream on" << channel
                             << ":" << refused->code << refused->message;
      }
    }
    auto state = std::make_shared<EventSink::State>(messenger, channel);
    active = state;
    if (auto refused = guarded([&] { return handler->onListen(arguments, EventSink(state)); })) {
      // A refused listen has no stream: its sink must not send anything afterwards.
      state->live = false;
      if (active == state) active.reset();
      answer(reply, errorEnvelope(*refused));
      return;
    }
    answer(reply, StandardMethodCodec::encodeSuccessEnvelope({}));
  }

  void cancel(const QVariant& arguments, const BinaryReply& reply) {
    if (!active) {
      answer(reply, StandardMethodCodec::encodeErrorEnvelope(
                        QStringLiteral("error"), QStringLiteral("No active stream to cancel")));
      return;
    }
    deactivate();
    if (auto refused = guarded([&] { return handler->onCancel(arguments); })) {
      answer(reply, errorEnvelope(*refused));
      return;
    }
    answer(reply, StandardMethodCodec::encodeSuccessEnvelope({}));
  }
};

// The receiving side of one broadcast stream: installs the channel's handler while the stream
// has listeners and tells the sending side with "listen"/"cancel".
struct ReceiveLink {
  BinaryMessenger* messenger;
  QString channel;
  QByteArray listenCall;
  QByteArray cancelCall;
  bool listening = false;

  void start(StreamController<QVariant> controller, const std::shared_ptr<ReceiveLink>& self) {
    listening = true;
    // The handler holds the controller: while it is installed, events need somewhere to go.
    messenger->setMessageHandler(
        channel, [controller, self](const QByteArray& message, BinaryReply reply) mutable {
          if (message.isEmpty()) {
            controller.close();
            // The stream has ended: nobody will cancel it, so stop listening here.
            self->stop();
          } else {
            try {
              controller.add(StandardMethodCodec::decodeEnvelope(message));
            } catch (const PlatformException&) {
              controller.addError(std::current_exception());
            } catch (const Error& e) {
              qWarning().noquote()
                  << "[EventChannel] malformed event on" << self->channel << ":" << e.text();
              controller.addError(std::current_exception());
            }
          }
          answer(reply, std::nullopt);
        });
    invoke(QStringLiteral("listen"), listenCall);
  }

  void stop() {
    if (!listening) return;
    listening = false;
    messenger->setMessageHandler(channel, {});
    invoke(QStringLiteral("cancel"), cancelCall);
  }

  // Nobody awaits these calls, so a failure is only logged.
  void invoke(const QString& method, const QByteArray& call) {
    messenger->send(
        channel, call, [channel = channel, method](const std::optional<QByteArray>& reply) {
          try {
            if (!reply) {
              throw MissingPluginException(QStringLiteral("No implementation found for method ") +
                                           method + QStringLiteral(" on channel ") + channel);
            }
            StandardMethodCodec::decodeEnvelope(*reply);
          } catch (const Error& e) {
            qWarning().noquote() << "[EventChannel]" << method << "on" << channel
                                 << "failed:" << e.text();
          }
        });
  }
};

}  // namespace

void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> handler) {
  if (!handler) {
    messenger_.setMessageHandler(name_, {});
    return;
  }
  auto core = std::make_shared<SendCore>(SendCore{&messenger_, name_, std::move(handler), {}});
  messenger_.setMessageHandler(name_, [core](const QByteArray& message, BinaryReply reply) {
    core->handle(message, reply);
  });
}

BroadcastStream<QVariant> EventChannel::receiveBroadcastStream(const QVariant& arguments) const {
  StreamController<QVariant> controller(messenger_.scheduler());
  // Encoded now, so that arguments the codec cannot carry fail here rather than inside listen().
  auto link = std::make_shared<ReceiveLink>(
      ReceiveLink{&messenger_, name_,
                  StandardMethodCodec::encodeMethodCall({QStringLiteral("listen"), arguments}),
                  StandardMethodCodec::encodeMethodCall({QStringLiteral("cancel"), arguments})});
  // The hooks live inside the stream, so they reach its controller weakly.
  controller.setOnListen([link, weak = controller.weakRef()] {
    if (auto controller = weak.lock()) link->start(*controller, link);
  });
  controller.setOnCancel([link] { link->stop(); });
  return controller.stream();
}

}  // namespace kivo
