/*
 * Tests the scheduler layer. ManualScheduler keeps a virtual wall clock and elapsed clock that
 * move only through runUntilIdle, advance, jump and setNow, while Timer handles stop a timer on
 * cancel, destruction or move-assignment. sleep is built on those timers, and QtScheduler runs the
 * same interface on the real Qt event loop. The manual tests fix the order rules: posted work goes
 * before timers, equal due times keep scheduling order, and work posted from a timer drains before
 * the next timer. The real-loop tests pump events under a guard timer and send callback exceptions
 * to the unhandled-error hook.
 */
#include "engine/async/scheduler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <QThread>
#include <coroutine>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/async/tasks.h"
#include "engine/errors.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

// The wall clock and the elapsed clock start from different values, so each expectation shows
// which clock it read.
constexpr qint64 kStartNow = ManualScheduler::kDefaultNow;
// ManualScheduler's starting elapsed value as the expectations assume it; every elapsed check
// below adds an offset to it.
constexpr qint64 kStartElapsed = 1'000'000;

TEST(ManualSchedulerTest, PostedWorkRunsBeforeTimersAndEqualDueTimesKeepSchedulingOrder) {
  ManualScheduler scheduler;
  QStringList order;
  Timer late = scheduler.after(10, [&] { order << "late-a"; });
  Timer early = scheduler.after(5, [&] { order << "early"; });
  Timer late2 = scheduler.after(10, [&] { order << "late-b"; });
  // A zero delay still creates a timer, so it waits for advance like the others.
  Timer now = scheduler.after(0, [&] { order << "timer-0"; });
  scheduler.post([&] { order << "posted"; });

  // runUntilIdle drains posted work only; even the 0 ms timer does not fire here.
  scheduler.runUntilIdle();
  EXPECT_EQ(order, QStringList{"posted"}) << "runUntilIdle must not move timers";

  // Timers fire by due time (0, 5, 10, 10), and the two 10 ms timers keep creation order: late-a
  // before late-b.
  scheduler.advance(10);
  EXPECT_EQ(order, (QStringList{"posted", "timer-0", "early", "late-a", "late-b"}));
}

TEST(ManualSchedulerTest, WorkPostedFromATimerRunsBeforeTheNextTimer) {
  ManualScheduler scheduler;
  QStringList order;
  Timer first = scheduler.after(10, [&] {
    order << "first";
    // The chain of posted work drains completely before second runs, though second has the same
    // due time as first.
    scheduler.post([&] {
      order << "posted-by-first";
      scheduler.post([&] { order << "posted-by-posted"; });
    });
  });
  Timer second = scheduler.after(10, [&] { order << "second"; });
  scheduler.advance(10);
  EXPECT_EQ(order, (QStringList{"first", "posted-by-first", "posted-by-posted", "second"}));
}

TEST(ManualSchedulerTest, AdvanceSetsBothClocksToEachDueInstant) {
  ManualScheduler scheduler;
  std::vector<std::pair<qint64, qint64>> seen;  // (now, elapsed) inside each callback
  auto record = [&] { seen.emplace_back(scheduler.now(), scheduler.elapsed()); };
  Timer a = scheduler.after(25, record);
  Timer b = scheduler.after(10, record);
  // Fires at 40 and 80 within the 100 ms advance and is next due at 120.
  Timer repeating = scheduler.every(40, record);
  // A timer started from a callback counts from that callback's instant.
  Timer nested;
  // c fires at 30 and starts a 5 ms timer, so nested is due at 35 and runs within the same
  // advance.
  Timer c = scheduler.after(30, [&] { nested = scheduler.after(5, record); });

  scheduler.advance(100);
  // Callbacks at 10 (b), 25 (a), 35 (nested), 40 and 80 (repeating); both clocks read each due
  // instant, not the advance target.
  const std::vector<std::pair<qint64, qint64>> expected = {
      {kStartNow + 10, kStartElapsed + 10}, {kStartNow + 25, kStartElapsed + 25},
      {kStartNow + 35, kStartElapsed + 35}, {kStartNow + 40, kStartElapsed + 40},
      {kStartNow + 80, kStartElapsed + 80},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(scheduler.now(), kStartNow + 100);
  EXPECT_EQ(scheduler.elapsed(), kStartElapsed + 100);
  // Only the repeating timer is left: due at 120, which is 20 ms after the clocks' 100.
  EXPECT_EQ(scheduler.nextTimerDelay(), 20);
}

TEST(ManualSchedulerTest, JumpMovesClocksFirstThenFiresOverdueTimersOnce) {
  ManualScheduler scheduler;
  std::vector<qint64> oneShotAt, repeatingAt;
  Timer oneShot = scheduler.after(100, [&] { oneShotAt.push_back(scheduler.elapsed()); });
  Timer repeating = scheduler.every(30, [&] { repeatingAt.push_back(scheduler.elapsed()); });
  qint64 nowInCallback = 0;
  Timer probe = scheduler.after(1, [&] { nowInCallback = scheduler.now(); });

  // The probe was due at 1, yet it already reads now as start + 500, because jump moves the clocks
  // before it runs overdue timers.
  scheduler.jump(500);
  EXPECT_EQ(nowInCallback, kStartNow + 500) << "the clocks move before anything runs";
  EXPECT_EQ(oneShotAt, std::vector<qint64>{kStartElapsed + 500});
  // The repeating timer had missed 16 periods (500 / 30), and it fires once instead of catching
  // up.
  EXPECT_EQ(repeatingAt, std::vector<qint64>{kStartElapsed + 500}) << "fires once, not 16 times";
  EXPECT_FALSE(oneShot.isActive());
  EXPECT_TRUE(repeating.isActive());

  // Rescheduled from the new time: next at +530.
  scheduler.advance(29);
  // 529 ms after the start, one short of the next period.
  EXPECT_EQ(repeatingAt.size(), 1u);
  scheduler.advance(1);
  EXPECT_EQ(repeatingAt, (std::vector<qint64>{kStartElapsed + 500, kStartElapsed + 530}));
}

TEST(ManualSchedulerTest, SetNowMovesOnlyTheWallClock) {
  ManualScheduler scheduler;
  int fired = 0;
  Timer timer = scheduler.after(10, [&] { ++fired; });
  // Moves only the wall clock, by 3,600,000 ms; timers follow the elapsed clock, so the 10 ms
  // timer still needs a full 10 ms of advance.
  scheduler.setNow(kStartNow + 3'600'000);
  scheduler.advance(9);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(scheduler.elapsed(), kStartElapsed + 9);
  // advance moves the wall clock as well, so it reads the set value plus 9.
  EXPECT_EQ(scheduler.now(), kStartNow + 3'600'009);
}

// Every way of stopping a timer, on a one-shot and a repeating one.
struct CancelCase {
  // Printed by PrintTo and used as the instantiated test's name.
  const char* name;
  bool repeating;
  // Returns how the timer is stopped; receives the handle and the scheduler.
  void (*stop)(std::unique_ptr<Timer>& handle, ManualScheduler& scheduler);
  // When true, stop runs in the timer's own callback on its first firing, so exactly one call is
  // expected.
  bool stopsInsideCallback;
};

// gtest prints the parameter with this, showing only the case name.
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class TimerCancellationTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(TimerCancellationTest, StoppedTimerNeverRunsAgainAndReleasesItsCallback) {
  const CancelCase& c = GetParam();
  ManualScheduler scheduler;
  // On the heap so stop can destroy the handle through reset, including from inside its own
  // callback.
  auto handle = std::make_unique<Timer>();
  int calls = 0;
  // The callback holds a copy; the weak_ptr expires only once the scheduler has released that
  // callback.
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> capturedWatch = captured;
  auto callback = [&, captured] {
    ++calls;
    if (c.stopsInsideCallback) c.stop(handle, scheduler);
  };
  *handle = c.repeating ? scheduler.every(10, std::move(callback))
                        : scheduler.after(10, std::move(callback));
  // Drops the test's own reference, so the callback's copy is the last owner.
  captured.reset();
  EXPECT_TRUE(handle->isActive());
  EXPECT_EQ(scheduler.pendingTimers(), 1);

  if (!c.stopsInsideCallback) {
    c.stop(handle, scheduler);
    EXPECT_TRUE(capturedWatch.expired()) << "a stopped timer must drop its callback at once";
  }
  // 100 ms spans ten periods, so a repeating timer that was not stopped would show up in calls.
  scheduler.advance(100);

  EXPECT_EQ(calls, c.stopsInsideCallback ? 1 : 0);
  EXPECT_EQ(scheduler.pendingTimers(), 0);
  EXPECT_FALSE(scheduler.nextTimerDelay().has_value());
  EXPECT_TRUE(capturedWatch.expired());
}

// MoveAssignOverIt checks that assigning a new timer to the handle stops the old one; the new 1000
// ms timer is then cancelled too, so pendingTimers can reach zero. The InOwnCallback cases stop
// the timer during its first and only run.
INSTANTIATE_TEST_SUITE_P(
    AllWays, TimerCancellationTest,
    ::testing::Values(
        CancelCase{"Cancel", false, [](auto& h, auto&) { h->cancel(); }, false},
        CancelCase{"CancelRepeating", true, [](auto& h, auto&) { h->cancel(); }, false},
        CancelCase{"Destroy", false, [](auto& h, auto&) { h.reset(); }, false},
        CancelCase{"DestroyRepeating", true, [](auto& h, auto&) { h.reset(); }, false},
        CancelCase{"MoveAssignOverIt", true,
                   [](auto& h, auto& s) {
                     *h = s.after(1000, [] {});
                     (*h).cancel();
                   },
                   false},
        CancelCase{"CancelInOwnCallback", false, [](auto& h, auto&) { h->cancel(); }, true},
        CancelCase{"CancelRepeatingInOwnCallback", true, [](auto& h, auto&) { h->cancel(); }, true},
        CancelCase{"DestroyRepeatingInOwnCallback", true, [](auto& h, auto&) { h.reset(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimerTest, MoveAssignmentCancelsTheOldTimerAndKeepsTheNewOne) {
  ManualScheduler scheduler;
  QStringList fired;
  Timer timer = scheduler.after(10, [&] { fired << "old"; });
  // Assigning over the live 10 ms timer stops it, so "old" never fires.
  timer = scheduler.after(20, [&] { fired << "new"; });
  Timer moved = std::move(timer);
  EXPECT_FALSE(timer.isActive());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(moved.isActive());
  scheduler.advance(30);
  EXPECT_EQ(fired, QStringList{"new"});
  // A one-shot timer is inactive once it has fired.
  EXPECT_FALSE(moved.isActive());
}

TEST(TimerTest, TimerOutlivingItsSchedulerCancelsSafely) {
  auto scheduler = std::make_unique<ManualScheduler>();
  Timer timer = scheduler->after(10, [] {});
  // The scheduler is destroyed before the handle; cancel and the handle's later destruction must
  // still work with no scheduler.
  scheduler.reset();
  timer.cancel();
  EXPECT_FALSE(timer.isActive());
}

// ---------------------------------------------------------------------------------------------

QCoro::Task<qint64> sleepThenReport(ManualScheduler& scheduler, qint64 ms) {
  co_await sleep(scheduler, ms);
  co_return scheduler.elapsed();
}

TEST(SleepTest, ResumesAfterTheDelayInVirtualTime) {
  ManualScheduler scheduler;
  auto observer = observeTask(sleepThenReport(scheduler, 1500));
  // One millisecond short of the delay; the next millisecond resumes the coroutine, which reports
  // the elapsed clock.
  scheduler.advance(1499);
  EXPECT_FALSE(observer.isDone());
  scheduler.advance(1);
  ASSERT_TRUE(observer.isDone());
  EXPECT_EQ(observer.value(), kStartElapsed + 1500);
}

// A coroutine whose owner may destroy it while it is suspended (QCoro tasks never do).
struct OwnedCoroutine {
  // Runs eagerly up to the first await and parks at the final suspend point, so the handle stays
  // valid for the destructor whether the body finished or is still suspended.
  struct promise_type {
    OwnedCoroutine get_return_object() {
      return OwnedCoroutine{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit OwnedCoroutine(std::coroutine_handle<promise_type> h) : handle(h) {}
  // Clears the source's handle so only one owner destroys the frame.
  OwnedCoroutine(OwnedCoroutine&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  ~OwnedCoroutine() {
    if (handle) handle.destroy();
  }
  std::coroutine_handle<promise_type> handle;
};

OwnedCoroutine sleepThenSet(Scheduler& scheduler, bool& flag) {
  co_await sleep(scheduler, 1000);
  flag = true;
}

TEST(SleepTest, DestroyingTheSuspendedCoroutineCancelsItsTimer) {
  ManualScheduler scheduler;
  bool resumed = false;
  // Starting eagerly, the coroutine reaches the sleep and leaves one timer pending.
  auto coroutine = std::make_unique<OwnedCoroutine>(sleepThenSet(scheduler, resumed));
  EXPECT_EQ(scheduler.pendingTimers(), 1);
  // Destroying the frame destroys the suspended sleep, which must cancel its timer.
  coroutine.reset();
  EXPECT_EQ(scheduler.pendingTimers(), 0);
  scheduler.advance(5000);
  EXPECT_FALSE(resumed);
}

// ---------------------------------------------------------------------------------------------

// Pumps the real event loop until `done` or until a 5 s guard timer gives up. The guard has a
// scheduler of its own so that a broken scheduler under test cannot disable it.
void pumpUntil(const std::function<bool()>& done) {
  QtScheduler guardScheduler;
  bool gaveUp = false;
  // If the guard fires first, the loop ends and the ASSERT below reports the hang.
  Timer guard = guardScheduler.after(5000, [&] { gaveUp = true; });
  while (!done() && !gaveUp) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  ASSERT_FALSE(gaveUp) << "the real loop never delivered";
}

TEST(QtSchedulerTest, TimersAndPostedWorkRunOnTheRealLoop) {
  QtScheduler scheduler;
  QStringList order;
  // Cancelled below before the loop ever runs, so "cancelled" must never appear.
  Timer cancelled = scheduler.after(1, [&] { order << "cancelled"; });
  Timer fires = scheduler.after(20, [&] { order << "after"; });
  int ticks = 0;
  Timer repeating;
  // The handle exists before the callback, so the callback can cancel its own timer through the
  // reference on the third tick.
  repeating = scheduler.every(2, [&] {
    if (++ticks == 3) repeating.cancel();
  });
  scheduler.post([&] { order << "posted"; });
  cancelled.cancel();
  EXPECT_TRUE(order.isEmpty()) << "post never runs synchronously";

  pumpUntil([&] { return order.contains("after") && ticks >= 3; });
  // The posted work runs before the 20 ms timer.
  EXPECT_EQ(order, (QStringList{"posted", "after"}));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(fires.isActive());
  EXPECT_FALSE(repeating.isActive());
}

TEST(QtSchedulerTest, PostFromAnotherThreadRunsOnTheMainLoopEvenWhenCreatedThere) {
  std::unique_ptr<QtScheduler> scheduler;
  // The scheduler is built on a thread that then exits, yet work posted to it must still run on
  // the main thread.
  std::thread worker([&] { scheduler = std::make_unique<QtScheduler>(); });
  worker.join();
  QThread* ranOn = nullptr;
  std::thread poster([&] { scheduler->post([&] { ranOn = QThread::currentThread(); }); });
  poster.join();
  pumpUntil([&] { return ranOn != nullptr; });
  EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}

// An exception must never unwind through the Qt event loop: every kind of callback reports it to
// the unhandled-error hook and the loop (including a repeating timer) goes on.
TEST(QtSchedulerTest, ThrowingCallbacksGoToTheUnhandledErrorHookAndTheLoopGoesOn) {
  QStringList reported;
  TaskErrorHandler previous =
      setUnhandledTaskErrorHandler([&](std::exception_ptr error) { reported << errorText(error); });
  QtScheduler scheduler;
  scheduler.post([] { throw std::runtime_error("posted failed"); });
  Timer once = scheduler.after(1, [] { throw std::runtime_error("timer failed"); });
  int ticks = 0;
  Timer repeating;
  repeating = scheduler.every(2, [&] {
    if (++ticks == 3) repeating.cancel();
    // Throws even on the tick that cancels, so three ticks give three reports.
    throw std::runtime_error("tick failed");
  });
  bool laterRan = false;
  // Fires after the throwing callbacks and shows the loop is still delivering.
  Timer later = scheduler.after(15, [&] { laterRan = true; });

  pumpUntil([&] { return laterRan && ticks >= 3; });
  // Put back before the expectations, so later tests get the previous handler.
  setUnhandledTaskErrorHandler(std::move(previous));
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(laterRan);
  EXPECT_EQ(reported.count("posted failed"), 1);
  EXPECT_EQ(reported.count("timer failed"), 1);
  EXPECT_EQ(reported.count("tick failed"), 3);
}

}  // namespace
}  // namespace kivo
