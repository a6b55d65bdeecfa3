#pragma once
// A serial work queue: one worker thread runs submitted work one item at a time, in order.
// Completion callbacks that touch state hop back to the main loop through the Scheduler.

#include <QString>

#include <condition_variable>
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
  void async(std::function<void()> work);
  // Blocks until everything submitted before the call has run (tests and shutdown).
  void flush();

 private:
  void run();
  QString label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> work_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kivo
