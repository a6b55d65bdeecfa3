// The kill switch's recovery operations: the pause with its gate and 10 s limit, the in-place
// resume, the engine hand-off and the rollback of a failed disable.

#include "tests/host/protection_fixture.h"

namespace kivo::testing {
namespace {

using RecoveryTest = ProtectionFixture;

// The description a pause fails with when a manual stop is recorded or the caller's gate says no;
// `failedWith` also requires the protection error domain and code 1.
const QString kSuperseded = "VPN recovery pause was superseded.";

// A gate that never objects, so the pause or hand-off goes on to the guard; a gate returning false
// counts like a manual stop.
std::function<bool()> always() {
  return [] { return true; };
}

// --- Pause -------------------------------------------------------------------------------

TEST_F(RecoveryTest, APauseDuringAManualStopFailsAtOnceAndWritesNothing) {
  // Protection is requested and not yet paused. The manual stop set next must still make the pause
  // fail before any command reaches the guard.
  setFlags(true, false);
  shared->set("manual_stop", true);
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  // The whole stored configuration is kept, so the comparison below proves the failed pause saved
  // nothing.
  const VpnConfiguration before = stored(profile)->configuration();
  auto heard = std::make_shared<Heard>();
  // 10 is the pause's limit in seconds. The failure needs no provider round trip, so draining the
  // scheduler is enough.
  protection->pause(profile, 10, always(), onBool(heard));
  scheduler.runUntilIdle();
  EXPECT_TRUE(heard->failedWith(kSuperseded));
  EXPECT_FALSE(flag("protection_paused"));
  EXPECT_TRUE(guard->commands.isEmpty());
  EXPECT_EQ(stored(profile)->configuration(), before);

  // The caller's own test counts the same.
  shared->set("manual_stop", false);
  heard = std::make_shared<Heard>();
  // The gate is asked even without a manual stop; returning false gives the same superseded
  // failure.
  protection->pause(
      profile, 10, [] { return false; }, onBool(heard));
  scheduler.runUntilIdle();
  EXPECT_TRUE(heard->failedWith(kSuperseded));
  EXPECT_FALSE(flag("protection_paused"));
}

// One scripted guard reply to "pause". `confirmed` is what the controller should report and save
// as `protectionPaused`; `name` names the instance and prints it.
struct PauseReplyCase {
  const char* name;
  QByteArray reply;
  bool confirmed;
  friend void PrintTo(const PauseReplyCase& c, std::ostream* os) { *os << c.name; }
};

class PauseReplyTest : public ProtectionFixture,
                       public ::testing::WithParamInterface<PauseReplyCase> {};

// Across the cases, a block counts only with `enforced` true and either `bypass_blocked` true or
// that key absent with `blocked` true. `bypass_blocked` false outweighs `blocked` true. The shared
// `protection_paused` flag is set in every case, while the saved value follows the confirmation.
TEST_P(PauseReplyTest, OnlyAConfirmedBlockIsSaved) {
  const PauseReplyCase& c = GetParam();
  setFlags(true, false);
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  guard->replies["pause"] = c.reply;
  auto heard = std::make_shared<Heard>();
  protection->pause(profile, 10, always(), onBool(heard));
  // 100 ms covers the default scripted reply and the save after it.
  scheduler.advance(100);
  ASSERT_EQ(heard->calls, 1);
  EXPECT_EQ(heard->value, c.confirmed);
  EXPECT_TRUE(flag("protection_paused"));
  EXPECT_EQ(providerConfiguration(stored(profile)).value("protectionPaused"), c.confirmed);
  EXPECT_EQ(statusOf(profile), VpnStatus::Connected);  // a pause never stops the tunnel
  EXPECT_EQ(guard->commandNames(), QStringList{"pause"});
}

INSTANTIATE_TEST_SUITE_P(
    Protection, PauseReplyTest,
    ::testing::Values(
        PauseReplyCase{"BypassBlocked", R"({"enforced":true,"bypass_blocked":true})", true},
        PauseReplyCase{"BypassOpen", R"({"enforced":true,"bypass_blocked":false,"blocked":true})",
                       false},
        PauseReplyCase{"BlockedWithoutBypassKey", R"({"enforced":true,"blocked":true})", true},
        PauseReplyCase{"NotEnforced", R"({"enforced":false,"blocked":true})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The provider's reply is held back 25,000 ms, far past the pause's 10 s limit.
TEST_F(RecoveryTest, APauseTheProviderDoesNotAnswerTimesOutOnceAfterTenSeconds) {
  setFlags(true, false);
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  guard->replies["pause"] = R"({"enforced":true,"bypass_blocked":true})";
  scriptReplies(ReplyFault::Late, 25'000);
  auto heard = std::make_shared<Heard>();
  protection->pause(profile, 10, always(), onBool(heard));
  // At 9,999 ms nothing has been heard. The next millisecond reaches the limit, and the pause
  // fails.
  scheduler.advance(9'999);
  EXPECT_EQ(heard->calls, 0);
  scheduler.advance(1);
  EXPECT_TRUE(heard->failedWith("VPN recovery pause timed out."));
  // The command's own time-out and the late reply find the pause over.
  scheduler.advance(20'000);
  EXPECT_EQ(heard->calls, 1);
  EXPECT_TRUE(lines.contains("[PROTECTION] VPN protection command timed out."));
  EXPECT_EQ(providerConfiguration(stored(profile)).value("protectionPaused"), false);
}

// Replies take 500 ms, so the manual stop at 100 ms lands while the pause command is still in
// flight.
TEST_F(RecoveryTest, AManualStopDuringAPauseEndsItAtTheNextStep) {
  setFlags(true, false);
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  guard->replies["pause"] = R"({"enforced":true,"bypass_blocked":true})";
  TunnelScript slow;
  slow.timings.replyDelayMs = 500;
  vpnSystem.setDefaultScript(slow);
  auto heard = std::make_shared<Heard>();
  protection->pause(profile, 10, always(), onBool(heard));
  scheduler.advance(100);
  shared->set("manual_stop", true);  // the menu-bar Disconnect
  // The pause checks for a manual stop after the reply and fails before it saves.
  scheduler.advance(1'000);
  ASSERT_EQ(heard->calls, 1);
  EXPECT_TRUE(heard->failedWith(kSuperseded));
  EXPECT_EQ(providerConfiguration(stored(profile)).value("protectionPaused"), false);
}

// The profile is saved without the kill switch and its tunnel is not running.
TEST_F(RecoveryTest, APauseOfAStoppedTunnelStartsItBlocking) {
  setFlags(true, false);
  const auto profile = savedProfile();
  guard->replies["state"] = R"({"enabled":true,"enforced":true,"bypass_blocked":true})";
  auto heard = std::make_shared<Heard>();
  protection->pause(profile, 10, always(), onBool(heard));
  // The pause starts the tunnel with `protectionPaused` true in its provider configuration. It
  // then asks the guard for "state", not "pause", and takes the confirmation from that reply.
  scheduler.advance(1'000);
  ASSERT_EQ(heard->calls, 1);
  EXPECT_EQ(heard->value, true);
  EXPECT_EQ(statusOf(profile), VpnStatus::Connected);
  EXPECT_EQ(guard->providerConfiguration.value("protectionPaused"), true);
  EXPECT_EQ(guard->commandNames(), QStringList{"state"});

  // A stopped tunnel that cannot start.
  const auto other = vpnSystem.createManager();
  other->setProtocolConfiguration(OtherVpnProtocol{"ikev2", "vpn.example"});
  other->setEnabled(true);
  other->save({});
  scheduler.runUntilIdle();
  heard = std::make_shared<Heard>();
  protection->pause(other, 10, always(), onBool(heard));
  scheduler.advance(100);
  EXPECT_EQ(heard->calls, 1);
  ASSERT_TRUE(heard->error);
  EXPECT_TRUE(heard->error->description.startsWith("Could not start recovery protection: "));
}

// --- Resume ------------------------------------------------------------------------------

TEST_F(RecoveryTest, AResumeCountsOnlyWhenTheGuardEnforcesAndHasNothingToSay) {
  // The reply is paired with whether the resume counts. `enforced` must be the boolean true, so
  // the string "true" fails. `message` must be absent, empty or not a string; any non-empty text
  // fails.
  const std::vector<std::pair<QByteArray, bool>> cases = {
      {R"({"enforced":true})", true},
      {R"({"enforced":true,"message":""})", true},
      {R"({"enforced":true,"message":7})", true},
      {R"({"enforced":true,"message":"No usable VPN configuration; traffic is held."})", false},
      {R"({"enforced":false})", false},
      {R"({"enforced":"true"})", false},
  };
  // Each pass re-marks the tunnel paused. The resume clears the flag at once, before any reply, as
  // the check ahead of `advance` shows.
  setFlags(true, true);
  const auto profile = runningProfile(kLibbox, /*killSwitch=*/true);
  const QVariantMap configuration{{"mode", "singbox"}, {"configJson", "{\"outbounds\":[]}"}};
  for (const auto& [reply, expected] : cases) {
    guard->replies["resume"] = reply;
    guard->commands.clear();
    shared->set("protection_paused", true);
    auto heard = std::make_shared<Heard>();
    protection->resume(profile, configuration, onBool(heard));
    EXPECT_FALSE(flag("protection_paused"));
    scheduler.advance(10);
    EXPECT_EQ(heard->value, expected) << reply.toStdString();
    ASSERT_EQ(guard->commands.size(), 1);
    // The resume command carries the configuration's entries plus `protection_command` "resume".
    EXPECT_EQ(guard->commands[0], (nlohmann::ordered_json{{"configJson", "{\"outbounds\":[]}"},
                                                          {"mode", "singbox"},
                                                          {"protection_command", "resume"}}));
  }
}

// --- Hand-off ----------------------------------------------------------------------------

TEST_F(RecoveryTest, AHandOffWithNothingToHoldAnswersNoneAndTouchesNothing) {
  const auto previous = runningProfile(kLibbox, /*killSwitch=*/true);
  const auto target = savedProfile(kXhttp);
  const VpnConfiguration before = stored(previous)->configuration();

  // Kill switch not requested.
  auto heard = std::make_shared<Heard>();
  // The arguments are the candidate profiles, the target engine's bundle, a 15 s limit, the gate
  // and the completion. With nothing to hold, it answers an empty profile and no error.
  protection->prepareHandoff({previous, target}, kXhttp, 15, always(), onHandoff(heard));
  scheduler.advance(100);
  EXPECT_EQ(heard->calls, 1);
  EXPECT_FALSE(heard->error);
  EXPECT_FALSE(heard->profile);

  // Requested, but the only running tunnel is the target engine's own.
  setFlags(true, false);
  heard = std::make_shared<Heard>();
  // The only running tunnel is `kLibbox`, the target's own bundle, so there is no other engine to
  // block: no command is sent and nothing is saved.
  protection->prepareHandoff({previous, target}, kLibbox, 15, always(), onHandoff(heard));
  scheduler.advance(100);
  EXPECT_EQ(heard->calls, 1);
  EXPECT_FALSE(heard->profile);
  EXPECT_TRUE(guard->commands.isEmpty());
  EXPECT_EQ(stored(previous)->configuration(), before);

  // A manual stop supersedes it.
  shared->set("manual_stop", true);
  heard = std::make_shared<Heard>();
  protection->prepareHandoff({previous, target}, kXhttp, 15, always(), onHandoff(heard));
  scheduler.advance(100);
  EXPECT_TRUE(heard->failedWith("VPN engine change was superseded."));
}

TEST_F(RecoveryTest, AHandOffBlocksTheOtherEngineAndSwitchesItsOnDemandOff) {
  setFlags(true, false);
  // The `kOldProvider` profile is skipped, and the hand-off picks the running `kLibbox` tunnel.
  const auto other = savedProfile(kOldProvider);  // not one of the application's providers
  const auto previous = runningProfile(kLibbox, /*killSwitch=*/true);
  guard->replies["pause"] = R"({"enforced":true,"bypass_blocked":true})";
  auto heard = std::make_shared<Heard>();
  protection->prepareHandoff({other, previous}, kXhttp, 15, always(), onHandoff(heard));
  // Once the block is confirmed, the previous profile is saved with on-demand off and
  // `protectionPaused` true. Its tunnel keeps running, and the hand-off answers with that profile.
  scheduler.advance(100);
  ASSERT_EQ(heard->calls, 1);
  ASSERT_FALSE(heard->error);
  EXPECT_EQ(heard->profile, previous);
  const auto saved = stored(previous);
  EXPECT_FALSE(saved->isOnDemandEnabled());
  EXPECT_EQ(providerConfiguration(saved).value("protectionPaused"), true);
  EXPECT_EQ(statusOf(previous), VpnStatus::Connected);
}

TEST_F(RecoveryTest, AHandOffFailsWhenTheBlockIsNotConfirmedOrCannotBeSaved) {
  setFlags(true, false);
  const auto previous = runningProfile(kLibbox, /*killSwitch=*/true);
  // `bypass_blocked` false is an unconfirmed block, which fails the hand-off.
  guard->replies["pause"] = R"({"enforced":true,"bypass_blocked":false})";
  auto heard = std::make_shared<Heard>();
  protection->prepareHandoff({previous}, kXhttp, 15, always(), onHandoff(heard));
  scheduler.advance(100);
  EXPECT_TRUE(heard->failedWith("The previous VPN did not confirm its block."));

  guard->replies["pause"] = R"({"enforced":true,"bypass_blocked":true})";
  // With the block confirmed but every save failing, the pause's own save error reaches the
  // hand-off's caller.
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save,
                            vpnError(VpnErrorCode::ConfigurationReadWriteFailed, "Disk full."));
  heard = std::make_shared<Heard>();
  protection->prepareHandoff({previous}, kXhttp, 15, always(), onHandoff(heard));
  scheduler.advance(100);
  // The pause's own save fails first and passes through unchanged.
  EXPECT_TRUE(heard->failedWith("Could not save the paused state: Disk full."));
  EXPECT_EQ(heard->calls, 1);
}

TEST_F(RecoveryTest, AHandOffOutlivedByItsPauseEndsOnceAtItsOwnLimit) {
  // The start's limit (15 s) is longer than the pause's (10 s); a shorter one shows the limit
  // itself: it ends the hand-off once, and the pause's late outcome changes nothing.
  setFlags(true, false);
  // The hand-off's 5 s limit is shorter than the pause's 10 s limit, and the reply comes at 8,000
  // ms.
  const auto previous = runningProfile(kLibbox, /*killSwitch=*/true);
  guard->replies["pause"] = R"({"enforced":true,"bypass_blocked":true})";
  scriptReplies(ReplyFault::Late, 8'000);
  auto heard = std::make_shared<Heard>();
  protection->prepareHandoff({previous}, kXhttp, 5, always(), onHandoff(heard));
  scheduler.advance(4'999);
  EXPECT_EQ(heard->calls, 0);
  // At 5,000 ms the hand-off times out. The reply at 8,000 ms, before the pause's own limit, calls
  // nothing further.
  scheduler.advance(1);
  EXPECT_TRUE(heard->failedWith("VPN engine change preparation timed out."));
  scheduler.advance(10'000);
  EXPECT_EQ(heard->calls, 1);
  // The guard took the pause: the previous tunnel stays up, held, and keeps its on-demand rule.
  EXPECT_EQ(statusOf(previous), VpnStatus::Connected);
  // The late confirmation still sets the shared paused flag. Because the hand-off had already
  // ended, on-demand is not switched off.
  EXPECT_TRUE(flag("protection_paused"));
  EXPECT_TRUE(stored(previous)->isOnDemandEnabled());
}

// --- Rollback ----------------------------------------------------------------------------

TEST_F(RecoveryTest, ARollbackAgainstAProviderThatIsGoneStillSavesTheBlockingPolicy) {
  // The running profile has no kill switch yet, and its guard never replies.
  const auto profile = runningProfile(kLibbox);
  scriptReplies(ReplyFault::Missing);
  int completions = 0;
  // The rollback reports nothing back. Its completion is still called exactly once, after failures
  // that are only logged.
  protection->restoreBlockedPolicy(profile, [&completions] { ++completions; });
  scheduler.advance(100);
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(flag("protection_requested"));
  EXPECT_TRUE(flag("protection_paused"));
  const QString gone = "The running VPN could not confirm protection.";
  EXPECT_TRUE(lines.contains("[PROTECTION] rollback gate failed: " + gone));
  EXPECT_TRUE(lines.contains("[PROTECTION] rollback pause failed: " + gone));
  // Even without confirmation from the provider, the stored profile gets the blocking policy:
  // on-demand, full tunnel and `protectionPaused` true.
  const auto saved = stored(profile);
  EXPECT_TRUE(saved->isOnDemandEnabled());
  EXPECT_TRUE(saved->tunnelProviderProtocol()->includeAllNetworks);
  EXPECT_EQ(providerConfiguration(saved).value("protectionPaused"), true);
  // Both commands still reached the guard and were recorded; the fault only loses their replies.
  EXPECT_EQ(guard->commandNames(), (QStringList{"policy", "pause"}));
}

TEST_F(RecoveryTest, ARollbackThatCannotSaveOnlyLogsAndStillCompletes) {
  const auto profile = savedProfile();
  // Both the save and the reload fail. Each failure is logged and does not stop the rollback.
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Save,
                            vpnError(VpnErrorCode::ConfigurationReadWriteFailed, "Disk full."));
  vpnSystem.setStoreFailure(VpnSystem::StoreOperation::Reload,
                            vpnError(VpnErrorCode::ConfigurationReadWriteFailed, "Gone."));
  int completions = 0;
  protection->restoreBlockedPolicy(profile, [&completions] { ++completions; });
  scheduler.advance(100);
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(lines.contains("[PROTECTION] rollback save failed: Disk full."));
  EXPECT_TRUE(lines.contains("[PROTECTION] rollback reload failed: Gone."));
  EXPECT_TRUE(guard->commands.isEmpty());  // a stopped tunnel gets no commands
}

}  // namespace
}  // namespace kivo::testing
