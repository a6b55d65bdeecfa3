/*
 * Exercises three widgets. ToggleSwitch is driven by a mouse click and by the Space, Return and
 * Enter keys through one parameterised test, which checks the order of the toggled signals and
 * that a disabled switch ignores input. FlowLayout is checked with fixed 60 x 20 items for
 * wrapping, for row alignment and for hidden items taking no room. Spinner runs on a
 * ManualScheduler: advancing it moves the animation time, and its pending-timer count shows that
 * the animation stops while the spinner is hidden.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QList>
#include <functional>
#include <memory>

#include "app/widgets/flow_layout.h"
#include "app/widgets/spinner.h"
#include "app/widgets/toggle_switch.h"
#include "engine/async/scheduler.h"

namespace kivo {
namespace {

// Both events go through sendEvent, so they are handled before this returns, and each call counts
// as a single user action.
void pressKey(QWidget* widget, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  QCoreApplication::sendEvent(widget, &release);
}

struct ToggleCase {
  const char* name;
  std::function<void(ToggleSwitch*)> act;
};
// Lets gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const ToggleCase& c, std::ostream* os) { *os << c.name; }

class ToggleSwitchTest : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(ToggleSwitchTest, FlipsAndEmitsToggledOncePerAction) {
  ToggleSwitch toggle;
  QList<bool> seen;
  QObject::connect(&toggle, &ToggleSwitch::toggled, [&](bool on) { seen << on; });

  // Starting unchecked, two actions must emit true and then false, which leaves the switch off.
  GetParam().act(&toggle);
  GetParam().act(&toggle);

  EXPECT_EQ(seen, (QList<bool>{true, false}));
  EXPECT_FALSE(toggle.isChecked());

  // After disabling, the third action must not add a third entry to seen.
  toggle.setEnabled(false);
  GetParam().act(&toggle);
  EXPECT_EQ(seen.size(), 2) << "a disabled switch does not react";
}

// The generator turns each label into the test suffix, for example "Space".
INSTANTIATE_TEST_SUITE_P(
    Inputs, ToggleSwitchTest,
    ::testing::Values(ToggleCase{"Click", [](ToggleSwitch* t) { t->click(); }},
                      ToggleCase{"Space", [](ToggleSwitch* t) { pressKey(t, Qt::Key_Space); }},
                      ToggleCase{"Return", [](ToggleSwitch* t) { pressKey(t, Qt::Key_Return); }},
                      ToggleCase{"Enter", [](ToggleSwitch* t) { pressKey(t, Qt::Key_Enter); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToggleSwitchFocusTest, TakesKeyboardFocus) {
  ToggleSwitch toggle;
  EXPECT_EQ(toggle.focusPolicy(), Qt::StrongFocus);
}

struct FlowCase {
  const char* name;
  Qt::Alignment alignment;
  int firstRowX;  // x of the first item on each row
  // x of the first item on the second row.
  int secondRowX;
};
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class FlowLayoutTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(FlowLayoutTest, WrapsOntoASecondRowAtANarrowWidth) {
  // Five 60 x 20 items, 6 px apart, in 200 px: three fit on the first row (192 px), two wrap.
  QWidget container;
  // The container becomes the layout's parent. The gaps in the expected geometry are 6 px (66 = 60
  // + 6 across, 26 = 20 + 6 down).
  auto* flow = new FlowLayout(&container, 6, 6);
  flow->setRowAlignment(GetParam().alignment);
  QList<QWidget*> items;
  for (int i = 0; i < 5; ++i) {
    auto* item = new QWidget;
    item->setFixedSize(60, 20);
    flow->addWidget(item);
    items << item;
  }
  // Two rows give 20 + 6 + 20 = 46. At 400 px, all five items need 5 * 60 + 4 * 6 = 324 px, so
  // they fit on one row.
  EXPECT_EQ(flow->heightForWidth(200), 46);
  EXPECT_EQ(flow->heightForWidth(400), 20) << "one row when everything fits";

  // Applying a geometry is what positions the child widgets.
  flow->setGeometry(QRect(0, 0, 200, 46));

  const int firstRowX = GetParam().firstRowX;
  EXPECT_EQ(items[0]->geometry(), QRect(firstRowX, 0, 60, 20));
  EXPECT_EQ(items[1]->geometry(), QRect(firstRowX + 66, 0, 60, 20));
  EXPECT_EQ(items[2]->geometry(), QRect(firstRowX + 132, 0, 60, 20));
  EXPECT_EQ(items[3]->geometry(), QRect(GetParam().secondRowX, 26, 60, 20));
  EXPECT_EQ(items[4]->geometry(), QRect(GetParam().secondRowX + 66, 26, 60, 20));
}

// Row widths are 192 and 126 in 200 px, leaving 8 and 74 spare. Centring uses half of that (4 and
// 37); right alignment uses all of it.
INSTANTIATE_TEST_SUITE_P(Alignments, FlowLayoutTest,
                         ::testing::Values(FlowCase{"Left", Qt::AlignLeft, 0, 0},
                                           FlowCase{"Centre", Qt::AlignHCenter, 4, 37},
                                           FlowCase{"Right", Qt::AlignRight, 8, 74}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlowLayoutHiddenTest, HiddenItemsTakeNoRoom) {
  QWidget container;
  auto* flow = new FlowLayout(&container, 6, 6);
  QList<QWidget*> items;
  for (int i = 0; i < 4; ++i) {
    auto* item = new QWidget;
    item->setFixedSize(60, 20);
    flow->addWidget(item);
    items << item;
  }
  // The container is shown before the item is hidden.
  container.show();
  items[1]->hide();
  flow->setGeometry(QRect(0, 0, 200, 46));
  // With items[1] skipped, the three remaining items fit on one row, so items[3] is third at 2 *
  // 66 = 132 and the height is 20.
  EXPECT_EQ(items[3]->geometry().topLeft(), QPoint(132, 0));
  EXPECT_EQ(flow->heightForWidth(200), 20);
}

// The spinner gets its timing only from the scheduler, so time moves only through advance().
TEST(SpinnerTest, AnimatesOnTheSchedulerOnlyWhileVisible) {
  ManualScheduler scheduler;
  QWidget host;
  auto* spinner = new Spinner(&host, scheduler);
  EXPECT_FALSE(spinner->isAnimating());
  EXPECT_EQ(scheduler.pendingTimers(), 0);

  host.show();
  EXPECT_TRUE(spinner->isAnimating());
  // Advancing by exactly ten frames must add exactly ten frames of animation time.
  scheduler.advance(10 * Spinner::kFrameMs);
  EXPECT_EQ(spinner->animationTime(), 10 * Spinner::kFrameMs);

  spinner->hide();
  EXPECT_FALSE(spinner->isAnimating());
  EXPECT_EQ(scheduler.pendingTimers(), 0);
  // With no timer pending, advancing must leave the time where the hide left it.
  scheduler.advance(1000);
  EXPECT_EQ(spinner->animationTime(), 10 * Spinner::kFrameMs);

  spinner->show();
  EXPECT_EQ(spinner->animationTime(), 0) << "starts over when shown again";
}

}  // namespace
}  // namespace kivo
