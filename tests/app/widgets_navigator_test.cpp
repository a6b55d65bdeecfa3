/*
 * Tests the Navigator page stack. push and pop change the top page and emit currentChanged; a
 * popped page is hidden at once and deleted later; popUntilRoot and replaceRoot reshape the stack;
 * a page deleted from outside, or a dialog open over a page, leaves with it. Each push returns a
 * SharedTask<void> that the tests see completed once the page has left. The fixture records every
 * page passed to currentChanged, in order, and runDeferredDeletes runs pending deleteLater calls
 * so QPointers can be checked for null.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <memory>
#include <vector>

#include "app/widgets/app_bar.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/navigator.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

// Sends only DeferredDelete events, for every receiver; other posted events stay queued.
void runDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class NavigatorTest : public ::testing::Test {
 protected:
  NavigatorTest() {
    // The scheduler is declared before the navigator, so it is destroyed after it, since members
    // go in reverse order.
    navigator = std::make_unique<Navigator>(nullptr, scheduler);
    navigator->resize(400, 600);
    QObject::connect(navigator.get(), &Navigator::currentChanged,
                     [this](QWidget* page) { changes.push_back(page); });
  }

  // Pages are parentless labels named after themselves. They are held through QPointer so a test
  // can see when the navigator has deleted one.
  QPointer<QWidget> page(const char* name) {
    auto* widget = new QLabel(QString::fromLatin1(name));
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
  }

  ManualScheduler scheduler;
  std::unique_ptr<Navigator> navigator;
  // Raw pointers in the order they were emitted; the QPointers convert to raw pointers when the
  // tests compare against them.
  std::vector<QWidget*> changes;
};

TEST_F(NavigatorTest, PushAndPopShowTheTopPageAndDeletePoppedPagesLater) {
  auto root = page("root");
  auto second = page("second");
  auto third = page("third");
  navigator->push(root);
  navigator->push(second);
  const SharedTask<void> thirdGone = navigator->push(third);

  EXPECT_EQ(navigator->depth(), 3);
  EXPECT_EQ(navigator->current(), third);
  EXPECT_EQ(navigator->root(), root);
  // Each push emits once, with the page it pushed.
  EXPECT_EQ(changes, (std::vector<QWidget*>{root, second, third}));

  ASSERT_TRUE(navigator->pop());
  EXPECT_EQ(navigator->current(), second);
  EXPECT_EQ(changes.back(), second);
  // The popped page's task is already complete on this turn, before the page is deleted.
  EXPECT_TRUE(thirdGone.isCompleted());
  // Still alive on this turn (a page may pop itself from its own slot), gone on the next.
  EXPECT_FALSE(third.isNull());
  EXPECT_FALSE(third->isVisible());
  runDeferredDeletes();
  EXPECT_TRUE(third.isNull());

  ASSERT_TRUE(navigator->pop());
  // Popping while only the root is left returns false and leaves the stack as it was.
  EXPECT_FALSE(navigator->pop()) << "the root is never popped";
  EXPECT_FALSE(navigator->canPop());
  runDeferredDeletes();
  EXPECT_TRUE(second.isNull());
  EXPECT_FALSE(root.isNull());
  EXPECT_EQ(navigator->current(), root);
}

TEST_F(NavigatorTest, PopUntilRootRemovesEveryPageAboveTheRootAtOnce) {
  auto root = page("root");
  navigator->push(root);
  std::vector<QPointer<QWidget>> above{page("a"), page("b"), page("c")};
  std::vector<SharedTask<void>> gone;
  for (auto& p : above) gone.push_back(navigator->push(p));
  // Cleared so that only what popUntilRoot emits is counted.
  changes.clear();

  navigator->popUntilRoot();

  EXPECT_EQ(navigator->depth(), 1);
  EXPECT_EQ(navigator->current(), root);
  EXPECT_EQ(changes, (std::vector<QWidget*>{root})) << "one change, straight to the root";
  // Every page above the root has completed its task.
  for (const auto& task : gone) EXPECT_TRUE(task.isCompleted());
  runDeferredDeletes();
  for (const auto& p : above) EXPECT_TRUE(p.isNull());

  navigator->popUntilRoot();
  EXPECT_EQ(changes.size(), 1u) << "nothing to pop, nothing changes";
}

TEST_F(NavigatorTest, ReplaceRootKeepsPushedPagesOnTop) {
  auto activation = page("activation");
  auto settings = page("settings");
  auto home = page("home");
  navigator->push(activation);
  navigator->push(settings);
  changes.clear();

  // Replacing the root under a pushed page keeps the depth at 2 and the top unchanged, so nothing
  // is emitted; the old root is deleted later.
  navigator->replaceRoot(home);
  EXPECT_EQ(navigator->depth(), 2);
  EXPECT_EQ(navigator->root(), home);
  EXPECT_EQ(navigator->current(), settings);
  EXPECT_TRUE(changes.empty()) << "the visible page did not change";
  runDeferredDeletes();
  EXPECT_TRUE(activation.isNull());

  navigator->pop();
  EXPECT_EQ(navigator->current(), home);

  auto update = page("update");
  // When the root is the only page, replacing it changes the current page and emits the new one.
  navigator->replaceRoot(update);
  EXPECT_EQ(navigator->current(), update);
  EXPECT_EQ(changes.back(), update);
}

// Pages made in the navigator's page parent (so that joining the stack does not move them) behave
// as any other: hidden until they are the top, shown when they are, deleted when they leave.
TEST_F(NavigatorTest, PagesMadeInThePageParentJoinTheStackInPlace) {
  navigator->show();
  // Pages made with pageParent() as their parent are already children of the navigator's page
  // area, and a new one stays hidden until it becomes the top.
  QPointer<QWidget> spinner = new QLabel(QStringLiteral("spinner"), navigator->pageParent());
  navigator->replaceRoot(spinner);
  QPointer<QWidget> home = new QLabel(QStringLiteral("home"), navigator->pageParent());
  EXPECT_FALSE(home->isVisible()) << "a page being made is not shown over the current one";
  navigator->replaceRoot(home);
  EXPECT_EQ(navigator->current(), home);
  EXPECT_TRUE(home->isVisible());
  QPointer<QWidget> settings = new QLabel(QStringLiteral("settings"), navigator->pageParent());
  navigator->push(settings);
  EXPECT_TRUE(settings->isVisible());
  EXPECT_FALSE(home->isVisible());
  navigator->pop();
  EXPECT_TRUE(home->isVisible());
  runDeferredDeletes();
  // The root that was replaced and the page that was popped are both deleted. home, which is still
  // in the stack, keeps the page parent as its parent.
  EXPECT_TRUE(spinner.isNull());
  EXPECT_TRUE(settings.isNull());
  EXPECT_EQ(home->parentWidget(), navigator->pageParent());
}

TEST_F(NavigatorTest, APageDestroyedElsewhereLeavesTheStack) {
  auto root = page("root");
  auto top = page("top");
  navigator->push(root);
  const SharedTask<void> topGone = navigator->push(top);

  // The page is deleted directly, not popped. The navigator must drop it, show the root, emit the
  // root and complete its task.
  delete top.data();

  EXPECT_EQ(navigator->depth(), 1);
  EXPECT_EQ(navigator->current(), root);
  EXPECT_EQ(changes.back(), root);
  EXPECT_TRUE(topGone.isCompleted());
}

TEST_F(NavigatorTest, AppBarShowsBackOnPushedPagesAndPopsOnClick) {
  auto* home = new Page(QStringLiteral("Home"));
  auto* settings = new Page(QStringLiteral("Settings"));
  navigator->push(home);
  navigator->show();
  navigator->push(settings);

  EXPECT_FALSE(home->appBar()->backButton()->isVisible());
  // The back button of the pushed page is found by its object name; the root's back button stays
  // hidden.
  QPushButton* back = settings->findChild<QPushButton*>(QStringLiteral("app-bar-back"));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->isVisible());

  // Clicking back pops the page; running the deferred deletes afterwards removes it before the
  // fixture is torn down.
  back->click();
  EXPECT_EQ(navigator->current(), home);
  runDeferredDeletes();
}

TEST_F(NavigatorTest, PopUntilRootDismissesDialogsOpenedOverTheNavigator) {
  auto* root = new QWidget;
  navigator->push(root);
  navigator->show();
  auto answer =
      observeTask(showConfirmDialog(root,
                                    {QStringLiteral("Switch account?"), QStringLiteral("Body"),
                                     QStringLiteral("Switch"), QStringLiteral("Cancel")},
                                    scheduler));
  ASSERT_NE(root->findChild<AlertDialog*>(), nullptr);

  // The root itself is never popped, but popUntilRoot still dismisses the dialog opened over it.
  // Its task then ends with no value.
  navigator->popUntilRoot();
  scheduler.runUntilIdle();

  ASSERT_TRUE(answer.isDone());
  EXPECT_EQ(answer.value(), std::nullopt);
  runDeferredDeletes();
}

TEST_F(NavigatorTest, PoppingAPageDismissesTheDialogOpenOverIt) {
  navigator->push(new QWidget);
  auto* settings = new QWidget;
  navigator->push(settings);
  navigator->show();
  auto answer = observeTask(showConfirmDialog(settings,
                                              {QStringLiteral("Title"), QStringLiteral("Body"),
                                               QStringLiteral("OK"), QStringLiteral("Cancel")},
                                              scheduler));
  QPointer<AlertDialog> dialog = settings->findChild<AlertDialog*>();
  ASSERT_NE(dialog, nullptr);

  navigator->pop();
  // The dialog is hidden at once, on the same turn as the pop, not when the page is deleted later.
  EXPECT_FALSE(dialog->isVisible()) << "closed at once, before the page is deleted";
  scheduler.runUntilIdle();
  ASSERT_TRUE(answer.isDone());
  EXPECT_EQ(answer.value(), std::nullopt);
  runDeferredDeletes();
}

}  // namespace
}  // namespace kivo
