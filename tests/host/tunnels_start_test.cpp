// The VPN start over the method channel: a tunnel of each engine from start to stop, refusals and
// queued starts, preparation failures, the two 45 s limits, a tunnel that drops before it
// connects, and starts abandoned by a stop. The fixture fails any call answered twice.

#include "tests/host/tunnels_fixture.h"

namespace kivo::testing {
namespace {

using StartTest = TunnelsFixture;

// The answer a start gets when a stop reaches it while it is still preparing. A start already
// waiting for "connected" gets START_FAILED with the same message instead.
const std::pair<QString, QString> kCancelledByStop{"START_CANCELLED",
                                                   "VPN start cancelled by stop."};

TunnelScript scriptWith(TunnelFault fault) {
  TunnelScript script;
  script.fault = fault;
  return script;
}

struct EngineCase {
  const char* name;
  QString mode;
  QString bundle;
  friend void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }
};

class EngineRoundTripTest : public TunnelsFixture,
                            public ::testing::WithParamInterface<EngineCase> {};

TEST_P(EngineRoundTripTest, StartPingAndStopWithTheKillSwitchOff) {
  const EngineCase& c = GetParam();
  registerManager();
  listenToStatus();
  // Both engines' fake providers exist in every test; this picks the one that the case's mode
  // should start.
  const auto& provider = c.bundle == kXhttp ? xhttp : singbox;

  // A kill switch that is not a Boolean counts as off.
  auto started = startAndWait({{"killSwitch", "yes"}, {"mode", c.mode}});
  EXPECT_EQ(started->value, true) << started->message.toStdString();
  // The stored kill switch is false, not absent, after the non-Boolean value was rejected.
  EXPECT_EQ(shared->object(QStringLiteral("kill_switch")), QVariant(false));
  // Each event is "status/code": Starting is 1 and Started is 2.
  EXPECT_EQ(statusEvents, (QStringList{"Starting/1", "Started/2"}));
  EXPECT_EQ(result("getVPNStatus"), "Started");
  EXPECT_EQ(statusBar->status(), "Started");
  EXPECT_EQ(provider->providerConfiguration.value("mode"), c.mode);
  EXPECT_EQ(manager->currentTunnelMode(), c.mode);

  auto ping = begin(QStringLiteral("pingNE"));
  scheduler.advance(10);
  EXPECT_EQ(ping->value, "ping");  // the stand-in provider echoes what it receives
  EXPECT_EQ(provider->messages, QList<QByteArray>{"ping"});

  EXPECT_EQ(stopAndWait()->value, true);
  EXPECT_EQ(statusEvents, (QStringList{"Starting/1", "Started/2", "Stopping/3", "Stopped/0"}));
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
  // Exactly one stop reached the provider, and it is reported as started by the user.
  EXPECT_EQ(provider->stopReasons, QList<TunnelStopReason>{TunnelStopReason::UserInitiated});
}

INSTANTIATE_TEST_SUITE_P(Tunnels, EngineRoundTripTest,
                         ::testing::Values(EngineCase{"Singbox", "singbox", kLibbox},
                                           EngineCase{"Xhttp", "xhttp", kXhttp}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartTest, RefusedWhileAKillSwitchChangeOrAnotherStartRuns) {
  holdActivations();
  registerManager();
  // Marks a kill-switch change as running, which makes both start and stop refuse with the same
  // busy error.
  VPNManagerTestPeer::setProtectionChanging(*manager, true);
  const std::pair<QString, QString> busy{"PROTECTION_BUSY", "Wait for protection setup to finish."};
  EXPECT_EQ(begin("startVPN")->error(), busy);
  EXPECT_EQ(begin("stopVPN")->error(), busy);
  VPNManagerTestPeer::setProtectionChanging(*manager, false);

  const std::pair<QString, QString> starting{"ALREADY_STARTING", "VPN start already in progress"};
  // The first start's tunnel never reports connected, so once prepared the start keeps waiting for
  // it.
  vpnSystem.setScriptForBundle(kLibbox, scriptWith(TunnelFault::NeverConnects));
  auto first = begin("startVPN");
  // The first start is held in preparation, because its system-extension activation waits for the
  // test.
  ASSERT_EQ(heldActivations.size(), 1u);
  EXPECT_EQ(begin("startVPN")->error(), starting);  // preparing
  // Lets activation succeed, moving the first start from preparing to waiting for "connected"; a
  // second start is refused in both phases.
  heldActivations[0](true, std::nullopt);
  scheduler.advance(100);
  EXPECT_FALSE(first->done);
  EXPECT_EQ(begin("startVPN")->error(), starting);  // waiting for "connected"
  EXPECT_FALSE(first->done);
}

// --- Queued behind a stop ---------------------------------------------------------------

struct QueuedCase {
  const char* name;
  TunnelScript script;
  bool manualStopMeanwhile;
  // Virtual time run after the starts are queued; it must cover the stop's disconnect for
  // stop->done to hold.
  qint64 stopTakesMs;
  std::pair<QString, QString> queuedError;  // empty: the queued start runs and succeeds
  friend void PrintTo(const QueuedCase& c, std::ostream* os) { *os << c.name; }
};

class QueuedStartTest : public TunnelsFixture, public ::testing::WithParamInterface<QueuedCase> {};

TEST_P(QueuedStartTest, OnlyTheLastQueuedStartIsDecidedByTheStop) {
  const QueuedCase& c = GetParam();
  vpnSystem.setScriptForBundle(kLibbox, c.script);
  registerManager();
  ASSERT_EQ(startAndWait()->value, true);

  // A stop of the connected tunnel that cannot finish before virtual time advances.
  auto stop = begin("stopVPN");
  ASSERT_FALSE(stop->done);
  auto superseded = begin("startVPN");
  // The second start queued behind the stop replaces the first one, which is answered SUPERSEDED
  // at once.
  auto queued = begin("startVPN");
  EXPECT_EQ(superseded->error(),
            std::make_pair(QString("SUPERSEDED"), QString("Start superseded by newer request")));
  EXPECT_FALSE(queued->done);
  // Queueing cleared the shared manual stop, so setting it below models a user's stop made while
  // the start waits.
  EXPECT_FALSE(shared->boolean(QStringLiteral("manual_stop")));
  if (c.manualStopMeanwhile) {
    // The library records a user's stop as text.
    shared->set(QStringLiteral("manual_stop"), QStringLiteral("true"));
  }

  scheduler.advance(c.stopTakesMs);
  ASSERT_TRUE(stop->done);
  scheduler.advance(200);
  ASSERT_TRUE(queued->done);
  if (c.queuedError.first.isEmpty()) {
    EXPECT_EQ(stop->value, true);
    EXPECT_EQ(queued->value, true) << queued->message.toStdString();
    // Two starts in total: the initial one and the queued one run after the stop.
    EXPECT_EQ(singbox->starts, 2);
  } else {
    EXPECT_EQ(queued->error(), c.queuedError);
    // The queued start never reached the provider, so the only start is the initial one.
    EXPECT_EQ(singbox->starts, 1);
  }
  // order counts answers in arrival order, so the superseded start was answered before the stop
  // finished.
  EXPECT_LT(superseded->order, stop->order);
}

// A disconnect lasting 1 000 ms, which the 1 100 ms in the cases below covers.
TunnelScript slowStop() {
  TunnelScript script;
  script.timings.disconnectingMs = 1'000;
  return script;
}

// FailsWithTheStop runs 10 000 ms, enough for the stop to give up on a tunnel stuck disconnecting,
// and the queued start takes the stop's error.
INSTANTIATE_TEST_SUITE_P(
    Tunnels, QueuedStartTest,
    ::testing::Values(QueuedCase{"RunsAfterTheStop", slowStop(), false, 1'100, {}},
                      QueuedCase{"VetoedByAManualStop",
                                 slowStop(),
                                 true,
                                 1'100,
                                 {"START_CANCELLED", "Start cancelled by a manual stop."}},
                      QueuedCase{
                          "FailsWithTheStop",
                          scriptWith(TunnelFault::StuckDisconnecting),
                          false,
                          10'000,
                          {"STOP_FAILED", "The previous VPN did not confirm its stop or block."}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Preparation ------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  // Changes the system or the activator before registration, so the chosen preparation step fails.
  std::function<void(VpnSystem&, SystemExtensionActivator&)> arrange;
  std::pair<QString, QString> error;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class PreparationFailureTest : public TunnelsFixture,
                               public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PreparationFailureTest, AnsweredWithTheStepsError) {
  const FailureCase& c = GetParam();
  c.arrange(vpnSystem, activateSystemExtension);
  registerManager();
  EXPECT_EQ(startAndWait()->error(), c.error);
  // Every failure comes before the tunnel start, so the provider is never started.
  EXPECT_EQ(singbox->starts, 0);
}

void failActivation(SystemExtensionActivator& activator, std::optional<QString> message) {
  // Every activation answers at once with failure and the given message, which may be absent.
  activator = [message](const QString&, auto done) { done(false, message); };
}

// A failed reload is reported as LOAD_ERROR like a failed load, and an activation failure with no
// message gets a default text.
INSTANTIATE_TEST_SUITE_P(
    Tunnels, PreparationFailureTest,
    ::testing::Values(
        FailureCase{"ProfilesCannotLoad",
                    [](VpnSystem& system, SystemExtensionActivator&) {
                      system.setStoreFailure(
                          VpnSystem::StoreOperation::Load,
                          vpnError(VpnErrorCode::ConfigurationReadWriteFailed, "no preferences"));
                    },
                    {"LOAD_ERROR", "no preferences"}},
        FailureCase{"ProfileCannotSave",
                    [](VpnSystem& system, SystemExtensionActivator&) {
                      system.setStoreFailure(
                          VpnSystem::StoreOperation::Save,
                          vpnError(VpnErrorCode::ConfigurationReadWriteFailed, "disk full"));
                    },
                    {"SAVE_ERROR", "disk full"}},
        FailureCase{"ProfileCannotReload",
                    [](VpnSystem& system, SystemExtensionActivator&) {
                      system.setStoreFailure(VpnSystem::StoreOperation::Reload,
                                             vpnError(VpnErrorCode::ConfigurationStale, "stale"));
                    },
                    {"LOAD_ERROR", "stale"}},
        FailureCase{"ExtensionRefused",
                    [](VpnSystem&, SystemExtensionActivator& activator) {
                      failActivation(activator, QString("Move the app first."));
                    },
                    {"SYSEXT_ERROR", "Move the app first."}},
        FailureCase{"ExtensionRefusedWithoutMessage",
                    [](VpnSystem&, SystemExtensionActivator& activator) {
                      failActivation(activator, std::nullopt);
                    },
                    {"SYSEXT_ERROR", "System extension activation failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartTest, PreparationLimitIs45SecondsAndALateStepChangesNothing) {
  holdActivations();
  registerManager();
  auto answer = begin("startVPN");
  // One millisecond short of 45 000 ms the start is still unanswered; the next millisecond reaches
  // the limit.
  scheduler.advance(44'999);
  EXPECT_FALSE(answer->done);
  scheduler.advance(1);
  EXPECT_EQ(answer->error(),
            std::make_pair(QString("START_FAILED"), QString("VPN profile preparation timed out.")));

  // The activation succeeds only after the time-out; the start's later steps must then save no
  // profile and start no tunnel.
  heldActivations[0](true, std::nullopt);
  scheduler.advance(1'000);
  EXPECT_TRUE(storedProfiles().isEmpty());
  EXPECT_EQ(singbox->starts, 0);
}

TEST_F(StartTest, ConnectedWaitIs45SecondsAfterTheTunnelStart) {
  vpnSystem.setScriptForBundle(kLibbox, scriptWith(TunnelFault::NeverConnects));
  registerManager();
  // The 45 s wait for "connected" is counted from the moment the tunnel start is asked for, not
  // from the start request.
  auto answer = begin("startVPN");  // prepared at once; the tunnel start is asked for now
  scheduler.advance(44'999);
  EXPECT_FALSE(answer->done);
  scheduler.advance(1);
  EXPECT_EQ(answer->error(),
            std::make_pair(QString("START_FAILED"), QString("VPN start timed out.")));
}

// --- A tunnel that goes down before it connects ------------------------------------------

struct DropCase {
  const char* name;
  QString lastError;
  QString message;
  friend void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
};

class DropBeforeConnectedTest : public TunnelsFixture,
                                public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropBeforeConnectedTest, FailsWhenStillDownTwoSecondsLater) {
  const DropCase& c = GetParam();
  // The tunnel goes through connecting, disconnecting and disconnected within about 40 ms and then
  // stays down.
  vpnSystem.setScriptForBundle(kLibbox, scriptWith(TunnelFault::FailsToStart));
  registerManager();
  listenToStatus();
  auto answer = begin("startVPN");
  // The provider writes its last error after the start cleared the previous one.
  if (!c.lastError.isEmpty()) shared->set(QStringLiteral("singbox_last_error"), c.lastError);

  scheduler.advance(40);  // connecting, disconnecting, disconnected
  // Total 2 039 ms since the start, which is 1 999 ms after the drop at 40 ms, so the two-second
  // re-check has not come yet; one more millisecond reaches it.
  scheduler.advance(1'999);
  EXPECT_FALSE(answer->done);
  scheduler.advance(1);
  // The message is the provider's last error when one was written, otherwise the default text.
  EXPECT_EQ(answer->error(), std::make_pair(QString("START_FAILED"), c.message));
  // The down status during the start was not reported as a stop; once the start has failed, the
  // tunnel is reported as it is, so the app is not left with "Stopping".
  EXPECT_EQ(statusEvents, (QStringList{"Starting/1", "Stopping/3", "Stopped/0"}));
  // The failed start removes the provider's last error from the shared defaults.
  EXPECT_FALSE(shared->contains(QStringLiteral("singbox_last_error")));
}

INSTANTIATE_TEST_SUITE_P(
    Tunnels, DropBeforeConnectedTest,
    ::testing::Values(DropCase{"WithTheProvidersLastError", "TLS handshake failed",
                               "TLS handshake failed"},
                      DropCase{"WithoutOne", "", "Tunnel disconnected before becoming connected."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartTest, ATransientDownThatConnectsWithinTwoSecondsSucceeds) {
  vpnSystem.setScriptForBundle(kLibbox, scriptWith(TunnelFault::FailsToStart));
  registerManager();
  listenToStatus();
  auto answer = begin("startVPN");
  scheduler.advance(1'000);  // down since 40 ms
  // From now on the bundle's tunnels connect normally, so the system's retry below succeeds.
  vpnSystem.setScriptForBundle(kLibbox, TunnelScript{});
  ASSERT_FALSE(storedProfile(kLibbox)->connection()->startTunnel());  // the system tries again
  scheduler.advance(100);
  // The retry connected within two seconds of the drop, so the start succeeds instead of failing
  // on its re-check.
  EXPECT_EQ(answer->value, true);
  scheduler.advance(5'000);
  // The transient drop was sent as Stopping, followed by a second Starting and then Started.
  EXPECT_EQ(statusEvents, (QStringList{"Starting/1", "Stopping/3", "Starting/1", "Started/2"}));
}

TEST_F(StartTest, ADownReCheckOfAnAbandonedStartLeavesANewerStartAlone) {
  vpnSystem.setScriptForBundle(kLibbox, scriptWith(TunnelFault::FailsToStart));
  registerManager();
  auto first = begin("startVPN");
  scheduler.advance(100);  // down at 40 ms: its re-check falls due at 2 040 ms
  // The stop comes during the first start's down period, before its re-check.
  EXPECT_EQ(stopAndWait()->value, true);
  EXPECT_EQ(first->error(),
            std::make_pair(QString("START_FAILED"), QString("VPN start cancelled by stop.")));

  // A newer start whose tunnel is briefly down when the old re-check falls due.
  scheduler.advance(1'660);  // now 1 960 ms
  auto second = begin("startVPN");
  scheduler.advance(40);   // down at 2 000 ms
  scheduler.advance(100);  // past 2 040 ms
  // The abandoned first start's re-check fell due at 2 040 ms while the newer tunnel was down, yet
  // the newer start stays unanswered.
  EXPECT_FALSE(second->done);
  vpnSystem.setScriptForBundle(kLibbox, TunnelScript{});
  // The system retries the newer tunnel, which now connects, so the newer start succeeds on its
  // own timing.
  ASSERT_FALSE(storedProfile(kLibbox)->connection()->startTunnel());
  scheduler.advance(100);
  EXPECT_EQ(second->value, true) << second->message.toStdString();
}

TEST_F(StartTest, ConnectingAfterTheUserSwitchedOffIsCancelled) {
  registerManager();
  // Holds the provider's start so that manual_stop can be set while the tunnel is still
  // connecting.
  singbox->holdStart = true;
  auto answer = begin("startVPN");
  scheduler.advance(100);
  shared->set(QStringLiteral("manual_stop"), true);
  // Lets the tunnel connect, after the user's off was recorded; the start must still be cancelled.
  singbox->heldStart(std::nullopt);
  scheduler.advance(10);
  EXPECT_EQ(answer->error(), std::make_pair(QString("START_CANCELLED"),
                                            QString("VPN was turned off during startup.")));
}

// --- Stops during a start -----------------------------------------------------------------

TEST_F(StartTest, AStopWhilePreparingCancelsTheStartAndItsLaterSteps) {
  holdActivations();
  registerManager();
  auto start = begin("startVPN");
  auto stop = begin("stopVPN");
  // A stop during preparation answers the start at once, and the stop itself succeeds without
  // waiting.
  EXPECT_EQ(start->error(), kCancelledByStop);
  EXPECT_EQ(stop->value, true);

  // The held activation succeeds only after the stop; the start's later steps must then save no
  // profile.
  heldActivations[0](true, std::nullopt);
  scheduler.advance(1'000);
  EXPECT_TRUE(storedProfiles().isEmpty());
}

TEST_F(StartTest, AStopWhileWaitingFailsTheStartAndStopsTheTunnel) {
  vpnSystem.setScriptForBundle(kLibbox, scriptWith(TunnelFault::NeverConnects));
  registerManager();
  auto start = begin("startVPN");
  auto stop = begin("stopVPN");
  // This start is already waiting for "connected", so it fails with START_FAILED rather than
  // START_CANCELLED.
  EXPECT_EQ(start->error(),
            std::make_pair(QString("START_FAILED"), QString("VPN start cancelled by stop.")));
  scheduler.advance(100);
  EXPECT_EQ(stop->value, true);
  // The stop also brought down the tunnel the start had asked for.
  EXPECT_EQ(statusOf(storedProfile(kLibbox)), VpnStatus::Disconnected);
}

TEST_F(StartTest, AKillSwitchStartLeftByAManualStopDoesNotComeBackOnDemand) {
  holdActivations();
  registerManager();
  // The stop takes this idle profile (the first own one); the xhttp profile that the start is
  // saving is not in its view.
  const auto libbox = addProfile(kLibbox);
  auto start = begin("startVPN", QVariantMap{{"killSwitch", true}, {"mode", "xhttp"}});
  ASSERT_EQ(heldActivations.size(), 1u);
  heldActivations[0](true, std::nullopt);  // the profile's save is now under way
  // A disconnect from the menu bar, which this test treats as a manual stop reaching the start
  // while its profile is being saved.
  statusBar->onDisconnect();
  scheduler.advance(1'000);  // well past the on-demand delay

  // Even with the kill switch on, the saved xhttp profile must not have on-demand enabled, so the
  // system never brings it back up.
  EXPECT_EQ(start->error(), kCancelledByStop);
  const auto saved = storedProfile(kXhttp);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->isOnDemandEnabled());
  EXPECT_EQ(statusOf(saved), VpnStatus::Disconnected);
  EXPECT_EQ(xhttp->starts, 0);
}

TEST_F(StartTest, ATunnelItsOwnRuleBringsUpDuringASlowReloadIsNotRestarted) {
  registerManager();
  listenToStatus();
  // The saved rule brings the tunnel up on demand long before the reload answers.
  vpnSystem.setStoreDelay(VpnSystem::StoreOperation::Reload, 2'500);
  auto start = begin("startVPN", QVariantMap{{"killSwitch", true}});
  scheduler.advance(5'000);

  ASSERT_TRUE(start->done);
  EXPECT_EQ(start->value, true) << start->message.toStdString();
  // The tunnel brought up on demand is used as it is; the start does not start it a second time.
  EXPECT_EQ(singbox->starts, 1);
  // Nothing went down on the way, and the app hears the tunnel connected in the end.
  EXPECT_FALSE(statusEvents.contains("Stopping/3")) << statusEvents.join(' ').toStdString();
  ASSERT_FALSE(statusEvents.isEmpty());
  EXPECT_EQ(statusEvents.last(), "Started/2");
  EXPECT_EQ(statusOf(storedProfile(kLibbox)), VpnStatus::Connected);
  // With the kill switch on, the saved on-demand setting stays enabled after the start.
  EXPECT_TRUE(storedProfile(kLibbox)->isOnDemandEnabled());
}

TEST_F(StartTest, MenuBarConnectUsesTheSharedMethodAndKillSwitch) {
  registerManager();
  // The menu bar takes the engine from bypass_method in the shared defaults; "xhttp" picks the
  // xhttp provider.
  shared->set(QStringLiteral("bypass_method"), QStringLiteral("xhttp"));
  statusBar->onConnect();
  scheduler.advance(200);
  EXPECT_EQ(statusOf(storedProfile(kXhttp)), VpnStatus::Connected);
  // A menu-bar start writes no kill_switch key to the shared defaults.
  EXPECT_FALSE(shared->contains(QStringLiteral("kill_switch")));
  statusBar->onDisconnect();
  scheduler.advance(200);

  // "direct" runs on the libbox provider, as it does for a start over the channel.
  shared->set(QStringLiteral("bypass_method"), QStringLiteral("direct"));
  statusBar->onConnect();
  scheduler.advance(200);
  EXPECT_EQ(statusOf(storedProfile(kLibbox)), VpnStatus::Connected);

  // A failure is only logged.
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Load,
                            vpnError(VpnErrorCode::ConfigurationReadWriteFailed, "No access."));
  statusBar->onConnect();
  scheduler.advance(200);
  // The menu bar has no caller to answer, so the failed load shows only as a log line.
  EXPECT_TRUE(logged("[VPNManager] Menu bar start failed: No access."));
}

}  // namespace
}  // namespace kivo::testing
