#pragma once
// A serial work queue: one worker thread runs submitted work one item at a time, in order.
// Completion callbacks that touch state hop back to the main loop through the Scheduler.

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kivo {

class SerialQueue {
 public:
  explicit SerialQueue(QString label);
  ~SerialQueue();  // runs what is queued, then stops the worker
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const QString& label() const { return label_; }
  // Queues `work`; safe from any thread, including from work running on this queue. An exception
  // that escapes `work` is logged and the queue carries on with the next item.
  void async(std::function<void()> work);
  // Blocks until everything submitted before the call has run (tests and shutdown). Work submitted
  // meanwhile by other threads does not hold it up. Called from the queue's own worker it returns
  // at once, since waiting there could never end.
  void flush();
  // True when called from work running on this queue.
  bool isCurrent() const;

 private:
  void run();
  QString label_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> work_;
  std::uint64_t submitted_ = 0;
  std::uint64_t completed_ = 0;
  bool stopping_ = false;
  std::thread worker_;  // last: it starts running once everything above is initialised
};

}  // namespace kivo
