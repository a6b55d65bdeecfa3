// The worker that takes large-document work off the UI thread: the thread pool's runs the work on
// another thread and resumes the caller on the loop with the value or the work's exception.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QThread>
#include <stdexcept>

#include "engine/async/worker.h"
#include "engine/errors.h"

namespace kivo {
namespace {

// QCoro::waitFor never returns when the task throws, so the outcome is carried out by hand.
struct Outcome {
  std::optional<int> value;
  QString error;
  QThread* workThread = nullptr;
  QThread* resumedOn = nullptr;
};

QCoro::Task<void> compute(const Worker& worker, bool fail, Outcome& outcome) {
  try {
    QCoro::Task<int> running = onWorker<int>(worker, [fail, &outcome] {
      outcome.workThread = QThread::currentThread();
      if (fail) throw Exception(QStringLiteral("document refused"));
      return 42;
    });
    outcome.value = co_await running;
  } catch (const Exception& error) {
    outcome.error = error.message();
  }
  outcome.resumedOn = QThread::currentThread();
}

TEST(WorkerTest, ThreadPoolRunsTheWorkElsewhereAndAnswersOnTheLoop) {
  const Worker worker = threadPoolWorker(Scheduler::main());
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing work" : "working work");
    Outcome outcome;
    QCoro::waitFor(compute(worker, fail, outcome));
    EXPECT_NE(outcome.workThread, nullptr);
    EXPECT_NE(outcome.workThread, QThread::currentThread());
    EXPECT_EQ(outcome.resumedOn, QThread::currentThread());
    if (fail) {
      EXPECT_FALSE(outcome.value.has_value());
      EXPECT_EQ(outcome.error, QStringLiteral("document refused"));
    } else {
      EXPECT_EQ(outcome.value, 42);
      EXPECT_TRUE(outcome.error.isEmpty());
    }
  }
}

TEST(WorkerTest, AnEmptyWorkerRunsTheWorkOnTheCallersThread) {
  Outcome outcome;
  QCoro::waitFor(compute(Worker(), false, outcome));
  EXPECT_EQ(outcome.workThread, QThread::currentThread());
  EXPECT_EQ(outcome.value, 42);
}

}  // namespace
}  // namespace kivo
