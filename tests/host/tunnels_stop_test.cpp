// The VPN stop: coalesced stops, stops without a profile, the kill switch in force, the menu-bar
// Disconnect, the 10 s limit, and the teardown of a late "connected" from a start that a manual
// stop cancelled.

#include "tests/host/tunnels_fixture.h"

namespace kivo::testing {
namespace {

class StopTest : public TunnelsFixture {
 protected:
  // A sing-box tunnel up whose provider never reports a stop.
  void startATunnelThatNeverStops() {
    TunnelScript stuck;
    stuck.fault = TunnelFault::StuckDisconnecting;
    vpnSystem.setScriptForBundle(kLibbox, stuck);
    registerManager();
    ASSERT_EQ(startAndWait()->value, true);
  }
};

TEST_F(StopTest, StopsThatArriveTogetherShareOneStopAndAreAnsweredInCallOrder) {
  registerManager();
  ASSERT_EQ(startAndWait()->value, true);
  auto first = begin("stopVPN", QVariantMap{{"forceStop", true}});
  auto second = begin("stopVPN");
  auto third = begin("stopVPN");
  scheduler.advance(200);
  for (const auto& answer : {first, second, third}) EXPECT_EQ(answer->value, true);
  EXPECT_EQ(first->order + 1, second->order);
  EXPECT_EQ(second->order + 1, third->order);
  EXPECT_EQ(singbox->stopReasons.size(), 1);
}

struct NoProfileCase {
  const char* name;
  bool protectionRequested;
  bool manualStop;
  std::pair<QString, QString> error;  // empty: answered true
  friend void PrintTo(const NoProfileCase& c, std::ostream* os) { *os << c.name; }
};

class StopWithoutProfileTest : public TunnelsFixture,
                               public ::testing::WithParamInterface<NoProfileCase> {};

TEST_P(StopWithoutProfileTest, AnswersTrueUnlessProtectionMustBeRetained) {
  const NoProfileCase& c = GetParam();
  shared->set(QStringLiteral("protection_requested"), c.protectionRequested);
  shared->set(QStringLiteral("manual_stop"), c.manualStop);
  registerManager();
  auto answer = stopAndWait();
  if (c.error.first.isEmpty()) {
    EXPECT_EQ(answer->value, true);
  } else {
    EXPECT_EQ(answer->error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tunnels, StopWithoutProfileTest,
    ::testing::Values(NoProfileCase{"KillSwitchOff", false, false, {}},
                      NoProfileCase{"KillSwitchWithManualStop", true, true, {}},
                      NoProfileCase{
                          "KillSwitchInForce",
                          true,
                          false,
                          {"STOP_FAILED", "No VPN profile is available to retain protection."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StopTest, KillSwitchInForceWithAnUnconfirmedBlockFailsAndLeavesTheTunnelUp) {
  registerManager();
  ASSERT_EQ(startAndWait()->value, true);
  shared->set(QStringLiteral("protection_requested"), true);
  // The fake provider echoes the command, which confirms nothing.
  EXPECT_EQ(stopAndWait()->error(),
            std::make_pair(QString("STOP_FAILED"),
                           QString("VPN protection did not confirm the recovery block.")));
  EXPECT_TRUE(logged("[PROTECTION] recovery stop confirmed=false; blocking interface retained"));
  EXPECT_EQ(statusOf(storedProfile(kLibbox)), VpnStatus::Connected);
}

TEST_F(StopTest, MenuBarDisconnectSwitchesOnDemandOffAndStopsTheTunnel) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  ASSERT_TRUE(storedProfile(kLibbox)->isOnDemandEnabled());
  EXPECT_TRUE(manager->holdsVpnActivityAssertion());
  listenToStatus();

  statusBar->onDisconnect();
  scheduler.advance(1'000);  // well past the on-demand delay
  const auto profile = storedProfile(kLibbox);
  EXPECT_FALSE(profile->isOnDemandEnabled());
  EXPECT_EQ(statusOf(profile), VpnStatus::Disconnected);
  EXPECT_EQ(statusEvents, (QStringList{"Stopping/3", "Stopped/0"}));
  EXPECT_FALSE(manager->holdsVpnActivityAssertion());
  EXPECT_FALSE(logged("Menu bar stop failed"));
}

TEST_F(StopTest, WithoutSharedSettingsAStopStillSwitchesTheKillSwitchsOnDemandOff) {
  shared = nullptr;  // the group's suite is missing: every shared flag reads false
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  ASSERT_TRUE(storedProfile(kLibbox)->isOnDemandEnabled());

  EXPECT_EQ(stopAndWait()->value, true);
  scheduler.advance(1'000);  // well past the on-demand delay
  const auto profile = storedProfile(kLibbox);
  EXPECT_FALSE(profile->isOnDemandEnabled());
  EXPECT_EQ(statusOf(profile), VpnStatus::Disconnected);
  EXPECT_EQ(singbox->starts, 1);
}

TEST_F(StopTest, AProviderThatNeverReportsTheStopTimesOutAfterTenSeconds) {
  startATunnelThatNeverStops();
  auto answer = begin("stopVPN");
  scheduler.advance(9'999);
  EXPECT_FALSE(answer->done);
  scheduler.advance(1);
  EXPECT_EQ(answer->error(),
            std::make_pair(QString("STOP_FAILED"), QString("VPN stop timed out.")));
}

// The user's Off comes after a start queued behind a stop that then fails. The queued start gives
// back the off it found, for its own request, which is older than the Off: the Off stands.
TEST_F(StopTest, AnOffAfterAStartQueuedBehindAFailingStopStands) {
  startATunnelThatNeverStops();
  auto stop = begin("stopVPN");
  auto queued = begin("startVPN");
  ASSERT_FALSE(queued->done);
  ASSERT_FALSE(shared->boolean(QStringLiteral("manual_stop")));

  auto off = begin("setSharedDefault", QVariantMap{{"key", "manual_stop"}, {"value", "true"}});
  manager->fileWorkQueue().flush();
  scheduler.runUntilIdle();
  ASSERT_EQ(off->value, true);
  scheduler.advance(10'000);

  EXPECT_EQ(stop->error().first, QString("STOP_FAILED"));
  EXPECT_EQ(queued->error().first, QString("STOP_FAILED"));
  EXPECT_TRUE(shared->boolean(QStringLiteral("manual_stop")));
}

// --- A start cancelled by a manual stop --------------------------------------------------

class AbortedStartTest : public TunnelsFixture {
 protected:
  // A start waiting for "connected" is cancelled by the menu-bar Disconnect; its tunnel stops.
  void SetUp() override {
    TunnelsFixture::SetUp();
    TunnelScript neverConnects;
    neverConnects.fault = TunnelFault::NeverConnects;
    vpnSystem.setScriptForBundle(kLibbox, neverConnects);
    registerManager();
    auto start = begin("startVPN");
    statusBar->onDisconnect();
    scheduler.advance(200);
    ASSERT_EQ(start->error(),
              std::make_pair(QString("START_FAILED"), QString("VPN start cancelled by stop.")));
    profile = storedProfile(kLibbox);
    ASSERT_EQ(statusOf(profile), VpnStatus::Disconnected);
    vpnSystem.setScriptForBundle(kLibbox, TunnelScript{});
    listenToStatus();
  }

  // The tunnel comes up without a start of the host (on demand, or the kill switch's own start).
  void tunnelComesUp() {
    ASSERT_FALSE(profile->connection()->startTunnel());
    scheduler.advance(200);
  }

  VPNManager::Profile profile;
};

TEST_F(AbortedStartTest, ALateConnectedIsTornDownOnceWhileTheManualStopStands) {
  tunnelComesUp();
  EXPECT_EQ(statusOf(profile), VpnStatus::Disconnected);
  EXPECT_FALSE(storedProfile(kLibbox)->isOnDemandEnabled());
  EXPECT_EQ(statusEvents, (QStringList{"Starting/1", "Stopping/3", "Stopping/3", "Stopped/0"}));

  // The teardown is done: a later tunnel is reported, not torn down again.
  statusEvents.clear();
  tunnelComesUp();
  EXPECT_EQ(statusOf(profile), VpnStatus::Connected);
  EXPECT_EQ(statusEvents, (QStringList{"Starting/1", "Started/2"}));
}

TEST_F(AbortedStartTest, ATunnelBroughtUpAfterTheManualStopWasClearedIsLeftAlone) {
  shared->set(QStringLiteral("manual_stop"), false);  // as a kill-switch enable does
  tunnelComesUp();
  EXPECT_EQ(statusOf(profile), VpnStatus::Connected);
  EXPECT_EQ(statusEvents, (QStringList{"Starting/1", "Started/2"}));
}

}  // namespace
}  // namespace kivo::testing
