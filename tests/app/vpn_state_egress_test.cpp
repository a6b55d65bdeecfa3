// The startup egress proof: the xhttp wait for the guard and its probes through the tunnel, the
// model's own stop and the retry after a failed proof, a proof superseded by the user, and the
// direct method's background outcome report.

#include "app/services/deployment.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {
namespace {

using Reply = FakeVpnBackend::Reply;
using Outcome = FakeEgressProbeTransport::Outcome;

// Tests the connection model's startup egress proof against the fixture's scripted host, probe
// transport and virtual clock. Each test sets the host's guard snapshot with these helpers and
// queues probe outcomes before `startModel`. It then runs `connect` and moves virtual time on, and
// reads back the model's status and error, the count of host calls and the journal events. Xhttp
// connects wait for the guard to forward and then probe through the tunnel. A failed proof ends in
// the model's own stop and a reconnect request, while a user disconnect, network change or
// kill-switch change makes the proof moot. Direct connects read the guard once and leave the
// outcome to a background report that only records.
VpnProtectionSnapshot snapshotOf(const QVariantMap& map) {
  return VpnProtectionSnapshot::fromMap(map);
}

// A guard that already forwards: enabled, enforced, not blocked, reason "healthy". Xhttp tests use
// it so the proof starts probing without any wait.
VpnProtectionSnapshot forwarding() {
  return snapshotOf({{"enabled", true},
                     {"enforced", true},
                     {"blocked", false},
                     {"paused", false},
                     {"reason", "healthy"},
                     {"generation", 3}});
}

// A guard that is enforced but still blocking while it verifies. The tests show that xhttp waits
// on it and that the direct report gives it its longer budget.
VpnProtectionSnapshot verifying() {
  return snapshotOf({{"enabled", true},
                     {"enforced", true},
                     {"blocked", true},
                     {"paused", false},
                     {"reason", "verifying"},
                     {"generation", 1}});
}

// A linear search over `eventNames()`, used to assert that an event never appeared.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every test starts from `activate()`: an account on the direct method with the kill switch stored
// as on. Xhttp tests switch the method with `useXhttp()` before `startModel`.
class VpnStateEgressTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    activate();
  }

  // Overrides the `bypass_method` preference that the model reads. Tests call it before the model
  // is started.
  void useXhttp() { prefs->seed(QStringLiteral("bypass_method"), QStringLiteral("xhttp")); }

  // True as soon as any `connection_auto_reconnect` event is in the journal. It rereads the whole
  // journal on each call.
  bool reconnectRequested() { return !eventsNamed("connection_auto_reconnect").empty(); }

  // Guard reads reaching the host since `startModel` cleared the backend's call log.
  int reads() const { return backend->callCount(QStringLiteral("getProtectionState")); }
};

// -----------------------------------------------------------------------------------------------
// xhttp: probes through the tunnel

struct ProbeCase {
  const char* name;
  std::vector<bool> probesGetThrough;  // in order; the proof stops at the first success
  // Whether the connect should end Connected. In the table it is false only when every queued
  // probe fails.
  bool verified;
};
// Prints only the case name, so gtest messages identify the row rather than dumping the vectors.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class StartupProbeTest : public VpnStateEgressTest,
                         public ::testing::WithParamInterface<ProbeCase> {};

// The number of probes equals the number of queued outcomes, because probing stops at the first
// success. For "AllFourFail" the attempts are numbered 1 to 4 and are spaced 2000 ms apart, so the
// last starts 6000 ms after the first.
TEST_P(StartupProbeTest, ProbesUntilOneGetsThrough) {
  const ProbeCase& c = GetParam();
  useXhttp();
  backend->protectionState = forwarding();
  // Outcomes are consumed in queue order, one per probe.
  for (const bool through : c.probesGetThrough) {
    probes->queue(through ? Outcome::success()
                          : Outcome::failure(SocketException(QStringLiteral("Network is "
                                                                            "unreachable"))));
  }
  startModel();
  run(model().connect());
  scheduler.runUntilIdle();

  // Each made probe records its URL and the virtual time `at` it was sent.
  const auto& made = probes->probes();
  ASSERT_EQ(made.size(), c.probesGetThrough.size());
  for (int i = 0; i < made.size(); ++i) {
    // Every attempt targets the first deployment probe URL; there is no rotation between URLs.
    EXPECT_EQ(made[i].url, QUrl(deploymentEgressProbeUrls().value(0)));
    // Two seconds between attempts, none after the last.
    if (i > 0) {
      EXPECT_EQ(made[i].at - made[i - 1].at, 2000);
    }
  }
  const auto events = eventsNamed("startup_egress_probe");
  ASSERT_EQ(events.size(), c.probesGetThrough.size());
  // Each probe writes one event. A success logs at info and a failure at error, both carrying the
  // one-based attempt number.
  for (size_t i = 0; i < events.size(); ++i) {
    const bool through = c.probesGetThrough[i];
    EXPECT_EQ(events[i]["fields"]["result"], through ? "success" : "failure");
    EXPECT_EQ(events[i]["level"], through ? "info" : "error");
    EXPECT_EQ(events[i]["fields"]["method"], "xhttp");
    // The journal redacts addresses by key; the field is there.
    EXPECT_TRUE(events[i]["fields"].contains("probe_url"));
    EXPECT_EQ(events[i]["metrics"]["attempt"], int(i) + 1);
  }
  // The guard forwarded at once: nothing was waited for.
  EXPECT_TRUE(eventsNamed("startup_egress_waiting_for_protection").empty());

  // Success path: returns early, so none of the failure assertions below apply.
  if (c.verified) {
    EXPECT_EQ(model().status(), "Connected");
    EXPECT_EQ(model().error(), std::nullopt);
    EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
    const auto succeeded = eventsNamed("connect_succeeded");
    ASSERT_EQ(succeeded.size(), 1u);
    EXPECT_EQ(succeeded[0]["fields"]["protection_phase"], "forwarding");
    EXPECT_FALSE(reconnectRequested());
    return;
  }

  // Nothing got through: the model stops the tunnel itself, without the manual stop, shows why
  // and tries again.
  EXPECT_EQ(model().error(), QStringLiteral("xhttp tunnel started, but the internet probe failed: "
                                            "SocketException: Network is unreachable"));
  // The model stopped the tunnel once itself, as the `stopVPN` count shows, and reports
  // Disconnected.
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 1);
  // The self-stop must not look like a user stop. The flag stays false in the model, in the
  // preferences and in the host's shared defaults, where it is stored as the string "false".
  EXPECT_FALSE(model().manualStop());
  EXPECT_EQ(prefs->getBool(QStringLiteral("manual_stop")), false);
  EXPECT_EQ(backend->sharedDefaults["manual_stop"], "false");
  EXPECT_TRUE(reconnectRequested());
  const auto classified = eventsNamed("startup_egress_failure_classified");
  ASSERT_EQ(classified.size(), 1u);
  EXPECT_EQ(classified[0]["fields"]["protection_phase"], "forwarding");
  // Eligible because the guard was forwarding, so the failure lies beyond the tunnel. The guard
  // cases below expect false.
  EXPECT_EQ(classified[0]["fields"]["exit_failure_eligible"], true);
  const auto stop = eventsNamed("startup_egress_probe_stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["fields"]["result"], "success");
  const auto failed = eventsNamed("connect_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The failure is attributed to the tunnel-verification phase and is classified as a network
  // reason from the SocketException.
  EXPECT_EQ(failed[0]["fields"]["phase"], "verify_tunnel");
  EXPECT_EQ(failed[0]["fields"]["error_type"], "SocketException");
  EXPECT_EQ(failed[0]["fields"]["reason"], "network");
  // The model's own stop is expected: no drop is reported and no last error is read for it.
  EXPECT_TRUE(eventsNamed("vpn_error_read").empty());
}

// The generator names each instance after its row. Gtest requires these names to be alphanumeric,
// which is why they are written in CamelCase.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupProbeTest,
    ::testing::Values(ProbeCase{"FirstProbeGetsThrough", {true}, true},
                      ProbeCase{"SecondProbeGetsThrough", {false, true}, true},
                      ProbeCase{"AllFourFail", {false, false, false, false}, false}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// -----------------------------------------------------------------------------------------------
// xhttp: waiting for the guard

struct GuardCase {
  const char* name;
  // Fed to `snapshotOf`. The approval row carries only `requiresAction` and `message`, none of the
  // usual keys.
  QVariantMap guard;
  // Virtual milliseconds after connect until the proof gives up. Zero means it ends without any
  // time passing.
  qint64 endsAfterMs;
  const char* error;
  // Whether a reconnect is expected. It is not when the user must act first.
  bool retried;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class StartupGuardTest : public VpnStateEgressTest,
                         public ::testing::WithParamInterface<GuardCase> {};

// For the 20 000 ms row the clock stops at 19 999 ms and the connect must still be pending. One
// more millisecond must end it, which pins the budget to exactly 20 s. The approval row must end
// with no time advanced at all.
TEST_P(StartupGuardTest, GuardThatNeverForwardsStopsTheTunnel) {
  const GuardCase& c = GetParam();
  useXhttp();
  backend->protectionState = snapshotOf(c.guard);
  startModel();
  auto connecting = observeTask(model().connect());
  scheduler.runUntilIdle();
  if (c.endsAfterMs > 0) {
    scheduler.advance(c.endsAfterMs - 1);
    EXPECT_FALSE(connecting.isDone());
    scheduler.advance(1);
    scheduler.runUntilIdle();
  }
  ASSERT_TRUE(connecting.isDone());

  // The guard never forwarded, so no probe was ever sent.
  EXPECT_TRUE(probes->probes().isEmpty());
  EXPECT_EQ(model().error(), QString::fromUtf8(c.error));
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 1);
  EXPECT_FALSE(model().manualStop());
  EXPECT_EQ(reconnectRequested(), c.retried);
  const auto classified = eventsNamed("startup_egress_failure_classified");
  ASSERT_EQ(classified.size(), 1u);
  // Both rows blame the guard, not the exit, so neither counts as an exit failure.
  EXPECT_EQ(classified[0]["fields"]["exit_failure_eligible"], false);
  EXPECT_EQ(eventsNamed("startup_egress_protection_not_ready").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupGuardTest,
    ::testing::Values(
        GuardCase{"StillVerifyingAfterTwentySeconds",
                  {{"enabled", true},
                   {"enforced", true},
                   {"blocked", true},
                   {"paused", false},
                   {"reason", "verifying"},
                   {"generation", 1}},
                  20'000,
                  "xhttp tunnel started, but the internet probe failed: TimeoutException after "
                  "0:00:20.000000: VPN protection did not confirm forwarding before startup "
                  "validation",
                  true},
        GuardCase{"NeedsTheUsersApproval",
                  {{"requiresAction", true}, {"message", "Allow the VPN in System Settings"}},
                  0,
                  "xhttp tunnel started, but the internet probe failed: Allow the VPN in System "
                  "Settings",
                  false}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

// The guard switches to forwarding at 3000 ms and is seen by 3500 ms. Exactly one probe then
// proves the tunnel.
TEST_F(VpnStateEgressTest, GuardThatForwardsLateIsWaitedForThenProbed) {
  useXhttp();
  backend->protectionState = verifying();
  startModel();
  auto connecting = observeTask(model().connect());
  scheduler.runUntilIdle();
  scheduler.advance(3'000);
  EXPECT_FALSE(connecting.isDone());
  // While waiting, the model publishes the blocked snapshot it read.
  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::blocked);
  backend->protectionState = forwarding();
  scheduler.advance(500);
  scheduler.runUntilIdle();
  ASSERT_TRUE(connecting.isDone());
  EXPECT_EQ(probes->probes().size(), 1);
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::forwarding);
  EXPECT_EQ(eventsNamed("startup_egress_waiting_for_protection").size(), 1u);
  const auto ready = eventsNamed("startup_protection_ready");
  ASSERT_EQ(ready.size(), 1u);
  // 3000 ms of verifying plus the 500 ms until the next read gives 3500 ms.
  EXPECT_EQ(ready[0]["metrics"]["protection_wait_ms"], 3'500);
}

// After 2 s of waiting, the 60 s jump stands for a sleep that outlasts the 20 s budget. Before
// giving up, the model reads the guard exactly once more. The reported timeout, 0:01:02, is the 2
// s plus the 60 s jump.
TEST_F(VpnStateEgressTest, BudgetSpentWhileTheMachineSleptGetsExactlyOneMoreRead) {
  useXhttp();
  backend->protectionState = verifying();
  startModel();
  auto connecting = observeTask(model().connect());
  scheduler.runUntilIdle();
  scheduler.advance(2'000);
  const int before = reads();
  int readsBeforeStop = -1;
  // Snapshots the read count at the moment the model's stop reaches the host, so the test can show
  // that the extra read came first.
  backend->onCall = [&](const FakeVpnBackend::Call& call) {
    if (call.method == QLatin1String("stopVPN")) readsBeforeStop = reads();
  };
  scheduler.jump(60'000);
  scheduler.runUntilIdle();
  ASSERT_TRUE(connecting.isDone());
  EXPECT_EQ(readsBeforeStop, before + 1);
  EXPECT_TRUE(model().error()->contains(QStringLiteral("TimeoutException after 0:01:02")));
  EXPECT_TRUE(logLines().filter(QStringLiteral("pause; reading the guard once more")).size() == 1);
}

// The user disconnects 3 s into the wait. The proof ends as superseded, without its own stop,
// failure record or reconnect.
TEST_F(VpnStateEgressTest, UserOffDuringTheWaitSupersedesTheProofWithoutAStop) {
  useXhttp();
  backend->protectionState = verifying();
  startModel();
  auto connecting = observeTask(model().connect());
  scheduler.runUntilIdle();
  scheduler.advance(3'000);
  run(model().disconnect());
  scheduler.advance(1'000);
  ASSERT_TRUE(connecting.isDone());

  // Only the user's own stop reached the host.
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 1);
  EXPECT_TRUE(probes->probes().isEmpty());
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_FALSE(reconnectRequested());
  const auto names = eventNames();
  EXPECT_FALSE(contains(names, "startup_egress_failure_classified"));
  EXPECT_FALSE(contains(names, "connect_failed"));
  const auto skipped = eventsNamed("connect_outcome_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  // Xhttp proofs report the `verify_egress` phase; the direct report below uses `await_guard`.
  EXPECT_EQ(skipped[0]["fields"]["connect_phase"], "verify_egress");
  EXPECT_EQ(skipped[0]["fields"]["outcome"], "superseded");
}

// `probeMs` of 5000 keeps the first probe in flight at the 1 s network change. A value of 0 fails
// it at once, so the change lands in the 2 s pause before the second attempt.
struct ProbeSupersededCase {
  const char* name;
  qint64 probeMs;  // how long the failing probe takes
};

class StartupProbeSupersededTest : public VpnStateEgressTest,
                                   public ::testing::WithParamInterface<ProbeSupersededCase> {};

// The network changes one second into the probing: during the first probe, or during the pause
// after it. The proof belongs to a session that no longer exists.
TEST_P(StartupProbeSupersededTest, NetworkChangeDuringTheProbingEndsTheProofQuietly) {
  // The clock moves in 10 ms steps until the first probe is recorded. The network changes 1 s
  // after that.
  useXhttp();
  backend->protectionState = forwarding();
  // Only the first probe fails; the check after the network change then finds the tunnel fine.
  probes->queue(Outcome::failure(SocketException(QStringLiteral("Network is unreachable")),
                                 GetParam().probeMs));
  startModel();
  auto connecting = observeTask(model().connect());
  while (probes->probes().isEmpty()) scheduler.advance(10);
  scheduler.advance(1'000);
  // Picks whichever type differs from the current one, so the update counts as a change.
  const QString other = model().networkType() == "cellular" ? "wifi" : "cellular";
  backend->network.add({{QStringLiteral("networkType"), other}});
  scheduler.advance(10'000);
  ASSERT_TRUE(connecting.isDone());

  // No second attempt after the change. The tunnel stays up with no stop, error or pending
  // reconnect.
  EXPECT_EQ(eventsNamed("startup_egress_probe").size(), 1u);
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_FALSE(model().autoReconnectPending());
  const auto names = eventNames();
  EXPECT_FALSE(contains(names, "startup_egress_failure_classified"));
  EXPECT_FALSE(contains(names, "connect_failed"));
  EXPECT_FALSE(reconnectRequested());
  const auto skipped = eventsNamed("connect_outcome_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["connect_phase"], "verify_egress");
  EXPECT_EQ(skipped[0]["fields"]["outcome"], "superseded");
}

INSTANTIATE_TEST_SUITE_P(Table, StartupProbeSupersededTest,
                         ::testing::Values(ProbeSupersededCase{"DuringTheProbe", 5'000},
                                           ProbeSupersededCase{"DuringThePause", 0}),
                         [](const ::testing::TestParamInfo<ProbeSupersededCase>& info) {
                           return std::string(info.param.name);
                         });

// A network change or a kill-switch change makes the proof moot, but the connect is still the one
// the user wants: a tunnel that drops before the proof ends comes back as after any drop, also when
// the host's own start of it for the kill-switch change fails after the change.
struct MootProofCase {
  const char* name;
  bool killSwitchChange;  // else the network changes
  // When set, the host reports "Starting" 1 s after the drop and "Stopped" again 14 s later, a
  // start of its own that fails.
  bool hostStartFails = false;
};

class DropWhileTheProofIsMootTest : public VpnStateEgressTest,
                                    public ::testing::WithParamInterface<MootProofCase> {};

// The single probe succeeds only after 7000 ms, so the drop happens while the proof is moot. Every
// row must still end Connected after a reconnect.
TEST_P(DropWhileTheProofIsMootTest, Reconnects) {
  useXhttp();
  backend->protectionState = forwarding();
  probes->queue(Outcome::success(7'000));
  startModel();
  auto connecting = observeTask(model().connect());
  while (probes->probes().isEmpty()) scheduler.advance(10);
  // Only the kill-switch rows have a second task to wait for.
  std::optional<TaskObserver<void>> changing;
  if (GetParam().killSwitchChange) {
    // The change is still under way when the proof ends.
    backend->setReply(QStringLiteral("setKillSwitch"), Reply::of(true, 10'000));
    backend->pushStatus(QStringLiteral("Stopped"), 0);
    scheduler.advance(20);
    // Re-applies the current value: the change itself is what makes the proof moot, not a new
    // setting.
    changing.emplace(observeTask(model().setKillSwitch(model().killSwitch())));
  } else {
    const QString other = model().networkType() == "cellular" ? "wifi" : "cellular";
    backend->network.add({{QStringLiteral("networkType"), other}});
    scheduler.advance(1'000);
    backend->pushStatus(QStringLiteral("Stopped"), 0);
  }
  if (GetParam().hostStartFails) {
    scheduler.advance(1'000);
    backend->pushStatus(QStringLiteral("Starting"), 1);
    scheduler.advance(14'000);
    backend->pushStatus(QStringLiteral("Stopped"), 0);
  }
  scheduler.advance(10'000);
  ASSERT_TRUE(connecting.isDone());
  // Extra time so the delayed kill-switch change can finish before it is checked.
  scheduler.advance(60'000);
  ASSERT_TRUE(!changing || changing->isDone());

  EXPECT_TRUE(reconnectRequested());
  // Two starts in every row: the connect's and the reconnect's.
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 2);
  EXPECT_EQ(model().status(), "Connected");
}

INSTANTIATE_TEST_SUITE_P(Table, DropWhileTheProofIsMootTest,
                         ::testing::Values(MootProofCase{"NetworkChange", false},
                                           MootProofCase{"KillSwitchChange", true},
                                           MootProofCase{"KillSwitchChangeWhoseStartFails", true,
                                                         true}),
                         [](const ::testing::TestParamInfo<MootProofCase>& info) {
                           return std::string(info.param.name);
                         });

// A blocked guard with an upstream failure and a reachable relay. With `acceptRouteDown` the
// connect accepts this state instead of waiting or probing.
TEST_F(VpnStateEgressTest, RestartThatAcceptsTheRouteDownKeepsTheEngineBehindItsGuard) {
  useXhttp();
  backend->protectionState = snapshotOf({{"enabled", true},
                                         {"enforced", true},
                                         {"blocked", true},
                                         {"paused", false},
                                         {"reason", "vpn_unavailable"},
                                         {"generation", 4},
                                         {"failure_phase", "upstream"},
                                         {"relay_reachable", true}});
  startModel();
  VpnState::ConnectOptions options;
  options.acceptRouteDown = true;
  const qint64 startedAt = scheduler.elapsed();
  run(model().connect(options));
  scheduler.runUntilIdle();

  // No virtual time passed: the connect neither waited nor probed.
  EXPECT_EQ(scheduler.elapsed(), startedAt);
  EXPECT_TRUE(probes->probes().isEmpty());
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_TRUE(model().vpnRouteDown());
  EXPECT_EQ(model().error(), std::nullopt);
  const auto routeDown = eventsNamed("startup_protection_route_down");
  ASSERT_EQ(routeDown.size(), 1u);
  EXPECT_EQ(routeDown[0]["fields"]["protection_phase"], "blocked");
  EXPECT_EQ(routeDown[0]["fields"]["failure_phase"], "upstream");
  EXPECT_EQ(routeDown[0]["fields"]["relay_reachable"], true);
}

// -----------------------------------------------------------------------------------------------
// direct: one read, then the background outcome report

TEST_F(VpnStateEgressTest, DirectWithTheKillSwitchOffProvesNothing) {
  // Overrides the `true` seeded by `activate()`. With the kill switch off there is no guard to
  // read.
  prefs->seed(QStringLiteral("kill_switch"), false);
  startModel();
  run(model().connect());
  scheduler.runUntilIdle();
  EXPECT_EQ(reads(), 0);
  EXPECT_TRUE(probes->probes().isEmpty());
  const auto succeeded = eventsNamed("connect_succeeded");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_FALSE(succeeded[0]["fields"].contains("protection_phase"));
  EXPECT_EQ(succeeded[0]["fields"]["initiator"], "user");
  // A user-initiated connect reports attempt 0.
  EXPECT_EQ(succeeded[0]["metrics"]["attempt"], 0);
  EXPECT_TRUE(succeeded[0]["metrics"].contains("connect_time_ms"));
}

TEST_F(VpnStateEgressTest, DirectWithTheKillSwitchOnReadsOnceAndReportsWhenTheGuardOpens) {
  backend->protectionState = verifying();
  startModel();
  // The host reports the tunnel up only later, so the report is still waiting for it.
  backend->autoStatus = false;
  int readsDuringConnect = 0;
  backend->onCall = [&](const FakeVpnBackend::Call& call) {
    // Counts only reads made while the model is still connecting, leaving out the background
    // report's reads.
    if (call.method == QLatin1String("getProtectionState") &&
        VpnStateTestAccess::connecting(model())) {
      ++readsDuringConnect;
    }
  };
  const qint64 startedAt = scheduler.elapsed();
  run(model().connect());
  // The proof read the guard once and did not wait, even though it blocks.
  EXPECT_EQ(readsDuringConnect, 1);
  EXPECT_EQ(scheduler.elapsed(), startedAt);
  EXPECT_TRUE(probes->probes().isEmpty());
  backend->pushStatus(QStringLiteral("Started"), 2);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status(), "Connected");
  // The guard still verifies, so the report has not yet recorded success.
  EXPECT_TRUE(eventsNamed("connect_succeeded").empty());

  scheduler.advance(3'000);
  backend->protectionState = forwarding();
  scheduler.advance(500);
  const auto succeeded = eventsNamed("connect_succeeded");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0]["fields"]["protection_phase"], "forwarding");
  // The guard opens at 3000 ms and is seen by 3500 ms, so the reported elapsed time is at least
  // that.
  EXPECT_GE(succeeded[0]["metrics"]["elapsed_ms"].get<qint64>(), 3'500);
  // The report's reads decide its outcome only; the screens keep the model's own snapshot.
  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::blocked);
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
}

// A guard that stays verifying runs out the report's budget. Nothing is recorded at 51 s and the
// failure appears by 52 s.
TEST_F(VpnStateEgressTest, DirectReportRecordsAGuardThatNeverOpensAsAFailedConnect) {
  backend->protectionState = verifying();
  startModel();
  run(model().connect());
  scheduler.runUntilIdle();
  // Only the outcome report is under test: a stall check would restart the engine at ~50 s.
  VpnStateTestAccess::stopHealthCheck(model());
  // A guard still verifying its own probes gets the longer budget.
  scheduler.advance(51'000);
  EXPECT_TRUE(eventsNamed("connect_failed").empty());
  scheduler.advance(1'000);
  const auto failed = eventsNamed("connect_failed");
  ASSERT_EQ(failed.size(), 1u);
  // A reference into the record, which stays alive in `failed`.
  const Json& fields = failed[0]["fields"];
  EXPECT_EQ(fields["phase"], "verify_tunnel");
  EXPECT_EQ(fields["connect_phase"], "await_guard");
  EXPECT_EQ(fields["error_type"], "TimeoutException");
  EXPECT_EQ(fields["reason"], "timeout");
  EXPECT_EQ(fields["disconnect_reason"], "timeout");
  EXPECT_EQ(fields["protection_phase"], "blocked");
  EXPECT_EQ(failed[0]["level"], "error");
  // The report records; it never stops the tunnel nor changes what the user sees.
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
}

// The user disconnects 2 s in, while the report still waits on the verifying guard. The report is
// recorded as superseded at the `await_guard` phase and never as a success.
TEST_F(VpnStateEgressTest, DirectReportSkipsASessionTheUserEnded) {
  backend->protectionState = verifying();
  startModel();
  run(model().connect());
  scheduler.runUntilIdle();
  scheduler.advance(2'000);
  run(model().disconnect());
  scheduler.advance(1'000);
  const auto skipped = eventsNamed("connect_outcome_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["connect_phase"], "await_guard");
  EXPECT_EQ(skipped[0]["fields"]["outcome"], "superseded");
  EXPECT_TRUE(eventsNamed("connect_succeeded").empty());
}

}  // namespace
}  // namespace kivo
