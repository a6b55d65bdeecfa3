// Tunnel status: the mapping of system statuses to the channel's names and codes (with the kill
// switch's blocking state), the events without a current profile, and the provider ping.

#include "tests/host/tunnels_fixture.h"

namespace kivo::testing {
namespace {

using StatusTest = TunnelsFixture;

// Each status is checked with the blocking state off and then on. While blocking, Connected and
// Reasserting collapse to Stopped/0, and Starting and Stopping keep their names. The value 42 is
// outside the enum and maps to Stopped/0 in both states.
TEST(StatusMappingTest, SystemStatusesByBlockingState) {
  struct Row {
    VpnStatus status;
    VpnStatusName outside;
    VpnStatusName blocking;
  };
  const Row rows[] = {
      {VpnStatus::Invalid, {"Stopped", 0}, {"Stopped", 0}},
      {VpnStatus::Disconnected, {"Stopped", 0}, {"Stopped", 0}},
      {VpnStatus::Connecting, {"Starting", 1}, {"Starting", 1}},
      {VpnStatus::Connected, {"Started", 2}, {"Stopped", 0}},
      {VpnStatus::Reasserting, {"Reasserting", 1}, {"Stopped", 0}},
      {VpnStatus::Disconnecting, {"Stopping", 3}, {"Stopping", 3}},
      {static_cast<VpnStatus>(42), {"Stopped", 0}, {"Stopped", 0}},
  };
  for (const Row& row : rows) {
    // Streaming int(row.status) names the failing row in the test output.
    EXPECT_EQ(VPNManager::mapVPNStatus(row.status, false), row.outside) << int(row.status);
    EXPECT_EQ(VPNManager::mapVPNStatus(row.status, true), row.blocking) << int(row.status);
  }
}

TEST_F(StatusTest, ATunnelInTheBlockingStateIsReportedStopped) {
  registerManager();
  ASSERT_EQ(startAndWait()->value, true);
  listenToStatus();
  // Setting protection_requested together with protection_paused puts the connected tunnel into
  // the blocking state, so it reads Stopped.
  shared->set(QStringLiteral("protection_requested"), true);
  shared->set(QStringLiteral("protection_paused"), true);
  EXPECT_EQ(result("getVPNStatus"), "Stopped");

  vpnSystem.simulateNetworkChange();
  // After 100 ms the reasserting change and the change after it have both been reported. Each
  // comes through as Stopped/0, and the first carries the reasserting tag.
  scheduler.advance(100);
  EXPECT_EQ(statusEvents, (QStringList{"Stopped/0/reasserting", "Stopped/0"}));

  // Clearing only the pause ends the blocking state, so the same connected tunnel reads Started
  // again.
  shared->set(QStringLiteral("protection_paused"), false);
  EXPECT_EQ(result("getVPNStatus"), "Started");
}

TEST_F(StatusTest, WithoutACurrentProfileEveryChangeReportsStopped) {
  registerManager();
  listenToStatus();
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
  // A profile of another provider appears and comes up; the host has no current profile.
  const auto foreign = addProfile(kOldProvider);
  // The tunnel is started from the foreign profile itself, not through the host.
  ASSERT_FALSE(foreign->connection()->startTunnel());
  scheduler.advance(100);
  // Both status changes of the foreign tunnel reach the channel as Stopped/0, because the host has
  // no current profile to report.
  EXPECT_EQ(statusEvents, (QStringList{"Stopped/0", "Stopped/0"}));
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
}

// --- pingNE -------------------------------------------------------------------------------

TEST_F(StatusTest, PingNeedsAConnectedTunnel) {
  registerManager();
  const std::pair<QString, QString> notConnected{"NO_SESSION", "Not connected"};
  // With no profile at all, pingNE fails with NO_SESSION.
  EXPECT_EQ(begin("pingNE")->error(), notConnected);  // no profile

  TunnelScript neverConnects;
  neverConnects.fault = TunnelFault::NeverConnects;
  vpnSystem.setScriptForBundle(kLibbox, neverConnects);
  begin("startVPN");
  scheduler.advance(100);
  // A tunnel held in Connecting is still not connected, so the ping gets the same error as with no
  // profile.
  EXPECT_EQ(statusOf(manager->currentProfile()), VpnStatus::Connecting);
  EXPECT_EQ(begin("pingNE")->error(), notConnected);
}

struct SilentCase {
  const char* name;
  ReplyFault fault;
  // answeredAfterMs is how long the ping must stay unanswered. A value of 0 skips that check, and
  // the error is expected after a single 1 ms step.
  qint64 answeredAfterMs;
  friend void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
};

class SilentProviderTest : public TunnelsFixture,
                           public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentProviderTest, PingIsAnsweredNoResponse) {
  const SilentCase& c = GetParam();
  registerManager();
  ASSERT_EQ(startAndWait()->value, true);
  TunnelScript script;
  script.replyFault = c.fault;
  // The fault's late reply is pushed ten minutes out, far past the ping's own limit.
  script.lateReplyMs = 10 * 60'000;  // as good as never
  vpnSystem.setScriptForBundle(kLibbox, script);

  auto ping = begin("pingNE");
  // For NeverReplies, advancing 19 999 ms leaves the call open and the next 1 ms answers it, which
  // pins the limit at 20 000 ms.
  if (c.answeredAfterMs > 0) {
    scheduler.advance(c.answeredAfterMs - 1);
    EXPECT_FALSE(ping->done);
  }
  scheduler.advance(1);
  EXPECT_EQ(ping->error(), std::make_pair(QString("NO_RESPONSE"), QString("NE did not respond")));
  scheduler.advance(10 * 60'000);  // the late reply finds the call answered
}

INSTANTIATE_TEST_SUITE_P(Tunnels, SilentProviderTest,
                         ::testing::Values(SilentCase{"NeverReplies", ReplyFault::Late, 20'000},
                                           SilentCase{"RepliesWithNothing", ReplyFault::Missing,
                                                      0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::testing
