// Work made for an account does nothing for another: the settings push and read around an
// account switch, and unsent edits that must still reach their own panel.

#include "app/state/settings_sync.h"
#include "tests/app/account_fixture.h"

namespace kivo {
namespace {

using Reply = FakeVpnBackend::Reply;

// Edits that never reached the panel (an earlier run ended first) go out at start-up; once the
// panel has them, the organisation's settings are read again.
TEST_F(AccountTest, StartUpPushesEditsThatWereNeverSent) {
  activate();
  prefs->seed(QStringLiteral("settings_dirty"), true);
  accounts->pushAnswer = QStringLiteral("2026-02-01");
  startModel();
  scheduler.advance(10'000);

  EXPECT_EQ(accounts->pushedTo, QStringList{kSubscriptionUrl});
  EXPECT_EQ(prefs->getBool(QStringLiteral("settings_dirty")), false);
  const int fetchesBefore = accounts->settingsFetches;
  run(model().restoreSettingsFromServer());
  EXPECT_EQ(accounts->settingsFetches, fetchesBefore + 1);
}

// A failed activation puts the previous account back with its unsent edits: they are pushed to
// that account's panel, not forgotten.
TEST_F(AccountTest, RestoredUnsentEditsArePushedToTheirOwnPanel) {
  activate();
  startModel();
  run(model().setAiBypass(false));
  ASSERT_EQ(prefs->getBool(QStringLiteral("settings_dirty")), true);
  offerAccount(QStringLiteral("CODE"));
  prefs->failNextWriteOf(QStringLiteral("user_name"), QStringLiteral("disk full"));

  run(model().activateWithCode(QStringLiteral("CODE")));
  ASSERT_EQ(model().subscriptionUrl(), kSubscriptionUrl);
  ASSERT_EQ(prefs->getBool(QStringLiteral("settings_dirty")), true);
  scheduler.advance(10'000);

  ASSERT_FALSE(accounts->pushedTo.isEmpty());
  for (const QString& url : accounts->pushedTo) EXPECT_EQ(url, kSubscriptionUrl);
  EXPECT_EQ(accounts->pushes.back()["ai_bypass"], false);
}

// The user's On waits for a kill-switch change still running at the host before it starts; an
// account activated meanwhile is the one it connects.
TEST_F(AccountTest, AnOnThatWaitsForAKillSwitchChangeConnectsTheAccountActivatedMeanwhile) {
  activate();
  offerAccount(QStringLiteral("CODE"));
  startModel();
  backend->setReply(QStringLiteral("setKillSwitch"), Reply::of(true, 10'000));
  backend->protectionState =
      VpnProtectionSnapshot::fromMap(QVariantMap{{"enabled", false}, {"enforced", false}});
  auto changing = observeTask(model().setKillSwitch(false));
  scheduler.advance(500);
  auto on = observeTask(model().connect());
  scheduler.advance(500);
  auto activating = observeTask(model().activateWithCode(QStringLiteral("CODE")));
  for (const auto* task : {&changing, &on, &activating}) driveUntilDone(scheduler, *task);
  scheduler.runUntilIdle();

  EXPECT_EQ(model().subscriptionUrl(), kNewAccountUrl);
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_TRUE(accounts->fetched.contains(kNewAccountUrl));
  EXPECT_FALSE(accounts->fetched.contains(kSubscriptionUrl));
}

// An edit whose steps are still running when another account is activated belongs to the
// previous account: it marks nothing and reaches no panel of the new one.
TEST_F(AccountTest, AnEditJustBeforeAnAccountSwitchIsNotPushedToTheNewAccount) {
  activate();
  startModel();
  accounts->pushAnswer = QStringLiteral("2026-03-01");
  backend->setReply(QStringLiteral("setSharedDefault"), Reply::of(true, 500));
  auto editing = observeTask(model().setAiBypass(false));
  scheduler.advance(100);
  offerAccount(QStringLiteral("CODE"));
  auto activating = observeTask(model().activateWithCode(QStringLiteral("CODE")));
  driveUntilDone(scheduler, editing);
  driveUntilDone(scheduler, activating);
  ASSERT_EQ(model().subscriptionUrl(), kNewAccountUrl);
  scheduler.advance(10'000);

  EXPECT_FALSE(accounts->pushedTo.contains(kNewAccountUrl));
  EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), std::nullopt);
  EXPECT_NE(prefs->getBool(QStringLiteral("settings_dirty")), true);
}

// A settings read made for the previous account that answers after the switch is not applied to
// the new one.
TEST_F(AccountTest, ASettingsReadThatAnswersAfterASwitchIsDropped) {
  activate();
  startModel();
  accounts->panelSettings = SyncedSettings(false, {"example.org"}, QStringLiteral("2099-01-01"));
  accounts->settingsDelayMs = 1'000;
  auto restoring = observeTask(model().restoreSettingsFromServer());
  scheduler.advance(100);
  offerAccount(QStringLiteral("CODE"));
  run(model().activateWithCode(QStringLiteral("CODE")));
  ASSERT_EQ(model().subscriptionUrl(), kNewAccountUrl);
  driveUntilDone(scheduler, restoring);

  EXPECT_TRUE(model().aiBypass());
  EXPECT_FALSE(model().bypassDomains().contains(QStringLiteral("example.org")));
  EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), std::nullopt);
  EXPECT_TRUE(eventsNamed("settings_synced").empty());
}

}  // namespace
}  // namespace kivo
