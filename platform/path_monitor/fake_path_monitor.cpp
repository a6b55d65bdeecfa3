/*
 * A hand-driven path monitor whose paths, handler and queue all go to a shared PathDelivery; it
 * only adds started and cancelled flags, under its own mutex, for tests to read.
 */
#include "platform/path_monitor/fake_path_monitor.h"

namespace kivo {

FakePathMonitor::FakePathMonitor() : delivery_(std::make_shared<PathDelivery>()) {}

// Queued deliveries keep the PathDelivery alive, so cancelling stops them from calling the handler
// after the monitor is gone.
FakePathMonitor::~FakePathMonitor() { delivery_->cancel(); }

void FakePathMonitor::setPath(const NetworkPath& path) { delivery_->publish(path); }

bool FakePathMonitor::isStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakePathMonitor::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void FakePathMonitor::setUpdateHandler(Handler handler) {
  delivery_->setHandler(std::move(handler));
}

void FakePathMonitor::start(SerialQueue& queue) {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  delivery_->start(queue);
}

void FakePathMonitor::cancel() {
  // Waits for a handler call already running on the queue.
  delivery_->cancel();
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

std::optional<NetworkPath> FakePathMonitor::currentPath() const { return delivery_->current(); }

}  // namespace kivo
