#include "engine/async/worker.h"

#include <QThreadPool>
#include <exception>
#include <memory>

#include "engine/async/tasks.h"

namespace kivo {

Worker threadPoolWorker(Scheduler& scheduler) {
  return [&scheduler](std::function<void()> work) -> QCoro::Task<void> {
    Completer<void> done(scheduler);
    QThreadPool::globalInstance()->start([&scheduler, done, work = std::move(work)]() mutable {
      std::exception_ptr failure;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      // The work's own objects are released here, off the loop; the caller hears on the loop.
      work = nullptr;
      scheduler.post([done, failure]() mutable {
        if (failure) {
          done.completeError(failure);
        } else {
          done.complete();
        }
      });
    });
    co_await done.future();
  };
}

QCoro::Task<void> runInline(std::function<void()> work) {
  work();
  co_return;
}

}  // namespace kivo
