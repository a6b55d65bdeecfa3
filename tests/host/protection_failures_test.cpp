// The kill switch's failure branches, each driven through the method channel against the real
// provider stand-ins on virtual time, and each followed by the kill switch's promise: with the
// switch requested and no manual stop, exactly one profile is running or held blocking.

#include "tests/host/protection_fixture.h"

namespace kivo::testing {
namespace {

using ProtectionFailureTest = ProtectedTunnelsFixture;

const PlatformError kDiskFull =
    vpnError(VpnErrorCode::ConfigurationReadWriteFailed, QStringLiteral("Disk full."));

QString bundleOf(const QString& mode) { return mode == QLatin1String("xhttp") ? kXhttp : kLibbox; }

TunnelScript scriptWith(TunnelFault fault) {
  TunnelScript script;
  script.fault = fault;
  return script;
}

TunnelScript replies(ReplyFault fault, qint64 replyDelayMs = 0) {
  TunnelScript script;
  script.replyFault = fault;
  script.timings.replyDelayMs = replyDelayMs;
  return script;
}

// ---- A failed engine change ------------------------------------------------------------------

struct EngineChangeCase {
  const char* name;
  const char* from;
  const char* to;
  TunnelFault fault;
  qint64 answeredWithinMs;
  const char* message;
};

void PrintTo(const EngineChangeCase& c, std::ostream* os) { *os << c.name; }

class FailedEngineChangeTest : public ProtectedTunnelsFixture,
                               public ::testing::WithParamInterface<EngineChangeCase> {};

TEST_P(FailedEngineChangeTest, PausesThePreviousProfileBackIntoBlocking) {
  const EngineChangeCase& c = GetParam();
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}, {"mode", c.from}})->value, true);
  vpnSystem.setScriptForBundle(bundleOf(c.to), scriptWith(c.fault));

  auto changed = begin("startVPN", QVariantMap{{"killSwitch", true}, {"mode", c.to}});
  scheduler.advance(c.answeredWithinMs);
  ASSERT_TRUE(changed->done);
  EXPECT_EQ(changed->error(), std::make_pair(QString("START_FAILED"), QString(c.message)));
  EXPECT_TRUE(logged("[PROTECTION] engine change failed; restoring the previous blocking profile"));
  EXPECT_FALSE(logged("blocking profile recovery failed"));

  // The previous engine is held blocking again, with its on-demand rule back on.
  const auto previous = storedProfile(bundleOf(c.from));
  EXPECT_TRUE(shared->boolean("protection_paused"));
  EXPECT_TRUE(previous->isOnDemandEnabled());
  scheduler.advance(1'000);  // on-demand has had its chance to bring the failed engine back
  EXPECT_EQ(statusOf(storedProfile(bundleOf(c.from))), VpnStatus::Connected);
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
  EXPECT_TRUE(protectionHolds());
}

INSTANTIATE_TEST_SUITE_P(
    Engines, FailedEngineChangeTest,
    ::testing::Values(EngineChangeCase{"SingboxToXhttpFailsAtOnce", "singbox", "xhttp",
                                       TunnelFault::FailsToStart, 3'000,
                                       "The VPN connection failed."},
                      EngineChangeCase{"XhttpToSingboxFailsAtOnce", "xhttp", "singbox",
                                       TunnelFault::FailsToStart, 3'000,
                                       "The VPN connection failed."},
                      EngineChangeCase{"SingboxToXhttpNeverConnects", "singbox", "xhttp",
                                       TunnelFault::NeverConnects, 46'000, "VPN start timed out."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtectionFailureTest, AManualStopDuringAFailingEngineChangeLeavesBothEnginesDown) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  vpnSystem.setScriptForBundle(kXhttp, scriptWith(TunnelFault::NeverConnects));
  auto changed = begin("startVPN", QVariantMap{{"killSwitch", true}, {"mode", "xhttp"}});
  scheduler.advance(1'000);
  statusBar->onDisconnect();
  scheduler.advance(2'000);
  EXPECT_EQ(changed->error(),
            std::make_pair(QString("START_FAILED"), QString("VPN start cancelled by stop.")));
  EXPECT_FALSE(logged("restoring the previous blocking profile"));
  scheduler.advance(60'000);
  for (const auto& profile : ownProfiles()) {
    EXPECT_FALSE(isUp(statusOf(profile)));
    EXPECT_FALSE(profile->isOnDemandEnabled());
  }
}

TEST_F(ProtectionFailureTest, AKillSwitchChangeWaitsForTheRestoreOfAFailedEngineChange) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  vpnSystem.setScriptForBundle(kXhttp, scriptWith(TunnelFault::FailsToStart));
  TunnelScript slowComeback;
  slowComeback.timings.connectingMs = 5'000;  // the restored engine takes its time to come up
  vpnSystem.setScriptForBundle(kLibbox, slowComeback);

  auto changed = begin("startVPN", QVariantMap{{"killSwitch", true}, {"mode", "xhttp"}});
  scheduler.advance(3'000);
  ASSERT_TRUE(logged("[PROTECTION] engine change failed; restoring the previous blocking profile"));
  ASSERT_FALSE(changed->done);  // its answer waits for the restore
  EXPECT_EQ(failure("setKillSwitch", QVariantMap{{"enabled", false}}),
            std::make_pair(QString("PROTECTION_BUSY"),
                           QString("Wait for the current VPN change to finish.")));

  scheduler.advance(10'000);
  EXPECT_EQ(changed->error().first, "START_FAILED");
  EXPECT_TRUE(protectionHolds());
  auto off = begin("setKillSwitch", QVariantMap{{"enabled", false}});
  scheduler.advance(2'000);
  EXPECT_EQ(off->value, true) << off->message.toStdString();
}

TEST_F(ProtectionFailureTest, AKillSwitchStartRefusedBesideAnUnprotectedEngineQuietsThatEngine) {
  registerManager();
  ASSERT_EQ(startAndWait({{"mode", "xhttp"}})->value, true);  // forwarding, no kill switch
  vpnSystem.setScriptForBundle(kLibbox, scriptWith(TunnelFault::RefusesStart));

  // Nothing to hand off: the kill switch was not in force when the start began.
  auto started = begin("startVPN", QVariantMap{{"killSwitch", true}, {"mode", "singbox"}});
  scheduler.advance(5'000);
  EXPECT_EQ(started->error().first, "START_FAILED");
  // The refused engine keeps the kill switch's rule; the other engine does not forward beside it
  // while the system refuses the protected one.
  EXPECT_TRUE(storedProfile(kLibbox)->isOnDemandEnabled());
  EXPECT_FALSE(isUp(statusOf(storedProfile(kXhttp))));
  EXPECT_FALSE(storedProfile(kXhttp)->isOnDemandEnabled());

  vpnSystem.setScriptForBundle(kLibbox, TunnelScript{});
  scheduler.advance(60'000);
  EXPECT_TRUE(protectionHolds());
  EXPECT_EQ(statusOf(storedProfile(kLibbox)), VpnStatus::Connected);
}

// ---- The hand-off before an engine change ----------------------------------------------------

TEST_F(ProtectionFailureTest, AHandOffWhosePauseIsNeverAnsweredFailsAndKeepsTheEngineHeld) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  vpnSystem.setScriptForBundle(kLibbox, replies(ReplyFault::Late));

  auto changed = begin("startVPN", QVariantMap{{"killSwitch", true}, {"mode", "xhttp"}});
  scheduler.advance(9'900);
  EXPECT_FALSE(changed->done);
  scheduler.advance(200);
  EXPECT_EQ(changed->error(),
            std::make_pair(QString("PROTECTION_ERROR"), QString("VPN recovery pause timed out.")));
  vpnSystem.setScriptForBundle(kLibbox, TunnelScript{});
  scheduler.advance(30'000);  // the late reply arrives and changes nothing
  EXPECT_FALSE(storedProfile(kXhttp));
  EXPECT_TRUE(protectionHolds());
}

TEST_F(ProtectionFailureTest, AHandOffThePreviousGuardDoesNotConfirmFailsBeforeTheNewEngine) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  vpnSystem.setScriptForBundle(kLibbox, replies(ReplyFault::Empty));

  auto changed = startAndWait({{"killSwitch", true}, {"mode", "xhttp"}});
  EXPECT_EQ(changed->error(),
            std::make_pair(QString("PROTECTION_ERROR"),
                           QString("The running VPN could not confirm protection.")));
  EXPECT_TRUE(logged("[PROTECTION] The running VPN could not confirm protection."));
  vpnSystem.setScriptForBundle(kLibbox, TunnelScript{});
  scheduler.advance(1'000);
  EXPECT_FALSE(storedProfile(kXhttp));
  EXPECT_TRUE(protectionHolds());
}

TEST_F(ProtectionFailureTest, AHandOffThatCannotSaveThePreviousOnDemandFailsAndKeepsItHeld) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  // The pause saves the blocking policy; the save that would switch on-demand off fails.
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save, kDiskFull, /*succeedFirst=*/1);

  auto changed = startAndWait({{"killSwitch", true}, {"mode", "xhttp"}});
  EXPECT_EQ(changed->error(), std::make_pair(QString("PROTECTION_ERROR"),
                                             "Could not prepare protected engine change: " +
                                                 fullErrorText(kDiskFull)));
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save, std::nullopt);
  scheduler.advance(1'000);
  EXPECT_FALSE(storedProfile(kXhttp));
  EXPECT_TRUE(storedProfile(kLibbox)->isOnDemandEnabled());
  EXPECT_TRUE(protectionHolds());
}

// ---- The in-place resume of a held tunnel ----------------------------------------------------

struct ResumeCase {
  const char* name;
  std::function<void(VpnSystem&, UserDefaults&)> arrange;
  std::function<void(VpnSystem&)> clear;
  QVariant value;  // the answer, when it is not an error
  std::pair<QString, QString> error;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class FailedResumeTest : public ProtectedTunnelsFixture,
                         public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(FailedResumeTest, LeavesTheTunnelUpAndReportedAsItIs) {
  const ResumeCase& c = GetParam();
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  ASSERT_EQ(stopAndWait()->value, true);
  ASSERT_TRUE(protectionHolds());

  c.arrange(vpnSystem, *shared);
  auto resumed = startAndWait({{"killSwitch", true}});
  if (c.error.first.isEmpty()) {
    EXPECT_EQ(resumed->value, c.value);
  } else {
    EXPECT_EQ(resumed->error(), c.error);
  }
  c.clear(vpnSystem);
  scheduler.advance(1'000);
  EXPECT_EQ(recentEvents().filter("singbox: started").size(), 1);  // never restarted
  EXPECT_TRUE(protectionHolds());
}

INSTANTIATE_TEST_SUITE_P(
    Resume, FailedResumeTest,
    ::testing::Values(
        ResumeCase{"TheProfileCannotBeSaved",
                   [](VpnSystem& system, UserDefaults&) {
                     system.setStoreFailure(VpnSystem::StoreOperation::Save, kDiskFull);
                   },
                   [](VpnSystem& system) {
                     system.setStoreFailure(VpnSystem::StoreOperation::Save, std::nullopt);
                   },
                   {},
                   {"PROTECTION_ERROR", "Disk full."}},
        // Without a usable configuration the guard resumes but keeps holding traffic back, and
        // says so: the resume does not count.
        ResumeCase{"TheGuardHasNoUsableConfiguration",
                   [](VpnSystem&, UserDefaults& settings) { settings.remove("singbox_config"); },
                   [](VpnSystem&) {},
                   false,
                   {}},
        ResumeCase{"TheGuardIsGone",
                   [](VpnSystem& system, UserDefaults&) {
                     system.setScriptForBundle(kLibbox, replies(ReplyFault::Missing));
                   },
                   [](VpnSystem& system) { system.setScriptForBundle(kLibbox, TunnelScript{}); },
                   {},
                   {"PROTECTION_ERROR", "The running VPN could not confirm protection."}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The stop that keeps the tunnel held -----------------------------------------------------

TEST_F(ProtectionFailureTest, ARecoveryPauseThatFailsFailsTheStopAndTheTunnelStaysHeld) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  vpnSystem.setScriptForBundle(kLibbox, replies(ReplyFault::Missing));

  EXPECT_EQ(stopAndWait()->error(),
            std::make_pair(QString("STOP_FAILED"),
                           QString("The running VPN could not confirm protection.")));
  EXPECT_TRUE(
      logged("[PROTECTION] recovery stop failed: The running VPN could not confirm protection."));
  vpnSystem.setScriptForBundle(kLibbox, TunnelScript{});
  scheduler.advance(1'000);
  EXPECT_TRUE(protectionHolds());
}

TEST_F(ProtectionFailureTest, AManualStopDuringTheRecoveryPauseStopsTheTunnelForGood) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  vpnSystem.setScriptForBundle(kLibbox, replies(ReplyFault::None, /*replyDelayMs=*/1'000));

  auto stopping = begin("stopVPN");
  scheduler.advance(500);
  statusBar->onDisconnect();  // the user switches off while the guard is being paused
  scheduler.advance(1'000);
  EXPECT_EQ(stopping->value, true) << stopping->message.toStdString();
  EXPECT_TRUE(logged("VPN recovery pause was superseded."));
  scheduler.advance(5'000);
  const auto profile = storedProfile(kLibbox);
  EXPECT_EQ(statusOf(profile), VpnStatus::Disconnected);
  EXPECT_FALSE(profile->isOnDemandEnabled());
  EXPECT_EQ(recentEvents().filter("singbox: started").size(), 1);
}

TEST_F(ProtectionFailureTest, TheStopLimitUnderAManualStopStillLeavesTheTunnelDown) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  // The guard takes the pause but its answer never comes in time.
  vpnSystem.setScriptForBundle(kLibbox, replies(ReplyFault::Late));

  auto stopping = begin("stopVPN");
  scheduler.advance(1'000);
  statusBar->onDisconnect();
  scheduler.advance(9'000);
  EXPECT_EQ(stopping->error(),
            std::make_pair(QString("STOP_FAILED"), QString("VPN stop timed out.")));
  vpnSystem.setScriptForBundle(kLibbox, TunnelScript{});
  scheduler.advance(30'000);  // past the late reply and any on-demand restart
  const auto profile = storedProfile(kLibbox);
  EXPECT_EQ(statusOf(profile), VpnStatus::Disconnected);
  EXPECT_FALSE(profile->isOnDemandEnabled());
  EXPECT_EQ(recentEvents().filter("singbox: started").size(), 1);
}

// ---- Kill-switch changes ---------------------------------------------------------------------

TEST_F(ProtectionFailureTest, AnEnableWhoseReloadFailsLeavesTheTunnelRunning) {
  registerManager();
  ASSERT_EQ(startAndWait()->value, true);
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Reload, kDiskFull);

  auto on = begin("setKillSwitch", QVariantMap{{"enabled", true}});
  scheduler.advance(1'000);
  EXPECT_EQ(on->error(), std::make_pair(QString("PROTECTION_ERROR"),
                                        QString("Could not reload VPN protection: Disk full.")));
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Reload, std::nullopt);
  scheduler.advance(1'000);
  EXPECT_TRUE(protectionHolds());
}

struct RestartFailureCase {
  const char* name;
  VpnSystem::StoreOperation operation;
  const char* message;
};

void PrintTo(const RestartFailureCase& c, std::ostream* os) { *os << c.name; }

class FailedRestartTest : public ProtectedTunnelsFixture,
                          public ::testing::WithParamInterface<RestartFailureCase> {};

// Switching on over a running tunnel without the full-tunnel settings stops it and starts it
// again; a store that fails while it is down must not leave it down.
TEST_P(FailedRestartTest, BringsTheStoppedTunnelBack) {
  const RestartFailureCase& c = GetParam();
  registerManager();
  ASSERT_EQ(startAndWait()->value, true);

  auto on = begin("setKillSwitch", QVariantMap{{"enabled", true}});
  scheduler.advance(10);  // the first save is written; the tunnel is stopping
  ASSERT_EQ(statusOf(storedProfile(kLibbox)), VpnStatus::Disconnecting);
  vpnSystem.setStoreFailure(c.operation, kDiskFull);
  scheduler.advance(2'000);
  EXPECT_EQ(on->error(), std::make_pair(QString("PROTECTION_ERROR"), QString(c.message)));
  vpnSystem.setStoreFailure(c.operation, std::nullopt);
  scheduler.advance(1'000);
  EXPECT_TRUE(protectionHolds());
}

INSTANTIATE_TEST_SUITE_P(
    Restart, FailedRestartTest,
    ::testing::Values(RestartFailureCase{"ArmingCannotBeSaved", VpnSystem::StoreOperation::Save,
                                         "Could not arm protection: Disk full."},
                      RestartFailureCase{"ArmingCannotBeVerified",
                                         VpnSystem::StoreOperation::Reload,
                                         "Could not verify protection: Disk full."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtectionFailureTest, ADisableThatFailsWithAnErrorIsRolledBackToBlocking) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  vpnSystem.setScriptForBundle(kLibbox, replies(ReplyFault::Missing));

  auto off = begin("setKillSwitch", QVariantMap{{"enabled", false}});
  scheduler.advance(1'000);
  EXPECT_EQ(off->error(), std::make_pair(QString("PROTECTION_ERROR"),
                                         QString("The running VPN could not confirm protection.")));
  EXPECT_TRUE(logged("[PROTECTION] rollback gate failed: "));
  EXPECT_TRUE(logged("[PROTECTION] rollback pause failed: "));
  EXPECT_TRUE(storedProfile(kLibbox)->isOnDemandEnabled());
  vpnSystem.setScriptForBundle(kLibbox, TunnelScript{});
  scheduler.advance(1'000);
  EXPECT_TRUE(shared->boolean("protection_paused"));
  EXPECT_TRUE(protectionHolds());
}

// A disable of a forwarding tunnel that fails is rolled back to blocking: the tunnel carries
// nothing from then on, so the library is told it is stopped, and the user's On can resume it.
struct FailedDisableCase {
  const char* name;
  bool saveFails;  // else the guard does not answer the disable
  const char* message;
};

void PrintTo(const FailedDisableCase& c, std::ostream* os) { *os << c.name; }

class FailedDisableTest : public ProtectedTunnelsFixture,
                          public ::testing::WithParamInterface<FailedDisableCase> {};

TEST_P(FailedDisableTest, ReportsTheHeldTunnelStopped) {
  const FailedDisableCase& c = GetParam();
  registerManager();
  listenToStatus();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  ASSERT_EQ(statusEvents.last(), "Started/2");
  if (c.saveFails) {
    vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save, kDiskFull, 0, {}, 1);
  } else {
    vpnSystem.setScriptForBundle(kLibbox, replies(ReplyFault::Missing));
  }

  auto off = begin("setKillSwitch", QVariantMap{{"enabled", false}});
  scheduler.advance(1'000);
  EXPECT_EQ(off->error(), std::make_pair(QString("PROTECTION_ERROR"), QString(c.message)));
  vpnSystem.setScriptForBundle(kLibbox, TunnelScript{});
  scheduler.advance(1'000);
  ASSERT_TRUE(shared->boolean("protection_paused"));
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
  EXPECT_EQ(statusEvents.last(), "Stopped/0") << statusEvents.join(" ").toStdString();
  EXPECT_TRUE(protectionHolds());

  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  EXPECT_EQ(statusEvents.last(), "Started/2");
  EXPECT_FALSE(shared->boolean("protection_paused"));
}

INSTANTIATE_TEST_SUITE_P(
    Disable, FailedDisableTest,
    ::testing::Values(FailedDisableCase{"TheSaveFails", true,
                                        "Could not save VPN protection: Disk full."},
                      FailedDisableCase{"TheGuardDoesNotAnswer", false,
                                        "The running VPN could not confirm protection."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtectionFailureTest, DisablingAHeldKillSwitchWhoseTunnelIsStoppedKeepsItDown) {
  registerManager();
  ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
  ASSERT_EQ(stopAndWait()->value, true);
  ASSERT_TRUE(protectionHolds());
  // The held tunnel goes down under the host (the system stopped it) and is not back yet.
  TunnelScript slow;
  slow.timings.onDemandDelayMs = 60'000;
  vpnSystem.setScriptForBundle(kLibbox, slow);
  storedProfile(kLibbox)->connection()->stopTunnel();
  scheduler.advance(100);
  ASSERT_EQ(statusOf(storedProfile(kLibbox)), VpnStatus::Disconnected);

  auto off = begin("setKillSwitch", QVariantMap{{"enabled", false}});
  scheduler.advance(1'000);
  EXPECT_EQ(off->value, true) << off->message.toStdString();
  EXPECT_FALSE(shared->boolean("protection_requested"));
  EXPECT_FALSE(shared->boolean("protection_paused"));
  scheduler.advance(120'000);  // nothing brings it back on demand
  const auto profile = storedProfile(kLibbox);
  EXPECT_FALSE(profile->isOnDemandEnabled());
  EXPECT_FALSE(isUp(statusOf(profile)));
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
}

// ---- The user's off while a kill-switch change runs ------------------------------------------

// The application records the user's off ("manual_stop") before it asks for the stop; the stop
// itself is refused while a kill-switch change runs, and asked again once the change has ended
// (or not, when the application gave up waiting). The off came after the change was asked for, so
// it is the user's last word: once the change has ended nothing of ours is up, coming up or
// holding, and no on-demand rule would bring a tunnel back. An off written just before an enable
// whose save fails stands after it too, and so does the stop refused meanwhile.
struct OffDuringAChangeCase {
  const char* name;
  bool saveFails;  // the change's save fails after the off was written (else: it succeeds)
  bool askedAgain;
  bool writtenBefore = false;  // the off's write landed before the change began
};

void PrintTo(const OffDuringAChangeCase& c, std::ostream* os) { *os << c.name; }

class OffDuringAChangeTest : public ProtectedTunnelsFixture,
                             public ::testing::WithParamInterface<OffDuringAChangeCase> {};

TEST_P(OffDuringAChangeTest, LeavesNothingOfOursUp) {
  const OffDuringAChangeCase& c = GetParam();
  const auto writeOff = [this] {
    EXPECT_EQ(result("setSharedDefault", QVariantMap{{"key", "manual_stop"}, {"value", "true"}}),
              true);
  };
  if (c.writtenBefore) {
    // A protected tunnel runs when the user switches off.
    registerManager();
    ASSERT_EQ(startAndWait({{"killSwitch", true}})->value, true);
    writeOff();
  }
  if (c.saveFails) {
    vpnSystem.setStoreDelay(VpnSystem::StoreOperation::Save, 2'000);
    vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save, kDiskFull, 0, {}, 1);
  } else {
    holdActivations();  // the change waits before it writes anything
  }
  if (!c.writtenBefore) registerManager();
  auto on = begin("setKillSwitch", QVariantMap{{"enabled", true}});
  scheduler.advance(500);
  ASSERT_FALSE(on->done);

  if (!c.writtenBefore) writeOff();
  EXPECT_EQ(failure("stopVPN"), std::make_pair(QString("PROTECTION_BUSY"),
                                               QString("Wait for protection setup to finish.")));
  if (!c.saveFails) heldActivations.at(0)(true, std::nullopt);
  scheduler.advance(5'000);
  ASSERT_TRUE(on->done);
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save, std::nullopt);
  vpnSystem.setStoreDelay(VpnSystem::StoreOperation::Save, 0);
  if (c.askedAgain) {
    EXPECT_EQ(stopAndWait()->value, true);
  }

  scheduler.advance(60'000);
  EXPECT_TRUE(shared->boolean("manual_stop"));
  for (const auto& profile : ownProfiles()) {
    const VpnStatus status = statusOf(profile);
    EXPECT_TRUE(status == VpnStatus::Disconnected || status == VpnStatus::Invalid) << int(status);
    EXPECT_FALSE(profile->isOnDemandEnabled());
  }
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OffDuringAChangeTest,
    ::testing::Values(OffDuringAChangeCase{"BeforeTheChangeWrites", false, true},
                      OffDuringAChangeCase{"WhileTheChangesSaveFails", true, true},
                      OffDuringAChangeCase{"NotAskedAgain", false, false},
                      OffDuringAChangeCase{"WrittenBeforeAnEnableWhoseSaveFails", true, false,
                                           true}),
    [](const ::testing::TestParamInfo<OffDuringAChangeCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace kivo::testing
