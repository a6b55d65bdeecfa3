#pragma once
// The telemetry journal's own thread: file work runs there one piece after another, in the order
// it was handed over, so that recording costs the UI thread only the hand-over. The thread takes
// everything queued at once and runs it as one batch. Syncing to disk is batched too: the idle
// work (the journal's sync) runs once the queue has been quiet for a short while, and once more
// when the worker finishes. At a clean exit every worker finishes: whatever was queued is written
// and synced before the process ends.

#include <QCoro/QCoroTask>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo {

class Scheduler;

class TelemetryFileWorker {
 public:
  // How long the queue stays quiet before the idle work runs.
  static constexpr int kIdleDelayMs = 500;

  explicit TelemetryFileWorker(int idleDelayMs = kIdleDelayMs);
  // Finishes the worker (see finish()).
  ~TelemetryFileWorker();
  TelemetryFileWorker(const TelemetryFileWorker&) = delete;
  TelemetryFileWorker& operator=(const TelemetryFileWorker&) = delete;

  // The process's worker for the journal: made on first use and finished at a clean exit (when
  // the application object goes and, failing that, when the process exits).
  static std::shared_ptr<TelemetryFileWorker> shared();

  // Queues `work` behind everything handed over before. Its exceptions are its own business: the
  // worker drops them. After finish() the work runs at once on the calling thread.
  void post(std::function<void()> work);
  // Runs on the worker after work, once nothing new has come for the idle delay, and at finish.
  // Set it before posting work.
  void setIdleWork(std::function<void()> work);

  // Runs everything queued, then the idle work, and stops the thread. Blocks until done; safe to
  // call more than once.
  void finish();
  // Blocks until everything handed over before has run (the idle work need not have run).
  void waitUntilIdle();

 private:
  void loop();

  const int _idleDelayMs;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::condition_variable _drained;
  std::deque<std::function<void()>> _queue;
  std::function<void()> _idleWork;
  bool _running = false;  // a piece of work is being run
  bool _dirty = false;    // work ran since the idle work last ran
  bool _stopping = false;
  bool _finished = false;
  std::mutex _finishMutex;  // one finish at a time
  std::thread _thread;
};

// A journal file worker for the telemetry service: hands each piece of work to `worker`; the
// returned task ends on `scheduler`'s loop once the work has run, with its exception if it threw.
std::function<QCoro::Task<void>(std::function<void()>)> telemetryThreadFileWorker(
    std::shared_ptr<TelemetryFileWorker> worker, Scheduler& scheduler);

}  // namespace kivo
