// Host status tracking: drops and the error shown after them, the reasserting and blocking
// reports, the traffic throttle, latency and network events, and what dispose cancels.

#include "app/services/singbox_service.h"
#include "tests/app/vpn_state_fixture.h"
#include "tests/support/fake_host.h"

namespace kivo {
namespace {

using Reply = FakeVpnBackend::Reply;

// Each status test starts from an activated account and a started model over the scripted backend.
// The tests drive time only through `scheduler`, so every delay they check is simulated
// milliseconds.
class VpnStateStatusTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    // Activation comes before the model starts, so the model sees an account from its first read.
    activate();
    // A healthy guard: the periodic health check finds nothing to repair.
    backend->protectionState = VpnProtectionSnapshot::fromMap(QVariantMap{{"enabled", true},
                                                                          {"enforced", true},
                                                                          {"blocked", false},
                                                                          {"paused", false},
                                                                          {"reason", "healthy"},
                                                                          {"generation", 3}});
    // The model is started last, so its first reads of the backend find the account and the
    // healthy protection snapshot set above.
    startModel();
  }

  // A reconnect counts as requested once any `connection_auto_reconnect` telemetry event exists,
  // whatever its fields.
  bool reconnectRequested() { return !eventsNamed("connection_auto_reconnect").empty(); }
};

// Shows that the host's error is shown only after a one-second wait, and that the read made at the
// drop supplies it.
TEST_F(VpnStateStatusTest, UnexpectedDropShowsTheHostsErrorAfterOneSecond) {
  connectNow();
  // The host hands its last error out once: the read when the tunnel leaves connected gets it,
  // the read one second later finds nothing.
  backend->queueReply(QStringLiteral("getLastError"), Reply::of(QStringLiteral("provider failed")));
  // The queued reply answers the first `getLastError` call only. This set reply answers every
  // later one, so the second read gets an empty string.
  backend->setReply(QStringLiteral("getLastError"), Reply::of(QString()));
  // The second argument is the numeric status code. These tests pair Stopped with 0, Connecting
  // with 1, Started with 2 and Stopping with 3.
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  // `runUntilIdle` lets the status handler run but does not reach the one-second timer, which is
  // why the error is still empty here.
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(model().error, std::nullopt);
  // 999 ms and then 1 ms pins the error to exactly the 1000 ms mark.
  scheduler.advance(999);
  EXPECT_EQ(model().error, std::nullopt);
  scheduler.advance(1);

  EXPECT_EQ(model().error, QStringLiteral("provider failed"));
  // Two reads happen: one when the tunnel left connected, which returned "provider failed", and
  // one at 1000 ms, which returned empty. The shown error still comes from the first read.
  EXPECT_EQ(backend->callCount(QStringLiteral("getLastError")), 2);
  const auto read = eventsNamed("vpn_error_read");
  ASSERT_EQ(read.size(), 1u);
  // The single read event carries the reason the model gave this drop from connected.
  EXPECT_EQ(read[0]["fields"]["disconnect_reason"], "engineCrash");
  const auto unexpected = eventsNamed("connection_interrupted_unexpected");
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0]["fields"]["ne_error"], "provider failed");
  EXPECT_TRUE(reconnectRequested());
}

// No `getLastError` reply is scripted in this test, so after the same one-second wait the model
// shows its own fallback message.
TEST_F(VpnStateStatusTest, DropWithoutAnyHostErrorReadsStoppedUnexpectedly) {
  connectNow();
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(1000);
  EXPECT_EQ(model().error, QStringLiteral("VPN stopped unexpectedly."));
}

// Stopping (code 3) shows as Disconnecting. The Stopped that follows still counts as leaving a
// connected tunnel: one interruption event and a reconnect request.
TEST_F(VpnStateStatusTest, DisconnectingThenStoppedCountsAsADropFromConnected) {
  connectNow();
  backend->pushStatus(QStringLiteral("Stopping"), 3);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status(), "Disconnecting");
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(1000);
  EXPECT_TRUE(reconnectRequested());
  EXPECT_EQ(eventsNamed("connection_interrupted").size(), 1u);
}

// No `connectNow` runs, so the model never reached Connected. Connecting followed by Stopped is
// then neither an interruption nor a reason to reconnect.
TEST_F(VpnStateStatusTest, ConnectingThenStoppedIsNoDropFromConnected) {
  backend->pushStatus(QStringLiteral("Connecting"), 1);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status(), "Connecting");
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(1000);
  EXPECT_FALSE(reconnectRequested());
  EXPECT_TRUE(eventsNamed("connection_interrupted").empty());
  // No connect of the model runs, so the stop is still explained.
  EXPECT_EQ(model().error, QStringLiteral("VPN stopped unexpectedly."));
}

// The third `pushStatus` argument is the flag the host sets while reasserting. With it,
// Reasserting maps to Connecting with code 1 and emits one `connection_reconnecting` event.
TEST_F(VpnStateStatusTest, ReassertingAndItsBlockingPauseShowAsConnecting) {
  connectNow();
  backend->pushStatus(QStringLiteral("Reasserting"), 2, true);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status(), "Connecting");
  EXPECT_EQ(model().statusCode(), 1);
  EXPECT_TRUE(model().isReasserting());
  EXPECT_EQ(eventsNamed("connection_reconnecting").size(), 1u);

  // The kill switch holds the reasserting tunnel in its blocking pause: the host says "Stopped"
  // with the flag set. That is a pause, not a drop: no reconnect, no error read.
  backend->pushStatus(QStringLiteral("Stopped"), 0, true);
  // Two seconds is past the one-second error wait, so an error read would have shown by now if
  // this Stopped counted as a drop.
  scheduler.advance(2'000);
  EXPECT_EQ(model().status(), "Connecting");
  EXPECT_EQ(model().statusCode(), 1);
  EXPECT_TRUE(model().isReasserting());
  EXPECT_EQ(model().error, std::nullopt);
  EXPECT_FALSE(reconnectRequested());

  // The pause ends: connected again, a new session.
  backend->pushStatus(QStringLiteral("Started"), 2);
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_FALSE(model().isReasserting());
  // Two establishments are counted: the one from `connectNow` and the new session that begins when
  // the pause ends.
  EXPECT_EQ(eventsNamed("tunnel_established").size(), 2u);
}

// `connectNow` uses up the queued "wifi" reply. Every later `getNetworkType` read returns
// "ethernet", and the model, the diagnostics and the stored history all show that later value.
TEST_F(VpnStateStatusTest, SessionEndCarriesTheSessionRecordsFigures) {
  // The connect sees "wifi"; the read after the tunnel came up sees "ethernet".
  backend->queueReply(QStringLiteral("getNetworkType"), Reply::of(QStringLiteral("wifi")));
  backend->setReply(QStringLiteral("getNetworkType"), Reply::of(QStringLiteral("ethernet")));
  connectNow();
  EXPECT_EQ(model().networkType(), "ethernet");
  EXPECT_EQ(model().diagnostics->networkType(), "ethernet");
  // 65 seconds connected. Both `session_finished` and `connection_interrupted` then report 65
  // whole seconds.
  scheduler.advance(65'000);
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(1'000);

  const auto finished = eventsNamed("session_finished");
  ASSERT_FALSE(finished.empty());
  const Json& last = finished.back();
  EXPECT_EQ(last["fields"]["outcome"], "disconnected");
  const Json metrics = last.value("metrics", Json::object());
  // `value` with a default of -1 makes a missing metric fail the comparison instead of throwing.
  EXPECT_EQ(metrics.value("session_duration_s", -1), 65) << last.dump();
  EXPECT_GE(metrics.value("connect_time_ms", -1), 0) << last.dump();

  const auto interrupted = eventsNamed("connection_interrupted");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0]["metrics"]["total_session_s"], 65);
  EXPECT_EQ(interrupted[0]["metrics"]["session_duration_s"], 65);

  QList<SessionDiagnostics> history;
  // `getHistory` is a coroutine; `run` drives it to completion before the history is inspected.
  run([&]() -> QCoro::Task<void> { history = co_await model().diagnostics->getHistory(); }());
  ASSERT_FALSE(history.isEmpty());
  EXPECT_EQ(history.front().networkType, "ethernet");
}

// "Connected" arrives while the handler of the earlier "Reasserting" is still reading the
// host's last error; that handler's late steps must not undo the newer session's start.
TEST_F(VpnStateStatusTest, ConnectedDuringAnEarlierReassertHandlerKeepsItsHealthCheck) {
  connectNow();
  scheduler.advance(60'000);
  // The second argument of `Reply::of` delays the answer by 800 ms, so the reassert handler is
  // still waiting when Started arrives 100 ms later.
  backend->setReply(QStringLiteral("getLastError"), Reply::of(QString(), 800));
  backend->pushStatus(QStringLiteral("Reasserting"), 2, true);
  scheduler.advance(100);
  backend->pushStatus(QStringLiteral("Started"), 2);
  scheduler.advance(2'000);
  ASSERT_EQ(model().status(), "Connected");
  // Exactly one interruption is counted, from the reassert. The later Started must not produce a
  // second one.
  EXPECT_EQ(eventsNamed("connection_interrupted").size(), 1u);

  // The periodic health tick still runs: the first after the 15 s grace probes the tunnel.
  const qsizetype probesBefore = probes->probes().size();
  // 31 seconds reaches well past the 15-second grace, leaving room for at least one health tick
  // that probes.
  scheduler.advance(31'000);
  EXPECT_GT(probes->probes().size(), probesBefore);
  // And the post-connect refresh of the newer session went ahead.
  EXPECT_FALSE(subscriptions->fetched.isEmpty());
}

// An engine alert of type "error" sets the error text from its message and leaves the connected
// status alone.
TEST_F(VpnStateStatusTest, EngineAlertSetsOnlyTheError) {
  connectNow();
  backend->status.add({{QStringLiteral("type"), QStringLiteral("error")},
                       {QStringLiteral("message"), QStringLiteral("config rejected")}});
  scheduler.runUntilIdle();
  EXPECT_EQ(model().error, QStringLiteral("config rejected"));
  EXPECT_EQ(model().status(), "Connected");
}

// Ten traffic pushes 100 ms apart span one second and give exactly two notifications. With
// diagnostics hidden, the speeds still update but listeners are not told.
TEST_F(VpnStateStatusTest, TrafficNotifiesAtMostTwiceASecondAndOnlyForDiagnostics) {
  int notified = 0;
  model().addListener([&notified] { ++notified; });
  // Each push sends a preformatted uplink string and a raw downlink number. For example, push 10
  // sends "10 KB/s" and 1000.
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
  EXPECT_EQ(model().upSpeed(), "10 KB/s");
  // No formatted downlink field is pushed, so the down speed shows the raw number as text: 10 *
  // 100 gives "1000".
  EXPECT_EQ(model().downSpeed(), "1000");

  model().diagnosticsVisible = false;
  notified = 0;
  for (int i = 11; i <= 20; ++i) {
    pushTraffic(i);
    scheduler.advance(100);
  }
  EXPECT_EQ(notified, 0);
  // The values keep updating while hidden: the last push leaves "20 KB/s".
  EXPECT_EQ(model().upSpeed(), "20 KB/s");
}

// Latency reports are mapped per server. 0 becomes -1 and raises one unreachable event, 65534 is
// kept as sent, and the string "12" is dropped instead of parsed.
TEST_F(VpnStateStatusTest, LatencyAndNetworkEvents) {
  backend->latency.add({{QStringLiteral("nl-amsterdam"), 0},
                        {QStringLiteral("de-frankfurt"), 65534},
                        {QStringLiteral("us-newyork"), QStringLiteral("12")}});
  scheduler.runUntilIdle();
  EXPECT_EQ(model().latencies().value(QStringLiteral("nl-amsterdam")), -1);
  EXPECT_EQ(model().latencies().value(QStringLiteral("de-frankfurt")), 65534);
  EXPECT_FALSE(model().latencies().contains(QStringLiteral("us-newyork")));
  EXPECT_EQ(eventsNamed("server_latency_unreachable").size(), 1u);

  const QString before = model().networkType();
  // Reporting the current network type again raises no change event. Only "cellular" does, and its
  // event records the previous type.
  backend->network.add({{QStringLiteral("networkType"), before}});
  scheduler.runUntilIdle();
  EXPECT_TRUE(eventsNamed("network_type_changed").empty());
  backend->network.add({{QStringLiteral("networkType"), QStringLiteral("cellular")}});
  scheduler.runUntilIdle();
  EXPECT_EQ(model().networkType(), "cellular");
  const auto changed = eventsNamed("network_type_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["fields"]["old_type"], before.toStdString());
}

// `refreshStatus` reads `getVPNStatus`. Reasserting maps to Connecting with the reasserting flag,
// Started clears an earlier error, and a failed read sets the error to the exception's type and
// message.
TEST_F(VpnStateStatusTest, RefreshStatusReadsTheHost) {
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Reasserting")));
  run(model().refreshStatus());
  EXPECT_EQ(model().status(), "Connecting");
  EXPECT_TRUE(model().isReasserting());

  model().setError(QStringLiteral("old"));
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Started")));
  run(model().refreshStatus());
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().statusCode(), 2);
  EXPECT_EQ(model().error, std::nullopt);

  backend->setReply(QStringLiteral("getVPNStatus"),
                    Reply::failure(Exception(QStringLiteral("host gone"))));
  run(model().refreshStatus());
  EXPECT_EQ(model().error, QStringLiteral("Exception: host gone"));
}

// `dispose` disarms the pending settings push. Listeners added afterwards are not called even by
// an explicit `notifyListeners`.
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

// -----------------------------------------------------------------------------------------------
// The same through the real channel client, against a scripted host

class VpnStateOnChannelTest : public VpnStateTest {
 protected:
  using HostReply = FakeHost::Reply;

  // Here the model talks through a real `SingboxService` over the messenger, with `FakeHost`
  // answering each method by name. The tunnel is already Started when `init` runs.
  void SetUp() override {
    VpnStateTest::SetUp();
    prefs->seed(QStringLiteral("subscription_url"), kSubscriptionUrl);
    prefs->seed(QStringLiteral("start_on_startup"), false);
    // A tunnel that was already up when the application started, its guard forwarding.
    host.on(QStringLiteral("getVPNStatus"), HostReply::value(QStringLiteral("Started")));
    host.on(QStringLiteral("getNetworkType"), HostReply::value(QStringLiteral("wifi")));
    host.on(QStringLiteral("getLastError"), HostReply::value(QString()));
    host.on(QStringLiteral("getSharedDefault"), HostReply::value(QString()));
    host.on(QStringLiteral("setSharedDefault"), HostReply::value(true));
    host.on(QStringLiteral("setStartOnStartup"), HostReply::value(true));
    host.on(QStringLiteral("getProtectionState"),
            HostReply::value(QVariantMap{{"enabled", true},
                                         {"enforced", true},
                                         {"blocked", false},
                                         {"paused", false},
                                         {"reason", "healthy"},
                                         {"generation", 3}}));
    // The service uses the messenger's peer end and the test scheduler for its timing.
    channelClient = std::make_shared<SingboxService>(messenger.peer(), scheduler);

    VpnState::Dependencies deps;
    deps.backend = channelClient;
    deps.preferences = prefs;
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = subscriptions;
    deps.diagnostics = diagnostics;
    deps.probeTransport = probes;
    // A fixed random value makes any randomized choice in the model repeat identically between
    // runs.
    deps.random = [] { return 7u; };
    state = std::make_unique<VpnState>(std::move(deps));
    // `init` is bounded at 60 seconds of simulated time. The asserts then require a connected
    // model that has subscribed to the host's status events, without which later pushes would
    // reach nothing.
    runTask(scheduler, model().init(), 60'000);
    ASSERT_TRUE(model().initialized);
    ASSERT_EQ(model().status(), "Connected");
    ASSERT_TRUE(host.isListening(FakeHost::kStatusEvents));
  }

  void TearDown() override {
    // The model is disposed and destroyed before the host leaves the messenger, and both before
    // the base teardown.
    if (state) state->dispose();
    state.reset();
    host.leave();
    VpnStateTest::TearDown();
  }

  // `messenger` is declared before `host` because `host` is built from it, and members are
  // initialized in declaration order.
  BinaryMessenger messenger{scheduler};
  FakeHost host{messenger};
  std::shared_ptr<SingboxService> channelClient;
};

// This is the blocking pause again through the real channel. The tunnel was connected from
// start-up, so the flagged Stopped shows as Connecting, reports one reconnecting event, and
// requests no reconnect.
TEST_F(VpnStateOnChannelTest, BlockingPauseOfAReassertingTunnelShowsAsConnecting) {
  host.pushStatus(QStringLiteral("Stopped"), 0, true);
  scheduler.advance(2'000);
  EXPECT_EQ(model().status(), "Connecting");
  EXPECT_EQ(model().statusCode(), 1);
  EXPECT_TRUE(model().isReasserting());
  EXPECT_EQ(model().error, std::nullopt);
  EXPECT_TRUE(eventsNamed("connection_auto_reconnect").empty());
  EXPECT_EQ(eventsNamed("connection_reconnecting").size(), 1u);
}

TEST_F(VpnStateOnChannelTest, NewestStatusWinsOverALateReassertHandler) {
  scheduler.advance(60'000);
  // The last-error read of the reassert's session end takes a while to answer.
  host.on(QStringLiteral("getLastError"), HostReply::value(QString()).after(800));
  host.pushStatus(QStringLiteral("Reasserting"), 2, true);
  scheduler.advance(100);
  host.pushStatus(QStringLiteral("Started"), 2);
  scheduler.advance(2'000);
  ASSERT_EQ(model().status(), "Connected");
  EXPECT_EQ(eventsNamed("connection_interrupted").size(), 1u);

  const qsizetype probesBefore = probes->probes().size();
  scheduler.advance(31'000);
  EXPECT_GT(probes->probes().size(), probesBefore);
}

}  // namespace
}  // namespace kivo
