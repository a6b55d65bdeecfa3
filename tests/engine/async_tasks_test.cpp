/*
 * Exercises the task primitives on a ManualScheduler, whose clock moves only when a test calls
 * advance or runUntilIdle, so each test picks the exact moment timers fire and queued resumptions
 * run. Small coroutine helpers build inner tasks that sleep on that clock and then return a value
 * or throw. observeTask wraps each outer task so its done state, value or error text can be
 * checked between clock steps. The sections cover withTimeout, Completer and SharedTask,
 * SerialChain ordering, detach error routing, and runTask's handling of a task that cannot end.
 * ScopedUnhandledTaskErrors gathers the texts of errors that reach the unhandled-error handler, so
 * tests can assert that none leaked.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <QtGlobal>
#include <memory>
#include <stdexcept>

#include "engine/async/tasks.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

// The optional finished flag lets a test see that an inner task ran to its end even after an outer
// wrapper had already answered without it.
QCoro::Task<int> valueAfter(Scheduler& scheduler, qint64 ms, int value, bool* finished = nullptr) {
  co_await sleep(scheduler, ms);
  if (finished) *finished = true;
  co_return value;
}

// Throws a StateError, whose text the tests expect to read as "Bad state: " followed by the
// message, once the sleep ends.
QCoro::Task<int> failAfter(Scheduler& scheduler, qint64 ms, QString message,
                           bool* finished = nullptr) {
  co_await sleep(scheduler, ms);
  if (finished) *finished = true;
  throw StateError(message);
}

QCoro::Task<void> voidAfter(Scheduler& scheduler, qint64 ms) { co_await sleep(scheduler, ms); }

QCoro::Task<int> readyValue(int value) { co_return value; }

// Wraps a SharedTask in a plain Task so observeTask can follow it; each call makes one more
// independent awaiter of the same shared result.
template <typename T>
QCoro::Task<T> awaitShared(SharedTask<T> shared) {
  co_return co_await shared;
}

// ---------------------------------------------------------------------------------------------

struct TimeoutCase {
  const char* name;
  qint64 innerMs;
  bool innerFails;
  QString expectedError;  // empty: the inner value 7 comes through
};

// Makes gtest print only the case name in parameter and failure output, instead of a dump of the
// struct.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class WithTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {
 protected:
  ManualScheduler scheduler;
  // Declared in the fixture so it covers the whole test body, including the late inner outcomes
  // after the outer task is gone.
  ScopedUnhandledTaskErrors unhandled;
};

TEST_P(WithTimeoutTest, FirstOfResultAndLimitWinsAndLateOutcomesAreDropped) {
  const TimeoutCase& c = GetParam();
  // The limit is in milliseconds; 45'000 ms is what kTimeoutText shows as 0:00:45.000000.
  constexpr qint64 kLimit = 45'000;
  bool innerFinished = false;
  auto inner = c.innerFails ? failAfter(scheduler, c.innerMs, "inner", &innerFinished)
                            : valueAfter(scheduler, c.innerMs, 7, &innerFinished);
  auto outer = observeTask(withTimeout(scheduler, std::move(inner), kLimit, "startVPN timed out"));

  // Whichever comes first decides the outcome: for ValueBeforeLimit (100 ms) decidedAt is 100 and
  // the value 7 wins, while for LateValue (60'000 ms) decidedAt is 45'000 and the timeout wins.
  const qint64 decidedAt = std::min(c.innerMs, kLimit);
  // Stopping one millisecond short shows that nothing settles early; the next single millisecond
  // must settle it.
  scheduler.advance(decidedAt - 1);
  EXPECT_FALSE(outer.isDone());
  scheduler.advance(1);
  ASSERT_TRUE(outer.isDone());
  if (c.expectedError.isEmpty()) {
    EXPECT_EQ(outer.value(), 7);
  } else {
    EXPECT_EQ(outer.errorText(), c.expectedError);
  }

  // The outer task is finished and gone; the inner one still runs to its end without harm.
  scheduler.advance(60'000);
  // By now 105'000 ms have passed in total, more than the 60'000 ms of the slowest inner task, so
  // every case has reached its end.
  EXPECT_TRUE(innerFinished);
  EXPECT_EQ(scheduler.pendingTimers(), 0) << "the limit timer must not outlive the result";
  // A late outcome, such as LateError's throw after the timeout, must be dropped quietly rather
  // than reported as unhandled.
  EXPECT_TRUE(unhandled.texts.isEmpty()) << unhandled.texts.join('\n').toStdString();
}

// The duration is printed as hours, minutes, seconds and microseconds, followed by the message
// given to withTimeout.
const QString kTimeoutText = "TimeoutException after 0:00:45.000000: startVPN timed out";

// The last argument names each instance after its case, so a failure reads, for example,
// Outcomes/WithTimeoutTest.X/LateError.
INSTANTIATE_TEST_SUITE_P(Outcomes, WithTimeoutTest,
                         ::testing::Values(TimeoutCase{"ValueBeforeLimit", 100, false, {}},
                                           TimeoutCase{"ErrorBeforeLimit", 100, true,
                                                       "Bad state: inner"},
                                           TimeoutCase{"LateValue", 60'000, false, kTimeoutText},
                                           TimeoutCase{"LateError", 60'000, true, kTimeoutText}),
                         [](const auto& info) { return std::string(info.param.name); });

// runTask rethrows the outer task's exception here; the TimeoutException keeps the limit (2500 ms)
// and the message apart from its formatted text.
TEST(WithTimeoutMiscTest, TimeoutIsATimeoutExceptionWithItsDuration) {
  ManualScheduler scheduler;
  try {
    runTask(scheduler, withTimeout(scheduler, valueAfter(scheduler, 10'000, 1), 2500, "read"));
    FAIL() << "expected a timeout";
  } catch (const TimeoutException& error) {
    EXPECT_EQ(error.durationMs(), 2500);
    EXPECT_EQ(error.message(), "read");
    EXPECT_EQ(error.typeName(), "TimeoutException");
  }
  scheduler.advance(10'000);  // let the inner work end
}

// A task that is already finished when it is wrapped is answered at once, and no limit timer is
// left behind.
TEST(WithTimeoutMiscTest, FinishedTaskAnswersAtOnceWithoutATimer) {
  ManualScheduler scheduler;
  auto outer = observeTask(withTimeout(scheduler, readyValue(3), 1000, "x"));
  ASSERT_TRUE(outer.isDone());
  EXPECT_EQ(outer.value(), 3);
  EXPECT_EQ(scheduler.pendingTimers(), 0);
}

TEST(WithTimeoutMiscTest, VoidTasks) {
  ManualScheduler scheduler;
  // The 10 ms task beats the 20 ms limit, while the 30 ms task below loses to it.
  EXPECT_NO_THROW(runTask(scheduler, withTimeout(scheduler, voidAfter(scheduler, 10), 20, "v")));
  auto late = observeTask(withTimeout(scheduler, voidAfter(scheduler, 30), 20, "v"));
  scheduler.advance(20);
  EXPECT_EQ(late.errorText(), "TimeoutException after 0:00:00.020000: v");
  // Brings the clock to 40 ms, past the 30 ms inner sleep, so that task ends before the scheduler
  // is destroyed.
  scheduler.advance(20);
}

// ---------------------------------------------------------------------------------------------

QCoro::Task<void> awaitThenFlag(SharedTask<int> shared, bool& flag) {
  co_await shared;
  flag = true;
}

TEST(CompleterTest, EveryAwaiterGetsTheValueOnALaterTurn) {
  ManualScheduler scheduler;
  Completer<int> completer(scheduler);
  bool resumed = false;
  auto flagged = observeTask(awaitThenFlag(completer.future(), resumed));
  std::vector<TaskObserver<int>> awaiters;
  // Three more awaiters of one future, to show that a single result fans out to all of them.
  for (int i = 0; i < 3; ++i) awaiters.push_back(observeTask(awaitShared(completer.future())));

  completer.complete(7);
  EXPECT_TRUE(completer.isCompleted());
  EXPECT_FALSE(resumed) << "awaiters must not run inside complete()";

  // The resumptions that complete() queued run only here.
  scheduler.runUntilIdle();
  EXPECT_TRUE(resumed);
  for (const auto& awaiter : awaiters) EXPECT_EQ(awaiter.value(), 7);

  // An awaiter arriving after the result gets it without waiting.
  auto late = observeTask(awaitShared(completer.future()));
  ASSERT_TRUE(late.isDone());
  EXPECT_EQ(late.value(), 7);
}

TEST(CompleterTest, ErrorReachesEveryAwaiter) {
  ManualScheduler scheduler;
  Completer<QString> completer(scheduler);
  auto a = observeTask(awaitShared(completer.future()));
  auto b = observeTask(awaitShared(completer.future()));
  // A single exception_ptr is handed to both awaiters, and each one sees the same text.
  completer.completeError(std::make_exception_ptr(StateError("no read")));
  scheduler.runUntilIdle();
  EXPECT_EQ(a.errorText(), "Bad state: no read");
  EXPECT_EQ(b.errorText(), "Bad state: no read");
}

TEST(CompleterTest, OnlyTheFirstCompletionCounts) {
  ManualScheduler scheduler;
  Completer<int> completer(scheduler);
  // The copy shares the original's state, so completing either one completes both, and
  // copy.isCompleted() is true although only the first completion counts.
  Completer<int> copy = completer;
  auto awaiter = observeTask(awaitShared(completer.future()));
  completer.complete(1);
  copy.complete(2);
  completer.completeError(std::make_exception_ptr(StateError("late")));
  scheduler.runUntilIdle();
  EXPECT_EQ(awaiter.value(), 1);
  EXPECT_TRUE(copy.isCompleted());

  // The void specialisation follows the same rule: the error comes first, so the later complete()
  // is ignored.
  Completer<void> done(scheduler);
  auto voidAwaiter = observeTask(awaitShared(done.future()));
  done.completeError(std::make_exception_ptr(StateError("first")));
  done.complete();
  scheduler.runUntilIdle();
  EXPECT_EQ(voidAwaiter.errorText(), "Bad state: first");
}

TEST(SharedTaskTest, AwaitingAnEmptySharedTaskIsAStateError) {
  // A default-constructed SharedTask has nothing to await, so the awaiter fails at once, without
  // any scheduler turn.
  auto awaiter = observeTask(awaitShared(SharedTask<int>()));
  ASSERT_TRUE(awaiter.isDone());
  EXPECT_EQ(awaiter.errorText(), "Bad state: awaited an empty SharedTask");
}

// starts counts how often the body ran, which proves that fromTask ran the operation once for all
// three callers.
QCoro::Task<int> countedRead(Scheduler& scheduler, int& starts, bool fail) {
  ++starts;
  co_await sleep(scheduler, 50);
  if (fail) throw SocketException("reset");
  co_return 42;
}

TEST(SharedTaskTest, FromTaskRunsOneOperationThatManyCallersJoin) {
  // The same flow runs once succeeding and once failing; SCOPED_TRACE labels any failure with the
  // pass it came from.
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    ManualScheduler scheduler;
    int starts = 0;
    auto shared = SharedTask<int>::fromTask(scheduler, countedRead(scheduler, starts, fail));
    std::vector<TaskObserver<int>> callers;
    for (int i = 0; i < 3; ++i) callers.push_back(observeTask(awaitShared(shared)));
    EXPECT_FALSE(shared.isCompleted());

    scheduler.advance(50);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(shared.isCompleted());
    for (const auto& caller : callers) {
      if (fail) {
        EXPECT_EQ(caller.errorText(), "SocketException: reset");
      } else {
        EXPECT_EQ(caller.value(), 42);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------

QCoro::Task<int> loggedStep(Scheduler& scheduler, QStringList& log, QString name, qint64 ms,
                            bool fail) {
  // The start and end entries show whether steps overlapped, and the returned value is the sleep
  // itself, for example 300 for step a.
  log << name + ":start";
  co_await sleep(scheduler, ms);
  log << name + ":end";
  if (fail) throw StateError(name);
  co_return int(ms);
}

TEST(SerialChainTest, RunsInCallOrderAndIsolatesFailures) {
  ManualScheduler scheduler;
  SerialChain chain(scheduler);
  QStringList log;
  // run takes a factory, and the chain calls it only when the previous operation has ended; the
  // log below shows that only a has started.
  auto a = observeTask(chain.run([&] { return loggedStep(scheduler, log, "a", 300, false); }));
  auto b = observeTask(chain.run([&] { return loggedStep(scheduler, log, "b", 100, true); }));
  // Spells out the result type for run explicitly, a second way of calling it.
  auto c = observeTask(chain.run<int>([&] { return loggedStep(scheduler, log, "c", 200, false); }));
  // Throws before it even returns a task.
  auto d = observeTask(chain.run([]() -> QCoro::Task<int> { throw ArgumentError("sync"); }));
  // A std::function factory returning a void task, a third form run accepts.
  std::function<QCoro::Task<void>()> voidOp = [&] { return voidAfter(scheduler, 10); };
  auto e = observeTask(chain.run(voidOp));
  // drain finishes only once every operation queued before it has ended.
  auto drained = observeTask(chain.drain());
  EXPECT_EQ(log, QStringList{"a:start"}) << "the first operation starts at once, alone";

  // 600 ms is 300 + 100 + 200, the sleeps of a, b and c; e's 10 ms sleep starts only after c ends,
  // so e and drain are still waiting.
  scheduler.advance(600);
  EXPECT_FALSE(e.isDone());
  EXPECT_FALSE(drained.isDone());
  driveUntilDone(scheduler, drained);

  // b's failure does not stop c, and d, which threw before returning a task, leaves nothing in the
  // log.
  EXPECT_EQ(log, (QStringList{"a:start", "a:end", "b:start", "b:end", "c:start", "c:end"}));
  EXPECT_EQ(a.value(), 300);
  EXPECT_EQ(b.errorText(), "Bad state: b");
  EXPECT_EQ(c.value(), 200);
  EXPECT_EQ(d.errorText(), "Invalid argument(s): sync");
  EXPECT_TRUE(e.hasValue());
}

TEST(SerialChainTest, DrainOfAnIdleChainFinishesAtOnce) {
  ManualScheduler scheduler;
  SerialChain chain(scheduler);
  EXPECT_TRUE(observeTask(chain.drain()).isDone());
  // A chain that has run an operation and become idle again lets drain finish at once, just as a
  // fresh chain does.
  EXPECT_EQ(runTask(scheduler, chain.run([&] { return valueAfter(scheduler, 5, 1); })), 1);
  scheduler.runUntilIdle();
  EXPECT_TRUE(observeTask(chain.drain()).isDone());
}

// Destroying the chain while two operations are queued must not cancel them; the second still runs
// after the first.
TEST(SerialChainTest, QueuedOperationsFinishAfterTheChainIsDestroyed) {
  ManualScheduler scheduler;
  auto chain = std::make_unique<SerialChain>(scheduler);
  auto first = observeTask(chain->run([&] { return valueAfter(scheduler, 10, 1); }));
  auto second = observeTask(chain->run([&] { return valueAfter(scheduler, 10, 2); }));
  chain.reset();
  driveUntilDone(scheduler, second);
  EXPECT_EQ(first.value(), 1);
  EXPECT_EQ(second.value(), 2);
}

// ---------------------------------------------------------------------------------------------

TEST(DetachTest, ErrorsGoToOnErrorOrElseToTheProcessHandler) {
  ManualScheduler scheduler;
  ScopedUnhandledTaskErrors unhandled;
  QStringList handled;
  // Turns each error into its text so the list can be compared directly.
  auto onError = [&](std::exception_ptr error) { handled << errorText(error); };
  detach(failAfter(scheduler, 10, "with handler"), onError);
  detach(failAfter(scheduler, 20, "without handler"));
  // A task that succeeds does not call onError, so handled holds only the failure that had a
  // handler.
  detach(valueAfter(scheduler, 5, 1), onError);
  detach(voidAfter(scheduler, 5));
  // A handler that fails itself still leaves a trace.
  detach(failAfter(scheduler, 30, "first"),
         [](std::exception_ptr) { throw StateError("handler broke"); });
  // Nothing has run yet, because every task is waiting on the clock.
  EXPECT_TRUE(handled.isEmpty());

  // 30 ms covers every delay used above: 5, 10, 20 and 30 ms.
  scheduler.advance(30);
  EXPECT_EQ(handled, QStringList{"Bad state: with handler"});
  // Ordered by timer, at 20 ms and then 30 ms; when the handler itself throws, its own error is
  // reported, not the task's "first".
  EXPECT_EQ(unhandled.texts,
            (QStringList{"Bad state: without handler", "Bad state: handler broke"}));
}

// A global, because QtMessageHandler is a plain function pointer and cannot capture the test's
// list.
QStringList* capturedWarnings = nullptr;
void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
  // Other message types are ignored, so only warnings are counted.
  if (type == QtWarningMsg && capturedWarnings) *capturedWarnings << text;
}

TEST(DetachTest, DefaultHandlerLogsTheErrorText) {
  ManualScheduler scheduler;
  // Passing an empty handler selects the default one; the previous handler is kept so it can be
  // restored below.
  auto previous = setUnhandledTaskErrorHandler({});
  QStringList warnings;
  capturedWarnings = &warnings;
  const QtMessageHandler previousLogger = qInstallMessageHandler(captureWarning);
  detach(failAfter(scheduler, 1, "lost"));
  scheduler.advance(1);
  // Restored before the assertions, because a failing ASSERT_EQ returns early and would otherwise
  // leave the capture installed for later tests.
  qInstallMessageHandler(previousLogger);
  capturedWarnings = nullptr;
  setUnhandledTaskErrorHandler(std::move(previous));
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings.front().contains("Bad state: lost")) << warnings.front().toStdString();
}

// ---------------------------------------------------------------------------------------------

TEST(TaskTestUtilsTest, RunTaskReportsATaskThatCanNeverEnd) {
  ManualScheduler scheduler;
  Completer<int> never(scheduler);
  // With no timer pending and the completer never completed, nothing can ever resume the awaiter,
  // and runTask reports that as logic_error.
  EXPECT_THROW(runTask(scheduler, awaitShared(never.future())), std::logic_error);
  Timer heartbeat = scheduler.every(1000, [] {});
  // The repeating heartbeat keeps the scheduler from going idle, so this call passes 10'000 as a
  // further argument and still expects logic_error.
  EXPECT_THROW(runTask(scheduler, awaitShared(never.future()), 10'000), std::logic_error);
  never.complete(0);  // lets the abandoned awaiters end
  scheduler.runUntilIdle();
}

}  // namespace
}  // namespace kivo
