#include "app/services/telemetry/telemetry_file_worker.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"

namespace kivo {

namespace {

std::shared_ptr<TelemetryFileWorker>& sharedSlot() {
  // Never destroyed by static destruction: finishing is left to the exit hooks below, which run
  // while the rest of the process is still intact.
  static auto* slot = new std::shared_ptr<TelemetryFileWorker>();
  return *slot;
}

std::mutex& sharedMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

void finishSharedWorker() {
  std::shared_ptr<TelemetryFileWorker> worker;
  {
    std::lock_guard lock(sharedMutex());
    worker = sharedSlot();
  }
  if (worker) worker->finish();
}

QCoro::Task<void> runOnThread(std::shared_ptr<TelemetryFileWorker> worker, Scheduler& scheduler,
                              std::function<void()> work) {
  Completer<void> done(scheduler);
  worker->post([work = std::move(work), done, &scheduler]() {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // The completer belongs to the loop's thread: it is completed there.
    scheduler.post([done, error]() mutable {
      if (error) {
        done.completeError(error);
      } else {
        done.complete();
      }
    });
  });
  co_await done.future();
}

}  // namespace

TelemetryFileWorker::TelemetryFileWorker(int idleDelayMs)
    : _idleDelayMs(idleDelayMs), _thread([this] { loop(); }) {}

TelemetryFileWorker::~TelemetryFileWorker() { finish(); }

std::shared_ptr<TelemetryFileWorker> TelemetryFileWorker::shared() {
  std::lock_guard lock(sharedMutex());
  std::shared_ptr<TelemetryFileWorker>& slot = sharedSlot();
  if (!slot) {
    slot = std::make_shared<TelemetryFileWorker>();
    // The application object's end is the usual clean exit; a process that exits without it
    // still runs the atexit hook. Finishing twice is harmless.
    if (QCoreApplication::instance()) qAddPostRoutine(finishSharedWorker);
    std::atexit(finishSharedWorker);
  }
  return slot;
}

void TelemetryFileWorker::post(std::function<void()> work) {
  {
    std::lock_guard lock(_mutex);
    if (!_finished) {
      _queue.push_back(std::move(work));
      // The thread looks at the queue again after every batch before it waits: only a thread
      // that waits on an empty queue needs waking, and waking it costs the caller a system call.
      if (_queue.size() == 1 && !_running) _wake.notify_one();
      return;
    }
  }
  // Late work after the end (a record made during shutdown) is still written, here and now.
  try {
    work();
  } catch (...) {
  }
  std::function<void()> idle;
  {
    std::lock_guard lock(_mutex);
    idle = _idleWork;
  }
  if (idle) {
    try {
      idle();
    } catch (...) {
    }
  }
}

void TelemetryFileWorker::setIdleWork(std::function<void()> work) {
  std::lock_guard lock(_mutex);
  _idleWork = std::move(work);
}

void TelemetryFileWorker::finish() {
  std::lock_guard finishing(_finishMutex);
  {
    std::lock_guard lock(_mutex);
    if (_finished) return;
    _stopping = true;
    _wake.notify_one();
  }
  if (_thread.joinable()) _thread.join();
  std::lock_guard lock(_mutex);
  _finished = true;
}

void TelemetryFileWorker::waitUntilIdle() {
  std::unique_lock lock(_mutex);
  _drained.wait(lock, [this] { return _finished || (_queue.empty() && !_running); });
}

void TelemetryFileWorker::loop() {
  std::unique_lock lock(_mutex);
  for (;;) {
    if (!_queue.empty()) {
      // Everything queued so far is taken at once and run in order without the lock, so a burst
      // of hand-overs meets the lock held by this thread once per batch, not once per piece.
      std::deque<std::function<void()>> batch;
      batch.swap(_queue);
      _running = true;
      lock.unlock();
      for (std::function<void()>& work : batch) {
        try {
          work();
        } catch (...) {
          // The work reports its own failures; the queue goes on.
        }
        work = nullptr;
      }
      batch.clear();
      lock.lock();
      _running = false;
      _dirty = true;
      if (_queue.empty()) _drained.notify_all();
      continue;
    }
    const bool stopping = _stopping;
    if (_dirty && (stopping || !_wake.wait_for(lock, std::chrono::milliseconds(_idleDelayMs),
                                               [this] { return !_queue.empty() || _stopping; }))) {
      // Quiet for the idle delay (or finishing): sync what the work wrote.
      _dirty = false;
      std::function<void()> idle = _idleWork;
      lock.unlock();
      if (idle) {
        try {
          idle();
        } catch (...) {
        }
      }
      lock.lock();
      continue;
    }
    if (stopping) return;
    if (!_dirty) _wake.wait(lock, [this] { return !_queue.empty() || _stopping; });
  }
}

std::function<QCoro::Task<void>(std::function<void()>)> telemetryThreadFileWorker(
    std::shared_ptr<TelemetryFileWorker> worker, Scheduler& scheduler) {
  return [worker = std::move(worker), &scheduler](std::function<void()> work) {
    return runOnThread(worker, scheduler, std::move(work));
  };
}

}  // namespace kivo
