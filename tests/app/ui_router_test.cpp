// The root widget: which screen it shows, what the update gate closes, the account-switch
// question, the protection watch and the lifecycle hooks.

#include <gtest/gtest.h>

#include <QPointer>

#include "app/l10n/app_localizations.h"
#include "app/screens/connect_button.h"
#include "app/screens/home_screen.h"
#include "app/screens/placeholder_screens.h"
#include "app/state/subscription_url.h"
#include "tests/app/ui_fixture.h"
#include "tests/support/in_memory_preferences.h"

namespace kivo {
namespace {

// One row of the root-screen table: a name used only for printing, the router inputs, and the root
// screen those inputs must pick.
struct RouteCase {
  const char* name;
  AppRouterInputs inputs;
  AppRoute route;
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// Sets only the three flags the router table varies; every other field of AppRouterInputs keeps
// its default value.
AppRouterInputs inputs(bool initialized, bool activated, bool updateRequired) {
  AppRouterInputs result;
  result.initialized = initialized;
  result.activated = activated;
  result.updateRequired = updateRequired;
  return result;
}

class RouteTableTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTableTest, PicksTheRootScreen) {
  // routeFor is a pure function of its inputs, so no widget or model is needed here.
  EXPECT_EQ(routeFor(GetParam().inputs), GetParam().route);
}

// The rows show the order of precedence: not initialised gives the spinner even when activated and
// update-required, not activated beats a required update, and home comes only when all three flags
// allow it. The last argument turns each case's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTableTest,
    ::testing::Values(RouteCase{"NotInitialised", inputs(false, true, true), AppRoute::spinner},
                      RouteCase{"NotActivated", inputs(true, false, true), AppRoute::activation},
                      RouteCase{"UpdateRequired", inputs(true, true, true),
                                AppRoute::updateRequired},
                      RouteCase{"Ready", inputs(true, true, false), AppRoute::home}),
    [](const auto& info) { return std::string(info.param.name); });

// Which screen's fonts start-up reads ahead, from what is stored before the model starts.
TEST(ExpectedFirstRouteTest, HomeOnlyWhenAnAccountAddressIsStored) {
  // With no preferences object at all there is nothing to read, and the answer is activation.
  EXPECT_EQ(expectedFirstRoute(nullptr), AppRoute::activation);
  struct Stored {
    const char* name;
    std::optional<QVariant> address;
    AppRoute route;
  };
  // Only a non-empty string other than the default address counts as an account; an empty string,
  // the default address or a value of another type all lead to activation.
  const std::vector<Stored> cases = {
      {"nothing", std::nullopt, AppRoute::activation},
      {"empty", QVariant(QString()), AppRoute::activation},
      {"the default address", QVariant(defaultSubscriptionUrl()), AppRoute::activation},
      {"another type", QVariant(true), AppRoute::activation},
      {"an account", QVariant(QStringLiteral("https://panel.test/subs/tok/config.json")),
       AppRoute::home},
  };
  for (const Stored& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh preferences for each case, so one case's seed cannot leak into the next.
    InMemoryPreferences prefs;
    // The "nothing" case seeds nothing, so the key is absent rather than empty.
    if (c.address) prefs.seed(QStringLiteral("subscription_url"), *c.address);
    EXPECT_EQ(expectedFirstRoute(&prefs), c.route);
  }
}

// One row of the protection-watch table: the four inputs and whether the watch should read the
// protection state.
struct WatchCase {
  const char* name;
  bool initialized;
  bool manualStop;
  bool killSwitch;
  VpnProtectionPhase phase;
  bool reads;
};
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class ProtectionWatchTableTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(ProtectionWatchTableTest, ReadsOnlyWhileProtectionMatters) {
  const WatchCase& c = GetParam();
  EXPECT_EQ(protectionWatchShouldRead(c.initialized, c.manualStop, c.killSwitch, c.phase), c.reads);
}

using Phase = VpnProtectionPhase;
// Manual stop and an uninitialised model silence the watch even with the kill switch on and the
// phase blocked; with the kill switch off, only the blocked and forwarding phases still read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectionWatchTableTest,
    ::testing::Values(WatchCase{"KillSwitchOn", true, false, true, Phase::unconfirmed, true},
                      WatchCase{"GuardBlocks", true, false, false, Phase::blocked, true},
                      WatchCase{"GuardForwards", true, false, false, Phase::forwarding, true},
                      WatchCase{"OffAndUnconfirmed", true, false, false, Phase::unconfirmed, false},
                      WatchCase{"OffAndOff", true, false, false, Phase::off, false},
                      WatchCase{"OffAndRequiresAction", true, false, false, Phase::requiresAction,
                                false},
                      WatchCase{"ManualStop", true, true, true, Phase::blocked, false},
                      WatchCase{"NotInitialised", false, false, true, Phase::blocked, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppLifecycleTest, QtStatesMapToTheLifecycleNames) {
  // Active maps to "resumed" and Suspended to "paused"; "detached" has no Qt state here, so it is
  // checked on the enum directly.
  EXPECT_EQ(appLifecycleStateName(appLifecycleStateFrom(Qt::ApplicationActive)), "resumed");
  EXPECT_EQ(appLifecycleStateName(appLifecycleStateFrom(Qt::ApplicationInactive)), "inactive");
  EXPECT_EQ(appLifecycleStateName(appLifecycleStateFrom(Qt::ApplicationHidden)), "hidden");
  EXPECT_EQ(appLifecycleStateName(appLifecycleStateFrom(Qt::ApplicationSuspended)), "paused");
  EXPECT_EQ(appLifecycleStateName(AppLifecycleState::detached), "detached");
}

TEST(FrameworkErrorTest, GuardedSlotsReportWhatTheyThrow) {
  QStringList reported;
  // The handler keeps the previous one so it can be put back; the lambda holds `reported` by
  // reference.
  FrameworkErrorHandler previous = setFrameworkErrorHandler(
      [&reported](std::exception_ptr error) { reported << errorText(error); });
  // guarded wraps the callable so that an exception goes to the framework error handler instead of
  // leaving the slot.
  auto slot = guarded([](int value) {
    if (value < 0) throw StateError(QStringLiteral("negative"));
  });
  slot(1);
  // Only this call throws, so exactly one report is expected, its text carrying the "Bad state: "
  // prefix.
  slot(-1);
  // Restored before the checks, so later tests get the earlier handler back and none keeps a
  // reference to this local list.
  setFrameworkErrorHandler(std::move(previous));
  EXPECT_EQ(reported, QStringList{"Bad state: negative"});
}

// ---------------------------------------------------------------------------------------------

TEST_F(UiTest, ShowsTheSpinnerUntilInitialisedThenActivation) {
  // No account is seeded, so once initialised the router must go to activation.
  startApp();
  EXPECT_EQ(app->windowTitle(), appWindowTitle());
  EXPECT_EQ(app->route(), AppRoute::spinner);
  EXPECT_NE(find("app-loading-spinner"), nullptr);

  // Drives the test scheduler until the model finishes initialising.
  ASSERT_TRUE(advanceUntil([this] { return model().initialized(); }));
  // Runs deferred deletions, so the replaced spinner is really gone before find looks for it.
  flushDeletes();
  EXPECT_EQ(app->route(), AppRoute::activation);
  EXPECT_EQ(app->navigator()->root()->objectName(), "activation-screen");
  EXPECT_EQ(find("app-loading"), nullptr);
}

TEST_F(UiTest, AnActivatedAccountLandsOnHome) {
  startActivatedApp();
  EXPECT_EQ(app->route(), AppRoute::home);
  EXPECT_EQ(app->navigator()->root()->objectName(), "home-screen");
  EXPECT_EQ(app->navigator()->depth(), 1);
  ASSERT_TRUE(harness.isAttached());
  // The harness's shared task must resolve to the very model the app shows; runTask drives the
  // scheduler until the coroutine returns.
  EXPECT_EQ(runTask(scheduler,
                    [](SharedTask<VpnState*> attached) -> QCoro::Task<VpnState*> {
                      co_return co_await attached;
                    }(harness.vpnState())),
            &model());
}

TEST_F(UiTest, UpdateBecomingRequiredClosesPushedScreensAndDialogsOnce) {
  bool updateRequired = false;
  activate();
  // The router inputs come from the model except updateRequired, which follows this local flag, so
  // the test can raise and lower the gate without touching the model.
  startApp([&updateRequired](const VpnState& state) {
    AppRouterInputs in = AppRouterInputs::from(state);
    in.updateRequired = updateRequired;
    return in;
  });
  ASSERT_TRUE(advanceUntil([this] { return model().initialized(); }));

  // Settings open, with a dialog over them.
  tap(find("home-settings-button"));
  ASSERT_EQ(app->navigator()->depth(), 2);
  // A dialog over the settings screen, which the gate must close as well.
  auto* dialog = new AlertDialog(app->navigator()->current());
  dialog->setObjectName(QStringLiteral("some-dialog"));
  // Records whether openAsync ended with an answer; a dismissal yields an empty optional, so
  // false.
  auto answer = observeTask([](SharedTask<std::optional<int>> task) -> QCoro::Task<bool> {
    co_return (co_await task).has_value();
  }(dialog->openAsync(scheduler)));
  ASSERT_NE(openDialog("some-dialog"), nullptr);

  updateRequired = true;
  model().notifyListeners();
  EXPECT_EQ(app->route(), AppRoute::updateRequired);
  // The route switches at once, but closing pushed screens and dialogs is deferred to the
  // scheduler.
  EXPECT_EQ(app->navigator()->depth(), 2) << "closing waits until the screens have updated";
  scheduler.runUntilIdle();
  flushDeletes();
  EXPECT_EQ(app->navigator()->depth(), 1);
  EXPECT_EQ(app->navigator()->current()->objectName(), "update-required-screen");
  EXPECT_EQ(openDialog("some-dialog"), nullptr);
  ASSERT_TRUE(answer.isDone());
  EXPECT_FALSE(answer.value()) << "the dialog was dismissed without an answer";

  // Still required: a screen opened now stays open.
  app->navigator()->push(new QWidget);
  model().notifyListeners();
  scheduler.runUntilIdle();
  EXPECT_EQ(app->navigator()->depth(), 2);

  // Gone and back: a new rising edge closes again.
  updateRequired = false;
  model().notifyListeners();
  EXPECT_EQ(app->route(), AppRoute::home);
  updateRequired = true;
  model().notifyListeners();
  scheduler.runUntilIdle();
  EXPECT_EQ(app->navigator()->depth(), 1);
}

// expectedTail is appended to the dialog body; it is empty when the account has no user name.
struct AccountCase {
  const char* name;
  const char* userName;
  const char* expectedTail;
};
void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }

class AccountSwitchTest : public UiTest, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(AccountSwitchTest, AsksOnceAndADismissalDeclines) {
  // English is seeded so the dialog texts can be compared with the English strings.
  prefs->seed(QStringLiteral("app_language"), QStringLiteral("en"));
  startActivatedApp();
  AccountStatePeer::of(model()).setUserName(QString::fromUtf8(GetParam().userName));
  // Leaves a pending activation code that the app must ask about.
  AccountStatePeer::of(model()).askAboutCode(QStringLiteral("INVITE42"));
  model().notifyListeners();
  model().notifyListeners();  // a second notice while the question is due asks nothing more
  scheduler.runUntilIdle();

  AlertDialog* dialog = openDialog("account-switch-dialog");
  ASSERT_NE(dialog, nullptr);
  // Two notices while the question was due still opened exactly one dialog.
  EXPECT_EQ(app->findChildren<AlertDialog*>(QStringLiteral("account-switch-dialog")).size(), 1);
  EXPECT_EQ(dialog->windowTitle(), "Switch account?");
  const QString expected =
      QStringLiteral(
          "This link connects the app to a different account and replaces the current one. "
          "Continue only if your organization sent you this link.") +
      QString::fromUtf8(GetParam().expectedTail);
  EXPECT_EQ(dialogBody(dialog), expected);
  auto* body = dialog->findChild<QLabel*>(QStringLiteral("dialog-body"));
  // Plain text makes the "<b>Acme</b>" name show as literal characters instead of bold markup.
  EXPECT_EQ(body->textFormat(), Qt::PlainText) << "the account name comes from the panel";

  dialog->reject();  // Escape or a click away
  scheduler.runUntilIdle();
  // Declining clears the pending code and logs a single prompt event with the action "declined".
  EXPECT_FALSE(model().pendingActivationCode().has_value());
  const auto prompts = eventsNamed("activation_link_prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["fields"]["activation_link_action"], "declined");

  // A later code asks again.
  AccountStatePeer::of(model()).askAboutCode(QStringLiteral("INVITE43"));
  model().notifyListeners();
  scheduler.runUntilIdle();
  ASSERT_NE(openDialog("account-switch-dialog"), nullptr);
  // The cancel button declines just as a dismissal does.
  click(openDialog("account-switch-dialog"), "account-switch-cancel");
  scheduler.runUntilIdle();
  EXPECT_FALSE(model().pendingActivationCode().has_value());
}

INSTANTIATE_TEST_SUITE_P(Accounts, AccountSwitchTest,
                         ::testing::Values(AccountCase{"NoName", "", ""},
                                           AccountCase{"Named", "<b>Acme</b>",
                                                       "\n\nCurrent account: <b>Acme</b>"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiTest, ProtectionWatchReadsEverySecondWhileItMattersAndOnlyInTheForeground) {
  startActivatedApp();
  ASSERT_TRUE(model().killSwitch()) << "a first start turns the kill switch on";

  // Each watch period reads the protection state once.
  scheduler.advance(KivoVpnApp::kProtectionWatchMs);
  EXPECT_EQ(backend->callCount("getProtectionState"), 1);
  scheduler.advance(KivoVpnApp::kProtectionWatchMs);
  EXPECT_EQ(backend->callCount("getProtectionState"), 2);

  // The user switched the VPN off: silent whatever the phase.
  ConnectStatePeer::of(model()).setManualStop(true);
  backend->protectionState = snapshot(VpnProtectionPhase::blocked);
  backend->clearCalls();
  // Three periods pass with the VPN stopped by the user and not one read, even though the phase is
  // blocked.
  scheduler.advance(3 * KivoVpnApp::kProtectionWatchMs);
  EXPECT_EQ(backend->callCount("getProtectionState"), 0);

  // Kill switch off and nothing enforced: silent too.
  ConnectStatePeer::of(model()).setManualStop(false);
  // Kill switch off and phase off: neither condition that makes protection matter holds.
  ProtectionTrackerPeer::of(model()).setKillSwitch(false);
  ProtectionTrackerPeer::of(model()).setProtection(snapshot(VpnProtectionPhase::off));
  scheduler.advance(3 * KivoVpnApp::kProtectionWatchMs);
  EXPECT_EQ(backend->callCount("getProtectionState"), 0);

  // In the background the watch stops; back in front it runs again.
  ProtectionTrackerPeer::of(model()).setKillSwitch(true);
  // Pausing stops the watch even though the kill switch is back on.
  app->didChangeAppLifecycleState(AppLifecycleState::paused);
  EXPECT_FALSE(app->isProtectionWatchActive());
  scheduler.advance(3 * KivoVpnApp::kProtectionWatchMs);
  EXPECT_EQ(backend->callCount("getProtectionState"), 0);

  // Resuming restarts the watch and asks for the VPN status again.
  app->didChangeAppLifecycleState(AppLifecycleState::resumed);
  EXPECT_TRUE(app->isProtectionWatchActive());
  EXPECT_GE(backend->callCount("getVPNStatus"), 1) << "coming back refreshes the status";
  // Lets the status refresh finish before the counters are cleared, so only the next watch read is
  // counted.
  scheduler.runUntilIdle();
  backend->clearCalls();
  scheduler.advance(KivoVpnApp::kProtectionWatchMs);
  EXPECT_EQ(backend->callCount("getProtectionState"), 1);

  const auto changes = eventsNamed("app_lifecycle_changed");
  // One event per lifecycle change, in order; the pause is logged at debug level.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["fields"]["state"], "paused");
  EXPECT_EQ(changes[0]["level"], "debug");
  EXPECT_EQ(changes[1]["fields"]["state"], "resumed");
}

TEST_F(UiTest, LanguageChangeRelocalisesTheOpenScreens) {
  startActivatedApp();
  auto* home = qobject_cast<HomeScreen*>(app->navigator()->root());
  ASSERT_NE(home, nullptr);
  tap(find("home-settings-button"));
  auto* settings = qobject_cast<Page*>(app->navigator()->current());
  ASSERT_NE(settings, nullptr);
  // Started with no language seeded, the screens read in Russian.
  EXPECT_EQ(settings->appBar()->title(), "Настройки");
  EXPECT_EQ(find<QPushButton>("home-settings-button")->toolTip(), "Настройки");

  // Switching to English relocalises the screens already open in place: the pushed settings page,
  // the home screen beneath it and the app's locale.
  RoutingSettingsPeer::of(model()).setAppLanguage(QStringLiteral("en"));
  model().notifyListeners();
  EXPECT_EQ(settings->appBar()->title(), "Settings");
  EXPECT_EQ(find<QPushButton>("home-settings-button")->toolTip(), "Settings");
  EXPECT_EQ(home->connectButton()->caption(), "Connect VPN");
  EXPECT_EQ(app->locale().language(), QLocale::English);
}

}  // namespace
}  // namespace kivo
