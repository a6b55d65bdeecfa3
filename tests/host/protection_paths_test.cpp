// Whole kill-switch paths through the method channel with the real packet-tunnel provider
// stand-ins and their guard: a protected start, a stop that keeps the tunnel blocking, the start
// that resumes it in place, an engine change with a hand-off, and switching the kill switch on and
// off on a running tunnel. The fixture fails any call answered twice.

#include "tests/host/protection_fixture.h"

namespace kivo::testing {
namespace {

using ProtectionPathsTest = ProtectedTunnelsFixture;

const PlatformError kDiskFull =
    vpnError(VpnErrorCode::ConfigurationReadWriteFailed, QStringLiteral("Disk full."));

TEST_F(ProtectionPathsTest, StartStopAndStartAgainWithTheKillSwitchOn) {
  registerManager();
  listenToStatus();

  // Protected start: connected and forwarding under the full-tunnel policy.
  auto started = startAndWait({{"killSwitch", true}});
  EXPECT_EQ(started->value, true) << started->message.toStdString();
  EXPECT_EQ(statusEvents.last(), "Started/2");
  QVariantMap state = protectionState();
  EXPECT_EQ(state.value("enforced"), true);
  EXPECT_EQ(state.value("blocked"), false);
  EXPECT_TRUE(storedProfile(kLibbox)->tunnelProviderProtocol()->includeAllNetworks);

  // A stop without a manual stop: reported stopped while the tunnel stays up and blocks.
  statusEvents.clear();
  auto stopped = stopAndWait();
  EXPECT_EQ(stopped->value, true) << stopped->message.toStdString();
  EXPECT_EQ(statusOf(storedProfile(kLibbox)), VpnStatus::Connected);
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
  EXPECT_EQ(statusEvents, QStringList{"Stopped/0"});
  state = protectionState();
  EXPECT_EQ(state.value("enforced"), true);
  EXPECT_EQ(state.value("blocked"), true);
  EXPECT_EQ(state.value("paused"), true);
  EXPECT_TRUE(logged("[PROTECTION] recovery stop confirmed=true; blocking interface retained"));
  EXPECT_TRUE(protectionHolds());

  // Starting again resumes the blocking tunnel in place: no restart.
  statusEvents.clear();
  auto again = startAndWait({{"killSwitch", true}});
  EXPECT_EQ(again->value, true) << again->message.toStdString();
  EXPECT_EQ(statusEvents, QStringList{"Started/2"});
  EXPECT_EQ(protectionState().value("blocked"), false);
  EXPECT_EQ(recentEvents().filter("singbox: started").size(), 1);
  EXPECT_EQ(recentEvents().filter("singbox: resumed").size(), 1);
  EXPECT_FALSE(shared->boolean("protection_paused"));
  EXPECT_TRUE(protectionHolds());
}

// The kill switch's rule brings a dropped tunnel back on demand while a start still saves its
// profile: that tunnel runs the settings from before the start. A start that goes on restarts it,
// and the library hears one tunnel come up, the start's own; a start whose save fails leaves it
// running, and the library hears it is up.
class TunnelBackDuringAStartsSaveTest : public ProtectedTunnelsFixture,
                                        public ::testing::WithParamInterface<bool> {};

TEST_P(TunnelBackDuringAStartsSaveTest, IsReportedUpOnlyOnceTheStartHasDecided) {
  const bool saveFails = GetParam();
  registerManager();
  listenToStatus();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  TunnelScript slowDemand;
  slowDemand.timings.onDemandDelayMs = 1'000;
  vpnSystem.setScriptForBundle(kLibbox, slowDemand);
  storedProfile(kLibbox)->connection()->stopTunnel();
  scheduler.advance(100);
  vpnSystem.setStoreDelay(VpnSystem::StoreOperation::Save, 2'000);
  if (saveFails) vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save, kDiskFull, 0, {}, 1);
  statusEvents.clear();

  auto started = begin("startVPN", QVariantMap{{"killSwitch", true}, {"mode", "singbox"}});
  scheduler.advance(1'500);
  ASSERT_TRUE(isUp(statusOf(storedProfile(kLibbox))));
  ASSERT_FALSE(started->done);
  EXPECT_FALSE(statusEvents.contains("Started/2")) << statusEvents.join(" ").toStdString();
  scheduler.advance(10'000);
  ASSERT_TRUE(started->done);
  if (saveFails) {
    EXPECT_EQ(started->error(), std::make_pair(QString("SAVE_ERROR"), QString("Disk full.")));
  } else {
    EXPECT_EQ(started->value, true) << started->message.toStdString();
  }
  EXPECT_EQ(statusEvents.count("Started/2"), 1) << statusEvents.join(" ").toStdString();
  EXPECT_EQ(statusEvents.last(), "Started/2");
  EXPECT_TRUE(isUp(statusOf(storedProfile(kLibbox))));
}

INSTANTIATE_TEST_SUITE_P(Start, TunnelBackDuringAStartsSaveTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "SaveFails" : "SaveSucceeds");
                         });

TEST_F(ProtectionPathsTest, SwitchingEnginesWithTheKillSwitchOnHandsOff) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);

  auto switched = startAndWait({{"killSwitch", true}, {"mode", "xhttp"}});
  EXPECT_EQ(switched->value, true) << switched->message.toStdString();
  // The singbox tunnel was blocked and lost its on-demand before the xhttp one started.
  const QStringList events = recentEvents();
  const auto paused = events.indexOf("singbox: guard paused");
  const auto xhttpStarted = events.indexOf("xhttp: started");
  ASSERT_GE(paused, 0) << events.join(" | ").toStdString();
  EXPECT_LT(paused, xhttpStarted);
  EXPECT_FALSE(storedProfile(kLibbox)->isOnDemandEnabled());
  EXPECT_EQ(statusOf(storedProfile(kXhttp)), VpnStatus::Connected);
  EXPECT_TRUE(storedProfile(kXhttp)->isOnDemandEnabled());
  EXPECT_EQ(manager->currentTunnelMode(), "xhttp");
  EXPECT_EQ(protectionState().value("enforced"), true);
  EXPECT_TRUE(protectionHolds());
}

TEST_F(ProtectionPathsTest, TheKillSwitchOnAndOffOnARunningTunnel) {
  registerManager();
  ASSERT_EQ(startAndWait()->value, true);
  EXPECT_FALSE(storedProfile(kLibbox)->tunnelProviderProtocol()->includeAllNetworks);

  // The full-tunnel settings need a restart.
  auto on = begin("setKillSwitch", QVariantMap{{"enabled", true}});
  scheduler.advance(2'000);
  EXPECT_EQ(on->value, true) << on->message.toStdString();
  EXPECT_EQ(recentEvents().filter("singbox: started").size(), 2);
  EXPECT_TRUE(storedProfile(kLibbox)->tunnelProviderProtocol()->includeAllNetworks);
  EXPECT_EQ(protectionState().value("enforced"), true);

  auto off = begin("setKillSwitch", QVariantMap{{"enabled", false}});
  scheduler.advance(1'000);
  EXPECT_EQ(off->value, true) << off->message.toStdString();
  EXPECT_EQ(statusOf(storedProfile(kLibbox)), VpnStatus::Connected);  // still forwarding
  const QVariantMap state = protectionState();
  EXPECT_EQ(state.value("enabled"), false);
  EXPECT_EQ(state.value("enforced"), false);
  EXPECT_FALSE(state.contains("reason"));
  EXPECT_FALSE(storedProfile(kLibbox)->isOnDemandEnabled());
}

}  // namespace
}  // namespace kivo::testing
