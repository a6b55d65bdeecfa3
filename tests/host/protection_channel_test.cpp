// The kill switch over the method channel: "setKillSwitch" with its admission, the system-extension
// activation it waits for (requests for one provider join, so every one is answered), the profile
// that carries the policy and the other engine's on-demand, "getProtectionState" and
// "activateSystemExtension".

#include "tests/host/protection_fixture.h"

namespace kivo::testing {
namespace {

using ProtectionChannelTest = ProtectionFixture;

// The refusal that setKillSwitch gives while another VPN change is running. startVPN uses the same
// code with a different message, as the busy test below shows.
const std::pair<QString, QString> kChangeBusy{"PROTECTION_BUSY",
                                              "Wait for the current VPN change to finish."};

// None of the five argument shapes carries a real boolean under "enabled": null, an empty map, the
// string "true", the integer 1, and a bare string. Each must be refused with INVALID_ARGS before
// anything changes.
TEST_F(ProtectionChannelTest, SetKillSwitchNeedsABooleanEnabled) {
  registerManager();
  for (const QVariant& arguments :
       {QVariant(), QVariant(QVariantMap{}), QVariant(QVariantMap{{"enabled", "true"}}),
        QVariant(QVariantMap{{"enabled", 1}}), QVariant("true")}) {
    EXPECT_EQ(begin("setKillSwitch", arguments)->error(),
              std::make_pair(QString("INVALID_ARGS"), QString("Missing enabled")));
  }
  // Because every refusal happens before the change starts, no change is left marked as running.
  EXPECT_FALSE(manager->isProtectionChanging());
  // No profile is stored either.
  EXPECT_TRUE(storedProfiles().isEmpty());
}

TEST_F(ProtectionChannelTest, SwitchingOnWithoutAProfileCreatesItAndHoldsItBlocking) {
  // The guard answers "state" as enforcing, so the check after setup can confirm protection.
  guard->replies["state"] = kEnforcing;
  registerManager();
  listenToStatus();
  // Before any change, neither the request nor enforcement is reported.
  EXPECT_EQ(result("getProtectionState"),
            QVariant(QVariantMap{{"enabled", false}, {"enforced", false}}));

  auto answer = begin("setKillSwitch", QVariantMap{{"enabled", true}});
  // The change is marked as running for as long as its answer is pending. Advancing one second
  // lets the save, the start and the check finish.
  EXPECT_TRUE(manager->isProtectionChanging());
  scheduler.advance(1'000);
  ASSERT_TRUE(answer->done);
  EXPECT_EQ(answer->value, true);
  EXPECT_FALSE(manager->isProtectionChanging());

  // The change creates the profile for kLibbox, saves it with on-demand on, and makes it the
  // manager's current profile.
  const auto profile = storedProfile(kLibbox);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->localizedDescription(), "Kivo B2B");
  EXPECT_TRUE(profile->isOnDemandEnabled());
  EXPECT_EQ(manager->currentProfile()->profileIdentifier(), profile->profileIdentifier());
  // Up, but held in the blocking state: for the user the VPN is off.
  EXPECT_EQ(statusOf(profile), VpnStatus::Connected);
  // getVPNStatus and the last status event both say "Stopped" even though the system reports
  // Connected. The held tunnel is hidden from the user.
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
  EXPECT_EQ(statusEvents.last(), "Stopped/0");
  EXPECT_EQ(result("getProtectionState").toMap().value("enforced"), true);
}

TEST_F(ProtectionChannelTest, OnlySwitchingOnActivatesTheExtensionOfTheCurrentMode) {
  QStringList activated;
  // The stub records each provider it is asked to activate. It answers success later through the
  // scheduler, not inside the call.
  activateSystemExtension = [this, &activated](const QString& provider, auto done) {
    activated << provider;
    scheduler.post([done] { done(true, std::nullopt); });
  };
  // "resolved_mode" set to "xhttp" selects the kXhttp extension, so the recorded list shows which
  // mode's extension was activated.
  shared->set("resolved_mode", "xhttp");
  registerManager();

  // A disable still answers true, but it activates nothing.
  auto off = begin("setKillSwitch", QVariantMap{{"enabled", false}});
  scheduler.advance(1'000);
  EXPECT_EQ(off->value, true);
  EXPECT_TRUE(activated.isEmpty());

  auto on = begin("setKillSwitch", QVariantMap{{"enabled", true}});
  scheduler.advance(1'000);
  EXPECT_TRUE(on->done);
  EXPECT_EQ(activated, QStringList{kXhttp});
}

TEST_F(ProtectionChannelTest, AFailedActivationIsASystemExtensionError) {
  // Each case pairs one system failure message with the answer each method gives for it.
  struct Case {
    std::optional<QString> message;
    QString change;  // the answer of "setKillSwitch"
    QString direct;  // the answer of "activateSystemExtension"
  };
  // The outer lambda captures failure by reference. The posted closure copies it at call time, so
  // each case delivers its own message.
  std::optional<QString> failure;
  activateSystemExtension = [this, &failure](const QString&, auto done) {
    scheduler.post([done, failure] { done(false, failure); });
  };
  registerManager();
  // A non-empty system message reaches both answers unchanged. An absent or empty message falls
  // back to a default, and the default differs between the two methods.
  for (const Case& c :
       {Case{"Denied by the user.", "Denied by the user.", "Denied by the user."},
        Case{std::nullopt, "VPN extension activation failed.",
             "System extension activation failed"},
        Case{"", "VPN extension activation failed.", "System extension activation failed"}}) {
    failure = c.message;
    auto answer = begin("setKillSwitch", QVariantMap{{"enabled", true}});
    scheduler.advance(100);
    EXPECT_EQ(answer->error(), std::make_pair(QString("SYSEXT_ERROR"), c.change));
    EXPECT_FALSE(manager->isProtectionChanging());
    // The failed activation leaves "protection_requested" unset, because the change ends before
    // the request is recorded.
    EXPECT_FALSE(shared->contains("protection_requested"));
    answer = begin("activateSystemExtension");
    scheduler.advance(100);
    EXPECT_EQ(answer->error(), std::make_pair(QString("SYSEXT_ERROR"), c.direct));
  }
}

TEST_F(ProtectionChannelTest, ActivateSystemExtensionUsesTheSharedBypassMethod) {
  QStringList activated;
  activateSystemExtension = [this, &activated](const QString& provider, auto done) {
    activated << provider;
    scheduler.post([done] { done(true, std::nullopt); });
  };
  registerManager();
  // "xhttp" selects kXhttp. "direct", the empty string and a missing key all fall back to kLibbox,
  // as the list checked below shows.
  for (const char* method : std::initializer_list<const char*>{"xhttp", "direct", "", nullptr}) {
    if (method) {
      shared->set("bypass_method", QString::fromLatin1(method));
    } else {
      shared->remove("bypass_method");
    }
    EXPECT_EQ(result("activateSystemExtension"), true);
  }
  EXPECT_EQ(activated, (QStringList{kXhttp, kLibbox, kLibbox, kLibbox}));
}

TEST_F(ProtectionChannelTest, AChangeWaitingForApprovalIsAnsweredWithEveryoneWaitingBesideIt) {
  guard->replies["state"] = kEnforcing;
  // holdActivations keeps each activation callback in heldActivations instead of answering it, so
  // the test decides when the system responds.
  holdActivations();
  registerManager();
  auto change = begin("setKillSwitch", QVariantMap{{"enabled", true}});
  ASSERT_EQ(heldActivations.size(), 1u);
  EXPECT_TRUE(manager->isProtectionChanging());

  // Meanwhile: a second change and a start are refused; an activation request joins the first
  // instead of replacing it.
  EXPECT_EQ(begin("setKillSwitch", QVariantMap{{"enabled", false}})->error(), kChangeBusy);
  EXPECT_EQ(
      begin("startVPN")->error(),
      std::make_pair(QString("PROTECTION_BUSY"), QString("Wait for protection setup to finish.")));
  auto activation = begin("activateSystemExtension");
  // The second request joins the pending activation, so no new callback is held.
  EXPECT_EQ(heldActivations.size(), 1u);
  scheduler.advance(60'000);  // the approval takes its time; nothing gives up on it
  EXPECT_FALSE(change->done);
  EXPECT_FALSE(activation->done);

  // The one held callback answers both waiters, the kill-switch change and the joined activation.
  heldActivations[0](true, std::nullopt);
  heldActivations[0](false, "A second answer.");  // the system answering twice changes nothing
  scheduler.advance(1'000);
  EXPECT_EQ(activation->value, true);
  EXPECT_EQ(change->value, true);
  EXPECT_FALSE(manager->isProtectionChanging());

  // The next request reaches the system again.
  auto next = begin("activateSystemExtension");
  // Once the joined request is answered, a new request starts its own activation.
  EXPECT_EQ(heldActivations.size(), 2u);
  heldActivations[1](true, std::nullopt);
  scheduler.runUntilIdle();
  EXPECT_EQ(next->value, true);
}

TEST_F(ProtectionChannelTest, AChangeIsRefusedWhileAStopOrAStartIsPending) {
  holdActivations();
  registerManager();
  // startVPN also waits for an activation. Answering it lets the start finish within 200 ms.
  auto first = begin("startVPN");
  ASSERT_EQ(heldActivations.size(), 1u);
  heldActivations[0](true, std::nullopt);
  scheduler.advance(200);
  ASSERT_EQ(first->value, true);

  auto stop = begin("stopVPN");
  // The stop is still pending, which is the window in which the change must be refused.
  ASSERT_FALSE(stop->done);
  EXPECT_EQ(begin("setKillSwitch", QVariantMap{{"enabled", true}})->error(), kChangeBusy);
  scheduler.advance(200);
  EXPECT_EQ(stop->value, true);

  auto start = begin("startVPN");
  ASSERT_EQ(heldActivations.size(), 2u);
  EXPECT_EQ(begin("setKillSwitch", QVariantMap{{"enabled", true}})->error(), kChangeBusy);
  // A pending start refuses the change, yet isProtectionChanging stays false because no protection
  // change was begun.
  EXPECT_FALSE(manager->isProtectionChanging());
  heldActivations[1](true, std::nullopt);
  scheduler.advance(200);
  EXPECT_EQ(start->value, true);
}

TEST_F(ProtectionChannelTest, TheOtherEnginesOnDemandGoesOffBeforeThePolicyIsWritten) {
  guard->replies["state"] = kEnforcing;
  registerManager();
  // Registration's own loading settles before the test creates profiles.
  scheduler.runUntilIdle();
  const auto target = savedProfile(kLibbox);
  // On-demand on without a rule, so that nothing brings its tunnel up during the test.
  const auto other = savedProfile(kXhttp);
  // The kXhttp profile stands for the other engine, with its on-demand saved as on.
  other->setOnDemandEnabled(true);
  other->save({});
  const auto foreign = vpnSystem.createManager();  // not a tunnel provider's: left alone
  // OtherVpnProtocol gives this profile a protocol that is not a tunnel provider's.
  foreign->setProtocolConfiguration(OtherVpnProtocol{"ikev2", "vpn.example"});
  foreign->setOnDemandEnabled(true);
  foreign->save({});
  scheduler.runUntilIdle();

  auto answer = begin("setKillSwitch", QVariantMap{{"enabled", true}});
  scheduler.advance(1'000);
  EXPECT_EQ(answer->value, true);
  // Only the other engine's on-demand is switched off. The foreign profile keeps its own, and the
  // target carries the new policy.
  EXPECT_FALSE(stored(other)->isOnDemandEnabled());
  EXPECT_TRUE(stored(foreign)->isOnDemandEnabled());
  EXPECT_TRUE(stored(target)->isOnDemandEnabled());
  EXPECT_EQ(manager->currentProfile()->profileIdentifier(), target->profileIdentifier());
}

TEST_F(ProtectionChannelTest, ASaveErrorOnAnotherProfileEndsTheChangeBeforeThePolicy) {
  registerManager();
  scheduler.runUntilIdle();
  savedProfile(kLibbox);
  // The loop saves a kXhttp profile with on-demand on twice, so the change has others to switch
  // off before it reaches the policy.
  for (int i = 0; i < 2; ++i) {
    const auto other = savedProfile(kXhttp);
    other->setOnDemandEnabled(true);
    other->save({});
  }
  scheduler.runUntilIdle();
  // The save failure is set after the setup saves, so only the change's own saves fail.
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save,
                            vpnError(VpnErrorCode::ConfigurationReadWriteFailed, "Disk full."));
  auto answer = begin("setKillSwitch", QVariantMap{{"enabled", true}});
  scheduler.advance(1'000);
  EXPECT_EQ(answer->error(), std::make_pair(QString("PROTECTION_ERROR"), QString("Disk full.")));
  // The log keeps the whole platform error, while the channel answer carries only its description.
  EXPECT_TRUE(logged(
      "[PROTECTION] profile save failed: Error Domain=NEVPNErrorDomain Code=5 \"Disk full.\""));
  EXPECT_FALSE(shared->contains("protection_requested"));  // the controller never ran
  // No provider command was sent, so the policy was never written to the guard.
  EXPECT_TRUE(guard->commands.isEmpty());
  EXPECT_FALSE(manager->isProtectionChanging());
}

TEST_F(ProtectionChannelTest, ALoadErrorIsAProtectionError) {
  registerManager();
  // Loading the profiles fails here, before any save is attempted.
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Load,
                            vpnError(VpnErrorCode::ConfigurationReadWriteFailed, "No access."));
  auto answer = begin("setKillSwitch", QVariantMap{{"enabled", false}});
  scheduler.advance(100);
  EXPECT_EQ(answer->error(), std::make_pair(QString("PROTECTION_ERROR"), QString("No access.")));
  // The load error is logged with the protection prefix and its bare description.
  EXPECT_TRUE(logged("[PROTECTION] No access."));
}

TEST_F(ProtectionChannelTest, AnUnconfirmedDisableAnswersFalseAndLeavesTheTunnelBlocking) {
  guard->replies["state"] = kEnforcing;
  registerManager();
  auto on = begin("setKillSwitch", QVariantMap{{"enabled", true}});
  scheduler.advance(1'000);
  ASSERT_EQ(on->value, true);
  guard->replies["policy"] = R"({"interfaceBlocked":false})";  // no "enabled": false
  auto off = begin("setKillSwitch", QVariantMap{{"enabled", false}});
  scheduler.advance(1'000);
  // The disable answers false instead of an error. Both flags stay set, and the tunnel stays up
  // but hidden, just as after the enable.
  EXPECT_EQ(off->value, false);
  EXPECT_TRUE(flag("protection_requested"));
  EXPECT_TRUE(flag("protection_paused"));
  EXPECT_EQ(statusOf(storedProfile(kLibbox)), VpnStatus::Connected);
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
}

}  // namespace
}  // namespace kivo::testing
