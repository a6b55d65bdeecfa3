/*
 * Tests the listener notifier. Listeners run in the order they were added, removal takes effect at
 * once even mid-dispatch, and a listener added during a round waits for the next one. Disposing or
 * destroying the notifier mid-dispatch ends the round. The fixture wraps each listener so it
 * records its name in `calls`. Counter shows a coroutine checking a liveness token after a
 * scheduled sleep, so it does nothing once its owner is disposed or destroyed.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <memory>

#include "engine/async/change_notifier.h"
#include "engine/async/scheduler.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

class ChangeNotifierTest : public ::testing::Test {
 protected:
  // Returns the listener's id; the extra action runs after the name is recorded, so a listener
  // that removes or disposes still shows in `calls`.
  quint64 add(const QString& name, std::function<void()> also = {}) {
    return notifier->addListener([this, name, also] {
      calls << name;
      if (also) also();
    });
  }

  // Held by pointer so a listener can destroy the notifier mid-dispatch.
  std::unique_ptr<ChangeNotifier> notifier = std::make_unique<ChangeNotifier>();
  QStringList calls;
};

TEST_F(ChangeNotifierTest, CallsListenersInOrderOfAdditionUntilRemoved) {
  add("a");
  const quint64 b = add("b");
  add("c");
  EXPECT_TRUE(notifier->hasListeners());
  notifier->notifyListeners();
  notifier->removeListener(b);
  // Removing an id twice, or one never issued, changes nothing: the second round calls only a and
  // c.
  notifier->removeListener(b);
  notifier->removeListener(12345);
  notifier->notifyListeners();
  EXPECT_EQ(calls, (QStringList{"a", "b", "c", "a", "c"}));
}

TEST_F(ChangeNotifierTest, RemovalDuringDispatchTakesEffectAtOnce) {
  quint64 later = 0;
  quint64 self = 0;
  self = add("remover", [&] {
    notifier->removeListener(later);
    // "later" goes before its turn, so it never runs; "remover" runs only in the first round.
    notifier->removeListener(self);
  });
  later = add("later");
  add("other");
  notifier->notifyListeners();
  notifier->notifyListeners();
  EXPECT_EQ(calls, (QStringList{"remover", "other", "other"}));
}

TEST_F(ChangeNotifierTest, ListenerAddedDuringDispatchWaitsForTheNextRound) {
  bool added = false;
  add("adder", [&] {
    // The guard adds "new" once; it first runs in the second round, after "adder".
    if (!added) add("new");
    added = true;
  });
  notifier->notifyListeners();
  EXPECT_EQ(calls, QStringList{"adder"});
  notifier->notifyListeners();
  EXPECT_EQ(calls, (QStringList{"adder", "adder", "new"}));
}

TEST_F(ChangeNotifierTest, NothingIsCalledAfterDispose) {
  add("a", [&] { notifier->dispose(); });
  add("b");
  const LivenessToken alive = notifier->aliveToken();
  EXPECT_TRUE(alive);
  notifier->notifyListeners();
  EXPECT_EQ(calls, QStringList{"a"}) << "dispose during dispatch stops the round";
  EXPECT_TRUE(notifier->isDisposed());
  EXPECT_FALSE(notifier->hasListeners());
  EXPECT_FALSE(alive);

  // After dispose, addListener returns 0 and registers nothing.
  EXPECT_EQ(notifier->addListener([] {}), 0u);
  notifier->notifyListeners();
  notifier->dispose();
  EXPECT_EQ(calls, QStringList{"a"});
}

TEST_F(ChangeNotifierTest, ListenerMayDestroyTheNotifier) {
  add("a", [&] { notifier.reset(); });
  add("b");
  const LivenessToken alive = notifier->aliveToken();
  notifier->notifyListeners();
  EXPECT_EQ(calls, QStringList{"a"});
  EXPECT_FALSE(alive);
}

// A service that notifies after an asynchronous step, the way the connection model does.
class Counter : public ChangeNotifier {
 public:
  explicit Counter(Scheduler& scheduler) : scheduler_(scheduler) {}
  QCoro::Task<void> refresh(int* steps) {
    const LivenessToken alive = aliveToken();
    co_await sleep(scheduler_, 100);
    if (!alive) co_return;  // disposed or destroyed while waiting: touch nothing
    ++value;
    ++*steps;
    notifyListeners();
  }
  int value = 0;

 private:
  Scheduler& scheduler_;
};

TEST(LivenessTokenTest, CoroutineStopsWhenItsOwnerIsDisposedOrDestroyed) {
  ManualScheduler scheduler;
  int steps = 0;

  auto kept = std::make_unique<Counter>(scheduler);
  auto disposed = std::make_unique<Counter>(scheduler);
  auto destroyed = std::make_unique<Counter>(scheduler);
  auto a = observeTask(kept->refresh(&steps));
  auto b = observeTask(disposed->refresh(&steps));
  auto c = observeTask(destroyed->refresh(&steps));
  disposed->dispose();
  destroyed.reset();

  // Past the 100 sleep all three coroutines finish, but only kept passes its liveness check, so
  // steps is 1.
  scheduler.advance(100);
  EXPECT_TRUE(a.isDone() && b.isDone() && c.isDone());
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(kept->value, 1);
  EXPECT_EQ(disposed->value, 0);
  EXPECT_FALSE(LivenessToken().isAlive());
}

}  // namespace
}  // namespace kivo
