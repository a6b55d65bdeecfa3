#pragma once
// Event channels: a stream of values from one side (the sending side, with a StreamHandler) to
// the other (the receiving side, with a broadcast stream). The receiving side asks for events with
// the "listen" method call and stops them with "cancel"; events travel as success envelopes, an
// error event as an error envelope and the end of the stream as an empty message.

#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include "engine/async/stream.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"

namespace kivo {

// Sends the events of one listen. Copies share their state; once the receiving side cancels (or
// listens again) or the stream has ended, every call is ignored. Call it on the main loop.
class EventSink {
 public:
  // A sink bound to no channel: every call is ignored.
  EventSink() = default;

  void success(const QVariant& event) const;
  void error(const QString& code, const QString& message, const QVariant& details = {}) const;
  void endOfStream() const;

  // Made by EventChannel for each listen; State is private to it.
  struct State;
  explicit EventSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // A returned error refuses the listen; the receiving side then gets no events.
  virtual std::optional<ChannelError> onListen(const QVariant& arguments, EventSink sink) = 0;
  virtual std::optional<ChannelError> onCancel(const QVariant& arguments) = 0;
};

class EventChannel {
 public:
  // The messenger must outlive the channel and every stream and sink made from it.
  EventChannel(BinaryMessenger& messenger, QString name);

  const QString& name() const { return name_; }

  // Sending side: answers the receiving side's "listen" and "cancel" calls through `handler`
  // (null removes it). A refused listen answers an error envelope; "cancel" without an active
  // listen answers error "error", "No active stream to cancel".
  void setStreamHandler(std::shared_ptr<StreamHandler> handler);

  // Receiving side: the first listener installs the channel's message handler and sends
  // "listen" with `arguments`; the last one to cancel removes it and sends "cancel". An event
  // that arrives while nobody listens is dropped, and nothing is replayed later. The stream stays
  // usable after this channel object is destroyed. Throws ArgumentError for arguments the codec
  // cannot carry.
  BroadcastStream<QVariant> receiveBroadcastStream(const QVariant& arguments = {}) const;

 private:
  BinaryMessenger& messenger_;
  QString name_;
};

}  // namespace kivo
