#pragma once
// A one-shot completion with a time limit on the main loop: the first finish wins and later ones
// are dropped. The start sequence runs its profile preparation through one, so that a start is
// answered exactly once whichever of its steps, its time limit or a stop gets there first.

#include <cmath>
#include <functional>
#include <memory>

#include "engine/async/scheduler.h"

namespace kivo {

template <typename T>
class TunnelOperation : public std::enable_shared_from_this<TunnelOperation<T>> {
 public:
  using Completion = std::function<void(T value)>;

  // Operations are shared: every step that may finish one keeps it alive.
  static std::shared_ptr<TunnelOperation> create(Scheduler& scheduler, Completion completion) {
    return std::shared_ptr<TunnelOperation>(new TunnelOperation(scheduler, std::move(completion)));
  }

  // Replaces any earlier time limit. When it runs out while the operation is still open, it
  // finishes with `value()`; the producer is not evaluated otherwise.
  void armTimeout(double seconds, std::function<T()> value) {
    timeoutWork_.cancel();
    std::weak_ptr<TunnelOperation> weak = this->shared_from_this();
    timeoutWork_ = scheduler_.after(std::llround(seconds * 1000.0), [weak, value] {
      auto self = weak.lock();
      if (self && self->completion_) self->finish(value());
    });
  }

  void finish(T value) {
    if (!completion_) return;
    // The completion may drop the last outside reference to this operation.
    auto keepAlive = this->shared_from_this();
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    timeoutWork_.cancel();
    completion(std::move(value));
  }

  void cancelTimeout() { timeoutWork_.cancel(); }
  bool isFinished() const { return !completion_; }

 private:
  TunnelOperation(Scheduler& scheduler, Completion completion)
      : scheduler_(scheduler), completion_(std::move(completion)) {}

  Scheduler& scheduler_;
  Completion completion_;
  Timer timeoutWork_;
};

}  // namespace kivo
