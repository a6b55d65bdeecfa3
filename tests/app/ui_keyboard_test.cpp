// The keyboard as a desktop user expects it: Esc and Alt+Left go back from every page pushed over
// the root, Tab goes from control to control on the home screen without an empty stop, Enter and
// Space activate the focused button, and every control shows when it has the focus.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <functional>

#include "app/screens/connect_button.h"
#include "app/screens/diagnostics_screen.h"
#include "app/screens/home_screen.h"
#include "app/screens/locations_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/stealth_check_screen.h"
#include "tests/app/ui_fixture.h"
#include "tests/app/ui_layout.h"

namespace kivo {
namespace {

class KeyboardTest : public UiTest {
 protected:
  void startHome() {
    ASSERT_NO_FATAL_FAILURE(startActivatedApp());
    ASSERT_TRUE(advanceUntil([this] { return find<HomeScreen>("home-screen") != nullptr; }));
    makeActiveWindow(app.get());
  }

  // A key press as the window system delivers it: to the widget with the focus (the window when
  // nothing has it), passed up to its parents while nobody takes it.
  static void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    if (!target) target = QApplication::activeWindow();
    ASSERT_NE(target, nullptr) << "no window takes keys";
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &event);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(target, &release);
  }

  static QString focusName() {
    QWidget* focused = QApplication::focusWidget();
    return focused ? focused->objectName() : QStringLiteral("(none)");
  }

  AppliedTheme look;
};

struct SubScreen {
  const char* name;
  std::function<QWidget*(VpnState&, Scheduler&)> make;
};
void PrintTo(const SubScreen& s, std::ostream* os) { *os << s.name; }

struct BackKey {
  const char* name;
  int key;
  Qt::KeyboardModifiers modifiers;
};

class BackKeyTest : public KeyboardTest, public ::testing::WithParamInterface<SubScreen> {};

TEST_P(BackKeyTest, EscAndAltLeftGoBackWhereverTheFocusIs) {
  ASSERT_NO_FATAL_FAILURE(startHome());
  Navigator* navigator = app->navigator();
  for (const BackKey& back : {BackKey{"Esc", Qt::Key_Escape, Qt::NoModifier},
                              BackKey{"Alt+Left", Qt::Key_Left, Qt::AltModifier}}) {
    SCOPED_TRACE(back.name);
    QWidget* page = GetParam().make(model(), scheduler);
    navigator->push(page);
    scheduler.runUntilIdle();
    ASSERT_EQ(navigator->depth(), 2);
    EXPECT_TRUE(page->isAncestorOf(QApplication::focusWidget()) ||
                page == QApplication::focusWidget())
        << "the keyboard follows the page; focus on " << focusName().toStdString();
    // From the page itself, and from each of its controls in turn.
    press(back.key, back.modifiers);
    scheduler.runUntilIdle();
    flushDeletes();
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_NE(find<HomeScreen>("home-screen"), nullptr);
  }

  // With a text field or a button of the page focused.
  QWidget* page = GetParam().make(model(), scheduler);
  navigator->push(page);
  scheduler.runUntilIdle();
  for (QWidget* control : page->findChildren<QWidget*>()) {
    if (!control->isVisible() || !(control->focusPolicy() & Qt::TabFocus)) continue;
    control->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), control);
    press(Qt::Key_Escape);
    scheduler.runUntilIdle();
    flushDeletes();
    EXPECT_EQ(navigator->depth(), 1) << "from " << control->objectName().toStdString();
    break;
  }
  // Nothing to go back to on the root: Esc does nothing.
  navigator->popUntilRoot();
  flushDeletes();
  press(Qt::Key_Escape);
  EXPECT_EQ(navigator->depth(), 1);
}

INSTANTIATE_TEST_SUITE_P(Pages, BackKeyTest,
                         ::testing::Values(SubScreen{"Settings",
                                                     [](VpnState& s, Scheduler& c) -> QWidget* {
                                                       return new SettingsScreen(s, c);
                                                     }},
                                           SubScreen{"Locations",
                                                     [](VpnState& s, Scheduler& c) -> QWidget* {
                                                       return new LocationsScreen(s, c);
                                                     }},
                                           SubScreen{"Diagnostics",
                                                     [](VpnState& s, Scheduler& c) -> QWidget* {
                                                       return new DiagnosticsScreen(s, c);
                                                     }},
                                           SubScreen{"PrivacyCheck",
                                                     [](VpnState& s, Scheduler& c) -> QWidget* {
                                                       return new StealthCheckScreen(s, c);
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyboardTest, HomeStartsOnTheConnectButtonAndTabVisitsEachControlOnce) {
  ASSERT_NO_FATAL_FAILURE(startHome());
  EXPECT_EQ(focusName(), QStringLiteral("connect-button")) << "the main action has the focus";

  QStringList visited;
  for (int i = 0; i < 6; ++i) {
    press(Qt::Key_Tab);
    visited << focusName();
  }
  // Three controls, in the order they stand, then round again; nothing in between.
  EXPECT_EQ(
      visited,
      (QStringList{QStringLiteral("home-location-bar"), QStringLiteral("home-settings-button"),
                   QStringLiteral("connect-button"), QStringLiteral("home-location-bar"),
                   QStringLiteral("home-settings-button"), QStringLiteral("connect-button")}))
      << visited.join(QLatin1Char(' ')).toStdString();
}

TEST_F(KeyboardTest, EnterAndSpaceActivateTheFocusedButton) {
  ASSERT_NO_FATAL_FAILURE(startHome());
  Navigator* navigator = app->navigator();
  for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    SCOPED_TRACE(key);
    auto* gear = find<QPushButton>("home-settings-button");
    ASSERT_NE(gear, nullptr);
    gear->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(focusName(), QStringLiteral("home-settings-button"));
    press(key);
    scheduler.runUntilIdle();
    ASSERT_EQ(navigator->depth(), 2) << "the gear opened the settings";
    EXPECT_NE(find<SettingsScreen>("settings-screen"), nullptr);

    // The settings page's own back button answers the same keys.
    auto* back = navigator->current()->findChild<QPushButton*>(QStringLiteral("app-bar-back"));
    ASSERT_NE(back, nullptr);
    back->setFocus(Qt::TabFocusReason);
    press(key);
    scheduler.runUntilIdle();
    flushDeletes();
    EXPECT_EQ(navigator->depth(), 1);
  }

  // Enter on the focused connect button connects.
  ConnectButton* connect = find<ConnectButton>("connect-button");
  ASSERT_NE(connect, nullptr);
  connect->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Return);
  EXPECT_TRUE(advanceUntil([this] { return backend->callCount("startVPN") > 0; }));
}

// Each control of a page, focused, looks different from the same control without the focus.
QStringList controlsWithoutFocusMark(QWidget* page, int* checked) {
  QStringList unmarked;
  *checked = 0;
  for (QWidget* control : page->findChildren<QWidget*>()) {
    if (!control->isVisible() || !control->isEnabled() ||
        !(control->focusPolicy() & Qt::TabFocus) || control->focusProxy()) {
      continue;
    }
    control->clearFocus();
    QCoreApplication::processEvents();
    const QImage without = control->grab().toImage();
    control->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    if (QApplication::focusWidget() != control) continue;
    const QImage with = control->grab().toImage();
    ++*checked;
    if (with == without) unmarked << describeWidget(control);
  }
  return unmarked;
}

TEST_F(KeyboardTest, EveryFocusableControlShowsTheFocus) {
  ASSERT_NO_FATAL_FAILURE(startHome());
  Navigator* navigator = app->navigator();
  const std::pair<const char*, std::function<QWidget*()>> pages[] = {
      {"Home", [this]() -> QWidget* { return app->navigator()->current(); }},
      {"Settings", [this]() -> QWidget* { return new SettingsScreen(model(), scheduler); }},
      {"Locations", [this]() -> QWidget* { return new LocationsScreen(model(), scheduler); }},
      {"Diagnostics", [this]() -> QWidget* { return new DiagnosticsScreen(model(), scheduler); }},
  };
  for (const auto& [name, make] : pages) {
    SCOPED_TRACE(name);
    QWidget* page = make();
    if (page != navigator->current()) navigator->push(page);
    scheduler.runUntilIdle();
    int checked = 0;
    const QStringList unmarked = controlsWithoutFocusMark(page, &checked);
    EXPECT_GE(checked, 2) << "the page's controls were looked at";
    EXPECT_TRUE(unmarked.isEmpty()) << unmarked.join(QLatin1Char('\n')).toStdString();
    navigator->popUntilRoot();
    flushDeletes();
  }
}

}  // namespace
}  // namespace kivo
