// The connect button on its own: caption, colours and glow by state, the pulse, and which input
// reaches the screen.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include "app/l10n/app_localizations.h"
#include "app/screens/connect_button.h"
#include "app/widgets/theme.h"
#include "engine/async/scheduler.h"

namespace kivo {
namespace {

// Builds a button state from the three flags and an optional label; the LabelWins case shows that
// a set label replaces the caption the flags would choose.
ConnectButtonState state(bool connected, bool busy, bool disconnecting,
                         std::optional<QString> label = std::nullopt) {
  ConnectButtonState s;
  s.isConnected = connected;
  s.isBusy = busy;
  s.isDisconnecting = disconnecting;
  s.label = std::move(label);
  return s;
}

// One row of the look table: a state, the caption expected in English and in Russian, the caption
// colour, and whether the button takes input; name labels the generated test.
struct CaptionCase {
  const char* name;
  ConnectButtonState state;
  const char* en;
  const char* ru;
  QColor color;
  bool interactive;
};
// gtest calls PrintTo to show a parameter, so a failure names the row instead of dumping the
// struct's bytes.
void PrintTo(const CaptionCase& c, std::ostream* os) { *os << c.name; }

class ConnectButtonLookTest : public ::testing::TestWithParam<CaptionCase> {};

TEST_P(ConnectButtonLookTest, CaptionColourAndInputFollowTheState) {
  const CaptionCase& c = GetParam();
  ManualScheduler scheduler;
  // The button is built with English strings and the scheduler that would drive its animation.
  ConnectButton button(lookupAppLocalizations(QStringLiteral("en")), scheduler);
  button.setState(c.state);
  EXPECT_EQ(button.caption(), QString::fromUtf8(c.en));
  // The language is switched after the state is set, so the Russian caption has to be worked out
  // again from the new strings and the kept state.
  button.setStrings(lookupAppLocalizations(QStringLiteral("ru")));
  EXPECT_EQ(button.caption(), QString::fromUtf8(c.ru));
  EXPECT_EQ(button.captionColor(), c.color);
  EXPECT_EQ(button.state().interactive(), c.interactive);
  // A button that takes no input also takes no keyboard focus, so Tab skips it while
  // disconnecting.
  EXPECT_EQ(button.focusPolicy(), c.interactive ? Qt::StrongFocus : Qt::NoFocus);
}

// The last argument names each instantiation after its row, so a failing case reads as ".../Idle"
// or ".../LabelWins".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectButtonLookTest,
    ::testing::Values(CaptionCase{"Idle", state(false, false, false), "Connect", "Подключить",
                                  Theme::kGrey500, true},
                      CaptionCase{"Connected", state(true, false, false), "Connected", "Подключено",
                                  Theme::kGood, true},
                      CaptionCase{"Busy", state(false, true, false), "Connecting...",
                                  "Подключение…", Theme::kBusy, true},
                      CaptionCase{"Disconnecting", state(false, false, true), "Disconnecting...",
                                  "Отключение…", Theme::kBusy, false},
                      // Busy wins over disconnecting for the caption, and keeps the button usable.
                      CaptionCase{"BusyAndDisconnecting", state(false, true, true), "Connecting...",
                                  "Подключение…", Theme::kBusy, true},
                      CaptionCase{"LabelWins",
                                  state(true, true, false, QStringLiteral("Switching...")),
                                  "Switching...", "Switching...", Theme::kGood, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An idle button has no glow. A connected one, even while busy, glows in the good colour at 30%
// alpha with blur 30 and spread 6. Disconnecting alone gets the busy colour at 15% alpha with blur
// 16 and spread 2.
TEST(ConnectButtonGlowTest, GlowByState) {
  EXPECT_FALSE(connectButtonGlow(state(false, false, false)).has_value());
  const auto connected = connectButtonGlow(state(true, true, false));
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->color.rgb(), Theme::kGood.rgb());
  EXPECT_NEAR(connected->color.alphaF(), 0.3, 0.01);
  EXPECT_EQ(connected->blur, 30);
  EXPECT_EQ(connected->spread, 6);
  const auto busy = connectButtonGlow(state(false, false, true));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->color.rgb(), Theme::kBusy.rgb());
  EXPECT_NEAR(busy->color.alphaF(), 0.15, 0.01);
  EXPECT_EQ(busy->blur, 16);
  EXPECT_EQ(busy->spread, 2);
}

class ConnectButtonTest : public ::testing::Test {
 protected:
  // Every activated signal bumps the counter, and the button is shown at its size hint so that
  // sent events land on a laid-out widget.
  ConnectButtonTest() : button(lookupAppLocalizations(QStringLiteral("en")), scheduler) {
    QObject::connect(&button, &ConnectButton::activated, [this] { ++activations; });
    button.resize(button.sizeHint());
    button.show();
  }

  void tap() {
    // The point is centred across the width and 90 px below the glow margin. This puts it inside
    // the face, unlike the (2, 2) corner that ATapOutsideTheButtonDoesNothing uses.
    const QPointF at(button.width() / 2.0, ConnectButton::kGlowMargin + 90.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, button.mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // Press and release are sent one after the other without an event loop, which together form
    // the click the button reacts to.
    QCoreApplication::sendEvent(&button, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, button.mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&button, &release);
  }

  void key(int code) {
    // Only a press is sent; the counts in DisconnectingMakesTheButtonInertUnlessBusy show that
    // Space, Return and Enter each activate on the press alone.
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
    QCoreApplication::sendEvent(&button, &press);
  }

  // The scheduler is declared before the button because the button's constructor is given it, and
  // members are built in declaration order.
  ManualScheduler scheduler;
  ConnectButton button;
  int activations = 0;
};

// kPulseMs is one half-cycle, from 0 to 1. Easing in and out puts the value at 0.5 at half time
// and above 0.75 at three quarters. One more full kPulseMs brings it back to 0.
TEST_F(ConnectButtonTest, PulseRunsExactlyWhileBusy) {
  EXPECT_FALSE(button.isPulsing());

  button.setState(state(false, false, true));
  EXPECT_FALSE(button.isPulsing()) << "disconnecting alone shows the ring but does not pulse";
  // The progress ring is found by object name; it shows while disconnecting even though no pulse
  // runs.
  EXPECT_TRUE(button.findChild<QWidget*>(QStringLiteral("connect-button-progress"))->isVisible());

  button.setState(state(false, true, false));
  EXPECT_TRUE(button.isPulsing());
  EXPECT_DOUBLE_EQ(button.pulseValue(), 0.0);
  scheduler.advance(ConnectButton::kPulseMs / 2);
  EXPECT_NEAR(button.pulseValue(), 0.5, 0.01) << "eased in and out: halfway at half time";
  scheduler.advance(ConnectButton::kPulseMs / 4);
  EXPECT_GT(button.pulseValue(), 0.75) << "eases out towards the end";
  scheduler.advance(ConnectButton::kPulseMs / 4);
  EXPECT_NEAR(button.pulseValue(), 1.0, 0.01);
  scheduler.advance(ConnectButton::kPulseMs);
  EXPECT_NEAR(button.pulseValue(), 0.0, 0.01) << "then back";

  // Staying busy across other changes keeps the same pulse going.
  button.setState(state(false, true, false, QStringLiteral("Switching...")));
  // A new label while still busy does not stop or restart the pulse.
  EXPECT_TRUE(button.isPulsing());

  // Leaving busy stops the pulse, resets its value to 0 and hides the ring.
  button.setState(state(true, false, false));
  EXPECT_FALSE(button.isPulsing());
  EXPECT_DOUBLE_EQ(button.pulseValue(), 0.0);
  EXPECT_FALSE(button.findChild<QWidget*>(QStringLiteral("connect-button-progress"))->isVisible());
}

// Idle: one tap plus Space, Return and Enter make 4 activations. Disconnecting alone ignores every
// input and shows no cancel hint. Busy and disconnecting together show the hint, and a tap counts
// again (5). A letter key never activates.
TEST_F(ConnectButtonTest, DisconnectingMakesTheButtonInertUnlessBusy) {
  tap();
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  key(Qt::Key_Enter);
  EXPECT_EQ(activations, 4);

  button.setState(state(false, false, true));
  tap();
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  EXPECT_EQ(activations, 4);
  EXPECT_FALSE(button.showsCancelHint());

  button.setState(state(false, true, true));
  EXPECT_TRUE(button.showsCancelHint());
  tap();
  EXPECT_EQ(activations, 5);

  key(Qt::Key_A);
  EXPECT_EQ(activations, 5);
}

// A press and release at the (2, 2) corner lie outside the face, so no activation is counted.
TEST_F(ConnectButtonTest, ATapOutsideTheButtonDoesNothing) {
  const QPointF corner(2, 2);
  QMouseEvent press(QEvent::MouseButtonPress, corner, button.mapToGlobal(corner), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&button, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, corner, button.mapToGlobal(corner),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&button, &release);
  EXPECT_EQ(activations, 0);
}

}  // namespace
}  // namespace kivo
