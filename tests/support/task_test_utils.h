#pragma once
// Drives coroutines in tests on a ManualScheduler: observe how a running task ends, or run one to
// its end in virtual time and take its value.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"
#include "engine/async/worker.h"
#include "engine/errors.h"

namespace kivo {

// The outcome of a task, filled in when the task ends.
template <typename T>
class TaskObserver {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct State {
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
  };

 public:
  bool isDone() const { return state_->done; }
  bool hasValue() const { return state_->done && !state_->error; }
  bool hasError() const { return static_cast<bool>(state_->error); }
  std::exception_ptr error() const { return state_->error; }
  // The error's full text; empty while the task runs or when it succeeded.
  QString errorText() const { return kivo::errorText(state_->error); }
  // The value, or the task's error rethrown; throws std::logic_error while the task still runs.
  T value() const {
    if (!state_->done) throw std::logic_error("the task has not finished");
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

 private:
  template <typename U>
  friend TaskObserver<U> observeTask(QCoro::Task<U> task);
  static QCoro::Task<void> watch(QCoro::Task<T> task, std::shared_ptr<State> state) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
        state->value.emplace();
      } else {
        state->value.emplace(co_await task);
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <typename T>
TaskObserver<T> observeTask(QCoro::Task<T> task) {
  TaskObserver<T> observer;
  TaskObserver<T>::watch(std::move(task), observer.state_);
  return observer;
}

// Runs posted work and then each next timer until the observed task ends. Throws
// std::logic_error when it cannot end: nothing left to run, or more than `limitMs` of virtual time.
template <typename T>
void driveUntilDone(ManualScheduler& scheduler, const TaskObserver<T>& observer,
                    qint64 limitMs = 24 * 3600 * 1000) {
  const qint64 deadline = scheduler.elapsed() + limitMs;
  scheduler.runUntilIdle();
  while (!observer.isDone()) {
    const auto delay = scheduler.nextTimerDelay();
    if (!delay) throw std::logic_error("the task waits on nothing the scheduler will run");
    if (scheduler.elapsed() + *delay > deadline) {
      throw std::logic_error("the task did not finish within the virtual time limit");
    }
    scheduler.advance(*delay);
  }
}

// Runs `task` to its end in virtual time; returns its value or rethrows its error.
template <typename T>
T runTask(ManualScheduler& scheduler, QCoro::Task<T> task, qint64 limitMs = 24 * 3600 * 1000) {
  auto observer = observeTask(std::move(task));
  driveUntilDone(scheduler, observer, limitMs);
  return observer.value();
}

// Collects, while alive, the texts of errors that reach the process-wide unhandled-task handler.
class ScopedUnhandledTaskErrors {
 public:
  ScopedUnhandledTaskErrors()
      : previous_(setUnhandledTaskErrorHandler(
            [this](std::exception_ptr error) { texts << kivo::errorText(error); })) {}
  ~ScopedUnhandledTaskErrors() { setUnhandledTaskErrorHandler(std::move(previous_)); }
  ScopedUnhandledTaskErrors(const ScopedUnhandledTaskErrors&) = delete;
  ScopedUnhandledTaskErrors& operator=(const ScopedUnhandledTaskErrors&) = delete;

  QStringList texts;

 private:
  TaskErrorHandler previous_;
};

// A worker that holds what it is handed until the test runs it: shows which work goes to the
// worker (none of it runs before runAll) while everything stays on virtual time.
class HeldWorker {
 public:
  explicit HeldWorker(Scheduler& scheduler) : scheduler_(scheduler) {}

  Worker worker() {
    return [this](std::function<void()> work) -> QCoro::Task<void> {
      Completer<void> done(scheduler_);
      held_.push_back([work = std::move(work), done]() mutable {
        try {
          work();
          done.complete();
        } catch (...) {
          done.completeError(std::current_exception());
        }
      });
      co_await done.future();
    };
  }
  size_t pending() const { return held_.size(); }
  // Runs what is held now; the callers resume through the scheduler.
  void runAll() {
    std::vector<std::function<void()>> work = std::move(held_);
    held_.clear();
    for (auto& item : work) item();
  }

 private:
  Scheduler& scheduler_;
  std::vector<std::function<void()>> held_;
};

}  // namespace kivo
