#pragma once
// A path monitor driven by hand, for tests and whole-system tests.

#include <memory>

#include "platform/path_monitor/path_monitor.h"

namespace kivo {

class FakePathMonitor : public PathMonitor {
 public:
  FakePathMonitor();
  ~FakePathMonitor() override;
  FakePathMonitor(const FakePathMonitor&) = delete;
  FakePathMonitor& operator=(const FakePathMonitor&) = delete;

  // Makes `path` current and, once started, delivers it to the handler on the queue. Every call
  // is delivered, also a repeat of the same path.
  void setPath(const NetworkPath& path);
  bool isStarted() const;
  bool isCancelled() const;

  void setUpdateHandler(Handler handler) override;
  void start(SerialQueue& queue) override;
  void cancel() override;
  std::optional<NetworkPath> currentPath() const override;

 private:
  std::shared_ptr<PathDelivery> delivery_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool cancelled_ = false;
};

}  // namespace kivo
