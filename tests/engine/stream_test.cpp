/*
 * Tests StreamController and the subscriptions its stream hands out, driven by a ManualScheduler.
 * Each add, addError and close is delivered as posted work, so listeners see nothing until the
 * scheduler runs. A listener sees only events added after it subscribed. A cancelled subscription
 * drops even events already posted. The controller's onListen and onCancel hooks follow the move
 * from no listeners to some and back.
 */
#include "engine/async/stream.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "engine/errors.h"

namespace kivo {
namespace {

class StreamTest : public ::testing::Test {
 protected:
  // Records everything one listener receives as text.
  StreamSubscription record(QStringList& into) {
    // Each call makes a new listener that captures the list by reference, so the list must outlive
    // the subscription.
    return controller.stream().listen(
        [&into](const int& value) { into << QString::number(value); },
        [&into](std::exception_ptr error) { into << "error:" + errorText(error); },
        [&into] { into << "done"; });
  }

  // Declared before the controller, which takes it.
  ManualScheduler scheduler;
  StreamController<int> controller{scheduler};
};

TEST_F(StreamTest, DeliveryIsPostedInOrderToEveryListener) {
  QStringList first, second;
  auto a = record(first);
  auto b = record(second);
  controller.add(1);
  controller.addError(std::make_exception_ptr(StateError("broken")));
  controller.add(2);
  EXPECT_TRUE(first.isEmpty()) << "add() must never deliver synchronously";

  scheduler.runUntilIdle();
  // errorText adds the "Bad state: " prefix to a StateError's message.
  const QStringList expected{"1", "error:Bad state: broken", "2"};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

TEST_F(StreamTest, EventsWithoutListenerAreDroppedNotReplayed) {
  // No listener yet, so this event is dropped, not kept for later.
  controller.add(1);
  QStringList got;
  auto subscription = record(got);
  controller.add(2);
  scheduler.runUntilIdle();
  EXPECT_EQ(got, QStringList{"2"});
}

TEST_F(StreamTest, CancelDropsEventsAlreadyPosted) {
  QStringList cancelled, kept;
  auto a = record(cancelled);
  auto b = record(kept);
  controller.add(1);
  // The event 1 is already posted, yet cancelling still keeps it from this listener.
  a.cancel();
  a.cancel();  // idempotent
  EXPECT_FALSE(a.isActive());
  controller.add(2);
  scheduler.runUntilIdle();
  EXPECT_TRUE(cancelled.isEmpty());
  EXPECT_EQ(kept, (QStringList{"1", "2"}));
}

TEST_F(StreamTest, ListenerCancellingAnotherDuringDeliveryStopsItAtOnce) {
  QStringList second;
  StreamSubscription b;
  // b is declared first so a's callback can cancel it; delivering 1 to a cancels b before b's copy
  // runs.
  auto a = controller.stream().listen([&](const int&) { b.cancel(); });
  b = record(second);
  controller.add(1);
  scheduler.runUntilIdle();
  EXPECT_TRUE(second.isEmpty());
}

TEST_F(StreamTest, HooksFireForTheFirstListenerAndWhenTheLastLeaves) {
  QStringList hooks;
  controller.setOnListen([&] { hooks << "listen"; });
  controller.setOnCancel([&] { hooks << "cancel"; });
  QStringList ignored;
  auto a = record(ignored);
  auto b = record(ignored);
  // onListen fires only for the first listener, not for the second.
  EXPECT_EQ(hooks, QStringList{"listen"});
  EXPECT_TRUE(controller.hasListener());
  a.cancel();
  EXPECT_EQ(hooks, QStringList{"listen"});
  b.cancel();
  EXPECT_EQ(hooks, (QStringList{"listen", "cancel"}));
  EXPECT_FALSE(controller.hasListener());
  auto c = record(ignored);
  // Subscribing again after the last listener left fires onListen again.
  EXPECT_EQ(hooks, (QStringList{"listen", "cancel", "listen"}));
}

TEST_F(StreamTest, CloseDeliversDoneOnceAndEndsTheStream) {
  QStringList got;
  auto subscription = record(got);
  controller.add(1);
  // The second close and the later add change nothing; closing detaches the listener at once,
  // before done is delivered.
  controller.close();
  controller.close();
  controller.add(2);
  EXPECT_TRUE(controller.isClosed());
  EXPECT_FALSE(controller.hasListener());
  scheduler.runUntilIdle();
  EXPECT_EQ(got, (QStringList{"1", "done"}));

  QStringList late;
  auto lateSubscription = record(late);
  EXPECT_TRUE(late.isEmpty()) << "done for a late listener is posted too";
  scheduler.runUntilIdle();
  EXPECT_EQ(late, QStringList{"done"});
}

TEST_F(StreamTest, CancelBeforeThePostedDoneDropsIt) {
  QStringList got;
  auto subscription = record(got);
  controller.close();
  // Cancelling before the scheduler runs drops the posted done as well.
  subscription.cancel();
  scheduler.runUntilIdle();
  EXPECT_TRUE(got.isEmpty());
}

}  // namespace
}  // namespace kivo
