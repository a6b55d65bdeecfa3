/*
 * Tests SnackBar on a shown 480×640 host, driven by a ManualScheduler. A bar shows plain text near
 * the bottom of the host, stays within the host's size as it is resized, hides after 4000 ms and
 * is deleted on a later deferred-delete pass. A newer bar replaces the current one and runs its
 * own 4000 ms, and destroying the host leaves no pending timer behind.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <memory>

#include "app/widgets/snack_bar.h"
#include "engine/async/scheduler.h"

namespace kivo {
namespace {

void runDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class SnackBarTest : public ::testing::Test {
 protected:
  SnackBarTest() : host(std::make_unique<QWidget>()) {
    host->resize(480, 640);
    host->show();
  }
  // The host is destroyed and the deferred deletes are run in the destructor body, while the
  // scheduler member still exists.
  ~SnackBarTest() override {
    host.reset();
    runDeferredDeletes();
  }

  ManualScheduler scheduler;
  std::unique_ptr<QWidget> host;
};

TEST_F(SnackBarTest, ShowsPlainTextAtTheBottomForFourSeconds) {
  QPointer<SnackBar> bar =
      SnackBar::show(host.get(), QStringLiteral("Invalid domain: <i>x</i>"), scheduler);
  ASSERT_EQ(host->findChild<SnackBar*>(QStringLiteral("snack-bar")), bar);
  auto* text = bar->findChild<QLabel*>(QStringLiteral("snack-bar-text"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_EQ(text->text(), QStringLiteral("Invalid domain: <i>x</i>"));
  EXPECT_TRUE(bar->isVisible());
  // The bar's top lies below the middle of the host and its bottom within the host.
  EXPECT_GT(bar->geometry().top(), host->height() / 2);
  EXPECT_LE(bar->geometry().bottom(), host->height());
  EXPECT_LE(bar->width(), host->width());

  host->resize(360, 500);
  EXPECT_LE(bar->geometry().bottom(), 500) << "follows the host's size";
  EXPECT_LE(bar->width(), 360);

  // The bar is still visible at 3999 ms and hidden at 4000 ms, so it lasts exactly 4000 ms.
  scheduler.advance(3999);
  EXPECT_TRUE(bar->isVisible());
  scheduler.advance(1);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(SnackBar::current(host.get()), nullptr);
  runDeferredDeletes();
  EXPECT_TRUE(bar.isNull());
}

TEST_F(SnackBarTest, ANewerBarReplacesTheCurrentOneAndRunsItsOwnFourSeconds) {
  QPointer<SnackBar> first = SnackBar::show(host.get(), QStringLiteral("first"), scheduler);
  scheduler.advance(3000);
  // The second bar comes 3000 ms into the first bar's time.
  QPointer<SnackBar> second = SnackBar::show(host.get(), QStringLiteral("second"), scheduler);

  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(SnackBar::current(host.get()), second);
  runDeferredDeletes();
  EXPECT_TRUE(first.isNull());

  // At 4000 ms the first bar's end passes without hiding the second bar. The second hides at 7000
  // ms, 4000 ms after it was shown, and then no timer is left.
  scheduler.advance(1000);  // the first bar's end
  ASSERT_FALSE(second.isNull());
  EXPECT_TRUE(second->isVisible());
  scheduler.advance(3000);
  EXPECT_FALSE(second->isVisible());
  EXPECT_EQ(scheduler.pendingTimers(), 0);
}

TEST_F(SnackBarTest, AHostDestroyedFirstTakesTheBarAndItsTimerWithIt) {
  SnackBar::show(host.get(), QStringLiteral("bye"), scheduler);
  // The host is destroyed right after the bar is shown, which leaves no pending timer. Advancing
  // 5000 ms, past the 4000 ms mark, then runs nothing.
  host.reset();
  EXPECT_EQ(scheduler.pendingTimers(), 0);
  scheduler.advance(5000);
}

}  // namespace
}  // namespace kivo
