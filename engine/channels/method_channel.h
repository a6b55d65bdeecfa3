#pragma once
// Named method channels over the messenger, with the standard method codec. One side invokes
// methods and awaits their results; the other answers them through a MethodResult.

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include "engine/async/worker.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/standard_codec.h"

namespace kivo {

// An error answer: what the calling side receives as PlatformException.
struct ChannelError {
  QString code;
  QString message;
  QVariant details;
};

// The answer to one incoming method call. Copies share one answer: the first one wins, later ones
// are ignored with a warning. It may be answered later and from any thread; the caller always
// receives it on the scheduler's loop.
class MethodResult {
 public:
  // `reply` receives the encoded envelope, or std::nullopt for not-implemented. `label` names the
  // call in warnings.
  explicit MethodResult(BinaryReply reply, QString label = {});

  void success(const QVariant& result = {}) const;
  void error(const QString& code, const QString& message, const QVariant& details = {}) const;
  void notImplemented() const;
  bool isAnswered() const;

 private:
  struct State;
  void answer(const std::optional<QByteArray>& envelope, const char* kind) const;
  std::shared_ptr<State> state_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;

class MethodChannel {
 public:
  // Arguments whose texts and byte buffers add up to this many characters or more are encoded
  // through the channel's encoder, when it has one.
  static constexpr qsizetype kLargeArgumentsSize = 256 * 1024;

  // The messenger must outlive the channel and every call made through it. With `encoder`, a
  // call with large arguments (a configuration of megabytes) is encoded through it, off the loop
  // when it is a worker of another thread; the call keeps its place among the messages sent on
  // the messenger meanwhile, and nothing else about it changes.
  MethodChannel(BinaryMessenger& messenger, QString name, Worker encoder = {});

  const QString& name() const { return name_; }
  BinaryMessenger& messenger() const { return messenger_; }

  // Installs the receiver of this channel's calls; an empty handler removes it. A handler that
  // throws answers error code "error" with the exception's text; a malformed call is answered
  // with an error envelope.
  void setMethodCallHandler(MethodCallHandler handler);

  // Sends the call and awaits the answer: the result; PlatformException for an error answer;
  // MissingPluginException when nobody handles the channel or the handler answered
  // not-implemented. Safe to await after the channel object is gone.
  QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) const;

 private:
  BinaryMessenger& messenger_;
  QString name_;
  Worker encoder_;
};

}  // namespace kivo
