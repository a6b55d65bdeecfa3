#pragma once
// A multi-listener event stream. Events are delivered through the scheduler, never re-entrantly
// from add(); a listener that cancels before delivery receives nothing more. Nothing is buffered
// for listeners that arrive later.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/scheduler.h"

namespace kivo {

template <typename T>
class StreamController;

namespace detail {
template <typename T>
struct StreamListener {
  std::function<void(const T&)> onData;
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onDone;
  bool active = true;
};

template <typename T>
struct StreamCore {
  explicit StreamCore(Scheduler& s) : scheduler(&s) {}
  Scheduler* scheduler;
  std::vector<std::shared_ptr<StreamListener<T>>> listeners;
  bool closed = false;
  std::function<void()> onListen;  // the first listener arrived
  std::function<void()> onCancel;  // the last listener left

  void remove(const std::shared_ptr<StreamListener<T>>& listener) {
    if (!listener->active) return;
    listener->active = false;
    std::erase(listeners, listener);
    if (listeners.empty() && !closed && onCancel) onCancel();
  }

  template <typename Fn>
  void deliver(Fn fn) {
    if (listeners.empty()) return;  // nothing is kept for listeners that arrive later
    auto snapshot = listeners;
    scheduler->post([snapshot = std::move(snapshot), fn = std::move(fn)] {
      for (const auto& listener : snapshot) {
        if (listener->active) fn(*listener);
      }
    });
  }
};
}  // namespace detail

class StreamSubscription {
 public:
  StreamSubscription() = default;
  explicit StreamSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  // Stops delivery at once, including events already posted. Idempotent.
  void cancel() {
    // Cleared before the call: the onCancel hook it triggers may destroy this subscription.
    auto fn = std::move(cancel_);
    cancel_ = nullptr;
    if (fn) fn();
  }
  bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

template <typename T>
class BroadcastStream {
 public:
  BroadcastStream() = default;

  StreamSubscription listen(std::function<void(const T&)> onData,
                            std::function<void(std::exception_ptr)> onError = {},
                            std::function<void()> onDone = {}) const {
    if (!core_) return {};
    auto listener = std::make_shared<detail::StreamListener<T>>();
    listener->onData = std::move(onData);
    listener->onError = std::move(onError);
    listener->onDone = std::move(onDone);
    auto core = core_;
    if (core->closed) {
      core->scheduler->post([listener] {
        if (listener->active && listener->onDone) listener->onDone();
      });
      return {};
    }
    core->listeners.push_back(listener);
    if (core->listeners.size() == 1 && core->onListen) core->onListen();
    std::weak_ptr<detail::StreamCore<T>> weak = core;
    return StreamSubscription([weak, listener] {
      if (auto c = weak.lock()) c->remove(listener);
      listener->active = false;
    });
  }

  bool isValid() const { return static_cast<bool>(core_); }

 private:
  friend class StreamController<T>;
  explicit BroadcastStream(std::shared_ptr<detail::StreamCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StreamCore<T>> core_;
};

template <typename T>
class StreamController {
 public:
  explicit StreamController(Scheduler& scheduler = Scheduler::main())
      : core_(std::make_shared<detail::StreamCore<T>>(scheduler)) {}

  BroadcastStream<T> stream() const { return BroadcastStream<T>(core_); }

  // Called when the first listener arrives and when the last one leaves.
  void setOnListen(std::function<void()> fn) { core_->onListen = std::move(fn); }
  void setOnCancel(std::function<void()> fn) { core_->onCancel = std::move(fn); }

  bool hasListener() const { return !core_->listeners.empty(); }
  bool isClosed() const { return core_->closed; }

  // A reference that does not keep the stream alive. The onListen/onCancel hooks are stored in
  // the stream itself, so a hook that needs its controller holds this one: holding the controller
  // there would make the stream own itself and never be freed.
  class WeakRef {
   public:
    std::optional<StreamController> lock() const {
      if (auto core = core_.lock()) return StreamController(std::move(core));
      return std::nullopt;
    }

   private:
    friend class StreamController;
    std::weak_ptr<detail::StreamCore<T>> core_;
  };
  WeakRef weakRef() const {
    WeakRef ref;
    ref.core_ = core_;
    return ref;
  }

  void add(const T& value) {
    if (core_->closed) return;
    core_->deliver([value](detail::StreamListener<T>& l) {
      if (l.onData) l.onData(value);
    });
  }

  void addError(std::exception_ptr error) {
    if (core_->closed) return;
    core_->deliver([error](detail::StreamListener<T>& l) {
      if (l.onError) l.onError(error);
    });
  }

  // Ends the stream: every listener gets onDone once and is removed.
  void close() {
    if (core_->closed) return;
    core_->deliver([](detail::StreamListener<T>& l) {
      l.active = false;
      if (l.onDone) l.onDone();
    });
    core_->closed = true;
    core_->listeners.clear();
  }

 private:
  explicit StreamController(std::shared_ptr<detail::StreamCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StreamCore<T>> core_;
};

}  // namespace kivo
