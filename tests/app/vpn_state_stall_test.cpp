// Tunnel health signals and the stall check: which traffic and engine-log patterns raise a
// suspicion, the periodic tick's skipping on a fresh guard proof, the check that confirms a stall
// after two failed probes and repairs it once, the brakes against repair storms, and a user Off
// that ends a running check silently.

#include "app/services/deployment.h"
#include "app/state/model/health_signals.h"
#include "app/state/model/stall_repair_state.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {

class VpnStateStallTestAccess {
 public:
  static QCoro::Task<void> confirm(VpnState& state, const char* trigger) {
    return state._confirmStallAndRecover(QString::fromUtf8(trigger));
  }
  static void traffic(VpnState& state, const QVariantMap& event) {
    state._observeTrafficForStall(event);
  }
  static void engineLog(VpnState& state, const QVariantMap& event) {
    state._observeEngineLogForStall(event);
  }
  static bool inFlight(const VpnState& state) { return state._stall->checkInFlight(); }
  static std::optional<qint64> uploadOnlySince(const VpnState& state) {
    return state._health->uploadOnlySince();
  }
  static std::optional<qint64> blockedRepairNotBefore(const VpnState& state) {
    return state._stall->blockedRepairNotBefore();
  }
  static int recoveryCount(const VpnState& state) { return state._stall->recoveryCount(); }
  static int reconnectAttempts(const VpnState& state) { return state._autoReconnectAttempts; }
};

namespace {

using Access = VpnStateStallTestAccess;
using Outcome = FakeEgressProbeTransport::Outcome;

VpnProtectionSnapshot forwarding(int generation = 3) {
  return VpnProtectionSnapshot::fromMap(QVariantMap{{"enabled", true},
                                                    {"enforced", true},
                                                    {"blocked", false},
                                                    {"paused", false},
                                                    {"reason", "healthy"},
                                                    {"generation", generation}});
}

VpnProtectionSnapshot liveBlock() {
  return VpnProtectionSnapshot::fromMap(QVariantMap{{"enabled", true},
                                                    {"enforced", true},
                                                    {"blocked", true},
                                                    {"paused", false},
                                                    {"reason", "vpn_unavailable"},
                                                    {"generation", 7}});
}

Outcome unreachable(qint64 delayMs = 0) {
  return Outcome::failure(SocketException(QStringLiteral("Network is unreachable")), delayMs);
}

class VpnStateStallTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    activate();
    backend->protectionState = forwarding();
  }

  // Connected, past the 15 s grace period, with nothing recorded yet.
  void connectedPastGrace() {
    startModel();
    connectNow();
    scheduler.advance(16'000);
    backend->clearCalls();
    probes->standing = Outcome::success();
    probeCountAtStart = probes->probes().size();
  }

  int probeCount() const { return probes->probes().size() - probeCountAtStart; }

  // Runs a check to its end in virtual time.
  void check(const char* trigger) { run(Access::confirm(model(), trigger)); }

  std::vector<std::string> triggersOf(const std::string& event) {
    std::vector<std::string> triggers;
    for (const Json& record : eventsNamed(event)) {
      triggers.push_back(record["fields"]["trigger"].get<std::string>());
    }
    return triggers;
  }

  qsizetype probeCountAtStart = 0;
};

// -----------------------------------------------------------------------------------------------
// Signals

struct TrafficSample {
  qint64 atMs;  // after the first sample
  QVariantMap event;
};

struct TrafficCase {
  const char* name;
  std::vector<TrafficSample> samples;
  bool suspects;
};
void PrintTo(const TrafficCase& c, std::ostream* os) { *os << c.name; }

QVariantMap speeds(const QVariant& up, const QVariant& down) {
  return {{"uplinkSpeed", up}, {"downlinkSpeed", down}};
}

class TrafficSignalTest : public VpnStateStallTest,
                          public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(TrafficSignalTest, UploadWithoutDownloadFor8sRaisesASuspicion) {
  connectedPastGrace();
  qint64 at = 0;
  for (const TrafficSample& sample : GetParam().samples) {
    scheduler.advance(sample.atMs - at);
    at = sample.atMs;
    Access::traffic(model(), sample.event);
  }
  scheduler.advance(5'000);
  const std::vector<std::string> expected = GetParam().suspects
                                                ? std::vector<std::string>{"traffic_counters"}
                                                : std::vector<std::string>{};
  EXPECT_EQ(triggersOf("tunnel_stall_suspected"), expected);
}

const QVariant kUp = QStringLiteral("5 KB/s");
const QVariant kNone = QStringLiteral("0 B/s");

INSTANTIATE_TEST_SUITE_P(
    Patterns, TrafficSignalTest,
    ::testing::Values(
        TrafficCase{
            "UploadOnlyFor8s", {{0, speeds(kUp, kNone)}, {8'000, speeds(kUp, kNone)}}, true},
        TrafficCase{
            "UploadOnlyFor7s", {{0, speeds(kUp, kNone)}, {7'000, speeds(kUp, kNone)}}, false},
        TrafficCase{"DownloadEndsThePeriod",
                    {{0, speeds(kUp, kNone)},
                     {4'000, speeds(kUp, 10)},
                     {8'000, speeds(kUp, kNone)},
                     {12'000, speeds(kUp, kNone)}},
                    false},
        TrafficCase{"IdleIsNoStall", {{0, speeds(0, 0)}, {9'000, speeds(0, 0)}}, false},
        TrafficCase{
            "FormattedFallback",
            {{0, {{"formattedUplinkSpeed", "2 KB/s"}, {"formattedDownlinkSpeed", "0 B/s"}}},
             {9'000, {{"formattedUplinkSpeed", "2 KB/s"}, {"formattedDownlinkSpeed", "0 B/s"}}}},
            true},
        TrafficCase{
            "UnreadableSpeedKeepsThePeriod",
            {{0, speeds(kUp, kNone)}, {4'000, speeds("?", "?")}, {8'000, speeds(kUp, kNone)}},
            true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VpnStateStallTest, SixFailedStreamOpensWithin10sRaiseASuspicion) {
  connectedPastGrace();
  const QVariantMap failed{{"message", "open connection to 1.2.3.4:443: i/o timeout"}};
  const QVariantMap nested{{"fields", QVariantMap{{"message", "open connection to x: EOF"}}}};
  const QVariantMap harmless{{"message", "open connection to x: handshake failed"}};
  // One failure that falls out of the 10 s window, then five in it: nothing yet.
  Access::engineLog(model(), failed);
  scheduler.advance(10'500);
  for (int i = 0; i < 4; ++i) Access::engineLog(model(), failed);
  Access::engineLog(model(), nested);
  Access::engineLog(model(), harmless);
  scheduler.advance(1'000);
  EXPECT_TRUE(triggersOf("tunnel_stall_suspected").empty());
  Access::engineLog(model(), failed);
  scheduler.advance(5'000);
  EXPECT_EQ(triggersOf("tunnel_stall_suspected"), std::vector<std::string>{"stream_errors"});
}

TEST_F(VpnStateStallTest, SignalsWithinTheGracePeriodStartNothing) {
  startModel();
  connectNow();
  scheduler.advance(1'000);
  Access::traffic(model(), speeds(kUp, kNone));
  for (int i = 0; i < 6; ++i) {
    Access::engineLog(model(), {{"message", "open connection to x: EOF"}});
  }
  scheduler.advance(9'000);
  Access::traffic(model(), speeds(kUp, kNone));
  run(model().verifyTunnelOnResume());
  EXPECT_TRUE(eventsNamed("tunnel_stall_suspected").empty());
  EXPECT_FALSE(Access::uploadOnlySince(model()));
}

TEST_F(VpnStateStallTest, PeriodicTicksSkipWhileTheGuardsProofStaysFresh) {
  connectedPastGrace();
  const int before = probeCount();
  // The first tick after arming (30 s after the connect) records the generation and probes;
  // ticks 2 to 10 are skipped; the eleventh probes again.
  scheduler.advance(14'000);
  EXPECT_EQ(probeCount(), before + 1);
  scheduler.advance(9 * 30'000);
  EXPECT_EQ(probeCount(), before + 1);
  scheduler.advance(30'000);
  EXPECT_EQ(probeCount(), before + 2);
  // A healthy periodic probe reports nothing.
  EXPECT_TRUE(eventsNamed("tunnel_stall_suspected").empty());
  EXPECT_TRUE(eventsNamed("tunnel_stall_false_positive").empty());
}

TEST_F(VpnStateStallTest, NetworkChangeVerifiesTheTunnelAfter2s) {
  connectedPastGrace();
  probes->standing = unreachable();
  backend->network.add({{"networkType", "cellular"}});
  scheduler.advance(1'000);
  // A second change re-arms the 2 s timer.
  backend->network.add({{"networkType", "wifi"}});
  scheduler.advance(1'500);
  EXPECT_EQ(probeCount(), 0);
  scheduler.advance(600 + 2'000 + 2'000);
  EXPECT_GE(probeCount(), 3);
  scheduler.advance(60'000);
  EXPECT_EQ(triggersOf("tunnel_stall_suspected"),
            std::vector<std::string>{"network_change_verify"});
}

TEST_F(VpnStateStallTest, UserOffCancelsThePendingNetworkChangeVerification) {
  connectedPastGrace();
  backend->network.add({{"networkType", "cellular"}});
  scheduler.advance(500);
  run(model().disconnect());
  scheduler.advance(5'000);
  EXPECT_EQ(probeCount(), 0);
}

TEST_F(VpnStateStallTest, RegainedNetworkWhileDownSchedulesAReconnect) {
  connectedPastGrace();
  backend->network.add({{"networkType", "none"}});
  scheduler.runUntilIdle();
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(100);
  ASSERT_EQ(model().statusCode(), 0);
  backend->network.add({{"networkType", "wifi"}});
  scheduler.advance(100);
  const auto events = eventsNamed("network_regain_reconnect");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["fields"]["old_type"], "none");
  EXPECT_EQ(events[0]["fields"]["new_type"], "wifi");
}

// -----------------------------------------------------------------------------------------------
// The check

TEST_F(VpnStateStallTest, TwoFailedProbesConfirmTheStallAndRepairOnce) {
  connectedPastGrace();
  probes->queue(unreachable());
  probes->queue(unreachable());
  const int before = probeCount();
  check("stream_errors");
  scheduler.advance(10'000);

  // The primary probe, then the confirmation address.
  ASSERT_GE(probes->probes().size(), probeCountAtStart + before + 2);
  const auto& first = probes->probes()[probeCountAtStart + before];
  const auto& second = probes->probes()[probeCountAtStart + before + 1];
  EXPECT_EQ(first.url, QUrl(deploymentEgressProbeUrls().value(0)));
  EXPECT_EQ(second.url, QUrl(deploymentEgressProbeUrls().value(1)));
  EXPECT_NE(first.url, second.url);
  EXPECT_EQ(second.url.path(), "/resolve");
  EXPECT_EQ(second.at - first.at, 1'000);

  const auto confirmed = eventsNamed("tunnel_stall_confirmed");
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0]["level"], "error");
  const Json& fields = confirmed[0]["fields"];
  EXPECT_EQ(fields["trigger"], "stream_errors");
  EXPECT_EQ(fields["server"], "nl-amsterdam");
  EXPECT_EQ(fields["method"], "vless_reality");
  EXPECT_EQ(fields["network_type"], model().networkType().toStdString());
  EXPECT_EQ(fields["cause"], "SocketException: Network is unreachable");
  EXPECT_EQ(fields["error_type"], "SocketException");
  EXPECT_EQ(confirmed[0]["metrics"]["suspected_for_ms"], 0);

  std::vector<std::string> stall;
  for (const std::string& name : eventNames()) {
    if (name.rfind("tunnel_stall", 0) == 0) stall.push_back(name);
  }
  EXPECT_EQ(stall, (std::vector<std::string>{
                       "tunnel_stall_suspected", "tunnel_stall_probe_failed",
                       "tunnel_stall_probe_failed", "tunnel_stall_confirmed",
                       "tunnel_stall_confirmed_exception", "tunnel_stall_recovery_started",
                       "tunnel_stall_failure_classified", "tunnel_stall_recovery_completed"}));
  const auto started = eventsNamed("tunnel_stall_recovery_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"]["native_healthy"], false);
  EXPECT_EQ(started[0]["metrics"]["recovery_count"], 1);
  EXPECT_EQ(started[0]["metrics"]["delay_ms"], 307);
  EXPECT_EQ(eventsNamed("tunnel_stall_failure_classified")[0]["fields"]["exit_failure_eligible"],
            true);

  // The engine was restarted once and the tunnel is back.
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 1);
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 1);
  EXPECT_EQ(model().statusCode(), 2);
  EXPECT_FALSE(model().restartInProgress);
  EXPECT_FALSE(model().manualStop());
  EXPECT_FALSE(Access::inFlight(model()));
  EXPECT_EQ(Access::recoveryCount(model()), 1);
}

TEST_F(VpnStateStallTest, AProbeThatGetsThroughClearsTheSuspicion) {
  connectedPastGrace();
  scheduler.advance(1'000);
  Access::traffic(model(), speeds(kUp, kNone));
  ASSERT_TRUE(Access::uploadOnlySince(model()));
  probes->queue(unreachable());
  check("traffic_counters");
  EXPECT_FALSE(Access::uploadOnlySince(model()));
  const auto recovered = eventsNamed("tunnel_stall_transient_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0]["fields"]["probe_endpoint"], "confirmation");
  EXPECT_EQ(recovered[0]["metrics"]["attempt"], 2);
  EXPECT_TRUE(eventsNamed("tunnel_stall_recovery_started").empty());
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);

  // The primary probe getting through is a false positive.
  scheduler.advance(100'000);
  check("app_resume");
  EXPECT_EQ(eventsNamed("tunnel_stall_false_positive").size(), 1u);
}

TEST_F(VpnStateStallTest, RepairsAreAtLeast90sApartAndOneCheckRunsAtATime) {
  connectedPastGrace();
  probes->standing = unreachable();
  probes->queue(unreachable(3'000));
  auto first = observeTask(Access::confirm(model(), "stream_errors"));
  scheduler.advance(1'000);
  // A second trigger while the check runs is turned away; a resume is remembered.
  run(Access::confirm(model(), "app_resume"));
  run(model().verifyTunnelOnResume());
  scheduler.advance(10'000);
  ASSERT_TRUE(first.isDone());
  EXPECT_EQ(eventsNamed("tunnel_stall_recovery_started").size(), 1u);
  // The replayed resume check came within 90 s of the repair and was turned away silently.
  EXPECT_EQ(triggersOf("tunnel_stall_suspected"), std::vector<std::string>{"stream_errors"});

  const int probesAfterRepair = probeCount();
  scheduler.advance(60'000);
  check("stream_errors");
  EXPECT_EQ(probeCount(), probesAfterRepair);
  scheduler.advance(31'000);
  check("stream_errors");
  scheduler.advance(10'000);
  EXPECT_EQ(eventsNamed("tunnel_stall_recovery_started").size(), 2u);
}

TEST_F(VpnStateStallTest, GuardBlockingLiveBacksOffInsteadOfRepairing) {
  connectedPastGrace();
  backend->protectionState = liveBlock();
  const qint64 start = scheduler.now();
  check("stream_errors");
  // The guard never forwarded within the 20 s budget: no probe, no restart.
  EXPECT_EQ(probeCount(), 0);
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
  const auto backoff = eventsNamed("tunnel_stall_recovery_backoff");
  ASSERT_EQ(backoff.size(), 1u);
  EXPECT_EQ(backoff[0]["fields"]["protection_phase"], "blocked");
  EXPECT_EQ(backoff[0]["fields"]["relay_reachable"], false);
  EXPECT_EQ(backoff[0]["metrics"]["attempt"], 0);
  EXPECT_EQ(eventsNamed("tunnel_stall_waiting_for_protection").size(), 1u);
  const auto notBefore = Access::blockedRepairNotBefore(model());
  ASSERT_TRUE(notBefore);
  EXPECT_LE(*notBefore, scheduler.now() + 90'000);
  EXPECT_EQ(*notBefore, start + 90'000);

  // Triggers before that time are turned away at the gate: no further wait for the guard.
  scheduler.advance(30'000);
  check("stream_errors");
  EXPECT_EQ(eventsNamed("tunnel_stall_waiting_for_protection").size(), 1u);
  EXPECT_EQ(eventsNamed("tunnel_stall_suspected").size(), 1u);

  // Once it passes, with the block older than the cooldown, the engine is restarted.
  scheduler.advance(41'000);
  check("stream_errors");
  scheduler.advance(10'000);
  EXPECT_EQ(eventsNamed("tunnel_stall_recovery_started").size(), 1u);
  EXPECT_EQ(eventsNamed("tunnel_stall_recovery_started")[0]["metrics"]["attempt"], 1);
}

TEST_F(VpnStateStallTest, UserOffDuringTheCheckStopsItSilently) {
  connectedPastGrace();
  probes->queue(unreachable(5'000));
  probes->standing = unreachable();
  auto checking = observeTask(Access::confirm(model(), "stream_errors"));
  scheduler.advance(1'000);
  run(model().disconnect());
  scheduler.advance(30'000);
  ASSERT_TRUE(checking.isDone());
  EXPECT_FALSE(checking.hasError());
  EXPECT_EQ(eventsNamed("tunnel_stall_probe_failed").size(), 1u);
  EXPECT_TRUE(eventsNamed("tunnel_stall_confirmed").empty());
  EXPECT_TRUE(eventsNamed("tunnel_stall_recovery_started").empty());
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 0);
  EXPECT_FALSE(model().restartInProgress);
  EXPECT_FALSE(Access::inFlight(model()));
  EXPECT_EQ(model().statusCode(), 0);
}

TEST_F(VpnStateStallTest, GuardProofDefersARepairTwiceWithinOneMinute) {
  connectedPastGrace();
  // Each failed probe takes 10 s, so the guard's reads span more than 12 s of healthy forwarding.
  probes->standing = unreachable(10'000);
  check("periodic_probe");
  auto deferred = eventsNamed("tunnel_stall_recovery_deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["metrics"]["attempt"], 1);
  EXPECT_TRUE(logLines().contains(QStringLiteral(
      "stall recovery deferred: native guard proved the selected outbound during the failed "
      "probes (1/2)")));
  check("periodic_probe");
  EXPECT_EQ(eventsNamed("tunnel_stall_recovery_deferred").size(), 2u);
  check("periodic_probe");
  scheduler.advance(10'000);
  EXPECT_EQ(eventsNamed("tunnel_stall_recovery_deferred").size(), 2u);
  const auto started = eventsNamed("tunnel_stall_recovery_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"]["native_healthy"], true);
}

// -----------------------------------------------------------------------------------------------
// Checks started the way the application starts them: on resume, and by the periodic tick

class VpnStateStallRepairTest : public VpnStateStallTest {
 protected:
  using Reply = FakeVpnBackend::Reply;

  // The application comes back to the foreground; runs the check to its end.
  void resume() { run(model().verifyTunnelOnResume()); }

  // Two probes in a row fail: the stall is confirmed.
  void nextTwoProbesFail() {
    probes->queue(unreachable());
    probes->queue(unreachable());
  }

  std::optional<qint64> firstCallAt(const QString& method) {
    for (const auto& call : backend->calls()) {
      if (call.method == method) return call.at;
    }
    return std::nullopt;
  }
};

// A server switch that starts while the repair stops the engine owns the restart from then on:
// the repair, superseded, must leave the switch's flag alone.
TEST_F(VpnStateStallRepairTest, ServerSwitchDuringTheRepairKeepsItsRestartFlag) {
  connectedPastGrace();
  nextTwoProbesFail();
  backend->setReply(QStringLiteral("stopVPN"), Reply::of(true, 2'000));
  QStringList flagAtStart;
  backend->onCall = [this, &flagAtStart](const FakeVpnBackend::Call& call) {
    if (call.method == QLatin1String("startVPN")) {
      flagAtStart << (state->restartInProgress ? "restart" : "no restart");
    }
  };
  auto resuming = observeTask(model().verifyTunnelOnResume());
  for (int i = 0; i < 400 && backend->callCount(QStringLiteral("stopVPN")) == 0; ++i) {
    scheduler.advance(50);
  }
  ASSERT_EQ(backend->callCount(QStringLiteral("stopVPN")), 1);
  auto switching = observeTask(model().selectServer(QStringLiteral("de-frankfurt")));
  scheduler.advance(30'000);
  ASSERT_TRUE(resuming.isDone());
  ASSERT_TRUE(switching.isDone());

  EXPECT_TRUE(logLines().contains(QStringLiteral("stall recovery canceled by newer user intent")));
  EXPECT_EQ(flagAtStart, QStringList{"restart"});
  EXPECT_EQ(eventsNamed("server_switched_reconnect").size(), 1u);
  EXPECT_EQ(model().selectedServerId, "de-frankfurt");
  EXPECT_EQ(model().statusCode(), 2);
  EXPECT_FALSE(model().restartInProgress);
  // The stop was the model's own throughout: no drop, no error, no reconnect.
  EXPECT_TRUE(eventsNamed("vpn_error_read").empty());
  EXPECT_TRUE(eventsNamed("connection_auto_reconnect").empty());
  EXPECT_EQ(model().error, std::nullopt);
}

TEST_F(VpnStateStallRepairTest, ARepairWhoseConnectFailsIsReportedAndReleasesTheRestart) {
  connectedPastGrace();
  nextTwoProbesFail();
  backend->setReply(QStringLiteral("startVPN"), Reply::of(false));
  resume();

  const auto failed = eventsNamed("tunnel_stall_recovery_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["fields"]["trigger"], "app_resume");
  EXPECT_EQ(failed[0]["fields"]["cause"], "Bad state: Exception: Failed to start VPN tunnel");
  EXPECT_EQ(failed[0]["fields"]["error_type"], "StateError");
  EXPECT_TRUE(failed[0]["metrics"].contains("duration_ms"));
  EXPECT_EQ(eventsNamed("tunnel_stall_recovery_exception").size(), 1u);
  EXPECT_TRUE(eventsNamed("tunnel_stall_recovery_completed").empty());
  EXPECT_TRUE(logLines().contains(
      QStringLiteral("stall recovery failed: Bad state: Exception: Failed to start VPN tunnel")));
  EXPECT_FALSE(model().restartInProgress);
  EXPECT_FALSE(Access::inFlight(model()));
  EXPECT_FALSE(Access::uploadOnlySince(model()));
  EXPECT_EQ(model().statusCode(), 0);
  EXPECT_EQ(model().error, QStringLiteral("Exception: Failed to start VPN tunnel"));
}

// Every guard read takes 4.9 s and every probe 141 s: the check reaches its decision 297.7 s
// after it began, and the read after the commit's delay takes it past 300 s.
TEST_F(VpnStateStallRepairTest, ACheckThatGoesStaleAfterItsCommitRollsThePacingBack) {
  connectedPastGrace();
  backend->setReply(QStringLiteral("getProtectionState"), Reply::of(QVariant(), 4'900));
  probes->standing = unreachable(141'000);
  runTask(scheduler, model().verifyTunnelOnResume(), 600'000);

  EXPECT_EQ(eventsNamed("tunnel_stall_recovery_started").size(), 1u);
  const auto skipped = eventsNamed("tunnel_stall_recovery_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["reason"], "stale_check");
  EXPECT_GT(skipped[0]["metrics"]["elapsed_ms"].get<qint64>(), 300'000);
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
  EXPECT_EQ(Access::recoveryCount(model()), 0);

  // Rolled back: the next check is not held off by the 90 s since the commit, and it is the
  // first repair that counts.
  backend->setReply(QStringLiteral("getProtectionState"), Reply::of(QVariant()));
  probes->standing = Outcome::success();
  nextTwoProbesFail();
  resume();
  const auto started = eventsNamed("tunnel_stall_recovery_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]["metrics"]["recovery_count"], 1);
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 1);
}

// The guard cannot be read: the check does not probe through a guard it cannot see, leaves the
// state unconfirmed and restarts the engine locally.
TEST_F(VpnStateStallRepairTest, AGuardThatCannotBeReadLeadsToALocalRepair) {
  connectedPastGrace();
  backend->setReply(QStringLiteral("getProtectionState"),
                    Reply::failure(Exception(QStringLiteral("channel closed"))));
  int unconfirmedSeen = 0;
  model().addListener([this, &unconfirmedSeen] {
    if (state->protection().phase == VpnProtectionPhase::unconfirmed) ++unconfirmedSeen;
  });
  resume();

  EXPECT_EQ(probeCount(), 0);
  EXPECT_GE(eventsNamed("tunnel_stall_protection_read_failed").size(), 1u);
  EXPECT_GT(unconfirmedSeen, 0);
  const auto classified = eventsNamed("tunnel_stall_failure_classified");
  ASSERT_EQ(classified.size(), 1u);
  EXPECT_EQ(classified[0]["fields"]["exit_failure_eligible"], false);
  EXPECT_EQ(classified[0]["fields"]["protection_phase"], "unconfirmed");
  EXPECT_EQ(eventsNamed("tunnel_stall_recovery_completed").size(), 1u);
  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::unconfirmed);
}

// The guard needs the user's approval: no probe, no repair, and the reconnect back-off that the
// last drop left behind is reset.
TEST_F(VpnStateStallRepairTest, GuardAwaitingTheUserEndsTheCheckAndResetsTheReconnectCounter) {
  connectedPastGrace();
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(5'000);
  scheduler.runUntilIdle();
  ASSERT_EQ(model().statusCode(), 2);
  ASSERT_EQ(Access::reconnectAttempts(model()), 1);
  scheduler.advance(16'000);
  ASSERT_EQ(Access::reconnectAttempts(model()), 1);
  backend->clearCalls();
  const int probesBefore = probeCount();
  backend->protectionState =
      VpnProtectionSnapshot::fromMap(QVariantMap{{"enabled", true}, {"requiresAction", true}});
  resume();

  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::requiresAction);
  EXPECT_EQ(Access::reconnectAttempts(model()), 0);
  EXPECT_FALSE(model().autoReconnectPending);
  EXPECT_EQ(probeCount(), probesBefore);
  EXPECT_TRUE(eventsNamed("tunnel_stall_recovery_started").empty());
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
  EXPECT_FALSE(Access::inFlight(model()));
}

// The guard blocks live because its relay is reachable but the upstream fails: the engine is not
// the problem, and restarting it is held off for 15 minutes from the start of the block, however
// often the checks look again.
TEST_F(VpnStateStallRepairTest, UpstreamOutageHoldsTheRepairOffFor900s) {
  connectedPastGrace();
  backend->protectionState =
      VpnProtectionSnapshot::fromMap(QVariantMap{{"enabled", true},
                                                 {"enforced", true},
                                                 {"blocked", true},
                                                 {"paused", false},
                                                 {"reason", "vpn_unavailable"},
                                                 {"relay_reachable", true},
                                                 {"failure_phase", "upstream"},
                                                 {"generation", 7}});
  const qint64 blockSeenAt = scheduler.now();
  resume();
  const auto first = eventsNamed("tunnel_stall_recovery_backoff");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["fields"]["relay_reachable"], true);
  EXPECT_EQ(first[0]["fields"]["failure_phase"], "upstream");
  EXPECT_EQ(first[0]["metrics"]["delay_ms"], 900'000 - (scheduler.now() - blockSeenAt));
  bool upstreamLogged = false;
  for (const QString& line : logLines()) {
    if (line.contains(QStringLiteral(" (relay reachable, failing upstream); next repair no "
                                     "sooner than 880s from now"))) {
      upstreamLogged = true;
    }
  }
  EXPECT_TRUE(upstreamLogged);

  // The periodic tick keeps looking; the engine is left alone until the 900 s have passed.
  for (int i = 0; i < 120 && backend->callCount(QStringLiteral("stopVPN")) == 0; ++i) {
    scheduler.advance(10'000);
  }
  const auto stoppedAt = firstCallAt(QStringLiteral("stopVPN"));
  ASSERT_TRUE(stoppedAt);
  EXPECT_GE(*stoppedAt - blockSeenAt, 900'000);
  EXPECT_GT(eventsNamed("tunnel_stall_recovery_backoff").size(), 2u);
  for (const Json& backoff : eventsNamed("tunnel_stall_recovery_backoff")) {
    EXPECT_LE(backoff["metrics"]["delay_ms"].get<qint64>(), 900'000);
  }
}

// Each confirmed stall on a usable network counts against the exit; the third within ten minutes
// is reported, and the model stays on the server the user chose.
TEST_F(VpnStateStallRepairTest, ThreeConfirmedStallsReportTheExitOnce) {
  connectedPastGrace();
  for (int i = 0; i < 3; ++i) {
    nextTwoProbesFail();
    resume();
    scheduler.advance(95'000);
  }
  EXPECT_EQ(eventsNamed("tunnel_stall_recovery_completed").size(), 3u);
  const auto suppressed = eventsNamed("exit_failover_suppressed");
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(suppressed[0]["fields"]["server"], "nl-amsterdam");
  EXPECT_EQ(suppressed[0]["fields"]["reason"], "stall_confirmed");
  EXPECT_EQ(suppressed[0]["fields"]["failures"], 3);
  EXPECT_EQ(model().selectedServerId, "nl-amsterdam");
}

}  // namespace
}  // namespace kivo
