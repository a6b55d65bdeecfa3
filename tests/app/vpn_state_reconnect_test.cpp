// Auto-reconnect (the back-off, the slow recovery and what cancels it), exit-failure counting,
// and the server and method switches with their engine restarts.

#include "app/state/reconnect_policy.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {

// The model's recovery state, for these tests only.
class VpnStateReconnectTestAccess {
 public:
  static void scheduleAutoReconnect(VpnState& state) { state._scheduleAutoReconnect(); }
  static int attempts(const VpnState& state) { return AutoReconnectPeer::of(state).attempts(); }
  static void setAttempts(VpnState& state, int attempts) {
    AutoReconnectPeer::spendAttempts(state, attempts);
  }
  static void recordExitFailure(VpnState& state, const QString& reason, bool oncePerAttempt) {
    state._recordExitFailure(reason, oncePerAttempt);
  }
  static QList<qint64> exitFailures(const VpnState& state, const QString& server) {
    return AutoReconnectPeer::of(state).exitFailures().value(server);
  }
};

namespace {

using Access = VpnStateReconnectTestAccess;
using Reply = FakeVpnBackend::Reply;

// -----------------------------------------------------------------------------------------------
// The policy on its own

TEST(ReconnectPolicyTest, BackOffDoublesToAMinuteThenWaitsAMinuteWithJitter) {
  struct Case {
    int attempts;
    quint32 random;
    qint64 delayMs;
  };
  const Case cases[] = {
      {0, 9, 5'000},   {1, 9, 10'000},  {2, 9, 20'000},  {3, 9, 40'000},
      {4, 9, 60'000},  {5, 9, 60'000},  {6, 0, 60'000},  {6, 7, 67'000},
      {6, 15, 75'000}, {6, 16, 60'000}, {9, 31, 75'000}, {6, 0xFFFFFFFFu, 75'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reconnect::autoReconnectDelayMs(c.attempts, c.random), c.delayMs)
        << "attempts " << c.attempts << " random " << c.random;
  }
}

TEST(ReconnectPolicyTest, OnlyPhysicalNetworksAreUsable) {
  for (const char* type : {"wifi", "cellular", "ethernet"}) {
    EXPECT_TRUE(reconnect::_isUsablePhysicalNetworkType(QString::fromLatin1(type))) << type;
  }
  for (const char* type : {"other", "unknown", "", "WIFI", "none"}) {
    EXPECT_FALSE(reconnect::_isUsablePhysicalNetworkType(QString::fromLatin1(type))) << type;
  }
}

TEST(ReconnectPolicyTest, PruningKeepsTenMinutesAndDropsEmptyServers) {
  const qint64 now = 10'000'000;
  QMap<QString, QList<qint64>> failures;
  failures["a"] = {now - 600'001, now - 600'000, now - 1};
  failures["b"] = {now - 700'000};
  reconnect::pruneExitFailures(failures, now);
  EXPECT_EQ(failures.keys(), QStringList{"a"});
  EXPECT_EQ(failures["a"], (QList<qint64>{now - 600'000, now - 1}));
}

TEST(ReconnectPolicyTest, NativeStoppedStatusesAreTrimmed) {
  EXPECT_TRUE(reconnect::isNativeStoppedStatus(QStringLiteral(" Stopped\n")));
  EXPECT_TRUE(reconnect::isNativeStoppedStatus(QStringLiteral("Disconnected")));
  EXPECT_TRUE(reconnect::isNativeStoppedStatus(QStringLiteral("Invalid")));
  EXPECT_FALSE(reconnect::isNativeStoppedStatus(QStringLiteral("Stopping")));
  EXPECT_FALSE(reconnect::isNativeStoppedStatus(QStringLiteral("stopped")));
}

// -----------------------------------------------------------------------------------------------
// The model

class VpnStateReconnectTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    addServer("fi-helsinki");
    // The account offers both methods, so either can be switched to.
    subscriptions->documents[kSubscriptionUrl]["available_methods"] =
        Json::array({"direct", "xhttp"});
    // The guard forwards, so an xhttp start's egress proof goes straight to its probe.
    backend->protectionState = VpnProtectionSnapshot::fromMap(
        QVariantMap{{"enabled", true}, {"enforced", true}, {"blocked", false}});
    activate();
    startModel();
  }

  // A third server in the direct document, so a switch has two places to go.
  void addServer(const std::string& id) {
    Json& document = subscriptions->documents[kSubscriptionUrl];
    Json outbound;
    for (const Json& candidate : document["outbounds"]) {
      if (candidate["tag"] == "de-frankfurt") outbound = candidate;
    }
    outbound["tag"] = id;
    document["outbounds"].push_back(outbound);
    document["outbounds"][0]["outbounds"].push_back(id);
    document["outbounds"][1]["outbounds"].push_back(id);
    document["available_servers"].push_back(Json{{"id", id}, {"name", id}, {"flag", ""}});
  }

  int starts() { return backend->callCount(QStringLiteral("startVPN")); }

  // The server the last configuration sent to the host selects by default.
  std::string lastSavedSelectorDefault() {
    QString config;
    for (const auto& call : backend->calls()) {
      if (call.method == QLatin1String("saveConfig")) {
        config = call.args.value(QStringLiteral("config")).toString();
      }
    }
    if (config.isEmpty()) return {};
    const Json saved = Json::parse(config.toStdString());
    std::string selectorDefault;
    for (const Json& outbound : saved["outbounds"]) {
      if (outbound["tag"] == "select") selectorDefault = outbound.value("default", "");
    }
    return selectorDefault;
  }

  QStringList startModes() {
    QStringList modes;
    for (const auto& call : backend->calls()) {
      if (call.method == QLatin1String("startVPN")) {
        modes << call.args.value(QStringLiteral("mode")).toString();
      }
    }
    return modes;
  }

  // Stop calls as "stopVPN" or "stopVPN(force)".
  QStringList stops() {
    QStringList found;
    for (const auto& call : backend->calls()) {
      if (call.method != QLatin1String("stopVPN")) continue;
      found << (call.args.value(QStringLiteral("forceStop")).toBool()
                    ? QStringLiteral("stopVPN(force)")
                    : QStringLiteral("stopVPN"));
    }
    return found;
  }

  qint64 callTime(const QString& method) {
    for (const auto& call : backend->calls()) {
      if (call.method == method) return call.at;
    }
    ADD_FAILURE() << "no call of " << method.toStdString();
    return 0;
  }

  // The tunnel drops on its own and the model arms a reconnect.
  void dropTunnel() {
    backend->pushStatus(QStringLiteral("Stopped"), 0);
    scheduler.runUntilIdle();
    ASSERT_EQ(model().statusCode(), 0);
  }

  // Records `restartInProgress` whenever the host is asked to stop or start.
  void watchRestartFlag() {
    backend->onCall = [this](const FakeVpnBackend::Call& call) {
      if (call.method == QLatin1String("stopVPN") || call.method == QLatin1String("startVPN")) {
        restartFlagAtCalls << (state->restartInProgress() ? "restart" : "no restart");
      }
    };
  }

  // The events of `name` without the exception report of the same name.
  std::vector<Json> reportedEvents(const std::string& name) {
    std::vector<Json> found;
    for (const Json& record : eventsNamed(name)) {
      if (!record["fields"].contains("error_type")) found.push_back(record);
    }
    return found;
  }

  QStringList restartFlagAtCalls;
};

TEST_F(VpnStateReconnectTest, DropsBackOffThroughTheQuickAttemptsThenReportExhaustion) {
  connectNow();
  backend->clearCalls();
  // Each reconnect connects, and the tunnel drops again inside the 20 s stability window, so the
  // counter keeps growing.
  const qint64 quickDelays[] = {5'000, 10'000, 20'000, 40'000, 60'000, 60'000};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    dropTunnel();
    EXPECT_TRUE(model().autoReconnectPending());
    EXPECT_EQ(Access::attempts(model()), i + 1);
    const int before = starts();
    scheduler.advance(quickDelays[i] - 1);
    EXPECT_EQ(starts(), before);
    scheduler.advance(1);
    EXPECT_EQ(starts(), before + 1);
    EXPECT_EQ(model().status(), "Connected");
    EXPECT_FALSE(model().autoReconnectPending());
    scheduler.advance(19'000);
  }
  EXPECT_TRUE(eventsNamed("connection_auto_reconnect_exhausted").empty());

  // The seventh drop is slow: 60 s plus the jitter (7 s from the fixed random source).
  dropTunnel();
  EXPECT_EQ(Access::attempts(model()), 6);
  const int before = starts();
  scheduler.advance(66'999);
  EXPECT_EQ(starts(), before);
  scheduler.advance(1);
  EXPECT_EQ(starts(), before + 1);

  std::vector<qint64> delays;
  for (const Json& record : eventsNamed("connection_auto_reconnect")) {
    delays.push_back(record["fields"]["delay_ms"].get<qint64>());
    EXPECT_EQ(record["fields"]["max_attempts"], 6);
    EXPECT_EQ(record["level"], "info");
  }
  EXPECT_EQ(delays, std::vector<qint64>(std::begin(quickDelays), std::end(quickDelays)));
  const auto slow = eventsNamed("connection_slow_reconnect");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0]["fields"]["delay_ms"], 67'000);
  EXPECT_EQ(slow[0]["fields"]["attempt"], 6);
  const auto exhausted = eventsNamed("connection_auto_reconnect_exhausted");
  ASSERT_EQ(exhausted.size(), 1u);
  EXPECT_EQ(exhausted[0]["level"], "error");
  EXPECT_EQ(exhausted[0]["message"], "Auto-reconnect exhausted after 6 attempts");
  EXPECT_EQ(exhausted[0]["fields"]["attempt"], 6);
  EXPECT_EQ(exhausted[0]["fields"]["max_attempts"], 6);
  EXPECT_EQ(exhausted[0]["fields"]["network_type"], "wifi");
  EXPECT_TRUE(logLines().contains(QStringLiteral("auto-reconnect attempt 6/6 in 67000ms")));
}

TEST_F(VpnStateReconnectTest, AnAttemptThatFailsToStartArmsTheNextOne) {
  connectNow();
  backend->queueReply(QStringLiteral("startVPN"),
                      Reply::failure(TextFailure(QStringLiteral("Disk full."))));
  dropTunnel();
  scheduler.advance(5'000);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(model().error(), QStringLiteral("Disk full."));
  EXPECT_TRUE(model().autoReconnectPending());
  EXPECT_EQ(Access::attempts(model()), 2);
  EXPECT_EQ(eventsNamed("connection_auto_reconnect").back()["fields"]["delay_ms"], 10'000);

  scheduler.advance(10'000);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_FALSE(model().autoReconnectPending());
}

TEST_F(VpnStateReconnectTest, AConnectionThatHoldsTwentySecondsResetsTheCounter) {
  connectNow();
  dropTunnel();
  scheduler.advance(5'000);
  dropTunnel();
  ASSERT_EQ(Access::attempts(model()), 2);
  scheduler.advance(10'000);
  ASSERT_EQ(model().status(), "Connected");

  scheduler.advance(19'999);
  EXPECT_EQ(Access::attempts(model()), 2);
  scheduler.advance(1);
  EXPECT_EQ(Access::attempts(model()), 0);
  EXPECT_TRUE(
      logLines().contains(QStringLiteral("auto-reconnect stable — resetting attempt counter")));
  dropTunnel();
  EXPECT_EQ(eventsNamed("connection_auto_reconnect").back()["fields"]["delay_ms"], 5'000);
}

TEST_F(VpnStateReconnectTest, SlowRecoveryWaitsForAUsableNetwork) {
  Access::setAttempts(model(), 6);
  TunnelStatusPeer::of(model()).setNetworkType(QStringLiteral("other"));
  Access::scheduleAutoReconnect(model());
  EXPECT_FALSE(model().autoReconnectPending());
  EXPECT_EQ(eventsNamed("connection_auto_reconnect_exhausted").size(), 1u);
  scheduler.advance(10 * 60'000);
  EXPECT_EQ(starts(), 0);

  // A usable network comes back and the network-regained path schedules again.
  TunnelStatusPeer::of(model()).setNetworkType(QStringLiteral("ethernet"));
  Access::scheduleAutoReconnect(model());
  EXPECT_TRUE(model().autoReconnectPending());
  EXPECT_EQ(eventsNamed("connection_auto_reconnect_exhausted").size(), 2u);
  scheduler.advance(67'000);
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(model().status(), "Connected");
}

TEST_F(VpnStateReconnectTest, ASlowAttemptGivesUpWhenTheNetworkIsLostBeforeItFires) {
  Access::setAttempts(model(), 6);
  Access::scheduleAutoReconnect(model());
  ASSERT_TRUE(model().autoReconnectPending());
  TunnelStatusPeer::of(model()).setNetworkType(QStringLiteral("unknown"));
  scheduler.advance(75'000);
  EXPECT_FALSE(model().autoReconnectPending());
  EXPECT_EQ(starts(), 0);
}

TEST_F(VpnStateReconnectTest, UserOffCancelsAPendingReconnectAndPreventsNewOnes) {
  connectNow();
  dropTunnel();
  ASSERT_TRUE(model().autoReconnectPending());
  run(model().disconnect());
  EXPECT_FALSE(model().autoReconnectPending());
  EXPECT_EQ(Access::attempts(model()), 0);
  scheduler.advance(10 * 60'000);
  EXPECT_EQ(model().status(), "Disconnected");

  // After the user's Off nothing schedules a reconnect.
  Access::scheduleAutoReconnect(model());
  EXPECT_FALSE(model().autoReconnectPending());
  EXPECT_TRUE(logLines().contains(QStringLiteral("auto-reconnect suppressed: manual stop")));
  scheduler.advance(10 * 60'000);
  EXPECT_EQ(starts(), 1);
}

// A tunnel that goes down while a kill-switch change runs may be the change's own restart, so
// nothing is armed then; once the change has ended, a tunnel it left down comes back as after any
// drop, and one it brought back up is left alone.
class KillSwitchChangeDropTest : public VpnStateReconnectTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(KillSwitchChangeDropTest, ATunnelTheChangeLeftDownIsReconnected) {
  const bool backUp = GetParam();
  connectNow();
  // The change fails (the provider went away in the middle of it), or restarts the tunnel.
  backend->queueReply(QStringLiteral("setKillSwitch"), Reply::of(backUp, 1'000));
  const int before = starts();
  auto changing = observeTask(model().setKillSwitch(backUp));
  scheduler.advance(500);
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  if (backUp) backend->pushStatus(QStringLiteral("Started"), 2);
  scheduler.advance(600);
  ASSERT_TRUE(changing.isDone());
  EXPECT_EQ(model().autoReconnectPending(), !backUp);
  scheduler.advance(5'000);
  EXPECT_EQ(starts(), before + (backUp ? 0 : 1));
  EXPECT_EQ(model().status(), "Connected");
}

INSTANTIATE_TEST_SUITE_P(EndOfTheChange, KillSwitchChangeDropTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "BroughtBackUp" : "LeftDown");
                         });

// A connected tunnel that goes down, straight or after reasserting first: the user asked for a
// connected VPN, so each comes back the same way, unless the user switched off meanwhile.
struct HostStatus {
  const char* text;
  int code;
  bool reasserting;
};

struct DropPathCase {
  const char* name;
  std::vector<HostStatus> statuses;
  // The user's Off comes after the statuses (its stop ends the tunnel).
  bool userOff;
  bool reconnects;
};

void PrintTo(const DropPathCase& c, std::ostream* os) { *os << c.name; }

class DropPathTest : public VpnStateReconnectTest,
                     public ::testing::WithParamInterface<DropPathCase> {};

TEST_P(DropPathTest, ArmsTheSameReconnectUnlessTheUserSwitchedOff) {
  const DropPathCase& c = GetParam();
  connectNow();
  const int before = starts();
  for (const HostStatus& status : c.statuses) {
    backend->pushStatus(QString::fromLatin1(status.text), status.code, status.reasserting);
    scheduler.runUntilIdle();
  }
  if (c.userOff) run(model().disconnect());
  scheduler.runUntilIdle();
  ASSERT_EQ(model().statusCode(), tunnel_status::disconnected);

  EXPECT_EQ(model().autoReconnectPending(), c.reconnects);
  EXPECT_EQ(Access::attempts(model()), c.reconnects ? 1 : 0);
  scheduler.advance(5'000);
  scheduler.runUntilIdle();
  EXPECT_EQ(starts(), before + (c.reconnects ? 1 : 0));
  EXPECT_EQ(model().status(), c.reconnects ? "Connected" : "Disconnected");
  scheduler.advance(10 * 60'000);
  EXPECT_EQ(starts(), before + (c.reconnects ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Drops, DropPathTest,
    ::testing::Values(
        DropPathCase{"PlainDrop", {{"Stopped", 0, false}}, false, true},
        DropPathCase{"ReassertingThenStopped",
                     {{"Reasserting", 1, true}, {"Stopped", 0, false}},
                     false,
                     true},
        DropPathCase{"ReassertingThenStoppingThenStopped",
                     {{"Reasserting", 1, true}, {"Stopping", 3, false}, {"Stopped", 0, false}},
                     false,
                     true},
        DropPathCase{"UserOffWhileReasserting", {{"Reasserting", 1, true}}, true, false}),
    [](const ::testing::TestParamInfo<DropPathCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(VpnStateReconnectTest, ProtectionAwaitingTheUserSuppressesAndResetsTheCounter) {
  Access::setAttempts(model(), 4);
  ProtectionTrackerPeer::of(model()).setPhase(VpnProtectionPhase::requiresAction);
  Access::scheduleAutoReconnect(model());
  EXPECT_FALSE(model().autoReconnectPending());
  EXPECT_EQ(Access::attempts(model()), 0);
  EXPECT_TRUE(eventsNamed("connection_auto_reconnect").empty());
}

// -----------------------------------------------------------------------------------------------
// Exit failures

TEST_F(VpnStateReconnectTest, ThirdExitFailureWithinTenMinutesIsReportedOnce) {
  const QString server = model().selectedServerId();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Each round is a connect attempt of its own.
    SessionEpochsPeer::of(model()).beginAttempt();
    Access::recordExitFailure(model(), QStringLiteral("startup_egress_failed"), true);
    // A second report of the same attempt does not count.
    Access::recordExitFailure(model(), QStringLiteral("startup_egress_failed"), true);
    if (attempt < 3) {
      EXPECT_EQ(Access::exitFailures(model(), server).size(), attempt);
      EXPECT_TRUE(eventsNamed("exit_failover_suppressed").empty());
    }
    scheduler.advance(60'000);
  }
  const auto suppressed = eventsNamed("exit_failover_suppressed");
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(suppressed[0]["level"], "warning");
  EXPECT_EQ(suppressed[0]["fields"]["server"], "nl-amsterdam");
  EXPECT_EQ(suppressed[0]["fields"]["reason"], "startup_egress_failed");
  EXPECT_EQ(suppressed[0]["fields"]["failures"], 3);
  EXPECT_TRUE(Access::exitFailures(model(), server).isEmpty());
  EXPECT_EQ(model().selectedServerId(), server);
  EXPECT_TRUE(logLines().contains(
      QStringLiteral("exit instability threshold reached on nl-amsterdam "
                     "(reason=startup_egress_failed failures=3); staying on user-selected exit")));
}

TEST_F(VpnStateReconnectTest, ExitFailuresThatSayNothingAboutTheExitAreNotCounted) {
  const QString server = QStringLiteral("nl-amsterdam");
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"unusable network",
       [this] { TunnelStatusPeer::of(model()).setNetworkType(QStringLiteral("other")); }},
      {"network changed 29 s ago",
       [this] { TunnelStatusPeer::of(model()).setLastNetworkChangeAt(scheduler.now() - 29'000); }},
      {"manual stop", [this] { ConnectStatePeer::of(model()).setManualStop(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelStatusPeer::of(model()).setNetworkType(QStringLiteral("wifi"));
    ConnectStatePeer::of(model()).setManualStop(false);
    TunnelStatusPeer::of(model()).setLastNetworkChangeAt(scheduler.now() - 31'000);
    Access::recordExitFailure(model(), QStringLiteral("stall_confirmed"), false);
    ASSERT_EQ(Access::exitFailures(model(), server).size(), 1);
    c.setup();
    Access::recordExitFailure(model(), QStringLiteral("stall_confirmed"), false);
    EXPECT_EQ(Access::exitFailures(model(), server).size(), 1);
    // Failures older than ten minutes age out.
    scheduler.advance(600'001);
  }
  EXPECT_TRUE(eventsNamed("exit_failover_suppressed").empty());
}

// -----------------------------------------------------------------------------------------------
// Server switch

TEST_F(VpnStateReconnectTest, ServerSwitchWhileConnectedRestartsTheEngineOnce) {
  connectNow();
  backend->clearCalls();
  watchRestartFlag();
  run(model().selectServer(QStringLiteral("de-frankfurt")));
  scheduler.runUntilIdle();

  EXPECT_EQ(stops(), QStringList{"stopVPN(force)"});
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(restartFlagAtCalls, (QStringList{"restart", "restart"}));
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().selectedServerId(), "de-frankfurt");
  EXPECT_EQ(prefs->getString("selected_server"), QStringLiteral("de-frankfurt"));
  EXPECT_EQ(backend->sharedDefaults["selected_server"], "de-frankfurt");
  // The model's own stop is not the user's: no manual stop, no reconnect armed by the drop.
  EXPECT_FALSE(model().manualStop());
  EXPECT_FALSE(model().autoReconnectPending());
  EXPECT_EQ(model().error(), std::nullopt);

  const auto started = eventsNamed("server_switch_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"]["old_server"], "nl-amsterdam");
  EXPECT_EQ(started[0]["fields"]["was_connected"], true);
  const auto switched = eventsNamed("server_switched_reconnect");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["fields"]["new_server"], "de-frankfurt");
  EXPECT_EQ(switched[0]["fields"]["trigger"], "reconnect_required");
  EXPECT_FALSE(switched[0]["fields"].contains("trigger_message"));
  const Json reconnect = eventsNamed("connect_requested").back();
  EXPECT_EQ(reconnect["fields"]["initiator"], "system");
  EXPECT_EQ(reconnect["fields"]["server"], "de-frankfurt");
  EXPECT_TRUE(logLines().contains(
      QStringLiteral("reconnect_required server switch: disconnect+reconnect to de-frankfurt")));
}

TEST_F(VpnStateReconnectTest, ServerSwitchOnXhttpNamesTheModeAsTrigger) {
  run(model().switchMethod(QStringLiteral("xhttp")));
  connectNow();
  run(model().selectServer(QStringLiteral("de-frankfurt")));
  const auto switched = eventsNamed("server_switched_reconnect");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["fields"]["trigger"], "xhttp_mode");
}

TEST_F(VpnStateReconnectTest, ServerSwitchWhileDisconnectedOnlyStoresTheChoice) {
  run(model().selectServer(QStringLiteral("de-frankfurt")));
  scheduler.advance(60'000);

  EXPECT_EQ(starts(), 0);
  EXPECT_TRUE(stops().isEmpty());
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_EQ(model().selectedServerId(), "de-frankfurt");
  EXPECT_EQ(prefs->getString("selected_server"), QStringLiteral("de-frankfurt"));
  EXPECT_EQ(backend->sharedDefaults["selected_server"], "de-frankfurt");
  // The host drops runtime state built for the old server.
  EXPECT_EQ(backend->callCount(QStringLiteral("clearRuntimeState")), 1);
  const auto selected = eventsNamed("server_selected");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]["fields"]["selected_server"], "de-frankfurt");
  EXPECT_TRUE(eventsNamed("server_switched_reconnect").empty());
}

// A kill-switch change restarts the running tunnel on the configuration it was started with; a
// server or a method chosen while the tunnel is down for that restart is run once the change has
// ended (the host refuses a stop until then).
struct ChoiceDuringKillSwitchRestart {
  const char* name;
  std::function<QCoro::Task<void>(VpnState&)> choose;
  const char* server;
  const char* mode;
  const char* completed;
};

class ChoiceDuringKillSwitchRestartTest
    : public VpnStateReconnectTest,
      public ::testing::WithParamInterface<ChoiceDuringKillSwitchRestart> {};

TEST_P(ChoiceDuringKillSwitchRestartTest, IsRunOnceTheChangeHasEnded) {
  connectNow();
  backend->clearCalls();
  backend->queueReply(QStringLiteral("setKillSwitch"), Reply::of(true, 1'000));
  const qint64 asked = scheduler.now();
  auto changing = observeTask(model().setKillSwitch(true));
  scheduler.advance(50);
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(60);
  auto choosing = observeTask(GetParam().choose(model()));
  scheduler.advance(400);
  backend->pushStatus(QStringLiteral("Started"), 2);
  driveUntilDone(scheduler, changing);
  driveUntilDone(scheduler, choosing);
  scheduler.runUntilIdle();

  EXPECT_EQ(stops(), QStringList{"stopVPN(force)"});
  EXPECT_GE(callTime(QStringLiteral("stopVPN")) - asked, 1'000);
  EXPECT_EQ(startModes(), QStringList{QString::fromLatin1(GetParam().mode)});
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().selectedServerId(), GetParam().server);
  EXPECT_EQ(eventsNamed("connect_requested").back()["fields"]["server"], GetParam().server);
  EXPECT_EQ(eventsNamed(GetParam().completed).size(), 1u);
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_FALSE(model().autoReconnectPending());
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ChoiceDuringKillSwitchRestartTest,
    ::testing::Values(
        ChoiceDuringKillSwitchRestart{
            "Server",
            [](VpnState& model) { return model.selectServer(QStringLiteral("de-frankfurt")); },
            "de-frankfurt", "singbox", "server_switched_reconnect"},
        ChoiceDuringKillSwitchRestart{
            "Method", [](VpnState& model) { return model.switchMethod(QStringLiteral("xhttp")); },
            "nl-amsterdam", "xhttp", "mode_switch_completed"}),
    [](const ::testing::TestParamInfo<ChoiceDuringKillSwitchRestart>& info) {
      return std::string(info.param.name);
    });

// The second choice arrives at once, or while the first switch waits for the engine to stop.
class VpnStateSupersededSwitchTest : public VpnStateReconnectTest,
                                     public ::testing::WithParamInterface<qint64> {};

TEST_P(VpnStateSupersededSwitchTest, RestartsOnceWithTheLastChoice) {
  connectNow();
  backend->clearCalls();
  backend->setReply(QStringLiteral("stopVPN"), Reply::of(true, 300));
  watchRestartFlag();
  auto first = observeTask(model().selectServer(QStringLiteral("de-frankfurt")));
  if (GetParam() > 0) scheduler.advance(GetParam());
  auto second = observeTask(model().selectServer(QStringLiteral("fi-helsinki")));
  driveUntilDone(scheduler, first);
  driveUntilDone(scheduler, second);
  scheduler.runUntilIdle();

  EXPECT_EQ(stops(), QStringList{"stopVPN(force)"});
  EXPECT_EQ(starts(), 1);
  // The superseded switch leaves the restart flag to the one still running.
  EXPECT_EQ(restartFlagAtCalls, (QStringList{"restart", "restart"}));
  EXPECT_EQ(model().selectedServerId(), "fi-helsinki");
  EXPECT_EQ(prefs->getString("selected_server"), QStringLiteral("fi-helsinki"));
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_FALSE(model().autoReconnectPending());
  EXPECT_EQ(eventsNamed("connect_requested").back()["fields"]["server"], "fi-helsinki");
  const auto switched = eventsNamed("server_switched_reconnect");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["fields"]["new_server"], "fi-helsinki");
}

INSTANTIATE_TEST_SUITE_P(Switch, VpnStateSupersededSwitchTest, ::testing::Values(0, 100),
                         [](const ::testing::TestParamInfo<qint64>& info) {
                           return info.param == 0 ? std::string("AtOnce")
                                                  : std::string("DuringTheStop");
                         });

TEST_F(VpnStateReconnectTest, UserOffDuringServerSwitchStopsItWithoutReconnecting) {
  connectNow();
  backend->clearCalls();
  backend->setReply(QStringLiteral("stopVPN"), Reply::of(true, 300));
  auto switching = observeTask(model().selectServer(QStringLiteral("de-frankfurt")));
  scheduler.advance(100);
  ASSERT_TRUE(model().restartInProgress());
  auto off = observeTask(model().disconnect());
  driveUntilDone(scheduler, switching);
  driveUntilDone(scheduler, off);
  scheduler.advance(10 * 60'000);

  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_FALSE(model().autoReconnectPending());
  EXPECT_TRUE(eventsNamed("server_switched_reconnect").empty());
  EXPECT_TRUE(eventsNamed("server_switch_reconnect_failed").empty());
}

struct SwitchFailureCase {
  const char* name;
  std::function<void(FakeVpnBackend&)> script;
  const char* error;
};
void PrintTo(const SwitchFailureCase& c, std::ostream* os) { *os << c.name; }

class VpnStateServerSwitchFailureTest : public VpnStateReconnectTest,
                                        public ::testing::WithParamInterface<SwitchFailureCase> {};

TEST_P(VpnStateServerSwitchFailureTest, FailedSwitchGoesBackToTheOldServerAndShowsTheError) {
  connectNow();
  GetParam().script(*backend);
  run(model().selectServer(QStringLiteral("de-frankfurt")));

  EXPECT_EQ(model().error(), QString::fromUtf8(GetParam().error));
  EXPECT_EQ(model().selectedServerId(), "nl-amsterdam");
  EXPECT_EQ(prefs->getString("selected_server"), QStringLiteral("nl-amsterdam"));
  EXPECT_EQ(backend->sharedDefaults["selected_server"], "nl-amsterdam");
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_TRUE(eventsNamed("server_switched_reconnect").empty());
  const auto failed = reportedEvents("server_switch_reconnect_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["message"], GetParam().error);
  EXPECT_EQ(failed[0]["fields"]["trigger"], "reconnect_required");
  // The failed switch hands over to auto-reconnect.
  EXPECT_TRUE(model().autoReconnectPending());
}

INSTANTIATE_TEST_SUITE_P(
    Switch, VpnStateServerSwitchFailureTest,
    ::testing::Values(SwitchFailureCase{"StopRefused",
                                        [](FakeVpnBackend& backend) {
                                          backend.autoStatus = false;
                                          backend.setReply(QStringLiteral("stopVPN"),
                                                           Reply::of(false));
                                        },
                                        "Bad state: Native VPN stop failed before reconnect"},
                      // connect reports its failure as `error` with the tunnel down; the switch
                      // must not call that a success.
                      SwitchFailureCase{"NewServerDoesNotStart",
                                        [](FakeVpnBackend& backend) {
                                          backend.setReply(QStringLiteral("startVPN"),
                                                           Reply::of(false));
                                        },
                                        "Bad state: Exception: Failed to start VPN tunnel"}),
    [](const ::testing::TestParamInfo<SwitchFailureCase>& info) {
      return std::string(info.param.name);
    });

// The host did not answer the switch's start in time, so the tunnel it starts may still come up
// on the new choice: the failed switch stops that start before going back, so what comes up is
// what the model shows.
struct UnansweredStartCase {
  const char* name;
  std::function<QCoro::Task<void>(VpnState&)> choose;
};

class VpnStateUnansweredSwitchStartTest
    : public VpnStateReconnectTest,
      public ::testing::WithParamInterface<UnansweredStartCase> {};

TEST_P(VpnStateUnansweredSwitchStartTest, FailedSwitchStopsTheStartBeforeGoingBack) {
  connectNow();
  backend->clearCalls();
  backend->queueReply(
      QStringLiteral("startVPN"),
      Reply::failure(TimeoutException(45'000, QStringLiteral("startVPN timed out")), 45'000));
  run(GetParam().choose(model()));

  const QStringList names = backend->callNames();
  const qsizetype timedOut = names.indexOf(QStringLiteral("startVPN"));
  ASSERT_GE(timedOut, 0);
  const qsizetype nextStart = names.indexOf(QStringLiteral("startVPN"), timedOut + 1);
  const qsizetype stop = names.indexOf(QStringLiteral("stopVPN"), timedOut + 1);
  EXPECT_GE(stop, 0) << "the start the host may still bring up is stopped";
  if (nextStart >= 0) {
    EXPECT_LT(stop, nextStart);
  }
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_TRUE(model().autoReconnectPending());
}

INSTANTIATE_TEST_SUITE_P(
    Switch, VpnStateUnansweredSwitchStartTest,
    ::testing::Values(
        UnansweredStartCase{
            "Server",
            [](VpnState& model) { return model.selectServer(QStringLiteral("de-frankfurt")); }},
        UnansweredStartCase{
            "Method", [](VpnState& model) { return model.switchMethod(QStringLiteral("xhttp")); }}),
    [](const ::testing::TestParamInfo<UnansweredStartCase>& info) {
      return std::string(info.param.name);
    });

// -----------------------------------------------------------------------------------------------
// Method switch

TEST_F(VpnStateReconnectTest, MethodSwitchWhileConnectedRestartsOnTheOtherEngine) {
  connectNow();
  backend->clearCalls();
  watchRestartFlag();
  run(model().switchMethod(QStringLiteral("xhttp")));
  scheduler.runUntilIdle();

  EXPECT_EQ(stops(), QStringList{"stopVPN(force)"});
  ASSERT_EQ(starts(), 1);
  EXPECT_EQ(startModes(), QStringList{"xhttp"});
  EXPECT_EQ(restartFlagAtCalls, (QStringList{"restart", "restart"}));
  // The other engine starts only after the host reported the old one stopped and a settle time.
  EXPECT_GE(backend->callCount(QStringLiteral("getVPNStatus")), 1);
  EXPECT_GE(callTime(QStringLiteral("startVPN")) - callTime(QStringLiteral("stopVPN")), 750);
  EXPECT_EQ(model().bypassMethod(), "xhttp");
  EXPECT_EQ(model().method(), "xhttp");
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_FALSE(model().manualStop());
  EXPECT_EQ(prefs->getString("bypass_method"), QStringLiteral("xhttp"));
  EXPECT_EQ(backend->sharedDefaults["bypass_method"], "xhttp");

  const auto started = eventsNamed("method_switch_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"]["old_method"], "direct");
  EXPECT_EQ(started[0]["fields"]["was_connected"], true);
  EXPECT_EQ(started[0]["fields"]["was_active"], true);
  EXPECT_EQ(started[0]["fields"]["status_code"], 2);
  const auto ready = eventsNamed("mode_switch_engine_boundary_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["metrics"]["settle_ms"], 750);
  EXPECT_EQ(eventsNamed("mode_switch_completed").size(), 1u);
  EXPECT_EQ(eventsNamed("connect_requested").back()["fields"]["initiator"], "system");
}

TEST_F(VpnStateReconnectTest, MethodSwitchWhileDisconnectedOnlyStoresTheChoice) {
  run(model().switchMethod(QStringLiteral("xhttp")));
  scheduler.advance(60'000);

  EXPECT_EQ(starts(), 0);
  EXPECT_TRUE(stops().isEmpty());
  EXPECT_EQ(backend->callCount(QStringLiteral("getVPNStatus")), 0);
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_EQ(model().bypassMethod(), "xhttp");
  EXPECT_EQ(prefs->getString("bypass_method"), QStringLiteral("xhttp"));
  EXPECT_EQ(backend->sharedDefaults["bypass_method"], "xhttp");
  EXPECT_EQ(eventsNamed("method_switched").size(), 1u);
  EXPECT_TRUE(eventsNamed("mode_switch_completed").empty());

  // The same method again is reported and changes nothing.
  run(model().switchMethod(QStringLiteral("xhttp")));
  EXPECT_EQ(eventsNamed("method_selected").size(), 2u);
  EXPECT_EQ(eventsNamed("method_switch_started").size(), 1u);
}

TEST_F(VpnStateReconnectTest, SecondMethodSwitchDuringTheRestartIsIgnored) {
  connectNow();
  backend->clearCalls();
  auto first = observeTask(model().switchMethod(QStringLiteral("xhttp")));
  scheduler.advance(100);
  ASSERT_TRUE(model().restartInProgress());
  run(model().switchMethod(QStringLiteral("direct")));
  EXPECT_EQ(model().bypassMethod(), "xhttp");
  driveUntilDone(scheduler, first);
  scheduler.runUntilIdle();

  EXPECT_EQ(stops(), QStringList{"stopVPN(force)"});
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(model().bypassMethod(), "xhttp");
  EXPECT_EQ(model().method(), "xhttp");
  EXPECT_EQ(eventsNamed("method_switch_started").size(), 1u);
}

TEST_F(VpnStateReconnectTest, MethodTheAccountDoesNotOfferIsRefused) {
  subscriptions->documents[kSubscriptionUrl]["available_methods"] = Json::array({"direct"});
  connectNow();
  backend->clearCalls();
  run(model().switchMethod(QStringLiteral("xhttp")));
  EXPECT_EQ(model().error(), QStringLiteral("Unsupported method: xhttp"));
  run(model().switchMethod(QStringLiteral("vkturn")));
  EXPECT_EQ(model().error(), QStringLiteral("Unsupported method: vkturn"));
  EXPECT_EQ(model().bypassMethod(), "direct");
  EXPECT_TRUE(stops().isEmpty());
  EXPECT_TRUE(eventsNamed("method_selected").empty());
}

TEST_F(VpnStateReconnectTest, MethodSwitchFailsWhenTheOldEngineDoesNotStop) {
  connectNow();
  backend->clearCalls();
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Stopping ")));
  run(model().switchMethod(QStringLiteral("xhttp")));

  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(model().bypassMethod(), "direct");
  EXPECT_EQ(prefs->getString("bypass_method"), QStringLiteral("direct"));
  EXPECT_EQ(backend->sharedDefaults["bypass_method"], "direct");
  EXPECT_FALSE(model().restartInProgress());
  const QString failure =
      QStringLiteral("Exception: Native VPN did not stop before direct → xhttp restart");
  EXPECT_EQ(model().error(), QStringLiteral("Mode switch failed: ") + failure +
                                 QStringLiteral(" (last status: Stopping)"));
  const auto timeout = eventsNamed("mode_switch_native_stop_timeout");
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(timeout[0]["fields"]["last_native_status"], "Stopping");
  EXPECT_GE(timeout[0]["metrics"]["wait_ms"].get<qint64>(), 5'000);
  EXPECT_LT(timeout[0]["metrics"]["wait_ms"].get<qint64>(), 5'300);
  const auto failed = reportedEvents("mode_switch_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], failure.toStdString() + " (last status: Stopping)");
}

struct MethodConnectFailureCase {
  const char* name;
  std::function<void(FakeVpnBackend&, FakeEgressProbeTransport&)> script;
  const char* failure;
};

class VpnStateMethodConnectFailureTest
    : public VpnStateReconnectTest,
      public ::testing::WithParamInterface<MethodConnectFailureCase> {};

// The new engine's connect fails: the switch failed, whatever connect did with the failure.
TEST_P(VpnStateMethodConnectFailureTest, FailedConnectGoesBackToTheOldMethod) {
  connectNow();
  GetParam().script(*backend, *probes);
  run(model().switchMethod(QStringLiteral("xhttp")));

  EXPECT_EQ(model().statusCode(), 0);
  EXPECT_EQ(model().error(),
            QStringLiteral("Mode switch failed: ") + QString::fromUtf8(GetParam().failure));
  EXPECT_EQ(model().bypassMethod(), "direct");
  EXPECT_EQ(prefs->getString("bypass_method"), QStringLiteral("direct"));
  EXPECT_EQ(backend->sharedDefaults["bypass_method"], "direct");
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_TRUE(eventsNamed("mode_switch_completed").empty());
  // The user asked for a connected VPN: as after a failed server switch, exactly one reconnect
  // on the restored method is armed.
  EXPECT_TRUE(model().autoReconnectPending());
  EXPECT_EQ(Access::attempts(model()), 1);
  const auto failed = reportedEvents("mode_switch_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["message"], GetParam().failure);
  EXPECT_EQ(failed[0]["fields"]["old_method"], "direct");
  EXPECT_EQ(failed[0]["fields"]["new_method"], "xhttp");
}

INSTANTIATE_TEST_SUITE_P(
    Switch, VpnStateMethodConnectFailureTest,
    ::testing::Values(
        MethodConnectFailureCase{"StartRefused",
                                 [](FakeVpnBackend& backend, FakeEgressProbeTransport&) {
                                   backend.setReply(QStringLiteral("startVPN"), Reply::of(false));
                                 },
                                 "Bad state: Exception: Failed to start XHTTP tunnel"},
        MethodConnectFailureCase{
            "NothingGetsThrough",
            [](FakeVpnBackend&, FakeEgressProbeTransport& probes) {
              probes.standing = FakeEgressProbeTransport::Outcome::failure(
                  SocketException(QStringLiteral("Network is unreachable")));
            },
            "Bad state: xhttp tunnel started, but the internet probe failed: SocketException: "
            "Network is unreachable"}),
    [](const ::testing::TestParamInfo<MethodConnectFailureCase>& info) {
      return std::string(info.param.name);
    });

// On xhttp the new server's failed proof arms one retry; the failed switch adds none.
TEST_F(VpnStateReconnectTest, FailedServerSwitchOnXhttpRetriesOnceAfterFiveSeconds) {
  run(model().switchMethod(QStringLiteral("xhttp")));
  connectNow();
  probes->standing = FakeEgressProbeTransport::Outcome::failure(
      SocketException(QStringLiteral("Network is unreachable")));
  run(model().selectServer(QStringLiteral("de-frankfurt")));

  EXPECT_EQ(model().selectedServerId(), "nl-amsterdam");
  EXPECT_TRUE(model().autoReconnectPending());
  EXPECT_EQ(Access::attempts(model()), 1);
  const auto armed = eventsNamed("connection_auto_reconnect");
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0]["fields"]["delay_ms"], 5'000);

  probes->standing = FakeEgressProbeTransport::Outcome::success();
  backend->clearCalls();
  scheduler.advance(5'000);
  scheduler.runUntilIdle();
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(model().statusCode(), 2);
}

TEST_F(VpnStateReconnectTest, MethodRestartThatOverrunsTwoMinutesFailsAndStartsNothingLate) {
  connectNow();
  backend->clearCalls();
  // The host takes longer than the whole restart may.
  backend->setReply(QStringLiteral("stopVPN"), Reply::of(true, 125'000));
  run(model().switchMethod(QStringLiteral("xhttp")));

  EXPECT_EQ(model().error(), QStringLiteral("Mode switch failed: TimeoutException after "
                                            "0:02:00.000000: Switch to xhttp did not finish"));
  EXPECT_EQ(model().bypassMethod(), "direct");
  EXPECT_FALSE(model().restartInProgress());
  scheduler.advance(10 * 60'000);
  // The late stop of the abandoned restart goes no further: no engine-boundary wait, no xhttp
  // start. The tunnel it took down is an ordinary drop that auto-reconnect repairs on the
  // restored method.
  EXPECT_EQ(backend->callCount(QStringLiteral("getVPNStatus")), 0);
  EXPECT_TRUE(eventsNamed("mode_switch_engine_boundary_ready").empty());
  EXPECT_EQ(startModes(), QStringList{"singbox"});
  EXPECT_EQ(eventsNamed("connection_auto_reconnect").size(), 1u);
}

// A switch whose own connect never really connected is no finished switch.
struct UnconnectedSwitchCase {
  enum class Scene {
    // Protection waits for the user's approval: the switch's automatic connect never starts.
    methodWhileProtectionNeedsApproval,
    serverWhileProtectionNeedsApproval,
  };
  const char* name;
  Scene scene;
  const char* failure;
};

class VpnStateUnconnectedSwitchTest : public VpnStateReconnectTest,
                                      public ::testing::WithParamInterface<UnconnectedSwitchCase> {
 protected:
  void needApproval() {
    backend->protectionState = VpnProtectionSnapshot::fromMap(
        QVariantMap{{"requiresAction", true}, {"message", "Allow the VPN in System Settings"}});
    run(model().refreshProtection(true));
    ASSERT_EQ(model().protection().phase, VpnProtectionPhase::requiresAction);
  }
};

TEST_P(VpnStateUnconnectedSwitchTest, FailsAndGoesBackWithoutCompleting) {
  using Scene = UnconnectedSwitchCase::Scene;
  const Scene scene = GetParam().scene;
  connectNow();
  needApproval();
  const bool methodSwitch = scene != Scene::serverWhileProtectionNeedsApproval;
  auto switching = observeTask(methodSwitch ? model().switchMethod(QStringLiteral("xhttp"))
                                            : model().selectServer(QStringLiteral("de-frankfurt")));
  driveUntilDone(scheduler, switching);

  const QString failure = QString::fromUtf8(GetParam().failure);
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_EQ(model().bypassMethod(), "direct");
  EXPECT_EQ(model().selectedServerId(), "nl-amsterdam");
  if (methodSwitch) {
    EXPECT_EQ(prefs->getString("bypass_method"), QStringLiteral("direct"));
  } else {
    EXPECT_EQ(prefs->getString("selected_server"), QStringLiteral("nl-amsterdam"));
  }
  EXPECT_TRUE(eventsNamed("mode_switch_completed").empty());
  EXPECT_TRUE(eventsNamed("server_switched_reconnect").empty());
  const auto failed =
      reportedEvents(methodSwitch ? "mode_switch_failed" : "server_switch_reconnect_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], failure.toStdString());
  EXPECT_EQ(model().error(),
            methodSwitch ? QStringLiteral("Mode switch failed: ") + failure : failure);
}

INSTANTIATE_TEST_SUITE_P(
    Switch, VpnStateUnconnectedSwitchTest,
    ::testing::Values(
        UnconnectedSwitchCase{"MethodWhileProtectionNeedsApproval",
                              UnconnectedSwitchCase::Scene::methodWhileProtectionNeedsApproval,
                              "Bad state: Allow the VPN in System Settings"},
        UnconnectedSwitchCase{"ServerWhileProtectionNeedsApproval",
                              UnconnectedSwitchCase::Scene::serverWhileProtectionNeedsApproval,
                              "Bad state: Allow the VPN in System Settings"}),
    [](const ::testing::TestParamInfo<UnconnectedSwitchCase>& info) {
      return std::string(info.param.name);
    });

// A switch overtaken by the user's newer choice ends without a verdict: neither completed nor
// failed, and the newer choice stands.
TEST_F(VpnStateReconnectTest, MethodSwitchOvertakenByAServerChoiceEndsWithoutAVerdict) {
  connectNow();
  backend->setReply(QStringLiteral("stopVPN"), Reply::of(true, 300));
  auto switching = observeTask(model().switchMethod(QStringLiteral("xhttp")));
  scheduler.advance(100);
  ASSERT_TRUE(model().restartInProgress());
  auto choosing = observeTask(model().selectServer(QStringLiteral("de-frankfurt")));
  driveUntilDone(scheduler, switching);
  driveUntilDone(scheduler, choosing);

  EXPECT_TRUE(eventsNamed("mode_switch_completed").empty());
  EXPECT_TRUE(reportedEvents("mode_switch_failed").empty());
  EXPECT_EQ(model().bypassMethod(), "xhttp");
  EXPECT_EQ(model().selectedServerId(), "de-frankfurt");
  EXPECT_EQ(model().error(), std::nullopt);
}

// -----------------------------------------------------------------------------------------------
// The user's last choice wins: a switch supersedes the connect that still runs

// The user picks the other method while a connect still fetches its document: the running connect
// gives way (reported as superseded) and the new method is what runs.
TEST_F(VpnStateReconnectTest, MethodChosenWhileAConnectFetchesRunsTheNewMethod) {
  subscriptions->fetchDelayMs = 15'000;
  auto connecting = observeTask(model().connect());
  scheduler.advance(100);
  ASSERT_EQ(model().statusCode(), 1);
  auto switching = observeTask(model().switchMethod(QStringLiteral("xhttp")));
  driveUntilDone(scheduler, switching);
  driveUntilDone(scheduler, connecting);
  scheduler.runUntilIdle();

  EXPECT_EQ(model().bypassMethod(), "xhttp");
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(startModes(), QStringList{"xhttp"});
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_TRUE(reportedEvents("mode_switch_failed").empty());
  EXPECT_EQ(eventsNamed("mode_switch_completed").size(), 1u);
  EXPECT_EQ(eventsNamed("connect_outcome_skipped").size(), 1u);
}

// A method restart that reaches its two-minute limit while its own connect still proves the new
// engine: the switch goes back to the old method, and the new engine does not outlive it.
TEST_F(VpnStateReconnectTest, MethodRestartOverrunDuringTheProofStopsTheNewEngine) {
  connectNow();
  backend->clearCalls();
  // Each step within its own limit, together more than two minutes: a 40 s start, then three
  // probes that fail after 21 s and a fourth that gets through.
  backend->setReply(QStringLiteral("startVPN"), Reply::of(true, 40'000));
  for (int i = 0; i < 3; ++i) {
    probes->queue(FakeEgressProbeTransport::Outcome::failure(
        TimeoutException(21'000, QStringLiteral("probe timed out")), 21'000));
  }
  probes->queue(FakeEgressProbeTransport::Outcome::success(21'000));
  auto switching = observeTask(model().switchMethod(QStringLiteral("xhttp")));
  driveUntilDone(scheduler, switching, 300'000);
  scheduler.advance(10 * 60'000);
  scheduler.runUntilIdle();

  EXPECT_TRUE(model().error() == std::nullopt ||
              model().error()->startsWith(QStringLiteral("Mode switch failed: ")));
  EXPECT_EQ(model().bypassMethod(), "direct");
  EXPECT_EQ(prefs->getString("bypass_method"), QStringLiteral("direct"));
  // What runs is what the model shows: the xhttp engine was stopped, and the tunnel came back on
  // the restored method.
  EXPECT_EQ(startModes(), (QStringList{"xhttp", "singbox"}));
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().method(), "vless_reality");
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_EQ(reportedEvents("mode_switch_failed").size(), 1u);
}

// A server chosen while the xhttp engine proves its egress: the running connect gives way, and the
// new server is what runs.
TEST_F(VpnStateReconnectTest, ServerChosenDuringTheXhttpProofRunsTheNewServer) {
  run(model().switchMethod(QStringLiteral("xhttp")));
  probes->standing = FakeEgressProbeTransport::Outcome::success(10'000);
  auto connecting = observeTask(model().connect());
  scheduler.advance(2'000);
  ASSERT_EQ(model().statusCode(), 2);
  ASSERT_TRUE(VpnStateTestAccess::connecting(model()));
  auto choosing = observeTask(model().selectServer(QStringLiteral("de-frankfurt")));
  driveUntilDone(scheduler, choosing, 300'000);
  driveUntilDone(scheduler, connecting);
  scheduler.advance(60'000);
  scheduler.runUntilIdle();

  EXPECT_EQ(model().selectedServerId(), "de-frankfurt");
  EXPECT_EQ(prefs->getString("selected_server"), QStringLiteral("de-frankfurt"));
  EXPECT_EQ(backend->sharedDefaults["xray_server_id"], "de-frankfurt");
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_TRUE(reportedEvents("server_switch_reconnect_failed").empty());
  EXPECT_EQ(eventsNamed("server_switched_reconnect").size(), 1u);
}

// A server chosen while "direct" waits for the host's start: the configuration that start runs
// names the old server, so the choice restarts it.
TEST_F(VpnStateReconnectTest, ServerChosenWhileTheStartIsPendingRunsTheNewServer) {
  backend->setReply(QStringLiteral("startVPN"), Reply::of(true, 5'000));
  auto connecting = observeTask(model().connect());
  scheduler.advance(1'000);
  ASSERT_EQ(backend->callCount(QStringLiteral("startVPN")), 1);
  auto choosing = observeTask(model().selectServer(QStringLiteral("fi-helsinki")));
  driveUntilDone(scheduler, choosing, 300'000);
  driveUntilDone(scheduler, connecting);
  scheduler.runUntilIdle();

  EXPECT_EQ(model().selectedServerId(), "fi-helsinki");
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(lastSavedSelectorDefault(), "fi-helsinki")
      << "the running configuration selects the new server";
  EXPECT_EQ(starts(), 2);
}

// A kill-switch change restarts the running tunnel from what the host holds, the old server. A
// server chosen meanwhile (here while the host already reports the tunnel stopping) restarts it
// once more on the new one, once the change has ended.
TEST_F(VpnStateReconnectTest, ServerChosenWhileAKillSwitchChangeRestartsTheTunnelRunsTheNewServer) {
  connectNow();
  backend->queueReply(QStringLiteral("setKillSwitch"), Reply::of(true, 1'000));
  const int before = starts();
  auto changing = observeTask(model().setKillSwitch(false));
  scheduler.advance(100);
  backend->pushStatus(QStringLiteral("Stopping"), 3);
  scheduler.advance(100);
  auto choosing = observeTask(model().selectServer(QStringLiteral("fi-helsinki")));
  scheduler.advance(100);
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  backend->pushStatus(QStringLiteral("Started"), 2);
  driveUntilDone(scheduler, changing);
  driveUntilDone(scheduler, choosing, 300'000);
  scheduler.runUntilIdle();

  EXPECT_EQ(model().selectedServerId(), "fi-helsinki");
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_EQ(starts(), before + 1) << "the tunnel restarts on the new server";
  EXPECT_EQ(backend->sharedDefaults["selected_server"], "fi-helsinki");
  EXPECT_TRUE(eventsNamed("server_switch_reconnect_failed").empty());
}

// A tunnel that dropped is to come back, and the host may bring it back by itself on what it
// holds: a server chosen meanwhile restarts it on the new server instead of waiting for it.
TEST_F(VpnStateReconnectTest, ServerChosenWhileADroppedTunnelIsToComeBackRunsTheNewServer) {
  connectNow();
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(100);
  ASSERT_TRUE(model().autoReconnectPending());
  auto choosing = observeTask(model().selectServer(QStringLiteral("fi-helsinki")));
  scheduler.advance(10);
  // The host's on-demand rule brings the old tunnel back.
  backend->pushStatus(QStringLiteral("Started"), 2);
  driveUntilDone(scheduler, choosing, 300'000);
  scheduler.advance(60'000);

  EXPECT_EQ(model().selectedServerId(), "fi-helsinki");
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(lastSavedSelectorDefault(), "fi-helsinki")
      << "the running configuration selects the new server";
}

TEST_F(VpnStateReconnectTest, ChoosingTheSelectedServerAgainChangesNothing) {
  connectNow();
  backend->clearCalls();
  const size_t recordsBefore = eventNames().size();
  run(model().selectServer(model().selectedServerId()));
  scheduler.runUntilIdle();

  EXPECT_TRUE(stops().isEmpty());
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(eventNames().size(), recordsBefore);
}

// The tunnel that came back at `cameBackAt` is stopped, and the switch's last start comes after
// that stop. Answers the mode that start asked for.
template <typename Backend>
QString expectTheReturnedTunnelStoppedBeforeTheStart(const Backend& backend,
                                                     std::optional<qint64> cameBackAt) {
  EXPECT_TRUE(cameBackAt.has_value());
  qint64 lastStartAt = -1;
  QString lastStartMode;
  qint64 lastStopAt = -1;
  for (const auto& call : backend.calls()) {
    if (call.method == QLatin1String("startVPN")) {
      lastStartAt = call.at;
      lastStartMode = call.args.value(QStringLiteral("mode")).toString();
    }
    if (call.method == QLatin1String("stopVPN")) lastStopAt = call.at;
  }
  EXPECT_GE(lastStopAt, cameBackAt.value_or(0)) << "the tunnel that came back is stopped";
  EXPECT_GE(lastStartAt, lastStopAt) << "the switch starts after that";
  return lastStartMode;
}

// A method switch stops the old engine and connects on the new one; the old engine's tunnel may
// come back in between (the system brings it up again 10 ms after the stop). The switch's connect
// must not take that tunnel for its own: it stops it and starts the engine it switched to.
struct StrayTunnelCase {
  const char* name;
  const char* fromMethod;
  const char* toMethod;
  // The engine the host is asked to start for `toMethod`, and the engine the model then shows.
  const char* toMode;
  const char* shownMethod;
};

void PrintTo(const StrayTunnelCase& c, std::ostream* os) { *os << c.name; }

class StrayTunnelAfterTheStopTest : public VpnStateReconnectTest,
                                    public ::testing::WithParamInterface<StrayTunnelCase> {
 protected:
  // The host answers its status as it stands, and the old engine comes back once, 10 ms after
  // the first stop.
  void bringTheOldTunnelBackAfterTheStop() {
    backend->onCall = [this](const FakeVpnBackend::Call& call) {
      if (call.method == QLatin1String("startVPN")) {
        backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Started")));
      }
      if (call.method != QLatin1String("stopVPN")) return;
      backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Stopped")));
      if (comebackArmed) return;
      comebackArmed = true;
      comeback = scheduler.after(10, [this] {
        cameBackAt = scheduler.now();
        backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Started")));
        backend->pushStatus(QStringLiteral("Started"), 2);
      });
    };
  }

  bool comebackArmed = false;
  std::optional<qint64> cameBackAt;
  Timer comeback;
};

TEST_P(StrayTunnelAfterTheStopTest, TheSwitchStopsItAndStartsItsOwnEngine) {
  const StrayTunnelCase& c = GetParam();
  run(model().switchMethod(QString::fromLatin1(c.fromMethod)));
  connectNow();
  backend->clearCalls();
  bringTheOldTunnelBackAfterTheStop();

  run(model().switchMethod(QString::fromLatin1(c.toMethod)));
  scheduler.advance(60'000);
  scheduler.runUntilIdle();

  EXPECT_EQ(expectTheReturnedTunnelStoppedBeforeTheStart(*backend, cameBackAt),
            QString::fromLatin1(c.toMode));
  EXPECT_EQ(backend->sharedDefaults[QStringLiteral("resolved_mode")],
            QString::fromLatin1(c.toMode));
  EXPECT_EQ(model().bypassMethod(), QString::fromLatin1(c.toMethod));
  EXPECT_EQ(model().method(), QString::fromLatin1(c.shownMethod));
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(eventsNamed("mode_switch_completed").size(), 1u);
  EXPECT_TRUE(eventsNamed("mode_switch_failed").empty());
}

INSTANTIATE_TEST_SUITE_P(OldEngineComesBack, StrayTunnelAfterTheStopTest,
                         ::testing::Values(StrayTunnelCase{"DirectToXhttp", "direct", "xhttp",
                                                           "xhttp", "xhttp"},
                                           StrayTunnelCase{"XhttpToDirect", "xhttp", "direct",
                                                           "singbox", "vless_reality"}),
                         [](const ::testing::TestParamInfo<StrayTunnelCase>& info) {
                           return std::string(info.param.name);
                         });

// A server switch stops the running tunnel and connects on the new server. The host's on-demand
// rule may bring the old tunnel back by itself before the switch's stop has seen it stopped:
// before the stop answers, right behind the stopped event that follows its answer, or while the
// stop waits for the host to report it stopped. That tunnel runs the old server and is not the
// switch's own: the switch stops it and starts the server the user chose.
enum class Comeback { beforeTheStopAnswers, behindTheStopsAnswer, whileTheStopWaits };

struct ComebackCase {
  const char* name;
  Comeback when;
};

void PrintTo(const ComebackCase& c, std::ostream* os) { *os << c.name; }

class OldTunnelComesBackTest : public VpnStateReconnectTest {
 protected:
  // The first stop answers after 300 ms; the old tunnel comes back once around it. Later stops
  // and starts are reported as the host reports them.
  void bringTheOldTunnelBackAroundTheStop(Comeback when) {
    backend->setReply(QStringLiteral("stopVPN"), Reply::of(true, 300));
    backend->onCall = [this, when](const FakeVpnBackend::Call& call) {
      if (call.method == QLatin1String("startVPN")) backend->autoStatus = true;
      if (call.method != QLatin1String("stopVPN")) return;
      if (stopsAsked++ > 0) {
        backend->autoStatus = true;
        return;
      }
      switch (when) {
        case Comeback::beforeTheStopAnswers:
          // The host reports the stop before it answers, and no stopped event follows the answer.
          backend->autoStatus = false;
          comeback = scheduler.after(100, [this] {
            backend->pushStatus(QStringLiteral("Stopped"), 0);
            comeBack();
          });
          break;
        case Comeback::behindTheStopsAnswer:
          watching = backend->status.stream().listen([this](const QVariantMap& event) {
            if (event.value(QStringLiteral("statusCode")).toInt() == 0 && !cameBackAt) comeBack();
          });
          break;
        case Comeback::whileTheStopWaits:
          // The stop answers while the host still reports the tunnel up.
          backend->autoStatus = false;
          comeback = scheduler.after(1'000, [this] {
            backend->pushStatus(QStringLiteral("Stopped"), 0);
            comeBack();
          });
          break;
      }
    };
  }

  void comeBack() {
    cameBackAt = scheduler.now();
    backend->pushStatus(QStringLiteral("Started"), 2);
  }

  // The model ends connected on `serverId`, the running configuration selecting it, with nothing
  // left pending.
  void expectConnectedOn(const char* serverId) {
    EXPECT_EQ(model().status(), "Connected");
    EXPECT_EQ(model().selectedServerId(), serverId);
    EXPECT_EQ(prefs->getString("selected_server"), QString::fromLatin1(serverId));
    EXPECT_EQ(lastSavedSelectorDefault(), serverId)
        << "the running configuration selects the server chosen last";
    EXPECT_EQ(model().error(), std::nullopt);
    EXPECT_FALSE(model().restartInProgress());
    EXPECT_FALSE(model().autoReconnectPending());
  }

  int stopsAsked = 0;
  std::optional<qint64> cameBackAt;
  Timer comeback;
  StreamSubscription watching;
};

class OldTunnelBackDuringTheSwitchStopTest : public OldTunnelComesBackTest,
                                             public ::testing::WithParamInterface<ComebackCase> {};

TEST_P(OldTunnelBackDuringTheSwitchStopTest, TheSwitchStopsItAndRunsTheNewServer) {
  connectNow();
  backend->clearCalls();
  bringTheOldTunnelBackAroundTheStop(GetParam().when);

  auto choosing = observeTask(model().selectServer(QStringLiteral("de-frankfurt")));
  driveUntilDone(scheduler, choosing, 300'000);
  scheduler.advance(60'000);
  scheduler.runUntilIdle();

  expectTheReturnedTunnelStoppedBeforeTheStart(*backend, cameBackAt);
  expectConnectedOn("de-frankfurt");
  EXPECT_EQ(backend->sharedDefaults["selected_server"], "de-frankfurt");
  EXPECT_EQ(eventsNamed("server_switched_reconnect").size(), 1u);
  EXPECT_TRUE(eventsNamed("server_switch_reconnect_failed").empty());
}

// The user chooses another server while the first switch's stop is under way: the newer switch
// joins that stop, and the old tunnel comes back around it. The newer switch stops that tunnel
// and runs the server chosen last.
TEST_P(OldTunnelBackDuringTheSwitchStopTest, ANewerChoiceThatJoinsTheStopRunsItsServer) {
  connectNow();
  backend->clearCalls();
  bringTheOldTunnelBackAroundTheStop(GetParam().when);

  auto first = observeTask(model().selectServer(QStringLiteral("de-frankfurt")));
  scheduler.advance(20);
  ASSERT_EQ(stops().size(), 1) << "the first switch is stopping the old tunnel";
  auto second = observeTask(model().selectServer(QStringLiteral("fi-helsinki")));
  driveUntilDone(scheduler, second, 300'000);
  driveUntilDone(scheduler, first, 300'000);
  scheduler.advance(60'000);
  scheduler.runUntilIdle();

  expectTheReturnedTunnelStoppedBeforeTheStart(*backend, cameBackAt);
  expectConnectedOn("fi-helsinki");
  EXPECT_TRUE(eventsNamed("server_switch_reconnect_failed").empty());
}

INSTANTIATE_TEST_SUITE_P(
    OldTunnelComesBack, OldTunnelBackDuringTheSwitchStopTest,
    ::testing::Values(ComebackCase{"BeforeTheStopAnswers", Comeback::beforeTheStopAnswers},
                      ComebackCase{"BehindTheStopsAnswer", Comeback::behindTheStopsAnswer},
                      ComebackCase{"WhileTheStopWaits", Comeback::whileTheStopWaits}),
    [](const ::testing::TestParamInfo<ComebackCase>& info) {
      return std::string(info.param.name);
    });

// A method switch between the two engines stops the old one, then polls the host until it
// reports the tunnel stopped before the new engine starts. The old engine's tunnel may come back
// by itself at the same three moments, so the poll finds a tunnel up after the host reported the
// stop: the switch stops that tunnel and starts the engine it switched to.
struct MethodComebackCase {
  const char* name;
  Comeback when;
  const char* fromMethod;
  const char* toMethod;
  // The engine the host is asked to start for `toMethod`, and the engine the model then shows.
  const char* toMode;
  const char* shownMethod;
};

void PrintTo(const MethodComebackCase& c, std::ostream* os) { *os << c.name; }

class OldTunnelBackDuringTheMethodSwitchTest
    : public OldTunnelComesBackTest,
      public ::testing::WithParamInterface<MethodComebackCase> {};

TEST_P(OldTunnelBackDuringTheMethodSwitchTest, TheSwitchStopsItAndStartsTheNewEngine) {
  const MethodComebackCase& c = GetParam();
  run(model().switchMethod(QString::fromLatin1(c.fromMethod)));
  connectNow();
  backend->clearCalls();
  // The host answers its status poll as the tunnel stands.
  backend->statusFollowsEvents = true;
  bringTheOldTunnelBackAroundTheStop(c.when);

  auto switching = observeTask(model().switchMethod(QString::fromLatin1(c.toMethod)));
  driveUntilDone(scheduler, switching, 300'000);
  scheduler.advance(60'000);
  scheduler.runUntilIdle();

  EXPECT_EQ(expectTheReturnedTunnelStoppedBeforeTheStart(*backend, cameBackAt),
            QString::fromLatin1(c.toMode));
  EXPECT_EQ(model().bypassMethod(), QString::fromLatin1(c.toMethod));
  EXPECT_EQ(prefs->getString("bypass_method"), QString::fromLatin1(c.toMethod));
  EXPECT_EQ(backend->sharedDefaults["bypass_method"], QString::fromLatin1(c.toMethod));
  EXPECT_EQ(model().method(), QString::fromLatin1(c.shownMethod));
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_FALSE(model().autoReconnectPending());
  EXPECT_EQ(eventsNamed("mode_switch_completed").size(), 1u);
  EXPECT_TRUE(eventsNamed("mode_switch_native_stop_timeout").empty());
  EXPECT_TRUE(eventsNamed("mode_switch_failed").empty());
}

INSTANTIATE_TEST_SUITE_P(
    OldTunnelComesBack, OldTunnelBackDuringTheMethodSwitchTest,
    ::testing::Values(MethodComebackCase{"BeforeTheStopAnswers", Comeback::beforeTheStopAnswers,
                                         "direct", "xhttp", "xhttp", "xhttp"},
                      MethodComebackCase{"BehindTheStopsAnswer", Comeback::behindTheStopsAnswer,
                                         "direct", "xhttp", "xhttp", "xhttp"},
                      MethodComebackCase{"WhileTheStopWaits", Comeback::whileTheStopWaits, "direct",
                                         "xhttp", "xhttp", "xhttp"},
                      MethodComebackCase{"BackToDirectWhileTheStopWaits",
                                         Comeback::whileTheStopWaits, "xhttp", "direct", "singbox",
                                         "vless_reality"}),
    [](const ::testing::TestParamInfo<MethodComebackCase>& info) {
      return std::string(info.param.name);
    });

// A restart's connect that waited for another connect takes that connect's tunnel only when the
// host runs the engine the model wants. Here the user's On, which waited behind a connect the
// user's Off superseded, starts the tunnel while a server switch is under way, and the switch's
// connect then reads which engine the host runs. When the host names another engine (the other
// engine's profile, left behind by an earlier engine change, came up in its place), or the read
// fails or never answers, that tunnel is not taken: it is stopped and the model starts its own.
struct RunningEngineReadCase {
  const char* name;
  Reply engine;
};

void PrintTo(const RunningEngineReadCase& c, std::ostream* os) { *os << c.name; }

class RunningEngineOfTheTakenConnectTest
    : public VpnStateReconnectTest,
      public ::testing::WithParamInterface<RunningEngineReadCase> {
 protected:
  // From the second start (the user's On) until the next stop, the host answers the engine read
  // as the case says; before and after, with what its providers stored.
  void answerTheEngineReadAfterTheSecondStart(Reply engine) {
    backend->onCall = [this, engine](const FakeVpnBackend::Call& call) {
      if (call.method == QLatin1String("startVPN") && ++startsSeen == 2) {
        backend->setReply(QStringLiteral("getSharedDefault/resolved_mode"), engine);
      }
      if (call.method == QLatin1String("stopVPN") && startsSeen >= 2) {
        backend->setReply(QStringLiteral("getSharedDefault/resolved_mode"), Reply::of(QVariant()));
      }
    };
  }

  int startsSeen = 0;
};

TEST_P(RunningEngineOfTheTakenConnectTest, AnotherOrUnknownEngineIsStoppedAndItsOwnStarted) {
  backend->queueReply(QStringLiteral("startVPN"), Reply::of(true, 5'000));
  answerTheEngineReadAfterTheSecondStart(GetParam().engine);
  auto first = observeTask(model().connect());
  scheduler.advance(1'000);
  auto off = observeTask(model().disconnect());
  scheduler.advance(10);
  auto on = observeTask(model().connect());
  scheduler.advance(10);
  auto choosing = observeTask(model().selectServer(QStringLiteral("de-frankfurt")));
  driveUntilDone(scheduler, first);
  driveUntilDone(scheduler, off);
  driveUntilDone(scheduler, on);
  driveUntilDone(scheduler, choosing, 300'000);
  scheduler.advance(60'000);
  scheduler.runUntilIdle();

  const QStringList names = backend->callNames();
  const qsizetype onStart =
      names.indexOf(QStringLiteral("startVPN"), names.indexOf(QStringLiteral("startVPN")) + 1);
  ASSERT_GE(onStart, 0);
  const qsizetype stop = names.indexOf(QStringLiteral("stopVPN"), onStart);
  EXPECT_GE(stop, 0) << "the tunnel of the user's On is stopped";
  EXPECT_GT(names.lastIndexOf(QStringLiteral("startVPN")), stop) << "and the model's own started";
  EXPECT_EQ(startModes(), (QStringList{"singbox", "singbox", "singbox"}));
  EXPECT_EQ(backend->sharedDefaults[QStringLiteral("resolved_mode")], "singbox");
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().method(), "vless_reality");
  EXPECT_EQ(model().selectedServerId(), "de-frankfurt");
  EXPECT_EQ(lastSavedSelectorDefault(), "de-frankfurt");
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_FALSE(model().restartInProgress());
  EXPECT_EQ(eventsNamed("server_switched_reconnect").size(), 1u);
  EXPECT_TRUE(eventsNamed("server_switch_reconnect_failed").empty());
}

INSTANTIATE_TEST_SUITE_P(
    HostAnswers, RunningEngineOfTheTakenConnectTest,
    ::testing::Values(RunningEngineReadCase{"AnotherEngine", Reply::of(QStringLiteral("xhttp"))},
                      RunningEngineReadCase{"ReadFails",
                                            Reply::failure(PlatformException(
                                                QStringLiteral("READ_FAILED"),
                                                QStringLiteral("shared settings unavailable")))},
                      RunningEngineReadCase{"ReadNeverAnswers", Reply::never()}),
    [](const ::testing::TestParamInfo<RunningEngineReadCase>& info) {
      return std::string(info.param.name);
    });

// The end of a session that the restart stopped is written under that session, even when its
// last-error read answers after the new connect has begun.
TEST_F(VpnStateReconnectTest, ASessionsEndIsWrittenUnderItsOwnSession) {
  connectNow();
  backend->setReply(QStringLiteral("getLastError"), Reply::of(QString(), 3'000));
  run(model().selectServer(QStringLiteral("de-frankfurt")));
  scheduler.advance(60'000);
  scheduler.runUntilIdle();
  ASSERT_EQ(model().status(), "Connected");

  std::vector<std::string> sessions;
  std::string interruptedIn;
  std::string finishedIn;
  for (const Json& record : records()) {
    const std::string session =
        record["session_id"].is_string() ? record["session_id"].get<std::string>() : "";
    if (record["event"] == "tunnel_established") sessions.push_back(session);
    if (record["event"] == "connection_interrupted" && interruptedIn.empty())
      interruptedIn = session;
    if (record["event"] == "session_finished" && finishedIn.empty()) finishedIn = session;
  }
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0], sessions[1]);
  EXPECT_EQ(interruptedIn, sessions[0]);
  EXPECT_EQ(finishedIn, sessions[0]);
  // The new session's figures are its own: a connect start and a connect time.
  EXPECT_GE(model().diagnostics()->connectTimeMs(), 0);
}

}  // namespace
}  // namespace kivo
