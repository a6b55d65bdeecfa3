/*
 * A single worker thread drains a FIFO of closures that share one mutex. async appends an item and
 * counts it as submitted. run pops one item at a time, runs it with the lock released, then counts
 * it as completed and wakes waiters. flush waits until the completed count reaches the submitted
 * count it saw. The destructor sets stopping_, wakes the worker and joins it once the queue is
 * empty.
 */
#include "platform/dispatch/serial_queue.h"

#include <QtDebug>
#include <exception>

namespace kivo {

SerialQueue::SerialQueue(QString label) : label_(std::move(label)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    ++submitted_;
  }
  wake_.notify_one();
}

void SerialQueue::flush() {
  if (isCurrent()) {
    qWarning("SerialQueue %s: flush() from its own worker ignored", qUtf8Printable(label_));
    return;
  }
  std::unique_lock lock(mutex_);
  // Counters rather than queue emptiness: items run in order, so once completed_ reaches the
  // submitted_ read here, every earlier item has finished, while later submissions raise
  // submitted_ but not target.
  const std::uint64_t target = submitted_;
  idle_.wait(lock, [this, target] { return completed_ >= target; });
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
    if (work_.empty()) return;  // stopping, and everything queued has run
    auto next = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    try {
      if (next) next();
    } catch (const std::exception& e) {
      qCritical("SerialQueue %s: work threw: %s", qUtf8Printable(label_), e.what());
    } catch (...) {
      qCritical("SerialQueue %s: work threw a non-standard exception", qUtf8Printable(label_));
    }
    next = nullptr;  // release captures before reporting completion
    lock.lock();
    ++completed_;
    idle_.notify_all();
  }
}

}  // namespace kivo
