#pragma once
// Helpers around QCoro::Task. A QCoro task starts at once, keeps running when dropped and loses an
// exception nobody awaits; these helpers put time limits, shared results, call-order execution and
// reported fire-and-forget work on top of that. Everything here runs on the main thread.

#include <QCoro/QCoroTask>
#include <QString>
#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/async/scheduler.h"
#include "engine/errors.h"

namespace kivo {

using TaskErrorHandler = std::function<void(std::exception_ptr)>;

// Installs the receiver of errors that escape detached work started without its own handler.
// The default logs with qWarning; an empty handler restores it. Returns the previous handler.
TaskErrorHandler setUnhandledTaskErrorHandler(TaskErrorHandler handler);
// Hands `error` to the receiver installed above.
void reportUnhandledTaskError(std::exception_ptr error);

template <typename T>
class SharedTask;
template <typename T>
class Completer;

namespace detail {

// The one result of a SharedTask: a value (nothing for void) or an exception.
template <typename T>
class SharedState {
 public:
  explicit SharedState(Scheduler& scheduler) : scheduler_(&scheduler) {}
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  bool isCompleted() const { return completed_; }

  // Returns false (and keeps the first result) when already completed.
  template <typename... Args>
  bool setValue(Args&&... args) {
    if (completed_) return false;
    value_.emplace(std::forward<Args>(args)...);
    finish();
    return true;
  }

  bool setError(std::exception_ptr error) {
    if (completed_) return false;
    error_ = error ? error
                   : std::make_exception_ptr(StateError(QStringLiteral("completed with no error")));
    finish();
    return true;
  }

  void addWaiter(std::coroutine_handle<> waiter) { waiters_.push_back(waiter); }

  // A copy of the value, or the stored exception rethrown.
  T result() const {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>) return *value_;
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  void finish() {
    completed_ = true;
    // Resumed on a later turn, never inside complete(): the completing code finishes its own step
    // before any awaiter runs.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto waiter : waiters) scheduler_->post([waiter] { waiter.resume(); });
  }

  Scheduler* scheduler_;
  bool completed_ = false;
  std::optional<Stored> value_;
  std::exception_ptr error_;
  std::vector<std::coroutine_handle<>> waiters_;
};

// Awaits `task` and stores its outcome in `state`; the frame keeps the task alive until it ends.
template <typename T>
QCoro::Task<void> settleInto(QCoro::Task<T> task, std::shared_ptr<SharedState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      state->setValue();
    } else {
      state->setValue(co_await task);
    }
  } catch (...) {
    state->setError(std::current_exception());
  }
}

template <typename T>
QCoro::Task<void> runDetached(QCoro::Task<T> task, TaskErrorHandler onError) {
  std::exception_ptr error;
  try {
    co_await task;
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  if (!onError) {
    reportUnhandledTaskError(error);
    co_return;
  }
  try {
    onError(error);
  } catch (...) {
    reportUnhandledTaskError(std::current_exception());
  }
}

template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<QCoro::Task<T>> : std::true_type {};

template <typename T>
struct IsStdFunction : std::false_type {};
template <typename R>
struct IsStdFunction<std::function<R()>> : std::true_type {};

// A callable without arguments that starts an operation.
template <typename Op>
concept TaskFactory = std::invocable<Op&> && IsTask<std::invoke_result_t<Op&>>::value &&
    !IsStdFunction<std::remove_cvref_t<Op>>::value;

}  // namespace detail

// One result, any number of awaiters. `co_await shared` yields a copy of the value or rethrows the
// error; awaiters that arrive before the result are resumed through the scheduler. Copies share
// the same result.
template <typename T>
class SharedTask {
 public:
  // Empty; awaiting it throws StateError.
  SharedTask() = default;

  // Starts nothing new: `task` is already running (QCoro tasks start at once); the returned
  // SharedTask is its single result that any number of callers can join.
  static SharedTask fromTask(Scheduler& scheduler, QCoro::Task<T> task) {
    auto state = std::make_shared<detail::SharedState<T>>(scheduler);
    detail::settleInto(std::move(task), state);
    return SharedTask(std::move(state));
  }

  bool isValid() const { return static_cast<bool>(state_); }
  bool isCompleted() const { return state_ && state_->isCompleted(); }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<detail::SharedState<T>> state;
      bool await_ready() const noexcept { return !state || state->isCompleted(); }
      void await_suspend(std::coroutine_handle<> waiter) { state->addWaiter(waiter); }
      T await_resume() const {
        if (!state) throw StateError(QStringLiteral("awaited an empty SharedTask"));
        return state->result();
      }
    };
    return Awaiter{state_};
  }

 private:
  friend class Completer<T>;
  template <typename U>
  friend QCoro::Task<U> withTimeout(Scheduler&, QCoro::Task<U>, qint64, QString);

  explicit SharedTask(std::shared_ptr<detail::SharedState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::SharedState<T>> state_;
};

// The producing side of a SharedTask. Only the first complete()/completeError() counts; later ones
// are ignored. Copies complete the same result.
template <typename T>
class Completer {
  struct NoValue {};
  using ValueArg = std::conditional_t<std::is_void_v<T>, NoValue, T>;

 public:
  explicit Completer(Scheduler& scheduler = Scheduler::main())
      : state_(std::make_shared<detail::SharedState<T>>(scheduler)) {}

  void complete(ValueArg value) requires(!std::is_void_v<T>) { state_->setValue(std::move(value)); }
  void complete() requires std::is_void_v<T> { state_->setValue(); }
  void completeError(std::exception_ptr error) { state_->setError(std::move(error)); }

  bool isCompleted() const { return state_->isCompleted(); }
  SharedTask<T> future() const { return SharedTask<T>(state_); }

 private:
  std::shared_ptr<detail::SharedState<T>> state_;
};

// The result of `task`, or TimeoutException(ms, message) when `ms` passes first. The inner work is
// not stopped: it runs to its end and its late result or error is dropped.
template <typename T>
QCoro::Task<T> withTimeout(Scheduler& scheduler, QCoro::Task<T> task, qint64 ms, QString message) {
  if (task.isReady()) co_return co_await task;
  auto state = std::make_shared<detail::SharedState<T>>(scheduler);
  // The inner task moves into a frame of its own that lives until the task ends, whatever happens
  // to this one.
  detail::settleInto(std::move(task), state);
  Timer limit = scheduler.after(ms, [weak = std::weak_ptr(state), ms, message] {
    if (auto alive = weak.lock()) {
      alive->setError(std::make_exception_ptr(TimeoutException(ms, message)));
    }
  });
  co_return co_await SharedTask<T>(std::move(state));
}

// Runs operations one after another in call order: each starts only when the previous one has
// finished, however it finished. An operation's error reaches only its own caller.
class SerialChain {
 public:
  explicit SerialChain(Scheduler& scheduler = Scheduler::main()) : scheduler_(&scheduler) {}
  SerialChain(const SerialChain&) = delete;
  SerialChain& operator=(const SerialChain&) = delete;

  template <typename T>
  QCoro::Task<T> run(std::function<QCoro::Task<T>()> op) {
    // `this` is used only before the first suspension, so the chain may be destroyed while
    // operations are still queued.
    SharedTask<void> previous = tail_;
    Completer<void> finished(*scheduler_);
    tail_ = finished.future();
    LinkGuard link{finished};
    if (previous.isValid()) co_await previous;  // links never fail
    co_return co_await op();
  }

  // Accepts any callable returning QCoro::Task<T>.
  template <detail::TaskFactory Op>
  auto run(Op op) {
    using TaskType = std::invoke_result_t<Op&>;
    return run<typename TaskType::value_type>(std::function<TaskType()>(std::move(op)));
  }

  // Finishes when everything queued so far has finished.
  QCoro::Task<void> drain();

 private:
  // Releases the next operation when this one leaves its frame, with a value or an error.
  struct LinkGuard {
    Completer<void> finished;
    ~LinkGuard() { finished.complete(); }
  };

  Scheduler* scheduler_;
  SharedTask<void> tail_;
};

// The only way to start work without waiting for it. An error escaping `task` goes to `onError`,
// or, when that is empty, to the handler of setUnhandledTaskErrorHandler.
template <typename T>
void detach(QCoro::Task<T> task, TaskErrorHandler onError = {}) {
  detail::runDetached(std::move(task), std::move(onError));
}

}  // namespace kivo
