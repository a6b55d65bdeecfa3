// The tunnel ledger's rules of staleness and of the operation slot, on their own: what makes a
// step of a start or a stop stale, when a newer start takes over what an older one left, and that
// a start waiting behind a stop is replaced by a newer one while the off it found stands.

#include "host/tunnel_ledger.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "host/tunnel_protection.h"
#include "platform/defaults/user_defaults.h"

namespace kivo::testing {
namespace {

class TunnelLedgerTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::shared_ptr<UserDefaults> shared =
      std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("shared.json")));
  TunnelLedger ledger{shared};
  const QString provider = QStringLiteral("is.kivonet.vpn.VPNExtension");
};

TEST_F(TunnelLedgerTest, AStopCancellingAStartMakesEveryStepOfThatStartStale) {
  const auto start = ledger.beginStart(provider, 1);
  ledger.beginChangingSystem();
  EXPECT_TRUE(ledger.startIsCurrent(start));
  EXPECT_FALSE(ledger.supersededFor(start));
  ledger.cancelStart();
  EXPECT_FALSE(ledger.startIsCurrent(start));
  EXPECT_FALSE(ledger.isLatestStart(start));
  // The stop decides over what the start began.
  EXPECT_TRUE(ledger.supersededFor(start));
  const auto stop = ledger.beginStop([](const ChannelAnswer&) {});
  EXPECT_TRUE(ledger.stopIsCurrent(stop));
  EXPECT_EQ(ledger.takeStopResults().size(), 1);
  EXPECT_FALSE(ledger.stopIsCurrent(stop));
  EXPECT_FALSE(ledger.operationRuns(false));
}

TEST_F(TunnelLedgerTest, ANewerStartTakesOverOnlyOnceItChangesTheSystem) {
  const auto older = ledger.beginStart(provider, 1);
  ledger.beginChangingSystem();
  ledger.stopPreparing();
  const auto newer = ledger.beginStart(provider, 2);
  // Still preparing: it may yet fail before touching anything, so what the older start left in
  // motion goes on for it.
  EXPECT_FALSE(ledger.isLatestStart(older));
  EXPECT_FALSE(ledger.supersededFor(older));
  ledger.beginChangingSystem();
  EXPECT_TRUE(ledger.supersededFor(older));
  EXPECT_FALSE(ledger.supersededFor(newer));
}

TEST_F(TunnelLedgerTest, AStartWaitingBehindAStopIsReplacedByANewerOneAndKeepsTheOffItFound) {
  shared->set(kManualStopKey, true);
  ledger.beginStop([](const ChannelAnswer&) {});
  QStringList answered;
  EXPECT_FALSE(ledger.queueStart(
      false, QStringLiteral("singbox"), [&](const ChannelAnswer&) { answered << "first"; }, 1));
  // Queueing clears the shared off; the stop still honours the one the first queued start found.
  shared->set(kManualStopKey, false);
  EXPECT_TRUE(ledger.manualStopStands());
  const ResultCallback replaced = ledger.queueStart(
      true, QStringLiteral("xhttp"), [&](const ChannelAnswer&) { answered << "second"; }, 2);
  ASSERT_TRUE(replaced);
  replaced(ChannelAnswer::failed(QStringLiteral("SUPERSEDED"), {}));
  EXPECT_EQ(answered, QStringList{"first"});
  ASSERT_NE(ledger.queuedStart(), nullptr);
  EXPECT_EQ(ledger.queuedStart()->mode, QStringLiteral("xhttp"));
  EXPECT_TRUE(ledger.queuedStart()->manualStopBefore);
  // Nothing else may run meanwhile.
  EXPECT_TRUE(ledger.refusesProtectionChange());
  EXPECT_TRUE(ledger.startRunsOrWaits());
}

}  // namespace
}  // namespace kivo::testing
