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

#include "engine/async/change_notifier.h"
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
    if constexpr (std::is_void_v<T>) {
      try {
        co_await step;
      } catch (const FlowEnded&) {
        throw;
      } catch (...) {
        self.check();
        throw;
      }
      self.check();
    } else {
      std::optional<T> value;
      try {
        value.emplace(co_await step);
      } catch (const FlowEnded&) {
        throw;
      } catch (...) {
        self.check();
        throw;
      }
      self.check();
      co_return std::move(*value);
    }
  }

  template <typename T>
  QCoro::Task<T> operator()(SharedTask<T> step) const {
    co_return co_await (*this)(awaitShared(std::move(step)));
  }

 private:
  template <typename T>
  static QCoro::Task<T> awaitShared(SharedTask<T> step) {
    if constexpr (std::is_void_v<T>) {
      co_await step;
    } else {
      co_return co_await step;
    }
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
