// Activation links forwarded by the host: held until start-up has restored the account, then
// activating at once without an account or asking "Switch account?" with one.

#include "tests/app/account_fixture.h"

namespace kivo {
namespace {

using Reply = FakeVpnBackend::Reply;

// Fixture for links that the host forwards to the app, both while start-up runs and afterwards; it
// also reads back the prompt events the model records for them.
class AccountLinksTest : public AccountTest {
 protected:
  // Starts init and keeps it before the account is restored while `links` arrive.
  void startWithLinksDuringStartUp(const QStringList& links) {
    // This reply for the language write is what keeps init unfinished after the first runUntilIdle
    // (asserted below), so the links are delivered while start-up is still under way.
    backend->setReply(QStringLiteral("setSharedDefault/app_language"), Reply::of(true, 1000));
    auto init = observeTask(model().init());
    // Links are queued on the backend in the given order, which lets a test check that only the
    // last one is acted on.
    for (const QString& link : links) backend->deepLinks.add(link);
    scheduler.runUntilIdle();
    // Init must still be pending and no activation may have been sent yet: the links are held, not
    // dropped or acted on early.
    ASSERT_FALSE(init.isDone());
    EXPECT_TRUE(accounts->activationRequests.isEmpty());
    // 60'000 bounds how far virtual time may be driven while waiting for init to finish.
    driveUntilDone(scheduler, init, 60'000);
    ASSERT_TRUE(model().initialized());
    // The held link is replayed only after init completes, so this extra idle run is what lets
    // that replay happen before the test checks.
    scheduler.runUntilIdle();
  }

  // Returns the activation_link_action field of each activation_link_prompt event, in the order
  // they were logged; it is empty when no prompt was recorded.
  std::vector<std::string> linkActions() {
    std::vector<std::string> actions;
    for (const Json& record : eventsNamed("activation_link_prompt")) {
      actions.push_back(record["fields"]["activation_link_action"].get<std::string>());
    }
    return actions;
  }
};

// With "first" and then "second" held, only the later link is replayed. It arrives lower-case as
// "second" and is requested as "SECOND", so the code is upper-cased before the activation URL is
// built.
TEST_F(AccountLinksTest, OnlyTheLastLinkBeforeStartUpIsReplayed) {
  offerAccount(QStringLiteral("SECOND"));
  startWithLinksDuringStartUp({QStringLiteral("first"), QStringLiteral("second")});
  EXPECT_EQ(accounts->activationRequests, QStringList{activationUrl(QStringLiteral("SECOND"))});
  EXPECT_TRUE(model().isActivated());
  EXPECT_EQ(model().userName(), "alice");
}

// An account is already active here, so the held link must become a pending code and not trigger
// an activation.
TEST_F(AccountLinksTest, AHeldLinkAsksBeforeSwitchingAnActiveAccount) {
  activate();
  offerAccount(QStringLiteral("NEWCODE"));
  int notifications = 0;
  model().addListener([&] { ++notifications; });
  startWithLinksDuringStartUp({QStringLiteral("newcode")});

  EXPECT_EQ(model().pendingActivationCode(), QStringLiteral("NEWCODE"));
  EXPECT_TRUE(accounts->activationRequests.isEmpty());
  // The current subscription URL is unchanged; the switch waits for the user's answer.
  EXPECT_EQ(model().subscriptionUrl(), kSubscriptionUrl);
  EXPECT_EQ(linkActions(), std::vector<std::string>{"prompted"});
  // The prompt reaches listeners, which is how the UI learns it has a question to show.
  EXPECT_GT(notifications, 0);
}

// The model is started before the link arrives, so this covers a link received after start-up,
// with no account active.
TEST_F(AccountLinksTest, ALinkWithoutAnAccountActivatesAtOnce) {
  startModel();
  offerAccount(QStringLiteral("CODE"));
  backend->deepLinks.add(QStringLiteral("code"));
  // One second of virtual time is enough for the link to be read and acted on.
  scheduler.advance(1000);
  EXPECT_EQ(accounts->activationRequests, QStringList{activationUrl(QStringLiteral("CODE"))});
  EXPECT_TRUE(model().isActivated());
  EXPECT_EQ(model().pendingActivationCode(), std::nullopt);
  // No prompt event is logged because there was nothing to switch away from.
  EXPECT_TRUE(linkActions().empty());
}

// confirm is the answer given, action is the second prompt event expected, and switched tells
// whether an activation request and the new subscription URL follow.
struct ResolveCase {
  bool confirm;
  std::string action;
  bool switched;
};

// Makes gtest print a case by its action name instead of its raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.action; }

class AccountResolveTest : public AccountLinksTest,
                           public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(AccountResolveTest, ThePendingLinkIsConfirmedOrDeclined) {
  const ResolveCase& c = GetParam();
  activate();
  startModel();
  offerAccount(QStringLiteral("NEWCODE"));

  // Nothing waits yet: resolving does nothing.
  run(model().resolvePendingActivation(true));
  // Resolving with nothing pending records no event, so the pending code is the only thing that
  // produces "confirmed" or "declined".
  EXPECT_TRUE(linkActions().empty());

  // Sent already upper-case; the pending code below must match it exactly.
  backend->deepLinks.add(QStringLiteral("NEWCODE"));
  scheduler.runUntilIdle();
  ASSERT_EQ(model().pendingActivationCode(), QStringLiteral("NEWCODE"));

  // Either answer clears the pending code, as the next check shows.
  run(model().resolvePendingActivation(c.confirm));
  EXPECT_EQ(model().pendingActivationCode(), std::nullopt);
  EXPECT_EQ(linkActions(), (std::vector<std::string>{"prompted", c.action}));
  // Only a confirmation sends the activation: 1 request when switching, 0 when declining.
  EXPECT_EQ(accounts->activationRequests.size(), c.switched ? 1 : 0);
  EXPECT_EQ(model().subscriptionUrl(), c.switched ? kNewAccountUrl : kSubscriptionUrl);
  // Declining is not treated as an activation failure.
  EXPECT_EQ(model().activationError(), std::nullopt);
}

// Test names come from the action, giving "declined" and "confirmed".
INSTANTIATE_TEST_SUITE_P(Answers, AccountResolveTest,
                         ::testing::Values(ResolveCase{false, "declined", false},
                                           ResolveCase{true, "confirmed", true}),
                         [](const auto& info) { return info.param.action; });

}  // namespace
}  // namespace kivo
