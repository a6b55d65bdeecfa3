// The keyboard as a desktop user expects it: each screen starts on its main control, Esc and
// Alt+Left go back from every page pushed over the root, Tab goes from control to control in the
// order they stand without an empty stop, Enter and Space activate the focused button, a button
// busy with its work keeps the keyboard, and every control shows when it has the focus.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTimeZone>
#include <functional>

#include "app/l10n/language_selector.h"
#include "app/screens/activation_screen.h"
#include "app/screens/connect_button.h"
#include "app/screens/diagnostics_screen.h"
#include "app/screens/home_screen.h"
#include "app/screens/locations_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/stealth_check_screen.h"
#include "app/screens/update_screens.h"
#include "app/services/deployment.h"
#include "app/services/stealth/stealth_check_service.h"
#include "tests/app/account_fixture.h"
#include "tests/app/ui_fixture.h"
#include "tests/app/ui_layout.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

QCoro::Task<AppInstallInfo> installedBuild100() {
  AppInstallInfo info;
  info.platform = QStringLiteral("macos");
  info.build = 100;
  info.channel = AppUpdateChannel::download;
  info.osVersion = QStringLiteral("14.2");
  co_return info;
}

class KeyboardTest : public UiTest {
 protected:
  KeyboardTest() {
    // The panel also answers invite codes.
    subscriptions = accounts;
    // The connectivity test reaches no server: every exit host answers after a moment.
    diagnostics = std::make_shared<DiagnosticsService>(
        prefs, scheduler,
        [this](QString, quint16, qint64) -> QCoro::Task<void> { co_await sleep(scheduler, 42); });
  }

  void startHome() {
    ASSERT_NO_FATAL_FAILURE(startActivatedApp());
    ASSERT_TRUE(advanceUntil([this] { return find<HomeScreen>("home-screen") != nullptr; }));
    makeActiveWindow(app.get());
  }

  // No account yet: the app starts on the activation screen.
  void startActivation() {
    startApp();
    makeActiveWindow(app.get());
    ASSERT_TRUE(advanceUntil([this] { return find("activation-screen") != nullptr; }));
    flushDeletes();
  }

  // An activated account whose panel offers a newer build (`minimumBuild` above 100 requires it),
  // started through the root widget.
  void startWithUpdate(int minimumBuild = 0) {
    activate();
    Json target = {
        {"latest_build", 110},
        {"url", "https://" + std::string(kDeploymentWebHost) + "/static/releases/kivo-110.dmg"}};
    if (minimumBuild > 0) {
      target["minimum_build"] = minimumBuild;
    } else {
      target["recommended_build"] = 105;
    }
    const Json policy = {{"schema", 1}, {"revision", 1}, {"targets", {{"macos/download", target}}}};
    subscriptions->documents[kSubscriptionUrl]["_kivo_settings"]["app_update"] = policy;
    subscriptions->documents[kXhttpUrl]["_kivo_settings"]["app_update"] = policy;
    const Json record = {
        {"policy", policy}, {"fetched_at", scheduler.now()}, {"source", "network"}};
    prefs->seed(QStringLiteral("app_update_policy_v1"), QString::fromStdString(record.dump()));
    VpnState::Dependencies deps;
    deps.backend = backend;
    deps.preferences = prefs;
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = subscriptions;
    deps.diagnostics = diagnostics;
    deps.probeTransport = probes;
    deps.urlOpener = opener;
    deps.installInfoLoader = [] { return installedBuild100(); };
    deps.random = [] { return 7u; };
    state = std::make_unique<VpnState>(std::move(deps));
    startApp();
    ASSERT_TRUE(advanceUntil([this, minimumBuild] {
      return model().initialized() &&
             (minimumBuild > 0 ? model().appUpdateRequired() : model().showAppUpdatePrompt());
    }));
    makeActiveWindow(app.get());
    scheduler.runUntilIdle();
    flushDeletes();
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

  // `code` trades for a new account.
  void offerAccountForKeyboard(const QString& code) {
    const QString newUrl = QStringLiteral("https://panel.test/subs/NEWTOKEN999/config.json");
    Json answer = Json::object();
    answer["subscription_url"] = newUrl.toStdString();
    answer["name"] = "alice";
    accounts->activations[QStringLiteral("https://") + QString::fromLatin1(kDeploymentWebHost) +
                          QStringLiteral("/activate/") + code] = {answer, std::nullopt};
    accounts->documents[newUrl] = fixture("direct_minimal.json");
    accounts->documents[QStringLiteral("https://panel.test/subs/v2/NEWTOKEN999/config.json")] =
        fixture("xhttp_minimal.json");
  }

  static QString focusName() {
    QWidget* focused = QApplication::focusWidget();
    return focused ? focused->objectName() : QStringLiteral("(none)");
  }

  // For the tables of cases.
 public:
  void startActivationForTest() { ASSERT_NO_FATAL_FAILURE(startActivation()); }
  void startHomeForTest() { ASSERT_NO_FATAL_FAILURE(startHome()); }
  void startWithUpdateForTest(int minimumBuild) {
    ASSERT_NO_FATAL_FAILURE(startWithUpdate(minimumBuild));
  }
  void pushForTest(QWidget* page) {
    app->navigator()->push(page);
    scheduler.runUntilIdle();
  }
  VpnState& modelForTest() { return model(); }
  void slowPanelForTest(qint64 ms) { subscriptions->fetchDelayMs = ms; }
  template <typename T>
  T* findForTest(const char* name) const {
    return find<T>(name);
  }
  // The diagnostics page, pushed over home the first time it is asked for.
  DiagnosticsScreen* diagnosticsForTest() {
    if (auto* page = find<DiagnosticsScreen>("diagnostics-screen")) return page;
    pushForTest(new DiagnosticsScreen(model(), scheduler, subscriptions));
    return find<DiagnosticsScreen>("diagnostics-screen");
  }
  // The privacy check's services answer after a moment, from no network.
  void slowPrivacyCheckForTest() {
    StealthCheckService::Dependencies deps;
    deps.scheduler = &scheduler;
    deps.httpGet = [this](QUrl) -> QCoro::Task<QString> {
      co_await sleep(scheduler, 500);
      co_return QStringLiteral("{}");
    };
    deps.dnsLookup = [this](QString) -> QCoro::Task<QStringList> {
      co_await sleep(scheduler, 500);
      co_return QStringList{QStringLiteral("192.0.2.1")};
    };
    deps.timeZone = QTimeZone::utc();
    deps.geoIpHost = QStringLiteral("geo.test");
    deps.dnsLeakHost = QStringLiteral("dns.test");
    StealthCheckService::resetSharedForTesting(std::move(deps));
    stealthReset = true;
    TunnelStatusPeer::of(model()).showCode(tunnel_status::connected);
    model().notifyListeners();
  }
  // The privacy check page, pushed over home the first time it is asked for.
  StealthCheckScreen* privacyCheckForTest() {
    if (auto* page = find<StealthCheckScreen>("stealth-check-screen")) return page;
    pushForTest(new StealthCheckScreen(model(), scheduler));
    // Opening it runs a check; the keyboard test starts from a finished one.
    advanceUntil([this] { return !find<StealthCheckScreen>("stealth-check-screen")->isRunning(); });
    QCoreApplication::processEvents();
    return find<StealthCheckScreen>("stealth-check-screen");
  }
  void TearDown() override {
    UiTest::TearDown();
    if (stealthReset) StealthCheckService::resetSharedForTesting({});
  }
  bool stealthReset = false;

  QString sideEffects() {
    return QStringLiteral("depth %1, links %2, clipboard '%3', update actions %4, starts %5")
        .arg(app->navigator()->depth())
        .arg(opener->opened.size())
        .arg(QGuiApplication::clipboard()->text())
        .arg(eventsNamed("app_update_action").size())
        .arg(backend->callCount("startVPN"));
  }
  Scheduler& schedulerForTest() { return scheduler; }

 protected:
  AppliedTheme look;
  std::shared_ptr<FakeAccountSubscriptionService> accounts =
      std::make_shared<FakeAccountSubscriptionService>(scheduler);
  std::shared_ptr<FakeUrlOpener> opener = std::make_shared<FakeUrlOpener>();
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

// Where a widget stands on its page as a reader meets it: inside a scroll area, at its place in
// the scrolled content, not where the current scroll shows it.
QRect readingRect(const QWidget* widget, const QWidget* page) {
  QPoint at = widget->mapTo(page, QPoint(0, 0));
  for (const QWidget* w = widget->parentWidget(); w && w != page; w = w->parentWidget()) {
    if (const auto* area = qobject_cast<const QAbstractScrollArea*>(w)) {
      at += QPoint(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value());
    }
  }
  return QRect(at, widget->size());
}

// Each Tab stop in `cycle` (one round, in order) comes after the one before it when read top to
// bottom and, on one line, left to right; what breaks that order, one line each.
QStringList readingOrderProblems(const QList<QWidget*>& cycle, const QWidget* page) {
  QStringList problems;
  for (qsizetype i = 1; i < cycle.size(); ++i) {
    const QRect a = readingRect(cycle[i - 1], page);
    const QRect b = readingRect(cycle[i], page);
    const bool sameLine = b.center().y() >= a.top() && b.center().y() <= a.bottom();
    const bool above = b.bottom() < a.top();
    const bool leftOnTheLine = sameLine && b.right() < a.left();
    if (above || leftOnTheLine) {
      problems << describeWidget(cycle[i]) + QStringLiteral(" comes after ") +
                      describeWidget(cycle[i - 1]) + QStringLiteral(" but stands before it");
    }
  }
  return problems;
}

// One round of Tab from the focused control: the controls in order, starting with the one after
// it and ending with it.
QList<QWidget*> tabRound(int limit = 80) {
  QList<QWidget*> round;
  QWidget* start = QApplication::focusWidget();
  for (int i = 0; i < limit; ++i) {
    QWidget* target = QApplication::focusWidget();
    QKeyEvent event(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(target ? target : QApplication::activeWindow(), &event);
    round << QApplication::focusWidget();
    if (QApplication::focusWidget() == start) break;
  }
  return round;
}

struct TabOrderCase {
  const char* name;
  // Brings the screen up with the keyboard where it starts.
  std::function<void(KeyboardTest&)> open;
  // Where the keyboard starts, then every Tab stop of one round in order; "*" stands for the stops
  // not named (a long page), which only have to follow the reading order.
  QStringList order;
};
void PrintTo(const TabOrderCase& c, std::ostream* os) { *os << c.name; }

class TabOrderTest : public KeyboardTest, public ::testing::WithParamInterface<TabOrderCase> {};

// Every screen starts on its main control, and Tab goes round its controls once, in the order a
// reader meets them, without an empty stop.
TEST_P(TabOrderTest, StartsOnTheMainControlAndTabsInReadingOrder) {
  const TabOrderCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(c.open(*this));
  QWidget* page = app->navigator()->current();
  ASSERT_NE(page, nullptr);
  ASSERT_FALSE(c.order.isEmpty());
  EXPECT_EQ(focusName(), c.order.first()) << "where the keyboard starts";

  QWidget* start = QApplication::focusWidget();
  const QList<QWidget*> round = tabRound();
  QStringList names;
  for (QWidget* w : round) names << (w ? w->objectName() : QStringLiteral("(none)"));
  for (QWidget* w : round) {
    EXPECT_TRUE(w && page->isAncestorOf(w) && w->isVisible() && !w->objectName().isEmpty())
        << "every stop is a named control of the page: " << names.join(' ').toStdString();
  }
  ASSERT_FALSE(round.isEmpty());
  EXPECT_EQ(round.last(), start) << "Tab comes back round to where it started";

  // The round as the reader meets it: from the top of the page down.
  QList<QWidget*> reading = round;
  const auto top = std::min_element(reading.begin(), reading.end(), [page](auto* x, auto* y) {
    const QRect a = readingRect(x, page), b = readingRect(y, page);
    return std::pair(a.top(), a.left()) < std::pair(b.top(), b.left());
  });
  std::rotate(reading.begin(), top, reading.end());
  const QStringList problems = readingOrderProblems(reading, page);
  EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString()
                                  << "\nround: " << names.join(' ').toStdString();

  // The named stops, in order, starting after the first.
  QStringList expected = c.order.mid(1);
  expected << c.order.first();
  if (!expected.contains(QStringLiteral("*"))) {
    EXPECT_EQ(names, expected) << names.join(' ').toStdString();
  } else {
    QStringList named;
    for (const QString& name : names) {
      if (expected.contains(name)) named << name;
    }
    expected.removeAll(QStringLiteral("*"));
    EXPECT_EQ(named, expected) << names.join(' ').toStdString();
  }
}

const TabOrderCase kTabOrderCases[] = {
    {"Activation",
     [](KeyboardTest& t) { t.startActivationForTest(); },
     {"activation-code-field", "activation-button", "language-selector"}},
    {"Home",
     [](KeyboardTest& t) { t.startHomeForTest(); },
     {"connect-button", "home-location-bar", "home-settings-button"}},
    {"HomeWithUpdateBanner",
     [](KeyboardTest& t) { t.startWithUpdateForTest(0); },
     {"connect-button", "home-location-bar", "home-settings-button", "app-update-later",
      "app-update-banner-update"}},
    {"UpdateRequired",
     [](KeyboardTest& t) { t.startWithUpdateForTest(105); },
     {"app-update-now", "app-update-check-again", "app-update-help", "*"}},
    {"Settings",
     [](KeyboardTest& t) {
       t.startHomeForTest();
       t.pushForTest(new SettingsScreen(t.modelForTest(), t.schedulerForTest()));
     },
     {"app-bar-back", "*"}},
    {"Diagnostics",
     [](KeyboardTest& t) {
       t.startHomeForTest();
       t.pushForTest(new DiagnosticsScreen(t.modelForTest(), t.schedulerForTest()));
     },
     {"app-bar-back", "diagnostics-debug-switch", "diagnostics-test-button",
      "diagnostics-copy-report"}},
};

INSTANTIATE_TEST_SUITE_P(Screens, TabOrderTest, ::testing::ValuesIn(kTabOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Typing goes into the code field as soon as the activation screen shows, and again once a
// language was chosen; after the activation the keyboard is on the connect button, as it is
// when the app starts with an account.
TEST_F(KeyboardTest, ActivationStartsInTheCodeFieldAndHomeOnTheConnectButton) {
  ASSERT_NO_FATAL_FAILURE(startActivation());
  auto* field = find<QLineEdit>("activation-code-field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(focusName(), QStringLiteral("activation-code-field"));

  // A language chosen with the keyboard: the selector has the focus and its menu answers.
  auto* selector = find<LanguageSelector>("language-selector");
  ASSERT_NE(selector, nullptr);
  selector->setFocus(Qt::TabFocusReason);
  QAction* russian = selector->menu()->findChild<QAction*>(QStringLiteral("language-option-ru"));
  ASSERT_NE(russian, nullptr);
  russian->trigger();
  scheduler.runUntilIdle();
  ASSERT_EQ(model().appLanguage(), "ru");
  EXPECT_EQ(focusName(), QStringLiteral("activation-code-field"));

  // The code typed where the keyboard is, and sent with Enter.
  offerAccountForKeyboard(QStringLiteral("DE40C0DE"));
  for (const QChar ch : QStringLiteral("de40c0de")) {
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(QApplication::focusWidget(), &key);
  }
  EXPECT_EQ(field->text(), "DE40C0DE");
  press(Qt::Key_Return);
  ASSERT_TRUE(advanceUntil([this] { return find<HomeScreen>("home-screen") != nullptr; }));
  flushDeletes();
  EXPECT_EQ(focusName(), QStringLiteral("connect-button"));
}

struct BusyCase {
  const char* name;
  // Brings the screen up.
  std::function<void(KeyboardTest&)> open;
  // The button that works for a while (a screen may make it anew meanwhile).
  const char* button;
  // Whether the button's work is running.
  std::function<bool(KeyboardTest&)> busy;
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyFocusTest : public KeyboardTest, public ::testing::WithParamInterface<BusyCase> {
 protected:
  QPushButton* button() const { return find<QPushButton>(GetParam().button); }
  // Due work on virtual time, then what the event loop would do meanwhile (a rebuilt part of a
  // screen shows on the loop's next turn).
  void settle() {
    scheduler.runUntilIdle();
    QCoreApplication::processEvents();
  }
};

// A button that is disabled while it works does not hand the keyboard to the next control: a
// second Enter meanwhile does nothing, and the focus is on the button again when it is back.
TEST_P(BusyFocusTest, TheKeyboardStaysWithTheButtonWhileItWorks) {
  const BusyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(c.open(*this));
  ASSERT_NE(button(), nullptr);
  button()->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), button());

  press(Qt::Key_Return);
  settle();
  ASSERT_TRUE(c.busy(*this)) << "the work runs";
  ASSERT_NE(button(), nullptr);
  EXPECT_FALSE(button()->isEnabled());
  QWidget* focused = QApplication::focusWidget();
  EXPECT_FALSE(focused && focused != button() && (focused->focusPolicy() & Qt::TabFocus))
      << "the keyboard went on to " << focusName().toStdString();
  // What any other control would have left behind: pages, links, the clipboard, actions
  // recorded, the tunnel.
  const QString before = sideEffects();

  // Enter and Space again while it works: nothing else happens.
  press(Qt::Key_Return);
  press(Qt::Key_Space);
  settle();
  EXPECT_EQ(sideEffects(), before);

  ASSERT_TRUE(advanceUntil([&] { return !c.busy(*this); }));
  settle();
  ASSERT_NE(button(), nullptr);
  EXPECT_TRUE(button()->isEnabled());
  EXPECT_EQ(QApplication::focusWidget(), button()) << "focus on " << focusName().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, BusyFocusTest,
    ::testing::Values(BusyCase{"DiagnosticsTestConnection",
                               [](KeyboardTest& t) {
                                 t.startHomeForTest();
                                 t.slowPanelForTest(1000);
                                 t.diagnosticsForTest();
                               },
                               "diagnostics-test-button",
                               [](KeyboardTest& t) { return t.diagnosticsForTest()->testing(); }},
                      BusyCase{
                          "PrivacyCheckRun",
                          [](KeyboardTest& t) {
                            t.startHomeForTest();
                            t.slowPrivacyCheckForTest();
                            t.privacyCheckForTest();
                          },
                          "stealth-run-button",
                          [](KeyboardTest& t) { return t.privacyCheckForTest()->isRunning(); }},
                      BusyCase{"UpdateCheckAgain",
                               [](KeyboardTest& t) {
                                 t.startWithUpdateForTest(105);
                                 t.slowPanelForTest(1000);
                               },
                               "app-update-check-again",
                               [](KeyboardTest& t) {
                                 auto* screen =
                                     t.findForTest<UpdateRequiredScreen>("update-required-screen");
                                 return screen && screen->checking();
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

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
