#pragma once
// Work that must not hold the UI thread (parsing, checking and building large documents, writing
// their text): a Worker runs it elsewhere and resumes the caller on the loop once it is done. The
// work's exception reaches the caller.

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/async/scheduler.h"

namespace kivo {

using Worker = std::function<QCoro::Task<void>(std::function<void()>)>;

// Runs the work on a thread of Qt's global pool; the caller resumes through `scheduler` (which
// must outlive the work).
Worker threadPoolWorker(Scheduler& scheduler);

// Runs the work at once on the calling thread.
QCoro::Task<void> runInline(std::function<void()> work);

// `work`'s value, computed through `worker` (inline when `worker` is empty).
template <typename T>
QCoro::Task<T> onWorker(const Worker& worker, std::function<T()> work) {
  // Shared with the work, which may outlive a caller that stopped waiting.
  auto result = std::make_shared<std::optional<T>>();
  std::function<void()> job = [result, work = std::move(work)] { result->emplace(work()); };
  QCoro::Task<void> done = worker ? worker(std::move(job)) : runInline(std::move(job));
  co_await done;
  co_return std::move(**result);
}

}  // namespace kivo
