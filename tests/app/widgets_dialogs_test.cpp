/*
 * Tests AlertDialog and showConfirmDialog. Both open without a nested event loop and answer
 * through a task that observeTask watches. A click or dismissal never completes the task by
 * itself; the answer arrives only once the fixture's ManualScheduler runs. The fixture owns a
 * shown host that parents every dialog, and the tests find buttons and labels by object name.
 * Dialogs are removed by deferred deletion, so tests flush DeferredDelete events before checking
 * that a dialog is gone or before opening another one.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <memory>

#include "app/widgets/dialogs.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

// No event loop runs in these tests, so posted DeferredDelete events are processed only when this
// is called.
void runDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class DialogTest : public ::testing::Test {
 public:
  DialogTest() : host(std::make_unique<QWidget>()) {
    host->resize(480, 640);
    host->show();
  }
  // Runs before the members are destroyed, so dialogs queued for deletion go while the host and
  // scheduler still exist.
  ~DialogTest() override { runDeferredDeletes(); }

  // The body carries HTML tags, which the plain-text test expects to be shown literally.
  TaskObserver<std::optional<bool>> askToDisconnect() {
    return observeTask(showConfirmDialog(
        host.get(),
        {QStringLiteral("Disconnect VPN?"), QStringLiteral("<b>Traffic</b> goes direct."),
         QStringLiteral("Disconnect"), QStringLiteral("Cancel")},
        scheduler));
  }

  // Returns null when no child has that name, which is why the tests assert before clicking.
  QPushButton* button(const char* name) const {
    return host->findChild<QPushButton*>(QString::fromLatin1(name));
  }

  // Declared before host, so it is destroyed after the host and its dialogs.
  ManualScheduler scheduler;
  std::unique_ptr<QWidget> host;
};

struct ClickCase {
  const char* button;
  bool answer;
};
void PrintTo(const ClickCase& c, std::ostream* os) { *os << (c.answer ? "Confirm" : "Cancel"); }

class ConfirmDialogClickTest : public DialogTest,
                               public ::testing::WithParamInterface<ClickCase> {};

TEST_P(ConfirmDialogClickTest, TheClickedButtonAnswersAndTheDialogGoesAway) {
  auto answer = askToDisconnect();
  // The QPointer turns null once the dialog is deleted, which is checked at the end.
  QPointer<AlertDialog> dialog = host->findChild<AlertDialog*>(QStringLiteral("confirm-dialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible()) << "opened without a nested event loop";
  EXPECT_FALSE(answer.isDone());

  ASSERT_NE(button(GetParam().button), nullptr);
  button(GetParam().button)->click();
  // The click alone must not settle the answer; runUntilIdle delivers it.
  EXPECT_FALSE(answer.isDone()) << "the answer arrives on a later turn";
  scheduler.runUntilIdle();

  ASSERT_TRUE(answer.isDone());
  EXPECT_EQ(answer.value(), std::optional<bool>(GetParam().answer));
  // The dialog's deletion is deferred, so it must be flushed before checking the pointer.
  runDeferredDeletes();
  EXPECT_TRUE(dialog.isNull());
}

INSTANTIATE_TEST_SUITE_P(Buttons, ConfirmDialogClickTest,
                         ::testing::Values(ClickCase{"dialog-confirm", true},
                                           ClickCase{"dialog-cancel", false}),
                         [](const auto& info) { return info.param.answer ? "Confirm" : "Cancel"; });

TEST_F(DialogTest, TextsFromOutsideAreShownAsPlainText) {
  auto answer = askToDisconnect();
  auto* body = host->findChild<QLabel*>(QStringLiteral("dialog-body"));
  auto* title = host->findChild<QLabel*>(QStringLiteral("dialog-title"));
  ASSERT_NE(body, nullptr);
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(body->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(body->text(), QStringLiteral("<b>Traffic</b> goes direct."));
  // Closes the dialog so its answer settles before the fixture is torn down.
  button("dialog-cancel")->click();
  scheduler.runUntilIdle();
}

struct DismissCase {
  const char* name;
  std::function<void(DialogTest&)> dismiss;
};
void PrintTo(const DismissCase& c, std::ostream* os) { *os << c.name; }

class DialogDismissTest : public DialogTest, public ::testing::WithParamInterface<DismissCase> {};

TEST_P(DialogDismissTest, AnswersDismissed) {
  auto answer = askToDisconnect();
  GetParam().dismiss(*this);
  scheduler.runUntilIdle();
  ASSERT_TRUE(answer.isDone());
  EXPECT_EQ(answer.value(), std::nullopt);
}

// Destroying the host, deleting the dialog, rejecting it and closing its window must each answer
// nullopt.
INSTANTIATE_TEST_SUITE_P(
    Ways, DialogDismissTest,
    ::testing::Values(
        DismissCase{"HostDestroyed", [](DialogTest& t) { t.host.reset(); }},
        DismissCase{"DialogDeleted",
                    [](DialogTest& t) { delete t.host->findChild<AlertDialog*>(); }},
        DismissCase{"Escape", [](DialogTest& t) { t.host->findChild<AlertDialog*>()->reject(); }},
        DismissCase{"WindowClosed",
                    [](DialogTest& t) { t.host->findChild<AlertDialog*>()->close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, ActionsAnswerTheirResultAndADismissActionAnswersNothing) {
  // The assertion checks the value given to addAction, not the order in which buttons are added.
  enum Choice { kTurnOff = 0, kKeep = 1 };
  auto open = [this] {
    auto* dialog = new AlertDialog(host.get());
    dialog->setTitle(QStringLiteral("Before you update"));
    dialog->setBodyText(QStringLiteral("Kill Switch is on."));
    dialog->addDismissAction(QStringLiteral("Cancel"), QStringLiteral("prepare-cancel"));
    dialog->addAction(QStringLiteral("Keep VPN on and update"), kKeep,
                      QStringLiteral("prepare-keep"));
    dialog->addAction(QStringLiteral("Turn off VPN and update"), kTurnOff,
                      QStringLiteral("prepare-turn-off"));
    // Awaits the SharedTask from openAsync inside a coroutine returning QCoro::Task, the form that
    // observeTask is given here.
    return observeTask(
        [](SharedTask<std::optional<int>> answer) -> QCoro::Task<std::optional<int>> {
          co_return co_await answer;
        }(dialog->openAsync(scheduler)));
  };

  auto keep = open();
  button("prepare-keep")->click();
  scheduler.runUntilIdle();
  EXPECT_EQ(keep.value(), std::optional<int>(kKeep));
  // findChild returns the first match, so the old dialog is deleted first so that button() finds
  // the new dialog's buttons.
  runDeferredDeletes();

  auto cancel = open();
  button("prepare-cancel")->click();
  scheduler.runUntilIdle();
  // A dismiss action gives no result, only nullopt.
  EXPECT_EQ(cancel.value(), std::nullopt);
}

}  // namespace
}  // namespace kivo
