/*
 * Stores the process-wide receiver of errors from detached work behind a mutex and hands each
 * reported error to it, or to a qWarning line when none is installed; also lets a SerialChain be
 * awaited.
 */
#include "engine/async/tasks.h"

#include <QDebug>
#include <mutex>

namespace kivo {

namespace {

std::mutex& handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

TaskErrorHandler& installedHandler() {
  static TaskErrorHandler handler;
  return handler;
}

void logUnhandled(std::exception_ptr error) {
  qWarning().noquote() << "Unhandled error in detached task:" << errorText(error);
}

}  // namespace

TaskErrorHandler setUnhandledTaskErrorHandler(TaskErrorHandler handler) {
  std::lock_guard lock(handlerMutex());
  return std::exchange(installedHandler(), std::move(handler));
}

void reportUnhandledTaskError(std::exception_ptr error) {
  TaskErrorHandler handler;
  {
    std::lock_guard lock(handlerMutex());
    // Copied under the lock, so a handler swapped in meanwhile cannot change the one running.
    handler = installedHandler();
  }
  // Called outside the lock: the handler may itself install another handler.
  if (handler) {
    handler(error);
  } else {
    logUnhandled(error);
  }
}

QCoro::Task<void> SerialChain::drain() {
  // Copied at call time, so operations queued later are not waited for; an empty chain finishes at
  // once.
  SharedTask<void> tail = tail_;
  if (tail.isValid()) co_await tail;
}

}  // namespace kivo
