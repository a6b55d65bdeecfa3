// The guard that ends a model's flow after an await: a flow that still holds goes on, one whose
// model went or that was overtaken ends quietly, and a step's failure reaches the flow only while
// the flow still holds.

#include "app/state/flow_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/async/scheduler.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

// The guard holds while the model's liveness flag is alive and current is true. steps records
// which code after each await actually ran.
struct Fixture {
  ManualScheduler scheduler;
  LivenessFlag model;
  bool current = true;
  std::vector<QString> steps;

  // Each call builds a fresh guard that reads current through this pointer at each check, so the
  // fixture must outlive every flow that uses its guards.
  FlowGuard guard() {
    return FlowGuard(model.token(), [this] { return current; });
  }
};

// Wraps a completer's future in a task, so twoSteps can guard a task for its first step and a bare
// future for its second.
QCoro::Task<int> answerLater(Completer<int> answer) { co_return co_await answer.future(); }

// The pushes to steps run only if the guard let the preceding await resume.
QCoro::Task<int> twoSteps(Fixture& f, Completer<int> first, Completer<int> second) {
  const FlowGuard guard = f.guard();
  const int a = co_await guard(answerLater(first));
  f.steps.push_back(QStringLiteral("after first"));
  const int b = co_await guard(second.future());
  f.steps.push_back(QStringLiteral("after second"));
  co_return a + b;
}

TEST(FlowGuard, AFlowGoesOnWhileItHoldsAndEndsQuietlyWhenItStopsHolding) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> betweenSteps;
    int result;
    std::vector<QString> steps;
  };
  const Case cases[] = {
      {"holds", [](Fixture&) {}, 3, {"after first", "after second"}},
      {"model gone", [](Fixture& f) { f.model.kill(); }, -1, {}},
      {"overtaken", [](Fixture& f) { f.current = false; }, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Completer<int> first(f.scheduler), second(f.scheduler);
    // runFlow gives -1 as the result when the flow ends quietly, and observeTask lets the test
    // read the outcome afterwards.
    auto flow = observeTask(runFlow(twoSteps(f, first, second), -1));
    // The condition changes before the first step completes, so the guard sees the change when
    // that await resumes.
    c.betweenSteps(f);
    first.complete(1);
    f.scheduler.runUntilIdle();
    // Only the holding flow gets a second answer. The others must already be done with the second
    // completer left pending, which shows an ended flow does not wait on it.
    if (c.result == 3) second.complete(2);
    f.scheduler.runUntilIdle();
    ASSERT_TRUE(flow.isDone());
    EXPECT_EQ(flow.value(), c.result);
    EXPECT_EQ(f.steps, c.steps);
  }
}

QCoro::Task<QString> failingStep(Fixture& f, Completer<int> step) {
  const FlowGuard guard = f.guard();
  try {
    co_await guard(step.future());
  } catch (...) {
    // Lets a flow's ending pass out of the catch-all, so only a real step failure is handled here.
    rethrowIfFlowEnded();
    co_return QStringLiteral("failure handled");
  }
  co_return QStringLiteral("no failure");
}

TEST(FlowGuard, AStepFailureReachesTheFlowOnlyWhileItHolds) {
  for (const bool overtaken : {false, true}) {
    SCOPED_TRACE(overtaken);
    Fixture f;
    Completer<int> step(f.scheduler);
    auto flow = observeTask(runFlow(failingStep(f, step), QStringLiteral("ended")));
    // The flow is overtaken before the error arrives, so the failure is dropped and runFlow's
    // "ended" value comes back.
    f.current = !overtaken;
    step.completeError(std::make_exception_ptr(std::runtime_error("boom")));
    f.scheduler.runUntilIdle();
    ASSERT_TRUE(flow.isDone());
    EXPECT_EQ(flow.value(),
              overtaken ? QStringLiteral("ended") : QStringLiteral("failure handled"));
  }
}

QCoro::Task<int> pauseTwice(Fixture& f) {
  const FlowGuard guard = f.guard();
  co_await guard.pause(f.scheduler, 100);
  f.steps.push_back(QStringLiteral("after first pause"));
  co_await guard.pause(f.scheduler, 100);
  f.steps.push_back(QStringLiteral("after second pause"));
  co_return 1;
}

TEST(FlowGuard, APauseThroughTheGuardEndsTheFlowWhenItNoLongerHolds) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> duringFirstPause;
    int result;
    std::vector<QString> steps;
  };
  const Case cases[] = {
      {"holds", [](Fixture&) {}, 1, {"after first pause", "after second pause"}},
      {"model gone", [](Fixture& f) { f.model.kill(); }, -1, {}},
      {"overtaken", [](Fixture& f) { f.current = false; }, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto flow = observeTask(runFlow(pauseTwice(f), -1));
    // Stops one millisecond short of the first 100 ms pause, then changes the condition while the
    // pause is still running.
    f.scheduler.advance(99);
    EXPECT_FALSE(flow.isDone());
    c.duringFirstPause(f);
    f.scheduler.advance(1);
    if (c.result == -1) {
      // The flow ends when its pause is over, not before.
      ASSERT_TRUE(flow.isDone());
    } else {
      EXPECT_EQ(f.steps, std::vector<QString>{QStringLiteral("after first pause")});
      // The holding flow needs another 100 ms to finish its second pause.
      f.scheduler.advance(100);
    }
    ASSERT_TRUE(flow.isDone());
    EXPECT_EQ(flow.value(), c.result);
    EXPECT_EQ(f.steps, c.steps);
  }
}

QCoro::Task<QString> endedByAnInnerGuard(Fixture& f, Completer<int> step, bool& innerHolds) {
  // The narrowed guard holds only while both the fixture's conditions and innerHolds are true.
  const FlowGuard inner = f.guard().narrowed([&innerHolds] { return innerHolds; });
  try {
    // The inner guard ends the flow, and that ending travels through the outer guard, which still
    // holds. rethrowIfFlowEnded then passes it on, so the result is "ended", not "failure
    // handled".
    co_await f.guard()(inner(step.future()));
  } catch (...) {
    rethrowIfFlowEnded();
    co_return QStringLiteral("failure handled");
  }
  co_return QStringLiteral("went on");
}

TEST(FlowGuard, AnEndFromAnInnerGuardPassesThroughAnOuterGuardThatStillHolds) {
  Fixture f;
  bool innerHolds = true;
  Completer<int> step(f.scheduler);
  auto flow =
      observeTask(runFlow(endedByAnInnerGuard(f, step, innerHolds), QStringLiteral("ended")));
  innerHolds = false;
  step.complete(1);
  f.scheduler.runUntilIdle();
  ASSERT_TRUE(flow.isDone());
  EXPECT_EQ(flow.value(), QStringLiteral("ended"));
}

TEST(FlowGuard, ANarrowedGuardEndsWithEitherCondition) {
  Fixture f;
  bool part = true;
  const FlowGuard narrow = f.guard().narrowed([&part] { return part; });
  EXPECT_TRUE(narrow.holds());
  part = false;
  EXPECT_FALSE(narrow.holds());
  // Narrowing leaves the original conditions untouched: a fresh guard from the fixture still
  // holds.
  EXPECT_TRUE(f.guard().holds());
  part = true;
  f.current = false;
  EXPECT_FALSE(narrow.holds());
  // check() throws FlowEnded once the guard no longer holds.
  EXPECT_THROW(narrow.check(), FlowEnded);
}

}  // namespace
}  // namespace kivo
