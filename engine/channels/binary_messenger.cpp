#include "engine/channels/binary_messenger.h"

#include <QDebug>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kivo {

namespace {

// The replies still owed to senders, by call. A reply leaves this table exactly once: with the
// receiver's answer, or with "no answer" when the connection goes away, so that nobody waits for
// an answer that can no longer come. Answers may come from any thread.
class OwedReplies {
 public:
  quint64 add(BinaryReply reply) {
    const std::lock_guard lock(mutex_);
    const quint64 call = ++nextCall_;
    replies_.emplace(call, std::move(reply));
    return call;
  }

  // The reply of `call`, or an empty one when it has already been settled.
  BinaryReply take(quint64 call) {
    const std::lock_guard lock(mutex_);
    auto it = replies_.find(call);
    if (it == replies_.end()) return {};
    BinaryReply reply = std::move(it->second);
    replies_.erase(it);
    return reply;
  }

  std::vector<BinaryReply> takeAll() {
    const std::lock_guard lock(mutex_);
    std::vector<BinaryReply> all;
    all.reserve(replies_.size());
    for (auto& entry : replies_) all.push_back(std::move(entry.second));
    replies_.clear();
    return all;
  }

 private:
  std::mutex mutex_;
  quint64 nextCall_ = 0;
  std::unordered_map<quint64, BinaryReply> replies_;
};

}  // namespace

// One message of an end that waits behind a place not yet filled.
struct BinaryMessenger::Slot::Entry {
  enum class State { Waiting, Ready, Dropped };
  int side = 0;
  QString channel;
  QByteArray message;
  std::optional<quint64> call;
  State state = State::Waiting;
};

struct BinaryMessenger::Core {
  explicit Core(Scheduler& s) : scheduler(s) {}
  Scheduler& scheduler;
  // The handlers installed on each end, indexed by side.
  QHash<QString, std::shared_ptr<BinaryMessageHandler>> handlers[2];
  // Shared with the receivers' reply callbacks, which may outlive the connection.
  std::shared_ptr<OwedReplies> owed = std::make_shared<OwedReplies>();
  // Each end's messages that wait behind a place not yet filled, in the order they were sent;
  // empty while no place is open, when a message goes at once.
  std::deque<std::shared_ptr<Slot::Entry>> waiting[2];

  // Hands the message to the scheduler for delivery to the handler of `receiver`.
  static void deliver(const std::shared_ptr<Core>& core, int receiver, const QString& channel,
                      const QByteArray& message, std::optional<quint64> call);
  // Sends the messages at the front of `side`'s queue that are ready, up to the first place
  // still waiting.
  static void flush(const std::shared_ptr<Core>& core, int side);
};

BinaryMessenger::BinaryMessenger(Scheduler& scheduler)
    : core_(std::make_shared<Core>(scheduler)), side_(0), peer_(nullptr) {
  ownedPeer_.reset(new BinaryMessenger(core_, 1, this));
  peer_ = ownedPeer_.get();
}

BinaryMessenger::BinaryMessenger(std::shared_ptr<Core> core, int side, BinaryMessenger* peer)
    : core_(std::move(core)), side_(side), peer_(peer) {}

BinaryMessenger::~BinaryMessenger() {
  // The connection goes away with the end that owns it. A call still on its way or still
  // unanswered gets "no answer", as a call to a peer that is gone does, on a later turn: the
  // senders must not run while the connection is being taken apart.
  if (!ownedPeer_) return;
  for (BinaryReply& reply : core_->owed->takeAll()) {
    core_->scheduler.post([reply = std::move(reply)] { reply(std::nullopt); });
  }
}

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

void BinaryMessenger::Core::deliver(const std::shared_ptr<Core>& core, int receiver,
                                    const QString& channel, const QByteArray& message,
                                    std::optional<quint64> call) {
  std::weak_ptr<Core> weak = core;
  core->scheduler.post([weak, receiver, channel, message, call] {
    // A connection that went away has already answered the call.
    auto core = weak.lock();
    if (!core) return;
    auto handler = core->handlers[receiver].value(channel);
    if (!handler) {
      if (call) {
        if (BinaryReply reply = core->owed->take(*call)) reply(std::nullopt);
      }
      return;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto replyOnce = [owed = core->owed, scheduler = &core->scheduler, answered, channel,
                      call](const std::optional<QByteArray>& answer) {
      if (answered->exchange(true)) {
        qWarning().noquote() << "[Messenger] ignored a second reply on" << channel;
        return;
      }
      if (!call) return;
      // Empty once the connection has gone away: its sender was told there is no answer.
      BinaryReply reply = owed->take(*call);
      if (!reply) return;
      scheduler->post([reply = std::move(reply), answer] { reply(answer); });
    };
    (*handler)(message, std::move(replyOnce));
  });
}

void BinaryMessenger::Core::flush(const std::shared_ptr<Core>& core, int side) {
  auto& queue = core->waiting[side];
  while (!queue.empty() && queue.front()->state != Slot::Entry::State::Waiting) {
    const std::shared_ptr<Slot::Entry> entry = std::move(queue.front());
    queue.pop_front();
    if (entry->state == Slot::Entry::State::Ready) {
      deliver(core, 1 - side, entry->channel, entry->message, entry->call);
    }
  }
}

void BinaryMessenger::send(const QString& channel, const QByteArray& message, BinaryReply reply) {
  const std::optional<quint64> call =
      reply ? std::optional<quint64>(core_->owed->add(std::move(reply))) : std::nullopt;
  auto& queue = core_->waiting[side_];
  if (queue.empty()) {
    Core::deliver(core_, 1 - side_, channel, message, call);
    return;
  }
  // Behind a place still open: its reply is owed already, so a connection that goes away
  // meanwhile answers it.
  auto entry = std::make_shared<Slot::Entry>();
  entry->side = side_;
  entry->channel = channel;
  entry->message = message;
  entry->call = call;
  entry->state = Slot::Entry::State::Ready;
  queue.push_back(std::move(entry));
}

BinaryMessenger::Slot BinaryMessenger::reserve(const QString& channel) {
  Slot slot;
  slot.core_ = core_;
  slot.scheduler_ = &core_->scheduler;
  slot.entry_ = std::make_shared<Slot::Entry>();
  slot.entry_->side = side_;
  slot.entry_->channel = channel;
  core_->waiting[side_].push_back(slot.entry_);
  return slot;
}

BinaryMessenger::Slot::Slot(Slot&& other) noexcept
    : core_(std::move(other.core_)),
      scheduler_(other.scheduler_),
      entry_(std::move(other.entry_)) {}

BinaryMessenger::Slot& BinaryMessenger::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    drop();
    core_ = std::move(other.core_);
    scheduler_ = other.scheduler_;
    entry_ = std::move(other.entry_);
  }
  return *this;
}

BinaryMessenger::Slot::~Slot() { drop(); }

void BinaryMessenger::Slot::fill(const QByteArray& message, BinaryReply reply) {
  if (!entry_ || entry_->state != Entry::State::Waiting) return;
  const std::shared_ptr<Entry> entry = std::exchange(entry_, nullptr);
  auto core = core_.lock();
  if (!core) {
    // The connection went away while the message was being made: no answer will come.
    if (reply) scheduler_->post([reply = std::move(reply)] { reply(std::nullopt); });
    return;
  }
  entry->message = message;
  if (reply) entry->call = core->owed->add(std::move(reply));
  entry->state = Entry::State::Ready;
  Core::flush(core, entry->side);
}

void BinaryMessenger::Slot::drop() {
  if (!entry_ || entry_->state != Entry::State::Waiting) return;
  const std::shared_ptr<Entry> entry = std::exchange(entry_, nullptr);
  entry->state = Entry::State::Dropped;
  if (auto core = core_.lock()) Core::flush(core, entry->side);
}

}  // namespace kivo
