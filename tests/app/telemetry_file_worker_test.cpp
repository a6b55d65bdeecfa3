// The journal's worker thread: work runs in the order it was handed over, a failing piece does not
// stop the queue, the idle work (the batched sync) runs after the work it follows and at finish,
// and work handed over after the finish still runs.

#include "app/services/telemetry/telemetry_file_worker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo {
namespace {

TEST(TelemetryFileWorkerTest, RunsEverythingInOrderAndSyncsAfterTheLastPieceAtFinish) {
  // Only the worker thread touches `log` until finish() has returned.
  std::vector<std::string> log;
  TelemetryFileWorker worker(/*idleDelayMs=*/60'000);
  worker.setIdleWork([&log] { log.push_back("sync"); });
  constexpr int kPieces = 500;
  for (int i = 0; i < kPieces; ++i) {
    worker.post([&log, i] {
      log.push_back(std::to_string(i));
      if (i % 7 == 0) throw std::runtime_error("disk full");
    });
  }
  worker.finish();

  ASSERT_EQ(log.size(), std::size_t(kPieces + 1));
  for (int i = 0; i < kPieces; ++i) EXPECT_EQ(log[i], std::to_string(i));
  EXPECT_EQ(log.back(), "sync");

  // After the finish, work runs at once on the caller, followed by the sync.
  worker.post([&log] { log.push_back("late"); });
  ASSERT_EQ(log.size(), std::size_t(kPieces + 3));
  EXPECT_EQ(log[kPieces + 1], "late");
  EXPECT_EQ(log[kPieces + 2], "sync");
  worker.finish();  // a second finish changes nothing
  EXPECT_EQ(log.size(), std::size_t(kPieces + 3));
}

TEST(TelemetryFileWorkerTest, WaitUntilIdleReturnsOnceTheQueueIsEmpty) {
  std::vector<int> done;
  TelemetryFileWorker worker;
  for (int i = 0; i < 100; ++i) worker.post([&done, i] { done.push_back(i); });
  worker.waitUntilIdle();
  EXPECT_EQ(done.size(), 100u);
  EXPECT_EQ(done.back(), 99);
}

// Work handed over while a piece runs, while the thread waits out its idle delay and after the
// idle work has run is all taken up, whichever of these the thread is in when it arrives.
TEST(TelemetryFileWorkerTest, WorkHandedOverInEveryStateOfTheThreadIsRun) {
  for (const int idleDelayMs : {0, 60'000}) {
    std::vector<int> done;
    TelemetryFileWorker worker(idleDelayMs);
    int syncs = 0;
    worker.setIdleWork([&syncs] { ++syncs; });
    std::mutex gate;
    std::unique_lock held(gate);
    worker.post([&gate, &done] {
      std::lock_guard passing(gate);
      done.push_back(0);
    });
    for (int i = 1; i <= 3; ++i) worker.post([&done, i] { done.push_back(i); });
    held.unlock();
    worker.waitUntilIdle();
    for (int round = 4; round < 40; ++round) {
      worker.post([&done, round] { done.push_back(round); });
      worker.waitUntilIdle();
    }
    ASSERT_EQ(done.size(), 40u) << idleDelayMs;
    for (int i = 0; i < 40; ++i) EXPECT_EQ(done[std::size_t(i)], i);
    worker.finish();
    EXPECT_GE(syncs, 1);
  }
}

}  // namespace
}  // namespace kivo
