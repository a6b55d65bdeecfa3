#pragma once
// In-process transport of the message channels. Every message and every reply is delivered through
// the scheduler: never synchronously, always in the order sent.
//
// A messenger is one end of a connection; its peer() is the other end. A message sent on one end
// reaches the handler installed on the other, so the host and the application library can both
// install a handler under the same channel name (calls one way, events and calls the other way)
// without replacing each other's.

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
  struct Core;

 public:
  // Creates this end and its peer; the peer lives as long as this object.
  explicit BinaryMessenger(Scheduler& scheduler);
  // Takes the connection down: every call still on its way or unanswered, in either direction,
  // receives std::nullopt on a later turn of the scheduler, which must outlive this object.
  ~BinaryMessenger();
  BinaryMessenger(const BinaryMessenger&) = delete;
  BinaryMessenger& operator=(const BinaryMessenger&) = delete;

  Scheduler& scheduler() const;

  // The other end of the connection.
  BinaryMessenger& peer() const;

  // Installs (or, with an empty handler, removes) this end's receiver of `channel`.
  void setMessageHandler(const QString& channel, BinaryMessageHandler handler);
  bool hasMessageHandler(const QString& channel) const;

  // Delivers `message` to the peer's handler of `channel` on a later turn of the loop. The
  // handler's reply callback may be called later from any thread; only its first call counts, and
  // `reply` runs on the scheduler's loop. Without a handler, or when the connection goes away
  // before the answer, `reply` receives std::nullopt.
  void send(const QString& channel, const QByteArray& message, BinaryReply reply = {});

  // A place in the order of this end's messages, taken before the message's bytes are ready (a
  // large message encoded on a worker). Messages sent after it wait behind it: they go, in
  // order, once it is filled or given up. Use it on the scheduler's loop.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // An unfilled place is given up.
    ~Slot();

    // Sends `message` from this place, as send() would have; only the first fill or drop counts.
    // When the connection went away meanwhile, `reply` receives std::nullopt on a later turn.
    void fill(const QByteArray& message, BinaryReply reply = {});
    // Gives the place up: nothing is sent, and the messages behind it go on.
    void drop();

   private:
    friend class BinaryMessenger;
    struct Entry;
    std::weak_ptr<Core> core_;
    Scheduler* scheduler_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  // Takes the next place on `channel`.
  Slot reserve(const QString& channel);

 private:
  BinaryMessenger(std::shared_ptr<Core> core, int side, BinaryMessenger* peer);

  std::shared_ptr<Core> core_;
  int side_;
  BinaryMessenger* peer_;
  std::unique_ptr<BinaryMessenger> ownedPeer_;
};

}  // namespace kivo
