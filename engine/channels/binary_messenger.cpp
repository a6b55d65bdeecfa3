#include "engine/channels/binary_messenger.h"

#include <QDebug>

#include <atomic>

namespace kivo {

struct BinaryMessenger::Core {
  explicit Core(Scheduler& s) : scheduler(s) {}
  Scheduler& scheduler;
  QHash<QString, std::shared_ptr<BinaryMessageHandler>> handlers;
};

BinaryMessenger::BinaryMessenger(Scheduler& scheduler) : core_(std::make_shared<Core>(scheduler)) {}

BinaryMessenger::~BinaryMessenger() = default;

Scheduler& BinaryMessenger::scheduler() const { return core_->scheduler; }

void BinaryMessenger::setMessageHandler(const QString& channel, BinaryMessageHandler handler) {
  if (handler) {
    core_->handlers.insert(channel, std::make_shared<BinaryMessageHandler>(std::move(handler)));
  } else {
    core_->handlers.remove(channel);
  }
}

bool BinaryMessenger::hasMessageHandler(const QString& channel) const {
  return core_->handlers.contains(channel);
}

void BinaryMessenger::send(const QString& channel, const QByteArray& message, BinaryReply reply) {
  std::weak_ptr<Core> weak = core_;
  core_->scheduler.post([weak, channel, message, reply = std::move(reply)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    auto handler = core->handlers.value(channel);
    Scheduler* scheduler = &core->scheduler;
    if (!handler) {
      if (reply) reply(std::nullopt);
      return;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto replyOnce = [weak, scheduler, answered, channel,
                      reply = std::move(reply)](const std::optional<QByteArray>& answer) {
      if (answered->exchange(true)) {
        qWarning().noquote() << "[Messenger] ignored a second reply on" << channel;
        return;
      }
      if (!reply) return;
      // The messenger may be gone by the time a late reply arrives; then nobody is waiting.
      if (weak.expired()) return;
      scheduler->post([weak, reply, answer] {
        if (!weak.expired()) reply(answer);
      });
    };
    (*handler)(message, std::move(replyOnce));
  });
}

}  // namespace kivo
