// Host status tracking: drops and the error shown after them, the reasserting and blocking
// reports, the traffic throttle, latency and network events, and what dispose cancels.

#include "tests/app/vpn_state_fixture.h"

namespace kivo {
namespace {

using Reply = FakeVpnBackend::Reply;

class VpnStateStatusTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    activate();
    startModel();
  }

  bool reconnectRequested() { return !eventsNamed("connection_auto_reconnect").empty(); }
};

TEST_F(VpnStateStatusTest, UnexpectedDropShowsTheHostsErrorAfterOneSecond) {
  connectNow();
  // The host hands its last error out once: the read when the tunnel leaves connected gets it,
  // the read one second later finds nothing.
  backend->queueReply(QStringLiteral("getLastError"), Reply::of(QStringLiteral("provider failed")));
  backend->setReply(QStringLiteral("getLastError"), Reply::of(QString()));
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status, "Disconnected");
  EXPECT_EQ(model().error, std::nullopt);
  scheduler.advance(999);
  EXPECT_EQ(model().error, std::nullopt);
  scheduler.advance(1);

  EXPECT_EQ(model().error, QStringLiteral("provider failed"));
  EXPECT_EQ(backend->callCount(QStringLiteral("getLastError")), 2);
  const auto read = eventsNamed("vpn_error_read");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["fields"]["disconnect_reason"], "engineCrash");
  const auto unexpected = eventsNamed("connection_interrupted_unexpected");
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0]["fields"]["ne_error"], "provider failed");
  EXPECT_TRUE(reconnectRequested());
}

TEST_F(VpnStateStatusTest, DropWithoutAnyHostErrorReadsStoppedUnexpectedly) {
  connectNow();
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(1000);
  EXPECT_EQ(model().error, QStringLiteral("VPN stopped unexpectedly."));
}

TEST_F(VpnStateStatusTest, DisconnectingThenStoppedCountsAsADropFromConnected) {
  connectNow();
  backend->pushStatus(QStringLiteral("Stopping"), 3);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status, "Disconnecting");
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(1000);
  EXPECT_TRUE(reconnectRequested());
  EXPECT_EQ(eventsNamed("connection_interrupted").size(), 1u);
}

TEST_F(VpnStateStatusTest, ConnectingThenStoppedIsNoDropFromConnected) {
  backend->pushStatus(QStringLiteral("Connecting"), 1);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status, "Connecting");
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(1000);
  EXPECT_FALSE(reconnectRequested());
  EXPECT_TRUE(eventsNamed("connection_interrupted").empty());
  // No connect of the model runs, so the stop is still explained.
  EXPECT_EQ(model().error, QStringLiteral("VPN stopped unexpectedly."));
}

TEST_F(VpnStateStatusTest, ReassertingIsConnectingButABlockingStopIsStopped) {
  connectNow();
  backend->pushStatus(QStringLiteral("Reasserting"), 2, true);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status, "Connecting");
  EXPECT_EQ(model().statusCode, 1);
  EXPECT_TRUE(model().isReasserting);
  EXPECT_EQ(eventsNamed("connection_reconnecting").size(), 1u);

  // The kill switch holds the tunnel in its blocking pause: the host says "Stopped" while the
  // system still calls it reasserting.
  backend->pushStatus(QStringLiteral("Stopped"), 0, true);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status, "Disconnected");
  EXPECT_EQ(model().statusCode, 0);
  EXPECT_FALSE(model().isReasserting);
}

TEST_F(VpnStateStatusTest, EngineAlertSetsOnlyTheError) {
  connectNow();
  backend->status.add({{QStringLiteral("type"), QStringLiteral("error")},
                       {QStringLiteral("message"), QStringLiteral("config rejected")}});
  scheduler.runUntilIdle();
  EXPECT_EQ(model().error, QStringLiteral("config rejected"));
  EXPECT_EQ(model().status, "Connected");
}

TEST_F(VpnStateStatusTest, TrafficNotifiesAtMostTwiceASecondAndOnlyForDiagnostics) {
  int notified = 0;
  model().addListener([&notified] { ++notified; });
  const auto pushTraffic = [this](int i) {
    backend->traffic.add(
        {{QStringLiteral("formattedUplinkSpeed"), QStringLiteral("%1 KB/s").arg(i)},
         {QStringLiteral("downlinkSpeed"), i * 100}});
  };
  model().diagnosticsVisible = true;
  for (int i = 1; i <= 10; ++i) {
    pushTraffic(i);
    scheduler.advance(100);
  }
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(model().upSpeed, "10 KB/s");
  EXPECT_EQ(model().downSpeed, "1000");

  model().diagnosticsVisible = false;
  notified = 0;
  for (int i = 11; i <= 20; ++i) {
    pushTraffic(i);
    scheduler.advance(100);
  }
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(model().upSpeed, "20 KB/s");
}

TEST_F(VpnStateStatusTest, LatencyAndNetworkEvents) {
  backend->latency.add({{QStringLiteral("nl-amsterdam"), 0},
                        {QStringLiteral("de-frankfurt"), 65534},
                        {QStringLiteral("us-newyork"), QStringLiteral("12")}});
  scheduler.runUntilIdle();
  EXPECT_EQ(model().latencies.value(QStringLiteral("nl-amsterdam")), -1);
  EXPECT_EQ(model().latencies.value(QStringLiteral("de-frankfurt")), 65534);
  EXPECT_FALSE(model().latencies.contains(QStringLiteral("us-newyork")));
  EXPECT_EQ(eventsNamed("server_latency_unreachable").size(), 1u);

  const QString before = model().networkType;
  backend->network.add({{QStringLiteral("networkType"), before}});
  scheduler.runUntilIdle();
  EXPECT_TRUE(eventsNamed("network_type_changed").empty());
  backend->network.add({{QStringLiteral("networkType"), QStringLiteral("cellular")}});
  scheduler.runUntilIdle();
  EXPECT_EQ(model().networkType, "cellular");
  const auto changed = eventsNamed("network_type_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["fields"]["old_type"], before.toStdString());
}

TEST_F(VpnStateStatusTest, RefreshStatusReadsTheHost) {
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Reasserting")));
  run(model().refreshStatus());
  EXPECT_EQ(model().status, "Connecting");
  EXPECT_TRUE(model().isReasserting);

  model().setError(QStringLiteral("old"));
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Started")));
  run(model().refreshStatus());
  EXPECT_EQ(model().status, "Connected");
  EXPECT_EQ(model().statusCode, 2);
  EXPECT_EQ(model().error, std::nullopt);

  backend->setReply(QStringLiteral("getVPNStatus"),
                    Reply::failure(Exception(QStringLiteral("host gone"))));
  run(model().refreshStatus());
  EXPECT_EQ(model().error, QStringLiteral("Exception: host gone"));
}

TEST_F(VpnStateStatusTest, DisposeCancelsTheSettingsPushTimer) {
  VpnStateTestAccess::scheduleSettingsPush(model());
  ASSERT_TRUE(VpnStateTestAccess::settingsPushArmed(model()));
  model().dispose();
  EXPECT_FALSE(VpnStateTestAccess::settingsPushArmed(model()));
  int notified = 0;
  model().addListener([&notified] { ++notified; });
  model().notifyListeners();
  EXPECT_EQ(notified, 0);
}

}  // namespace
}  // namespace kivo
