// The home screen: the connect button's derived flags and label, the content width, the status
// and error lines, and what a tap does with the real connection model.

#include <gtest/gtest.h>

#include <QFont>
#include <QScrollArea>

#include "app/l10n/app_localizations.h"
#include "app/screens/connect_button.h"
#include "app/screens/home_screen.h"
#include "app/screens/placeholder_screens.h"
#include "app/widgets/theme.h"
#include "tests/app/ui_fixture.h"

namespace kivo {
namespace {

using Phase = VpnProtectionPhase;

// One row of the flag table: the model inputs and every value homeButtonFlags is expected to
// derive from them, with `name` used both as the test's name and in failure output.
struct FlagsCase {
  const char* name;
  HomeButtonInputs in;
  bool shownConnected;
  bool busy;
  bool disconnecting;
  bool active;
  ConnectLabel label;
};
// GoogleTest prints a failing parameter through this overload; printing only the row name keeps
// failure output readable instead of dumping the struct's bytes.
void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

// Builds inputs with the rarer flags defaulting to false, so a row only spells out what it sets;
// for example in(2, Phase::forwarding, true, true) is connected, forwarding, kill switch on and
// reasserting.
HomeButtonInputs in(int status, Phase phase, bool killSwitch, bool reasserting = false,
                    bool autoReconnect = false, bool restart = false) {
  HomeButtonInputs inputs;
  inputs.statusCode = status;
  inputs.phase = phase;
  inputs.killSwitch = killSwitch;
  inputs.isReasserting = reasserting;
  inputs.autoReconnectPending = autoReconnect;
  inputs.restartInProgress = restart;
  return inputs;
}

class HomeFlagsTest : public ::testing::TestWithParam<FlagsCase> {};

// Each derived field is compared on its own, so a failing row reports which of the five flags or
// the label differs.
TEST_P(HomeFlagsTest, DerivesTheButtonFromTheModel) {
  const FlagsCase& c = GetParam();
  const HomeButtonFlags flags = homeButtonFlags(c.in);
  EXPECT_EQ(flags.shownConnected, c.shownConnected);
  EXPECT_EQ(flags.busy, c.busy);
  EXPECT_EQ(flags.disconnecting, c.disconnecting);
  EXPECT_EQ(flags.active, c.active);
  EXPECT_EQ(flags.label, c.label);
}

using L = ConnectLabel;
// The name lambda turns each row's `name` into the test's suffix, so names must stay unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HomeFlagsTest,
    ::testing::Values(
        FlagsCase{"IdleKillSwitchOff", in(0, Phase::off, false), false, false, false, false,
                  L::none},
        FlagsCase{"IdleKillSwitchOn", in(0, Phase::blocked, true), false, false, false, false,
                  L::connectVpn},
        FlagsCase{"Connecting", in(1, Phase::blocked, true), false, true, false, true, L::none},
        FlagsCase{"Connected", in(2, Phase::forwarding, true), true, false, false, true, L::none},
        // Connected but the guard blocks: not shown connected, yet a tap turns it off.
        FlagsCase{"ConnectedBlocked", in(2, Phase::blocked, false), false, false, false, true,
                  L::reconnecting},
        FlagsCase{"Reasserting", in(2, Phase::forwarding, true, true), false, true, false, true,
                  L::none},
        FlagsCase{"AutoReconnectArmed", in(0, Phase::blocked, true, false, true), false, true,
                  false, true, L::none},
        // A restart of the model's own wins over everything.
        FlagsCase{"Restarting", in(2, Phase::blocked, true, false, false, true), false, true, false,
                  true, L::switching},
        FlagsCase{"DisconnectingKillSwitchOn", in(3, Phase::blocked, true), false, false, true,
                  false, L::connectVpn},
        FlagsCase{"DisconnectingKillSwitchOff", in(3, Phase::off, false), false, false, true, false,
                  L::none}),
    [](const auto& info) { return std::string(info.param.name); });

// Above 820 the column keeps its cap of 760 (1000 and 821). From 820 down it is the window less 32
// (820 gives 788, 700 gives 668), and a tiny window gives 0 rather than a negative width.
TEST(HomeLayoutTest, ContentWidthFollowsTheWindow) {
  EXPECT_EQ(homeContentWidth(1000), 760);
  EXPECT_EQ(homeContentWidth(821), 760);
  EXPECT_EQ(homeContentWidth(820), 788);
  EXPECT_EQ(homeContentWidth(700), 668);
  EXPECT_EQ(homeContentWidth(10), 0);
}

// At 300 px the short sentence fits within four lines and comes back unchanged. The 200 repeated
// words cannot fit four lines at 120 px, so the result is shorter and ends in U+2026.
TEST(HomeLayoutTest, LongTextIsCutToItsLinesWithAnEllipsis) {
  QFont font;
  font.setPixelSize(13);
  const QString shortText = QStringLiteral("Could not connect. Please try again.");
  EXPECT_EQ(clampToLines(shortText, font, 300, 4), shortText);
  const QString longText = QString(QStringLiteral("word ")).repeated(200).trimmed();
  const QString clamped = clampToLines(longText, font, 120, 4);
  EXPECT_TRUE(clamped.endsWith(QChar(0x2026)));
  EXPECT_LT(clamped.size(), longText.size());
}

// ---------------------------------------------------------------------------------------------

class HomeScreenTest : public UiTest {
 protected:
  // Null before startApp or when the navigator's root is not a HomeScreen; button() dereferences
  // it, so it is only used after startEnglishHome has checked it.
  HomeScreen* home() const {
    return app ? qobject_cast<HomeScreen*>(app->navigator()->root()) : nullptr;
  }
  ConnectButton* button() const { return home()->connectButton(); }
  QLabel* label(const char* name) const { return find<QLabel>(name); }

  // The language is seeded before start because the captions and texts compared below are the
  // English ones.
  void startEnglishHome() {
    prefs->seed(QStringLiteral("app_language"), QStringLiteral("en"));
    startActivatedApp();
    ASSERT_NE(home(), nullptr);
  }

  // The host reports a connected tunnel whose guard is in `phase` (a block being the guard's
  // pause).
  void showConnected(Phase phase) {
    // A paused guard in the blocked phase stands for the guard's own pause, which keeps the route
    // from being reported down.
    VpnProtectionSnapshot guard = snapshot(phase);
    if (phase == Phase::blocked) guard.paused = true;
    // Status, the host's protection state and the tracker are all set before one notifyListeners,
    // so the screens redraw once from a consistent state.
    TunnelStatusPeer::of(model()).showCode(tunnel_status::connected);
    backend->protectionState = guard;
    ProtectionTrackerPeer::of(model()).setProtection(guard);
    model().notifyListeners();
  }
};

TEST_F(HomeScreenTest, ContentColumnIsAtMost760Wide) {
  startEnglishHome();
  struct {
    int window;
    int content;
  } cases[] = {{1000, 760}, {700, 668}};
  for (const auto& c : cases) {
    // The resize is only applied when its posted events are delivered, so they are flushed before
    // contentWidth is read.
    app->resize(c.window, 800);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(home()->contentWidth(), c.content) << c.window;
  }
}

TEST_F(HomeScreenTest, ConnectedButBlockedIsNotShownConnectedAndATapAsksToDisconnect) {
  startEnglishHome();
  // The case relies on the kill switch being on by default; it matches the ConnectedBlocked row of
  // the flag table.
  ASSERT_TRUE(model().killSwitch());
  showConnected(Phase::blocked);

  EXPECT_FALSE(button()->state().isConnected);
  EXPECT_EQ(button()->caption(), "Reconnecting");
  EXPECT_EQ(button()->captionColor(), Theme::kGrey500);
  QLabel* blocked = label("home-blocked-status");
  EXPECT_TRUE(blocked->isVisible());
  // The guard holds its pause, so the route is not reported down: the plain blocked text, until
  // the block has lasted long enough to blame the network.
  EXPECT_EQ(blocked->text(), "Internet blocked");
  // Once the block counts as prolonged, the line stops saying only "blocked" and blames the
  // network instead.
  ProtectionTrackerPeer::of(model()).setBlockProlonged(true);
  model().notifyListeners();
  EXPECT_EQ(blocked->text(),
            "The server is unreachable from your network. Internet is blocked for your "
            "protection (Kill Switch).");
  // Plain text keeps any markup in the message from being interpreted.
  EXPECT_EQ(blocked->textFormat(), Qt::PlainText);

  tap(button());
  // The tap's handling runs on virtual time, so due work is run before the dialog is looked for.
  scheduler.runUntilIdle();
  AlertDialog* dialog = openDialog("confirm-dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Disconnect VPN?");
  EXPECT_EQ(dialogBody(dialog),
            "The VPN will turn off and your traffic will go directly — the services you use will "
            "see your real IP address.");

  click(dialog, "dialog-cancel");
  // A second of virtual time passes so that a stop scheduled by the cancel would show up before
  // the count is checked.
  scheduler.advance(1000);
  EXPECT_EQ(backend->callCount("stopVPN"), 0) << "Cancel keeps the VPN on";

  tap(button());
  scheduler.runUntilIdle();
  ASSERT_NE(openDialog("confirm-dialog"), nullptr);
  click(openDialog("confirm-dialog"), "dialog-confirm");
  // The confirmed stop is issued on virtual time, so time is advanced until the host sees it.
  ASSERT_TRUE(advanceUntil([this] { return backend->callCount("stopVPN") > 0; }));
}

TEST_F(HomeScreenTest, WithTheKillSwitchOffATapDisconnectsAtOnce) {
  startEnglishHome();
  ProtectionTrackerPeer::of(model()).setKillSwitch(false);
  showConnected(Phase::off);
  // With the kill switch off and the guard off, the tunnel shows as connected, there is no blocked
  // line, and no confirmation stands between the tap and the stop.
  EXPECT_TRUE(button()->state().isConnected);
  EXPECT_EQ(button()->caption(), "Connected");
  EXPECT_FALSE(label("home-blocked-status")->isVisible());

  tap(button());
  scheduler.runUntilIdle();
  EXPECT_EQ(openDialog("confirm-dialog"), nullptr);
  ASSERT_TRUE(advanceUntil([this] { return backend->callCount("stopVPN") > 0; }));
}

TEST_F(HomeScreenTest, ATapConnectsAndAnotherWhileBusyCancelsThroughDisconnect) {
  startEnglishHome();
  EXPECT_EQ(button()->caption(), "Connect VPN");
  EXPECT_FALSE(button()->isPulsing());
  // startVPN never answers, so the attempt stays at status 1 and the busy, pulsing state can be
  // inspected without racing a result.
  backend->setReply(QStringLiteral("startVPN"), FakeVpnBackend::Reply::never());

  tap(button());
  ASSERT_TRUE(advanceUntil([this] { return backend->callCount("startVPN") == 1; }));
  EXPECT_EQ(model().statusCode(), 1);
  EXPECT_TRUE(button()->state().isBusy);
  EXPECT_TRUE(button()->isPulsing());
  EXPECT_EQ(button()->caption(), "Connecting...");
  EXPECT_TRUE(button()->showsCancelHint());
  EXPECT_EQ(button()->cancelHint(), "Cancel");

  // A tap while busy cancels through a disconnect, and with the kill switch on that disconnect
  // asks for confirmation first.
  tap(button());
  scheduler.runUntilIdle();
  AlertDialog* dialog = openDialog("confirm-dialog");
  ASSERT_NE(dialog, nullptr) << "the kill switch is on: cancelling asks first";
  click(dialog, "dialog-confirm");
  ASSERT_TRUE(advanceUntil([this] { return backend->callCount("stopVPN") > 0; }));
}

TEST_F(HomeScreenTest, ErrorLineShowsTheMeaningUntilConnected) {
  startEnglishHome();
  // The raw exception text with its address is replaced by a user-facing meaning on the error
  // line.
  model().error = QStringLiteral("SocketException: connection refused (address 10.0.0.1)");
  model().notifyListeners();
  QLabel* error = label("home-error");
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text(), "No connection. Check your network and try again.");
  EXPECT_EQ(error->textFormat(), Qt::PlainText);

  showConnected(Phase::forwarding);
  EXPECT_FALSE(error->isVisible());
}

TEST_F(HomeScreenTest, LocationBarShowsTheSelectedServerAndOpensLocations) {
  startEnglishHome();
  EXPECT_EQ(label("home-location-name")->text(), "Amsterdam");
  EXPECT_EQ(label("home-location-country")->text(), "Netherlands");
  EXPECT_EQ(label("home-location-flag")->text().isEmpty(), false);

  // The bar is opened once by tap and once by Return, with a pop between, so both start from the
  // home screen.
  tap(find("home-location-bar"));
  EXPECT_EQ(app->navigator()->current()->objectName(), "locations-screen");
  app->navigator()->pop();
  pressKey(find("home-location-bar"), Qt::Key_Return);
  EXPECT_EQ(app->navigator()->current()->objectName(), "locations-screen");

  tap(find("home-settings-button"));
  EXPECT_EQ(app->navigator()->current()->objectName(), "settings-screen");
}

TEST_F(HomeScreenTest, EveryLabelShowsPlainText) {
  startEnglishHome();
  // Markup in the error and an open confirmation put as many labels on screen as possible; labels
  // holding a pixmap are icons and are skipped.
  model().error = QStringLiteral("<b>tls</b>");
  showConnected(Phase::blocked);
  tap(button());
  scheduler.runUntilIdle();
  ASSERT_NE(openDialog("confirm-dialog"), nullptr);
  QList<QLabel*> labels = app->findChildren<QLabel*>();
  labels += openDialog("confirm-dialog")->findChildren<QLabel*>();
  for (QLabel* l : labels) {
    if (!l->pixmap().isNull()) continue;  // icons
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
  }
}

TEST_F(HomeScreenTest, AButtonBuiltDuringAnAttemptPulsesFromTheStart) {
  // The screen is built directly while an attempt is already under way, so the pulse must start at
  // construction rather than on a later change notification.
  TunnelStatusPeer::of(model()).showCode(tunnel_status::connecting);
  HomeScreen screen(model(), scheduler);
  EXPECT_TRUE(screen.connectButton()->isPulsing());
  TunnelStatusPeer::of(model()).showCode(tunnel_status::disconnected);
  model().notifyListeners();
  EXPECT_FALSE(screen.connectButton()->isPulsing());
}

TEST(DisplayableFlagTest, OnlyRegionalIndicatorsMayTurnIntoLetters) {
  QFont font;
  const QString netherlands = QString::fromUtf8("\U0001F1F3\U0001F1F1");
  const QString shown = displayableFlag(netherlands, font);
  // Depending on the font, the regional indicator pair may be kept as it is or shown as the
  // letters NL. Other text passes through unchanged, and an empty string stays empty.
  EXPECT_TRUE(shown == netherlands || shown == "NL") << shown.toStdString();
  EXPECT_EQ(displayableFlag(QStringLiteral("<img src=x>"), font), "<img src=x>");
  EXPECT_EQ(displayableFlag(QString(), font), QString());
}

}  // namespace
}  // namespace kivo
