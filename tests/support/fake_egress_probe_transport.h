#pragma once
// A scripted EgressProbeTransport: each probe takes the next scripted outcome (or the standing
// one), answers after its delay in virtual time, and is recorded with its address and time.

#include <QList>
#include <QUrl>
#include <coroutine>
#include <deque>
#include <exception>

#include "app/services/egress_probe.h"
#include "engine/async/scheduler.h"

namespace kivo {

class FakeEgressProbeTransport final : public EgressProbeTransport {
  struct NextTurn {
    Scheduler& scheduler;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      scheduler.post([handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
  };

 public:
  struct Outcome {
    std::exception_ptr error;  // none: the probe gets through
    qint64 delayMs = 0;

    static Outcome success(qint64 delayMs = 0) { return Outcome{nullptr, delayMs}; }
    template <typename E>
    static Outcome failure(E error, qint64 delayMs = 0) {
      return Outcome{std::make_exception_ptr(std::move(error)), delayMs};
    }
  };

  struct Probe {
    QUrl url;
    qint64 at = 0;  // scheduler.elapsed() when the probe started
  };

  explicit FakeEgressProbeTransport(Scheduler& scheduler) : scheduler_(scheduler) {}

  // Every probe without a queued outcome gets this one.
  Outcome standing = Outcome::success();
  void queue(Outcome outcome) { queued_.push_back(std::move(outcome)); }

  const QList<Probe>& probes() const { return probes_; }

  QCoro::Task<void> probe(QUrl url) override {
    probes_.append(Probe{url, scheduler_.elapsed()});
    Outcome outcome = standing;
    if (!queued_.empty()) {
      outcome = queued_.front();
      queued_.pop_front();
    }
    if (outcome.delayMs > 0) {
      co_await sleep(scheduler_, outcome.delayMs);
    } else {
      // Answers on a later turn, as a network answer would.
      co_await NextTurn{scheduler_};
    }
    if (outcome.error) std::rethrow_exception(outcome.error);
  }

 private:
  Scheduler& scheduler_;
  std::deque<Outcome> queued_;
  QList<Probe> probes_;
};

}  // namespace kivo
