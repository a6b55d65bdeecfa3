// The kill-switch controller: the policy it writes into a profile, provider commands and their
// reply rules and 20 s limit, the state snapshot with the host's own changes, the wait for a
// transition, and the policy change with its rollback.

#include <QDate>

#include "tests/host/protection_fixture.h"

namespace kivo::testing {
namespace {

using ControllerTest = ProtectionFixture;

// These are the keys a snapshot passes on from the guard only when the guard reports enforcing.
const QStringList kDiagnosticKeys = {"reason",       "generation",      "failure_phase",
                                     "failure_kind", "relay_reachable", "unhealthy_since_ms"};

// A "state" reply carrying all diagnostic keys. The %1 placeholder receives the value for
// "enforced".
const QByteArray kStateWithDiagnostics =
    R"({"enabled":true,"enforced":%1,"blocked":false,"message":"m","paused":false,)"
    R"("reason":"r","generation":7,"failure_phase":"p","failure_kind":"k",)"
    R"("relay_reachable":false,"unhealthy_since_ms":0})";

QByteArray stateReply(bool enforced) {
  // QString::arg fills %1, so stateReply(false) gives the same JSON with "enforced":false.
  return QString::fromLatin1(kStateWithDiagnostics).arg(enforced ? "true" : "false").toLatin1();
}

// Asks for the kill switch on `profile` and lets `ms` pass: how the change was heard.
std::shared_ptr<Heard> enable(TunnelProtection& protection, ManualScheduler& scheduler,
                              const TunnelProtection::Profile& profile, qint64 ms) {
  // onBool records the answer in heard. After ms of scheduler time, heard->calls shows whether the
  // change was answered within that time.
  auto heard = std::make_shared<Heard>();
  protection.setPolicy(profile, true, onBool(heard));
  scheduler.advance(ms);
  return heard;
}

// --- The policy write --------------------------------------------------------------------

TEST_F(ControllerTest, ConfigureWritesTheFullTunnelPolicyAndKeepsTheOtherProviderKeys) {
  // enabled is what is asked for, and paused is whether it should hold traffic.
  struct Case {
    bool enabled;
    bool paused;
  };
  // The {false, true} case checks that a pause is written only alongside an enabled policy.
  for (const Case c : {Case{true, false}, Case{true, true}, Case{false, true}}) {
    auto profile = vpnSystem.createManager();
    TunnelProviderProtocol protocol;
    // The stale "protectionPaused" value must be overwritten, while the unrelated "mode" key must
    // survive.
    protocol.providerConfiguration = {{"mode", "singbox"}, {"protectionPaused", "stale"}};
    profile->setProtocolConfiguration(protocol);
    // The profile starts disabled, to check that configure enables it.
    profile->setEnabled(false);

    // configure works on the profile object alone and does not save it.
    TunnelProtection::configure(*profile, c.enabled, c.paused);
    const auto* written = profile->tunnelProviderProtocol();
    // Only includeAllNetworks follows enabled. The local, APN, cellular and device-communication
    // exclusions are set either way.
    EXPECT_EQ(written->includeAllNetworks, c.enabled);
    EXPECT_TRUE(written->excludeLocalNetworks);
    EXPECT_EQ(written->excludeAPNs, true);
    EXPECT_EQ(written->excludeCellularServices, true);
    EXPECT_EQ(written->excludeDeviceCommunication, true);
    // With enabled true and paused true, protectionPaused is true. With enabled false and paused
    // true, it is false.
    EXPECT_EQ(written->providerConfiguration,
              (QVariantMap{{"mode", "singbox"},
                           {"protectionEnabled", c.enabled},
                           {"protectionPaused", c.enabled && c.paused}}));
    // When enabled, the profile gets a single rule that connects on any interface. When disabled,
    // it gets no rules.
    const QList<OnDemandRule> connectAnywhere{{OnDemandRule::Action::Connect, InterfaceType::Any}};
    EXPECT_EQ(profile->onDemandRules(), c.enabled ? connectAnywhere : QList<OnDemandRule>());
    EXPECT_EQ(profile->isOnDemandEnabled(), c.enabled);
    EXPECT_TRUE(profile->isEnabled());
  }

  // Another kind of protocol is left alone.
  auto other = vpnSystem.createManager();
  other->setProtocolConfiguration(OtherVpnProtocol{"ikev2", "vpn.example"});
  // A profile that is not a tunnel provider's is not touched: on-demand and enabled both stay
  // false.
  TunnelProtection::configure(*other, true, false);
  EXPECT_FALSE(other->isOnDemandEnabled());
  EXPECT_FALSE(other->isEnabled());
}

TEST(ProtectionReplyTest, EverythingBlockedNeedsEnforcementAndTheBypassOrBlockFlag) {
  // "enforced" must be the boolean true. A boolean "bypass_blocked" then decides on its own, and
  // its false overrides "blocked". A non-boolean "bypass_blocked" is ignored and "blocked"
  // decides. With neither key, the result is false.
  const std::vector<std::pair<QVariantMap, bool>> cases = {
      {{{"enforced", true}, {"bypass_blocked", true}}, true},
      {{{"enforced", true}, {"bypass_blocked", false}, {"blocked", true}}, false},
      {{{"enforced", true}, {"blocked", true}}, true},
      {{{"enforced", true}, {"bypass_blocked", "true"}, {"blocked", true}}, true},
      {{{"enforced", true}}, false},
      {{{"enforced", "true"}, {"bypass_blocked", true}}, false},
      {{{"enforced", false}, {"bypass_blocked", true}}, false},
  };
  for (const auto& [reply, expected] : cases) {
    // The reply's size is printed so a failing case can be told apart from the others.
    EXPECT_EQ(TunnelProtection::reportsEverythingBlocked(reply), expected) << reply.size();
  }
}

TEST_F(ControllerTest, PausedNeedsBothFlagsAndEveryFailureIsLogged) {
  setFlags(true, false);
  // Protection counts as paused only for the second pair of flags.
  EXPECT_FALSE(protection->paused());
  setFlags(true, true);
  EXPECT_TRUE(protection->paused());
  // failure builds the error with domain KivoProtection and code 1. It also logs the message with
  // the protection prefix, which the check on lines verifies.
  const PlatformError error = protection->failure("Nope.");
  EXPECT_EQ(error.domain, "KivoProtection");
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, "Nope.");
  EXPECT_EQ(lines, QStringList{"[PROTECTION] Nope."});

  // A controller built without settings reports no pause rather than failing.
  TunnelProtection withoutSettings(nullptr, {}, scheduler);
  EXPECT_FALSE(withoutSettings.paused());
}

// --- Provider commands -------------------------------------------------------------------

struct ReplyCase {
  // The name used both for the instantiated test names and by PrintTo.
  const char* name;
  ReplyFault fault;
  QByteArray reply;
  QString failure;  // a prefix; empty: the reply is delivered
  // PrintTo makes gtest print the case name instead of the struct's bytes.
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyRulesTest : public ProtectionFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyRulesTest, OnlyAJsonObjectIsAnAnswer) {
  const ReplyCase& c = GetParam();
  const auto profile = runningProfile();
  guard->replies["state"] = c.reply;
  // scriptReplies chooses how the provider's reply arrives: normally, missing, empty, malformed or
  // late.
  scriptReplies(c.fault);
  auto heard = std::make_shared<Heard>();
  protection->message(profile, {{"protection_command", "state"}}, onMessage(heard));
  scheduler.advance(100);
  // Each outcome, good or bad, is answered exactly once.
  ASSERT_EQ(heard->calls, 1);
  if (c.failure.isEmpty()) {
    ASSERT_FALSE(heard->error);
    // The JSON types are kept: true stays Bool, 3 becomes LongLong, and 0.5 becomes Double.
    EXPECT_EQ(heard->map.value("enabled").typeId(), QMetaType::Bool);
    EXPECT_EQ(heard->map.value("generation").typeId(), QMetaType::LongLong);
    EXPECT_EQ(heard->map.value("ratio").typeId(), QMetaType::Double);
  } else {
    ASSERT_TRUE(heard->error);
    EXPECT_TRUE(heard->error->description.startsWith(c.failure))
        << heard->error->description.toStdString();
    // Each rejected reply is also logged under the protection prefix.
    EXPECT_TRUE(lines.contains("[PROTECTION] " + heard->error->description));
  }
}

const QString kCouldNotConfirm = "The running VPN could not confirm protection.";

INSTANTIATE_TEST_SUITE_P(
    Protection, ReplyRulesTest,
    ::testing::Values(
        ReplyCase{"Object", ReplyFault::None, R"({"enabled":true,"generation":3,"ratio":0.5})", {}},
        ReplyCase{"NoReply", ReplyFault::Missing, "{}", kCouldNotConfirm},
        ReplyCase{"Empty", ReplyFault::Empty, "{}", kCouldNotConfirm},
        ReplyCase{"NotJson", ReplyFault::Malformed, "{}", "Invalid protection response: "},
        ReplyCase{"NotAnObject", ReplyFault::None, "[true]", kCouldNotConfirm},
        ReplyCase{"Text", ReplyFault::None, R"("enforced")", kCouldNotConfirm}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, CommandsNeedARunningProviderAndAPayloadWithAJsonForm) {
  auto heard = std::make_shared<Heard>();
  protection->message(savedProfile(), {{"protection_command", "state"}}, onMessage(heard));
  EXPECT_EQ(heard->calls, 0);  // never inside the call
  scheduler.runUntilIdle();
  // A saved but not running profile is refused because it has no provider to reach.
  EXPECT_TRUE(heard->failedWith("VPN provider is unavailable."));

  heard = std::make_shared<Heard>();
  // A null profile gets the same refusal.
  protection->message(nullptr, {}, onMessage(heard));
  scheduler.runUntilIdle();
  EXPECT_TRUE(heard->failedWith("VPN provider is unavailable."));

  const auto profile = runningProfile();
  heard = std::make_shared<Heard>();
  // A QDate payload has no JSON form. Even after 25 s the answer is a command failure rather than
  // the timeout, and nothing reaches the guard.
  protection->message(profile, {{"when", QDate(2026, 1, 1)}}, onMessage(heard));
  scheduler.advance(25'000);
  EXPECT_EQ(heard->calls, 1);
  ASSERT_TRUE(heard->error);
  EXPECT_TRUE(heard->error->description.startsWith("Protection command failed: "));
  EXPECT_TRUE(guard->commands.isEmpty());
}

TEST_F(ControllerTest, AReplyAfterTwentySecondsIsAnsweredWithTheTimeOutAndIgnored) {
  const auto profile = runningProfile();
  guard->replies["state"] = kEnforcing;
  // The reply is scripted to arrive 25 s after the command, past the limit.
  scriptReplies(ReplyFault::Late, 25'000);
  auto heard = std::make_shared<Heard>();
  protection->message(profile, {{"protection_command", "state"}}, onMessage(heard));
  scheduler.advance(19'999);
  EXPECT_EQ(heard->calls, 0);
  // The timeout fires at exactly 20,000 ms.
  scheduler.advance(1);
  EXPECT_EQ(heard->calls, 1);
  EXPECT_TRUE(heard->failedWith("VPN protection command timed out."));
  scheduler.advance(10'000);  // the late reply arrives
  // The late reply produces no second call and leaves the result map empty.
  EXPECT_EQ(heard->calls, 1);
  EXPECT_TRUE(heard->map.isEmpty());
}

// --- Snapshot ----------------------------------------------------------------------------

TEST_F(ControllerTest, WithoutAProfileTheSnapshotIsExactlyTheRequestAndNotEnforced) {
  for (const bool requested : {false, true}) {
    shared->set("protection_requested", requested);
    auto heard = std::make_shared<Heard>();
    // With no profile, the snapshot reports the stored request and never claims enforcement.
    protection->snapshot(nullptr, onSnapshot(heard));
    scheduler.runUntilIdle();
    EXPECT_EQ(heard->calls, 1);
    EXPECT_EQ(heard->map, (QVariantMap{{"enabled", requested}, {"enforced", false}}));
  }
  // Without settings, there is no request to report.
  TunnelProtection withoutSettings(nullptr, {}, scheduler);
  auto heard = std::make_shared<Heard>();
  withoutSettings.snapshot(nullptr, onSnapshot(heard));
  scheduler.runUntilIdle();
  EXPECT_EQ(heard->map, (QVariantMap{{"enabled", false}, {"enforced", false}}));
}

TEST_F(ControllerTest, ASnapshotThatCannotReloadOrReachTheProviderExplainsWhy) {
  shared->set("protection_requested", true);
  auto heard = std::make_shared<Heard>();
  // The unsaved manager cannot be reloaded, so the snapshot explains the failure while keeping the
  // request visible.
  protection->snapshot(vpnSystem.createManager(), onSnapshot(heard));  // never saved
  scheduler.runUntilIdle();
  EXPECT_EQ(heard->map.value("enabled"), true);
  EXPECT_EQ(heard->map.value("enforced"), false);
  EXPECT_TRUE(
      heard->map.value("message").toString().startsWith("Could not verify saved protection: "));

  // The provider does not answer.
  const auto profile = runningProfile();
  // With the provider silent, the snapshot is only the request plus the could-not-confirm message.
  scriptReplies(ReplyFault::Missing);
  heard = std::make_shared<Heard>();
  protection->snapshot(profile, onSnapshot(heard));
  scheduler.advance(100);
  EXPECT_EQ(heard->map,
            (QVariantMap{{"enabled", true},
                         {"enforced", false},
                         {"message", "The running VPN could not confirm protection."}}));
}

TEST_F(ControllerTest, ATunnelThatIsDownIsWaitedFor) {
  struct Case {
    bool requested;
    bool onDemand;
    QVariantMap expected;
  };
  // The request flag alone gives the waiting message. On-demand alone still reports enabled but
  // with an empty message. With neither, enabled is false.
  const std::vector<Case> cases = {
      {true,
       false,
       {{"enabled", true},
        {"enforced", false},
        {"message", "Protection is waiting for the VPN provider."}}},
      {false, true, {{"enabled", true}, {"enforced", false}, {"message", ""}}},
      {false, false, {{"enabled", false}, {"enforced", false}, {"message", ""}}},
  };
  const auto profile = savedProfile();
  for (const Case& c : cases) {
    shared->set("protection_requested", c.requested);
    profile->setOnDemandEnabled(c.onDemand);
    profile->save({});
    scheduler.runUntilIdle();
    auto heard = std::make_shared<Heard>();
    protection->snapshot(profile, onSnapshot(heard));
    scheduler.advance(10);  // not past the on-demand delay
    EXPECT_EQ(heard->map, c.expected);
  }
}

TEST_F(ControllerTest, OnlyAnEnforcingGuardPassesItsDiagnosisOn) {
  // The second argument starts the tunnel with the kill-switch policy, including the full tunnel.
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  for (const bool enforced : {true, false}) {
    guard->replies["state"] = stateReply(enforced);
    auto heard = std::make_shared<Heard>();
    protection->snapshot(profile, onSnapshot(heard));
    scheduler.advance(10);
    EXPECT_EQ(heard->map.value("enforced"), enforced);
    // "blocked" and "message" pass through either way. Only the diagnostic keys depend on
    // enforcement.
    EXPECT_EQ(heard->map.value("blocked"), false);
    EXPECT_EQ(heard->map.value("message"), "m");
    for (const QString& key : kDiagnosticKeys) {
      EXPECT_EQ(heard->map.contains(key), enforced) << key.toStdString();
    }
  }
}

TEST_F(ControllerTest, APolicyTheHostNoLongerHoldsIsReportedDisabledWhateverTheProviderSays) {
  guard->replies["state"] = stateReply(true);
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  // The user switched on-demand off in the system's settings.
  auto changed = stored(profile);
  changed->setOnDemandEnabled(false);
  changed->save({});
  scheduler.runUntilIdle();

  auto heard = std::make_shared<Heard>();
  protection->snapshot(profile, onSnapshot(heard));  // reloads what the system holds
  scheduler.advance(10);
  // The request flag still gives enabled true. The guard's enforcing reply is overridden, and its
  // diagnostics are dropped.
  EXPECT_EQ(heard->map.value("enabled"), true);
  EXPECT_EQ(heard->map.value("enforced"), false);
  EXPECT_EQ(heard->map.value("message"), "System VPN protection was disabled.");
  for (const QString& key : kDiagnosticKeys) EXPECT_FALSE(heard->map.contains(key));

  // On-demand on but without the full tunnel: the same.
  auto* protocol = changed->tunnelProviderProtocol();
  // Switching includeAllNetworks off with on-demand on also counts as the policy being gone.
  protocol->includeAllNetworks = false;
  changed->setOnDemandEnabled(true);
  changed->save({});
  scheduler.runUntilIdle();
  heard = std::make_shared<Heard>();
  protection->snapshot(profile, onSnapshot(heard));
  scheduler.advance(10);
  EXPECT_EQ(heard->map.value("message"), "System VPN protection was disabled.");
}

// --- Wait --------------------------------------------------------------------------------

TEST_F(ControllerTest, WaitPollsUntilTheDeadlineWithoutAnEarlyExit) {
  const auto profile = savedProfile();
  auto heard = std::make_shared<Heard>();
  // The deadline is absolute: the current elapsed time plus 25 s.
  protection->wait(profile, /*connected=*/true, scheduler.elapsed() + 25'000, onWait(heard));
  scheduler.advance(24'999);
  EXPECT_EQ(heard->calls, 0);
  scheduler.advance(201);
  // No poll exits early. The answer comes on a poll after the deadline, within the next 201 ms.
  EXPECT_EQ(heard->calls, 1);
  EXPECT_TRUE(heard->failedWith("System VPN transition timed out."));

  // Done as soon as a poll finds the tunnel connected.
  heard = std::make_shared<Heard>();
  protection->wait(profile, true, scheduler.elapsed() + 25'000, onWait(heard));
  // The assertion requires startTunnel to report nothing, meaning the start was accepted.
  ASSERT_FALSE(profile->connection()->startTunnel());
  // Within 300 ms, a poll finds the tunnel connected and answers without an error.
  scheduler.advance(300);
  EXPECT_EQ(heard->calls, 1);
  EXPECT_FALSE(heard->error);

  // Reasserting is neither connected nor down.
  vpnSystem.simulateNetworkChange();
  heard = std::make_shared<Heard>();
  protection->wait(profile, true, scheduler.elapsed() + 25'000, onWait(heard));
  scheduler.runUntilIdle();
  // runUntilIdle does not move time forward, so no poll has run yet.
  EXPECT_EQ(heard->calls, 0);
  scheduler.advance(200);
  EXPECT_EQ(heard->calls, 1);
}

// --- Policy change -----------------------------------------------------------------------

TEST_F(ControllerTest, EnablingADownTunnelStartsItBlockingAndTrustsOnlyTheProvider) {
  for (const bool enforced : {true, false}) {
    const auto profile = savedProfile();
    // manual_stop is set to check that an enable clears the user's earlier off.
    shared->set("manual_stop", true);
    guard->replies["state"] = stateReply(enforced);
    const auto heard = enable(*protection, scheduler, profile, 1'000);
    ASSERT_EQ(heard->calls, 1);
    // The answer is exactly the guard's "enforced", so verification rests on the provider alone.
    EXPECT_EQ(heard->value, enforced);
    EXPECT_TRUE(flag("protection_requested"));
    EXPECT_TRUE(flag("protection_paused"));
    EXPECT_FALSE(flag("manual_stop"));
    EXPECT_EQ(statusOf(profile), VpnStatus::Connected);
    // The down tunnel is started with protectionPaused true, so it comes up held.
    EXPECT_EQ(guard->providerConfiguration.value("protectionPaused"), true);
    EXPECT_EQ(stored(profile)->tunnelProviderProtocol()->includeAllNetworks, true);
    EXPECT_FALSE(protection->changingPolicy());
    // The tunnel is stopped and the profile removed, so the next case starts from nothing.
    profile->connection()->stopTunnel();
    profile->remove({});
    scheduler.advance(1'000);
  }
}

// A tunnel already on its way up is one the user wants (the restart of an earlier change that ran
// out of time, say): switched on then, the kill switch lets it come up forwarding. After the user's
// off it comes up held, as a tunnel that is down does.
TEST_F(ControllerTest, ATunnelOnItsWayUpComesUpHeldOnlyAfterTheUsersOff) {
  for (const bool manualStop : {false, true}) {
    SCOPED_TRACE(manualStop ? "after the user's off" : "no off");
    const auto profile = savedProfile();
    TunnelScript slow;
    // Connecting is scripted to take 5 s, so the enable begins while the tunnel is still on its
    // way up.
    slow.timings.connectingMs = 5'000;
    vpnSystem.setScriptForProfile(profile->profileIdentifier(), slow);
    ASSERT_FALSE(profile->connection()->startTunnel());
    scheduler.advance(100);
    ASSERT_EQ(statusOf(profile), VpnStatus::Connecting);
    shared->set("manual_stop", manualStop);
    // Commands are cleared so that the check for "pause" sees only this enable's commands.
    guard->commands.clear();
    // The replies are set so that both the hold and the final check can confirm.
    guard->replies["pause"] = R"({"enforced":true,"bypass_blocked":true})";
    guard->replies["state"] = manualStop ? QByteArray(R"({"enabled":true,"enforced":true,)"
                                                      R"("blocked":true,"bypass_blocked":true})")
                                         : kEnforcing;
    const auto heard = enable(*protection, scheduler, profile, 6'000);
    ASSERT_EQ(heard->calls, 1);
    EXPECT_EQ(heard->value, true);
    EXPECT_EQ(statusOf(profile), VpnStatus::Connected);
    EXPECT_TRUE(flag("protection_requested"));
    // The tunnel is held, and the guard told to pause, only after the user's off.
    EXPECT_EQ(flag("protection_paused"), manualStop);
    EXPECT_EQ(providerConfiguration(stored(profile)).value("protectionPaused"), manualStop);
    EXPECT_EQ(guard->commandNames().contains("pause"), manualStop);
    profile->connection()->stopTunnel();
    profile->remove({});
    scheduler.advance(1'000);
    // Both flags are reset so the next case starts without a request.
    setFlags(false, false);
  }
}

// A tunnel up while the user's off stands is not the user's VPN (an on-demand rule brought it back
// before a stop that ran out of time had switched the rule off, say): the kill switch switched on
// then holds it, as it holds a tunnel that is down, with or without a restart for the full-tunnel
// settings.
TEST_F(ControllerTest, ARunningTunnelIsHeldOnlyAfterTheUsersOff) {
  for (const bool fullTunnel : {true, false}) {
    for (const bool manualStop : {false, true}) {
      SCOPED_TRACE(std::string(fullTunnel ? "full tunnel, " : "restart, ") +
                   (manualStop ? "after the user's off" : "no off"));
      // Without the full tunnel, the enable must restart the tunnel to apply the settings.
      const auto profile = runningProfile(kLibbox, fullTunnel);
      shared->set("manual_stop", manualStop);
      guard->commands.clear();
      guard->replies["pause"] = R"({"enforced":true,"bypass_blocked":true})";
      guard->replies["state"] = kEnforcing;
      const auto heard = enable(*protection, scheduler, profile, 2'000);
      ASSERT_EQ(heard->calls, 1);
      EXPECT_EQ(heard->value, true);
      EXPECT_EQ(statusOf(profile), VpnStatus::Connected);
      EXPECT_EQ(flag("protection_paused"), manualStop);
      EXPECT_EQ(providerConfiguration(stored(profile)).value("protectionPaused"), manualStop);
      // The running guard is told to hold; a restarted one starts held.
      if (fullTunnel) {
        EXPECT_EQ(guard->commandNames().contains("pause"), manualStop);
      }
      // Only a restart after the user's off hands the new guard a paused configuration.
      EXPECT_EQ(guard->providerConfiguration.value("protectionPaused"), !fullTunnel && manualStop);
      profile->connection()->stopTunnel();
      profile->remove({});
      scheduler.advance(1'000);
      setFlags(false, false);
    }
  }
}

// The same enable, when the stray tunnel goes down under it: the stop's late rule switch-off lands
// just before the enable's save and stops it. The enable fails, and the rule it saved brings the
// tunnel back held, not forwarding.
TEST_F(ControllerTest, AnEnableAfterTheUsersOffWhoseStrayTunnelStopsUnderItLeavesItHeld) {
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  shared->set("manual_stop", true);
  // Each save is delayed by 1 s, so the stop's rule switch-off lands just before the enable's
  // save.
  vpnSystem.setStoreDelay(VpnSystem::StoreOperation::Save, 1'000);
  const auto stopsHandle = stored(profile);
  stopsHandle->setOnDemandEnabled(false);
  // This plays the stop: it saves on-demand off, and only then stops the tunnel.
  stopsHandle->save([stopsHandle](std::optional<PlatformError> error) {
    ASSERT_FALSE(error);
    stopsHandle->connection()->stopTunnel();
  });
  const auto heard = enable(*protection, scheduler, profile, 10'000);
  ASSERT_EQ(heard->calls, 1);
  EXPECT_TRUE(heard->error);
  EXPECT_EQ(statusOf(profile), VpnStatus::Connected);
  EXPECT_TRUE(stored(profile)->isOnDemandEnabled());
  // Two starts: the first from the setup, and the second from the saved rule bringing the tunnel
  // back held.
  EXPECT_EQ(guard->starts, 2);
  EXPECT_EQ(guard->providerConfiguration.value("protectionPaused"), true);
  EXPECT_TRUE(flag("protection_paused"));
}

TEST_F(ControllerTest, EnablingARunningTunnelWithoutFullTunnelRestartsIt) {
  const auto profile = runningProfile();
  guard->replies["state"] = kEnforcing;
  const auto heard = enable(*protection, scheduler, profile, 2'000);
  ASSERT_EQ(heard->calls, 1);
  EXPECT_EQ(heard->value, true);
  // A second start shows the tunnel was restarted to pick up the full-tunnel settings.
  EXPECT_EQ(guard->starts, 2);
  EXPECT_EQ(guard->providerConfiguration.value("protectionEnabled"), true);
  EXPECT_EQ(guard->providerConfiguration.value("protectionPaused"), false);
  EXPECT_TRUE(stored(profile)->isOnDemandEnabled());
  EXPECT_EQ(guard->commandNames(), QStringList{"state"});  // the restart needs no policy command
}

TEST_F(ControllerTest, ARestartWhoseStopTakesOverTwentyFiveSecondsTimesOut) {
  const auto profile = runningProfile();
  TunnelScript stuck;
  // StuckDisconnecting keeps a stop from finishing. It applies from the next start, hence the stop
  // and start below.
  stuck.fault = TunnelFault::StuckDisconnecting;
  vpnSystem.setScriptForProfile(profile->profileIdentifier(), stuck);
  // The fault counts from the next start.
  profile->connection()->stopTunnel();
  scheduler.advance(100);
  ASSERT_FALSE(profile->connection()->startTunnel());
  scheduler.advance(100);

  auto heard = std::make_shared<Heard>();
  protection->setPolicy(profile, true, onBool(heard));
  scheduler.advance(24'900);
  // At 24,900 ms the restart is still waiting.
  EXPECT_EQ(heard->calls, 0);
  scheduler.advance(200);
  ASSERT_EQ(heard->calls, 1);
  // The answer comes between 24,900 and 25,100 ms after setPolicy, with the transition timeout.
  EXPECT_TRUE(heard->failedWith("System VPN transition timed out."));
  EXPECT_FALSE(protection->changingPolicy());
  // A failed enable keeps what it wrote.
  EXPECT_TRUE(flag("protection_requested"));
}

TEST_F(ControllerTest, EnablingARunningFullTunnelSendsThePolicyAndVerifies) {
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  // An empty object is accepted as the policy reply. The "state" check that follows decides the
  // result.
  guard->replies["policy"] = "{}";
  guard->replies["state"] = kEnforcing;
  auto heard = std::make_shared<Heard>();
  protection->setPolicy(profile, true, onBool(heard));
  scheduler.advance(100);
  EXPECT_EQ(heard->value, true);
  EXPECT_EQ(guard->commandNames(), (QStringList{"policy", "state"}));
  EXPECT_EQ(guard->commands[0].value("enabled", false), true);
  // One start means the running full tunnel was not restarted.
  EXPECT_EQ(guard->starts, 1);
}

TEST_F(ControllerTest, ASecondChangeWhileOneRunsIsRefusedAndChangesNothing) {
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  guard->replies["state"] = kEnforcing;
  auto first = std::make_shared<Heard>();
  auto second = std::make_shared<Heard>();
  protection->setPolicy(profile, true, onBool(first));
  // The first change is marked as running at once, before any scheduler step.
  EXPECT_TRUE(protection->changingPolicy());
  protection->setPolicy(profile, false, onBool(second));
  scheduler.runUntilIdle();
  EXPECT_TRUE(second->failedWith("Protection is already changing."));
  EXPECT_TRUE(flag("protection_requested"));  // the refused disable wrote nothing
  scheduler.advance(100);
  EXPECT_EQ(first->value, true);
  // The refused change is answered once and does not disturb the first change.
  EXPECT_EQ(second->calls, 1);
}

TEST_F(ControllerTest, ADisableTheProviderDoesNotConfirmIsRolledBackBeforeItIsAnswered) {
  setFlags(true, false);
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  // "enabled" given as the string "false" is not a boolean, so the disable is unconfirmed.
  guard->replies["policy"] = R"({"enabled":"false"})";
  auto heard = std::make_shared<Heard>();
  protection->setPolicy(profile, false, onBool(heard));
  scheduler.advance(100);
  ASSERT_EQ(heard->calls, 1);
  EXPECT_EQ(heard->value, false);
  // Back to blocking: both flags, the saved blocking policy and the guard told so.
  EXPECT_TRUE(flag("protection_requested"));
  EXPECT_TRUE(flag("protection_paused"));
  const auto saved = stored(profile);
  EXPECT_TRUE(saved->isOnDemandEnabled());
  EXPECT_EQ(providerConfiguration(saved).value("protectionPaused"), true);
  // The disable's policy command is followed by a policy command that re-enables and a pause,
  // which puts the guard back to blocking.
  EXPECT_EQ(guard->commandNames(), (QStringList{"policy", "policy", "pause"}));
  EXPECT_EQ(guard->commands[1].value("enabled", false), true);
  EXPECT_EQ(statusOf(profile), VpnStatus::Connected);
  EXPECT_FALSE(protection->changingPolicy());
}

TEST_F(ControllerTest, AConfirmedDisableStopsTheTunnelOnlyWhenItMust) {
  struct Case {
    bool wasPaused;
    QByteArray reply;
    VpnStatus after;
  };
  // A tunnel that was not paused and whose interface was not blocked stays connected. A blocked
  // interface, or a tunnel held before the change, is stopped.
  const std::vector<Case> cases = {
      {false, R"({"enabled":false,"interfaceBlocked":false})", VpnStatus::Connected},
      {false, R"({"enabled":false,"interfaceBlocked":true})", VpnStatus::Disconnected},
      {true, R"({"enabled":false})", VpnStatus::Disconnected},
  };
  for (const Case& c : cases) {
    setFlags(true, c.wasPaused);
    const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
    guard->replies["policy"] = c.reply;
    auto heard = std::make_shared<Heard>();
    protection->setPolicy(profile, false, onBool(heard));
    scheduler.advance(1'000);
    EXPECT_EQ(heard->value, true);
    EXPECT_EQ(statusOf(profile), c.after);
    // A confirmed disable clears both flags and saves on-demand off in every case.
    EXPECT_FALSE(flag("protection_requested"));
    EXPECT_FALSE(flag("protection_paused"));
    EXPECT_FALSE(stored(profile)->isOnDemandEnabled());
    profile->connection()->stopTunnel();
    profile->remove({});
    scheduler.advance(1'000);
  }
}

TEST_F(ControllerTest, ASaveErrorFailsTheChange) {
  const auto profile = savedProfile();
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save,
                            vpnError(VpnErrorCode::ConfigurationReadWriteFailed, "Disk full."));
  auto heard = std::make_shared<Heard>();
  protection->setPolicy(profile, true, onBool(heard));
  scheduler.advance(100);
  // The answer and the log both carry the save error, prefixed with the save wording.
  EXPECT_TRUE(heard->failedWith("Could not save VPN protection: Disk full."));
  EXPECT_TRUE(lines.contains("[PROTECTION] Could not save VPN protection: Disk full."));
  EXPECT_FALSE(protection->changingPolicy());
}

// With the kill switch already asked for, a failed enable leaves it asked for; whatever the
// profile object says after the failed save, the stored profile must carry the rule, or nothing
// brings a protected tunnel up. The tunnel the rule brings up holds traffic, as after an enable
// that went through: the configuration the profile kept may be older than what was asked for.
TEST_F(ControllerTest, AnEnableWhoseFirstSaveFailsUnderTheKillSwitchStillSavesTheRule) {
  setFlags(true, false);
  const auto profile = savedProfile();
  ASSERT_FALSE(stored(profile)->isOnDemandEnabled());
  // With times set to 1, only the first save fails, so a later save can still store the rule.
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save,
                            vpnError(VpnErrorCode::ConfigurationReadWriteFailed, "Disk full."), 0,
                            {}, /*times=*/1);
  auto heard = std::make_shared<Heard>();
  protection->setPolicy(profile, true, onBool(heard));
  scheduler.advance(100);
  EXPECT_TRUE(heard->failedWith("Could not save VPN protection: Disk full."));
  EXPECT_TRUE(flag("protection_requested"));
  // The stored profile carries the rule and the full tunnel despite the failed first save.
  EXPECT_TRUE(stored(profile)->isOnDemandEnabled());
  EXPECT_EQ(stored(profile)->tunnelProviderProtocol()->includeAllNetworks, true);
  EXPECT_TRUE(flag("protection_paused"));
  // The stored policy is paused too, so the tunnel the rule brings up holds traffic.
  EXPECT_EQ(stored(profile)->tunnelProviderProtocol()->providerConfiguration.value(
                QStringLiteral("protectionPaused")),
            QVariant(true));
}

}  // namespace
}  // namespace kivo::testing
