#include "platform/dispatch/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo {
namespace {

TEST(SerialQueueTest, RunsWorkInOrderOnOneWorkerThread) {
  SerialQueue queue(QStringLiteral("test.order"));
  std::vector<int> seen;  // touched only by the worker until flush() returns
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 500; ++i) {
    queue.async([&, i] {
      seen.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  queue.flush();
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SerialQueueTest, FlushIsNotHeldUpByWorkQueuedAfterIt) {
  std::atomic<bool> keepGoing{true};
  std::atomic<int> rounds{0};
  std::function<void()> spin;
  SerialQueue queue(QStringLiteral("test.busy"));  // declared last: drained before the rest goes
  // Work that keeps re-queueing itself: the queue is never empty, yet flush() must return.
  spin = [&] {
    ++rounds;
    if (keepGoing) queue.async(spin);
  };
  queue.async(spin);
  queue.flush();
  EXPECT_GE(rounds.load(), 1);
  keepGoing = false;
}

TEST(SerialQueueTest, SurvivesThrowingWorkAndFlushFromItsOwnWorker) {
  SerialQueue queue(QStringLiteral("test.faults"));
  bool ranAfter = false;
  bool wasCurrent = false;
  queue.async([] { throw std::runtime_error("boom"); });
  queue.async([&] {
    wasCurrent = queue.isCurrent();
    queue.flush();  // would wait on itself forever
  });
  queue.async([&] { ranAfter = true; });
  queue.flush();
  EXPECT_TRUE(ranAfter);
  EXPECT_TRUE(wasCurrent);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, DestructorRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue(QStringLiteral("test.shutdown"));
    for (int i = 0; i < 100; ++i) queue.async([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace kivo
