#pragma once
// In-process transport of the message channels. Every message and every reply is delivered through
// the scheduler: never synchronously, always in the order sent.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/scheduler.h"

namespace kivo {

// A reply of std::nullopt means "no answer": no handler on the channel, or the handler answered
// not-implemented.
using BinaryReply = std::function<void(const std::optional<QByteArray>& reply)>;
using BinaryMessageHandler = std::function<void(const QByteArray& message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  explicit BinaryMessenger(Scheduler& scheduler);
  ~BinaryMessenger();
  BinaryMessenger(const BinaryMessenger&) = delete;
  BinaryMessenger& operator=(const BinaryMessenger&) = delete;

  Scheduler& scheduler() const;

  // Installs (or, with an empty handler, removes) the receiver of `channel`.
  void setMessageHandler(const QString& channel, BinaryMessageHandler handler);
  bool hasMessageHandler(const QString& channel) const;

  // Delivers `message` to the channel's handler on a later turn of the loop. The handler's reply
  // callback may be called later from any thread; only its first call counts, and `reply` runs on
  // the scheduler's loop. Without a handler `reply` receives std::nullopt.
  void send(const QString& channel, const QByteArray& message, BinaryReply reply = {});

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace kivo
