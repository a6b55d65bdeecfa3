#pragma once
// A list of listeners told that an object changed (the connection model and services are these),
// plus a liveness token that lets a coroutine notice that its owner is gone after a co_await.

#include <QtGlobal>
#include <functional>
#include <map>
#include <memory>

namespace kivo {

// Observes, without keeping alive, whether an owner still accepts work. Pattern for a coroutine:
//   auto alive = aliveToken();  co_await step();  if (!alive) co_return;  // disposed or destroyed
class LivenessToken {
 public:
  LivenessToken() = default;
  explicit LivenessToken(std::weak_ptr<const bool> flag) : flag_(std::move(flag)) {}
  bool isAlive() const {
    auto flag = flag_.lock();
    return flag && *flag;
  }
  explicit operator bool() const { return isAlive(); }

 private:
  std::weak_ptr<const bool> flag_;
};

// The owning side: tokens go dead on kill() or when this object is destroyed.
class LivenessFlag {
 public:
  LivenessFlag() : flag_(std::make_shared<bool>(true)) {}
  LivenessFlag(const LivenessFlag&) = delete;
  LivenessFlag& operator=(const LivenessFlag&) = delete;
  LivenessToken token() const { return LivenessToken(flag_); }
  void kill() { *flag_ = false; }
  bool isAlive() const { return *flag_; }

 private:
  std::shared_ptr<bool> flag_;
};

class ChangeNotifier {
 public:
  using Listener = std::function<void()>;

  ChangeNotifier() = default;
  virtual ~ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Returns the token for removeListener. After dispose the listener is not kept and 0 is returned.
  quint64 addListener(Listener listener);
  // Safe during dispatch: a listener removed then is not called later in that round.
  void removeListener(quint64 token);
  // Calls every listener present when the round starts, in the order they were added. Listeners
  // added during the round wait for the next one. A no-op after dispose.
  void notifyListeners();

  // Drops every listener and stops notifications. Memory is not freed here: coroutines holding
  // aliveToken() see it go dead and stop on their own.
  virtual void dispose();
  bool isDisposed() const { return !alive_.isAlive(); }
  bool hasListeners() const { return !listeners_.empty(); }

  // Dead once this object is disposed or destroyed.
  LivenessToken aliveToken() const { return alive_.token(); }

 private:
  LivenessFlag alive_;
  quint64 nextToken_ = 1;
  // Ordered by token, which is the order of addition.
  std::map<quint64, std::shared_ptr<Listener>> listeners_;
};

}  // namespace kivo
