#include "engine/channels/binary_messenger.h"

#include <QDebug>
#include <atomic>

namespace kivo {

struct BinaryMessenger::Core {
  explicit Core(Scheduler& s) : scheduler(s) {}
  Scheduler& scheduler;
  // The handlers installed on each end, indexed by side.
  QHash<QString, std::shared_ptr<BinaryMessageHandler>> handlers[2];
};

BinaryMessenger::BinaryMessenger(Scheduler& scheduler)
    : core_(std::make_shared<Core>(scheduler)), side_(0), peer_(nullptr) {
  ownedPeer_.reset(new BinaryMessenger(core_, 1, this));
  peer_ = ownedPeer_.get();
}

BinaryMessenger::BinaryMessenger(std::shared_ptr<Core> core, int side, BinaryMessenger* peer)
    : core_(std::move(core)), side_(side), peer_(peer) {}

BinaryMessenger::~BinaryMessenger() = default;

Scheduler& BinaryMessenger::scheduler() const { return core_->scheduler; }

BinaryMessenger& BinaryMessenger::peer() const { return *peer_; }

void BinaryMessenger::setMessageHandler(const QString& channel, BinaryMessageHandler handler) {
  auto& handlers = core_->handlers[side_];
  if (handler) {
    handlers.insert(channel, std::make_shared<BinaryMessageHandler>(std::move(handler)));
  } else {
    handlers.remove(channel);
  }
}

bool BinaryMessenger::hasMessageHandler(const QString& channel) const {
  return core_->handlers[side_].contains(channel);
}

void BinaryMessenger::send(const QString& channel, const QByteArray& message, BinaryReply reply) {
  std::weak_ptr<Core> weak = core_;
  const int receiver = 1 - side_;
  core_->scheduler.post([weak, receiver, channel, message, reply = std::move(reply)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    auto handler = core->handlers[receiver].value(channel);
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
