#pragma once
// The answers of the host's channel methods as its steps pass them on.

#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

#include "engine/channels/method_channel.h"

namespace kivo {

// One answer to a channel call: a value, or a channel error (whose details are always null).
struct ChannelAnswer {
  QVariant value;
  std::optional<ChannelError> error;

  static ChannelAnswer ok(const QVariant& value) { return {value, std::nullopt}; }
  static ChannelAnswer failed(const QString& code, const QString& message) {
    return {QVariant(), ChannelError{code, message, QVariant()}};
  }
  // A channel error or the Boolean false.
  bool isFailureOrFalse() const;
};
using ResultCallback = std::function<void(const ChannelAnswer& answer)>;
// Forwards an answer to the channel.
ResultCallback channelResult(MethodResult result);

}  // namespace kivo
