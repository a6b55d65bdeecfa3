// The subscription refresh through the tunnel after a connect: its 5-second delay, once per
// connected session, the wait for the kill switch's guard to forward, and what ends it early.

#include "tests/app/account_fixture.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;
using Access = VpnStateAccountTestAccess;

class AccountRefreshTest : public AccountTest {
 protected:
  // Connected with the kill switch as given; `connectStartedAt` and `connectedAt` bound the
  // moment the tunnel came up.
  void connectWithKillSwitch(bool on) {
    activate();
    prefs->seed(QStringLiteral("kill_switch"), on);
    // A host without the kill switch reports its guard off (the stall check trusts that).
    if (!on) {
      backend->protectionState =
          VpnProtectionSnapshot::fromMap(QVariantMap{{"enabled", false}, {"enforced", false}});
    }
    startModel();
    connectStartedAt = scheduler.elapsed();
    connectNow();
    connectedAt = scheduler.elapsed();
    ASSERT_TRUE(Access::refreshArmed(model()));
    accounts->fetched.clear();
    backend->clearCalls();
  }

  // Moves virtual time to `elapsed`.
  void advanceTo(qint64 elapsed) { scheduler.advance(elapsed - scheduler.elapsed()); }

  qint64 connectStartedAt = 0;
  qint64 connectedAt = 0;
};

enum class Answer { live, storedCopy, failure };

struct RefreshCase {
  const char* name;
  Answer answer;
  bool fetchesSecondVersion;
  std::string event;
  std::string level;
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class AccountRefreshAnswerTest : public AccountRefreshTest,
                                 public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(AccountRefreshAnswerTest, FetchesFiveSecondsAfterConnectingAndOnlyOncePerSession) {
  const RefreshCase& c = GetParam();
  connectWithKillSwitch(false);
  if (c.answer == Answer::storedCopy) {
    accounts->documents[kSubscriptionUrl]["_warning"] = "offline copy";
  } else if (c.answer == Answer::failure) {
    accounts->fetchFailure = QStringLiteral("Connection reset");
  }
  const QStringList fetched = c.fetchesSecondVersion ? QStringList{kSubscriptionUrl, kXhttpUrl}
                                                     : QStringList{kSubscriptionUrl};

  advanceTo(connectStartedAt + 4999);
  EXPECT_TRUE(accounts->fetched.isEmpty());
  advanceTo(connectedAt + 5000);
  EXPECT_EQ(accounts->fetched, fetched);
  // With the kill switch off the guard is not consulted.
  EXPECT_EQ(backend->callCount(QStringLiteral("getProtectionState")), 0);

  // A failure is also reported as an exception under the same name.
  const auto reports = eventsNamed(c.event);
  ASSERT_EQ(reports.size(), c.answer == Answer::failure ? 2u : 1u);
  EXPECT_EQ(reports[0]["level"], c.level);
  EXPECT_EQ(reports[0]["fields"]["method"], "vless_reality");
  if (c.answer == Answer::failure) {
    EXPECT_EQ(reports[0]["fields"]["cause"], "Exception: Connection reset");
  } else {
    EXPECT_EQ(reports[0]["fields"]["outcome"], c.answer == Answer::live ? "live" : "cached");
  }

  // Another connected report in the same session does not refresh again.
  Access::schedulePostConnectRefresh(model());
  scheduler.advance(60'000);
  EXPECT_EQ(accounts->fetched, fetched);
  EXPECT_TRUE(Access::refreshRunning(model()));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AccountRefreshAnswerTest,
    ::testing::Values(RefreshCase{"Live", Answer::live, true, "subscription_refresh_after_connect",
                                  "info"},
                      RefreshCase{"StoredCopy", Answer::storedCopy, false,
                                  "subscription_refresh_after_connect", "warning"},
                      RefreshCase{"Failure", Answer::failure, false,
                                  "subscription_refresh_after_connect_failed", "error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountRefreshTest, ADisconnectBeforeTheDelayCancelsTheRefresh) {
  connectWithKillSwitch(false);
  scheduler.advance(2000);
  run(model().disconnect());
  scheduler.runUntilIdle();
  ASSERT_EQ(model().statusCode(), 0);
  EXPECT_FALSE(Access::refreshArmed(model()));
  scheduler.advance(60'000);
  EXPECT_TRUE(accounts->fetched.isEmpty());
  EXPECT_TRUE(eventsNamed("subscription_refresh_after_connect").empty());
}

TEST_F(AccountRefreshTest, ABlockingGuardDefersTheRefreshUntilItForwards) {
  connectWithKillSwitch(true);
  // Blocking live on "direct": the stall check backs off instead of restarting the engine.
  backend->protectionState =
      VpnProtectionSnapshot::fromMap(QVariantMap{{"enabled", true},
                                                 {"enforced", true},
                                                 {"blocked", true},
                                                 {"paused", false},
                                                 {"reason", "vpn_unavailable"},
                                                 {"generation", 1}});
  advanceTo(connectedAt + 5000);
  const qint64 waitStartedAt = scheduler.elapsed();
  scheduler.advance(29'999);
  EXPECT_FALSE(Access::refreshDeferred(model()));
  EXPECT_TRUE(Access::refreshRunning(model()));
  scheduler.advance(1);

  EXPECT_TRUE(Access::refreshDeferred(model()));
  EXPECT_FALSE(Access::refreshRunning(model()));
  EXPECT_TRUE(accounts->fetched.isEmpty());
  // At least one read at the start and one per second for 30 s (the model's own protection
  // reads come on top).
  EXPECT_GE(backend->callCount(QStringLiteral("getProtectionState")), 31);
  const auto deferred = eventsNamed("subscription_refresh_after_connect_deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["fields"]["protection_phase"], "blocked");
  EXPECT_EQ(deferred[0]["metrics"]["protection_wait_ms"], scheduler.elapsed() - waitStartedAt);
  EXPECT_TRUE(logLines().contains(
      QStringLiteral("post-connect subscription refresh deferred: guard blocked for 30000ms; "
                     "waiting for it to forward")));

  // The guard forwards again and the protection watch re-arms the refresh.
  backend->protectionState.phase = VpnProtectionPhase::forwarding;
  Access::schedulePostConnectRefresh(model());
  scheduler.advance(4999);
  EXPECT_TRUE(accounts->fetched.isEmpty());
  // The running stall check sees the guard forward within one 500 ms poll and re-arms it too.
  scheduler.advance(501);
  EXPECT_EQ(accounts->fetched, (QStringList{kSubscriptionUrl, kXhttpUrl}));
}

TEST_F(AccountRefreshTest, ADisconnectDuringTheGuardWaitFetchesNothing) {
  connectWithKillSwitch(true);
  backend->protectionState.phase = VpnProtectionPhase::blocked;
  advanceTo(connectedAt + 5000);
  scheduler.advance(3000);
  ASSERT_TRUE(Access::refreshRunning(model()));

  run(model().disconnect());
  scheduler.advance(60'000);

  EXPECT_TRUE(accounts->fetched.isEmpty());
  EXPECT_FALSE(Access::refreshRunning(model()));
  EXPECT_FALSE(Access::refreshDeferred(model()));
  EXPECT_TRUE(eventsNamed("subscription_refresh_after_connect_deferred").empty());
}

}  // namespace
}  // namespace kivo
