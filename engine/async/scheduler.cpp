#include "engine/async/scheduler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <ctime>
#include <exception>

#include "engine/async/tasks.h"

namespace kivo {

namespace {

// Runs one scheduler callback. An exception must never unwind through the Qt event loop (that ends
// the process): it goes to the same hook as an error of detached work, and the loop goes on.
void runGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    try {
      reportUnhandledTaskError(std::current_exception());
    } catch (...) {
      qWarning("A scheduler callback failed and the unhandled-error hook failed too");
    }
  }
}

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Timer::cancel() {
  if (!state_) return;
  auto state = std::move(state_);
  state->active = false;
  if (auto release = std::move(state->onCancel)) release();
}

Scheduler& Scheduler::main() {
  static QtScheduler* instance = new QtScheduler();  // lives for the process, like the loop
  return *instance;
}

// ---------------------------------------------------------------------------------------------

QtScheduler::QtScheduler() : context_(new QObject()) {
  // Posted work must run on the main loop even when the first user of Scheduler::main() is a
  // worker thread.
  if (auto* app = QCoreApplication::instance()) context_->moveToThread(app->thread());
}

QtScheduler::~QtScheduler() { delete context_; }

qint64 QtScheduler::now() const { return QDateTime::currentMSecsSinceEpoch(); }

qint64 QtScheduler::elapsed() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void QtScheduler::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(
      context_, [fn = std::move(fn)] { runGuarded(fn); }, Qt::QueuedConnection);
}

Timer QtScheduler::after(qint64 ms, std::function<void()> fn) {
  return schedule(ms, false, std::move(fn));
}

Timer QtScheduler::every(qint64 ms, std::function<void()> fn) {
  return schedule(ms, true, std::move(fn));
}

Timer QtScheduler::schedule(qint64 ms, bool repeat, std::function<void()> fn) {
  auto state = std::make_shared<Timer::State>();
  auto* timer = new QTimer(context_);
  timer->setSingleShot(!repeat);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(std::chrono::milliseconds(std::max<qint64>(0, ms)));
  QPointer<QTimer> guard(timer);
  std::weak_ptr<Timer::State> weak = state;
  QObject::connect(timer, &QTimer::timeout, timer, [weak, guard, repeat, fn = std::move(fn)] {
    auto alive = weak.lock();
    if (!alive || !alive->active) return;
    if (!repeat) {
      alive->active = false;
      alive->onCancel = nullptr;
      if (guard) guard->deleteLater();
    }
    runGuarded(fn);
  });
  state->onCancel = [guard] {
    if (guard) guard->deleteLater();
  };
  timer->start();
  return Timer(state);
}

// ---------------------------------------------------------------------------------------------

ManualScheduler::ManualScheduler(qint64 startNow, qint64 startElapsed)
    : now_(startNow), elapsed_(startElapsed) {}

void ManualScheduler::post(std::function<void()> fn) {
  std::lock_guard lock(postedMutex_);
  posted_.push_back(std::move(fn));
}

Timer ManualScheduler::after(qint64 ms, std::function<void()> fn) {
  return schedule(ms, 0, std::move(fn));
}

Timer ManualScheduler::every(qint64 ms, std::function<void()> fn) {
  return schedule(ms, std::max<qint64>(1, ms), std::move(fn));
}

Timer ManualScheduler::schedule(qint64 ms, qint64 period, std::function<void()> fn) {
  auto state = std::make_shared<Timer::State>();
  auto entry = std::make_shared<Entry>(Entry{state, std::move(fn), period});
  // A cancelled timer drops its callback at once, as QtScheduler does, so that objects it captured
  // do not live on in tests until virtual time reaches the old due instant.
  std::weak_ptr<Entry> weak = entry;
  state->onCancel = [weak] {
    if (auto alive = weak.lock()) alive->fn = nullptr;
  };
  timers_.emplace(std::make_pair(elapsed_ + std::max<qint64>(0, ms), sequence_++),
                  std::move(entry));
  return Timer(state);
}

int ManualScheduler::pendingTimers() const {
  int count = 0;
  for (const auto& [key, entry] : timers_) count += entry->state->active ? 1 : 0;
  return count;
}

bool ManualScheduler::hasPostedWork() const {
  std::lock_guard lock(postedMutex_);
  return !posted_.empty();
}

std::optional<qint64> ManualScheduler::nextTimerDelay() const {
  for (const auto& [key, entry] : timers_) {
    if (entry->state->active) return std::max<qint64>(0, key.first - elapsed_);
  }
  return std::nullopt;
}

void ManualScheduler::runUntilIdle() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(postedMutex_);
      if (posted_.empty()) return;
      batch.swap(posted_);
    }
    // Work posted while this batch runs lands in posted_ and so runs after the whole batch.
    for (auto& fn : batch) fn();
  }
}

bool ManualScheduler::runOneDue(qint64 limit, bool moveClocks) {
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (!it->second->state->active) {
      it = timers_.erase(it);
      continue;
    }
    const qint64 due = it->first.first;
    if (due > limit) return false;
    std::shared_ptr<Entry> entry = std::move(it->second);
    timers_.erase(it);
    if (moveClocks && due > elapsed_) {
      now_ += due - elapsed_;
      elapsed_ = due;
    }
    // The callback runs from a local copy: it may cancel (and so empty) its own entry.
    std::function<void()> fn;
    if (entry->period > 0) {
      fn = entry->fn;
      const qint64 next = std::max(due, elapsed_) + entry->period;
      timers_.emplace(std::make_pair(next, sequence_++), std::move(entry));
    } else {
      fn = std::move(entry->fn);
      entry->state->active = false;
      entry->state->onCancel = nullptr;
    }
    if (fn) fn();
    runUntilIdle();
    return true;
  }
  return false;
}

void ManualScheduler::advance(qint64 ms) {
  runUntilIdle();
  const qint64 target = elapsed_ + std::max<qint64>(0, ms);
  while (runOneDue(target, true)) {
  }
  now_ += target - elapsed_;
  elapsed_ = target;
  runUntilIdle();
}

void ManualScheduler::jump(qint64 ms) {
  runUntilIdle();
  now_ += ms;
  elapsed_ += ms;
  const qint64 limit = elapsed_;
  // Each overdue timer fires once; a repeating one is rescheduled past `limit` by runOneDue.
  while (runOneDue(limit, false)) {
  }
  runUntilIdle();
}

}  // namespace kivo
