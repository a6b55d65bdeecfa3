#pragma once
// Every clock, timer and posted callback goes through a Scheduler, so that time-dependent code runs
// on real time in the product and on virtual time (ManualScheduler) in tests.

#include <QtGlobal>
#include <atomic>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QObject;

namespace kivo {

// Handle of a scheduled callback. Move-only; cancels the callback when destroyed.
class Timer {
 public:
  struct State {
    std::atomic<bool> active{true};
    std::function<void()> onCancel;  // releases the scheduler's resources; main thread only
  };

  Timer() = default;
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Timer(Timer&& other) noexcept : state_(std::move(other.state_)) {}
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel();
  // True while the callback may still run (a repeating timer stays active until cancelled).
  bool isActive() const { return state_ && state_->active.load(); }

 private:
  std::shared_ptr<State> state_;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Wall clock, milliseconds since the epoch.
  virtual qint64 now() const = 0;
  // Monotonic milliseconds that keep counting while the machine sleeps.
  virtual qint64 elapsed() const = 0;
  // Runs `fn` later on the main loop, after everything posted before it. Safe from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` once after `ms` (main thread).
  [[nodiscard]] virtual Timer after(qint64 ms, std::function<void()> fn) = 0;
  // Runs `fn` every `ms` until the timer is cancelled (main thread).
  [[nodiscard]] virtual Timer every(qint64 ms, std::function<void()> fn) = 0;

  // The process-wide real-time scheduler: the production default of every constructor.
  static Scheduler& main();
};

// Real time on the Qt event loop of the thread that created it (the main thread).
class QtScheduler final : public Scheduler {
 public:
  QtScheduler();
  ~QtScheduler() override;
  qint64 now() const override;
  qint64 elapsed() const override;
  void post(std::function<void()> fn) override;
  Timer after(qint64 ms, std::function<void()> fn) override;
  Timer every(qint64 ms, std::function<void()> fn) override;

 private:
  Timer schedule(qint64 ms, bool repeat, std::function<void()> fn);
  QObject* context_;
};

// Virtual time for tests. Nothing runs until the test drives it.
class ManualScheduler final : public Scheduler {
 public:
  // 2026-01-01T00:00:00Z
  static constexpr qint64 kDefaultNow = 1767225600000;
  explicit ManualScheduler(qint64 startNow = kDefaultNow, qint64 startElapsed = 1'000'000);

  qint64 now() const override { return now_; }
  qint64 elapsed() const override { return elapsed_; }
  void post(std::function<void()> fn) override;
  Timer after(qint64 ms, std::function<void()> fn) override;
  Timer every(qint64 ms, std::function<void()> fn) override;

  // Drains posted work (including work posted while draining). Timers do not move.
  void runUntilIdle();
  // Moves time forward by `ms`, running posted work and every timer that falls due, in due order,
  // with both clocks set to each timer's due instant while it runs.
  void advance(qint64 ms);
  // A machine sleep: both clocks jump by `ms` first, then every overdue timer runs once, in due
  // order (a repeating timer fires once and is rescheduled from the new time).
  void jump(qint64 ms);
  // Moves only the wall clock (a user changing the clock).
  void setNow(qint64 now) { now_ = now; }

  // Number of timers still scheduled.
  int pendingTimers() const;
  bool hasPostedWork() const;
  // Milliseconds until the earliest scheduled timer falls due (0 when overdue); none when idle.
  std::optional<qint64> nextTimerDelay() const;

 private:
  struct Entry {
    std::shared_ptr<Timer::State> state;
    std::function<void()> fn;  // emptied on cancel so captured objects die as with real timers
    qint64 period;             // 0 = one-shot
  };
  Timer schedule(qint64 ms, qint64 period, std::function<void()> fn);
  bool runOneDue(qint64 limit, bool moveClocks);

  qint64 now_;
  qint64 elapsed_;
  quint64 sequence_ = 0;
  // Key: (due elapsed time, insertion sequence) keeps equal due times in scheduling order.
  std::map<std::pair<qint64, quint64>, std::shared_ptr<Entry>> timers_;
  mutable std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
};

// `co_await sleep(scheduler, ms)` resumes the coroutine after `ms` on the scheduler. Destroying
// the suspended coroutine cancels the timer.
class SleepAwaiter {
 public:
  SleepAwaiter(Scheduler& scheduler, qint64 ms) : scheduler_(scheduler), ms_(ms) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    timer_ = scheduler_.after(ms_, [handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  Scheduler& scheduler_;
  qint64 ms_;
  Timer timer_;
};

inline SleepAwaiter sleep(Scheduler& scheduler, qint64 ms) { return SleepAwaiter(scheduler, ms); }

}  // namespace kivo
