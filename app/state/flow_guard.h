#pragma once
// Ends a flow of the connection model where it stands once the model is gone or a newer action
// has overtaken it. A flow awaits each step through its guard; when the step returns (or fails)
// and the flow no longer holds, the guard throws FlowEnded, which runFlow turns into the flow's
// quiet end. No step after an await then needs a check of its own.
//
//   FlowGuard guard(aliveToken(), [this, intent] { return intent.holds(*_epochs, manualStop()); });
//   co_return co_await runFlow(body(guard), false);   // body: co_await guard(step());
//
// A catch-all inside a flow must let FlowEnded through: begin it with rethrowIfFlowEnded().

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/async/change_notifier.h"
#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"

namespace kivo {

// Not an std::exception, so `catch (const std::exception&)` in a step never takes it for a
// failure of its own.
struct FlowEnded final {};

class FlowGuard {
 public:
  using StillCurrent = std::function<bool()>;

  explicit FlowGuard(LivenessToken alive, StillCurrent current = {})
      : alive_(std::move(alive)), current_(std::move(current)) {}

  // A guard for a part of the flow that also ends when `more` stops holding.
  FlowGuard narrowed(StillCurrent more) const {
    StillCurrent outer = current_;
    return FlowGuard(alive_, [outer = std::move(outer), more = std::move(more)] {
      return (!outer || outer()) && more();
    });
  }

  // The model is still there (the flow may nevertheless be superseded).
  bool alive() const { return alive_.isAlive(); }
  // The model is there and the flow is still current.
  bool holds() const { return alive_.isAlive() && (!current_ || current_()); }
  // Ends the flow unless it holds.
  void check() const {
    if (!holds()) throw FlowEnded{};
  }

  // Awaits a step, then ends the flow unless it still holds. A step that failed after the flow
  // stopped holding ends the flow too: its failure belongs to nobody any more.
  template <typename T>
  QCoro::Task<T> operator()(QCoro::Task<T> step) const {
    const FlowGuard self = *this;  // the flow's guard may be a temporary
    [[maybe_unused]] std::optional<StepValue<T>> value;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await step;
      } else {
        value.emplace(co_await step);
      }
    } catch (const FlowEnded&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    self.afterStep(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

  template <typename T>
  QCoro::Task<T> operator()(SharedTask<T> step) const {
    return (*this)(awaitShared(std::move(step)));
  }

  // Pauses the flow for `ms` on `scheduler`, then ends it unless it still holds.
  QCoro::Task<void> pause(Scheduler& scheduler, qint64 ms) const {
    return (*this)(awaitPause(scheduler, ms));
  }

 private:
  template <typename T>
  using StepValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // After a step: ends the flow unless it holds; a flow that holds takes the step's failure.
  void afterStep(const std::exception_ptr& failure) const {
    check();
    if (failure) std::rethrow_exception(failure);
  }

  template <typename T>
  static QCoro::Task<T> awaitShared(SharedTask<T> step) {
    if constexpr (std::is_void_v<T>) {
      co_await step;
    } else {
      co_return co_await step;
    }
  }

  static QCoro::Task<void> awaitPause(Scheduler& scheduler, qint64 ms) {
    co_await sleep(scheduler, ms);
  }

  LivenessToken alive_;
  StillCurrent current_;
};

// Inside a catch-all of a flow: a flow that ends is not a failure to handle.
inline void rethrowIfFlowEnded() {
  try {
    throw;
  } catch (const FlowEnded&) {
    throw;
  } catch (...) {
  }
}

// Runs a flow and turns its end by a guard into a quiet return of `whenEnded`.
template <typename T>
QCoro::Task<T> runFlow(QCoro::Task<T> flow, T whenEnded) {
  try {
    co_return co_await flow;
  } catch (const FlowEnded&) {
    co_return whenEnded;
  }
}

inline QCoro::Task<void> runFlow(QCoro::Task<void> flow) {
  try {
    co_await flow;
  } catch (const FlowEnded&) {
  }
}

}  // namespace kivo
