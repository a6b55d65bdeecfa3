// Activation with an invite code: the answers of the activation exchange, what a success stores,
// what a failure leaves, and one activation at a time.

#include <functional>

#include "app/l10n/app_localizations.h"
#include "app/l10n/display_strings.h"
#include "tests/app/account_fixture.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

TEST_F(AccountTest, FailedActivationsReportTheirTextAndKeepNoAccount) {
  // Each case feeds the fake either an answer or a failure text, then names the error the model
  // keeps and the sentence the screen shows for it.
  struct Case {
    const char* name;
    std::optional<Json> answer;      // what the exchange answers...
    std::optional<QString> failure;  // ...or the text it fails with
    QString activationError;
    QString shown;  // the English sentence of the activation screen
  };
  Json withoutAddress = Json::object();
  withoutAddress["name"] = "bob";
  Json addressNotText = Json::object();
  addressNotText["subscription_url"] = 42;
  Json ftpAddress = Json::object();
  ftpAddress["subscription_url"] = "ftp://panel.test/subs/X/config.json";
  // The model's error is the failure text without the "Exception: " prefix; a status text the
  // display layer does not know, and every malformed answer, is shown as a fixed sentence.
  const std::vector<Case> cases = {
      {"unknown code (404)", std::nullopt, "Exception: Invalid activation code",
       "Invalid activation code", "Invalid activation code"},
      {"disabled account (403)", std::nullopt, "Exception: Account is disabled",
       "Account is disabled", "Account is disabled"},
      {"expired code (410)", std::nullopt, "Exception: Activation code expired",
       "Activation code expired", "Activation code expired"},
      {"other status", std::nullopt, "Exception: Activation failed: 500", "Activation failed: 500",
       "Could not activate. Please try again."},
      {"certificate failure", std::nullopt,
       "Exception: TLS validation failed for activation endpoint.",
       "TLS validation failed for activation endpoint.",
       "Could not verify the server certificate."},
      {"answer without address", withoutAddress, std::nullopt,
       "Invalid activation response: missing subscription_url", "Invalid activation code"},
      {"address of another type", addressNotText, std::nullopt,
       "Invalid activation response: subscription_url is not text", "Invalid activation code"},
      {"address the model refuses", ftpAddress, std::nullopt,
       "Invalid activation response: unusable subscription_url", "Invalid activation code"},
  };
  startModel();
  const AppLocalizations& english = lookupAppLocalizations(QStringLiteral("en"));
  int code = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh code per case (CODE1, CODE2, ...) makes each request address distinct, so checking
    // the last request proves this case reached the exchange.
    const QString invite = QStringLiteral("CODE%1").arg(++code);
    FakeAccountSubscriptionService::Activation activation;
    activation.answer = c.answer;
    // The fake throws Exception(text): its message is the text without the prefix.
    if (c.failure) activation.failure = c.failure->mid(QStringLiteral("Exception: ").size());
    // The entry is keyed by the exact address the model is expected to request for this code.
    accounts->activations[activationUrl(invite)] = activation;

    run(model().activateWithCode(invite));

    EXPECT_EQ(accounts->activationRequests.last(), activationUrl(invite));
    EXPECT_FALSE(model().activating());
    EXPECT_EQ(model().activationError(), c.activationError);
    EXPECT_EQ(displayError(english, *model().activationError(), ErrorContext::activation), c.shown);
    EXPECT_FALSE(model().isActivated());
    EXPECT_EQ(model().userName(), "");
  }
  // One "activation_failed" report per case, and the report's message keeps the "Exception: "
  // prefix that the model's error drops.
  const auto reports = eventsNamed("activation_failed");
  ASSERT_EQ(reports.size(), cases.size());
  EXPECT_EQ(reports[0]["message"], "Exception: Invalid activation code");
  // A failed activation never fetches a document for an address it did not get.
  EXPECT_TRUE(accounts->fetched.filter(QStringLiteral("ftp:")).isEmpty());
}

TEST_F(AccountTest, SuccessStoresTheAddressAndTheName) {
  startModel();
  offerAccount(QStringLiteral("5E0C7D1F"), QStringLiteral("alice"));
  accounts->activations[activationUrl(QStringLiteral("BAD"))] = {};
  run(model().activateWithCode(QStringLiteral("BAD")));
  // An earlier failed activation leaves an error, which the successful one below must clear.
  ASSERT_TRUE(model().activationError());

  run(model().activateWithCode(QStringLiteral("5E0C7D1F")));

  VpnState& s = model();
  EXPECT_TRUE(s.isActivated());
  EXPECT_EQ(s.subscriptionUrl(), kNewAccountUrl);
  EXPECT_EQ(s.userName(), "alice");
  EXPECT_EQ(s.activationError(), std::nullopt);
  EXPECT_FALSE(s.activating());
  // The address and the name are stored both in the app's preferences and in the host's shared
  // defaults.
  EXPECT_EQ(prefs->getString(QStringLiteral("subscription_url")), kNewAccountUrl);
  EXPECT_EQ(prefs->getString(QStringLiteral("user_name")), QStringLiteral("alice"));
  EXPECT_EQ(backend->sharedDefaults[QStringLiteral("subscription_url")], kNewAccountUrl);
  EXPECT_EQ(backend->sharedDefaults[QStringLiteral("user_name")], "alice");

  const auto completed = eventsNamed("activation_completed");
  ASSERT_EQ(completed.size(), 1u);
  // The completion event carries the user name as its "user_id" field.
  EXPECT_EQ(completed[0]["fields"]["user_id"], "alice");
  ASSERT_EQ(eventsNamed("subscription_url_updated").size(), 1u);
  EXPECT_EQ(eventsNamed("subscription_url_updated")[0]["fields"]["configured"], true);
  const QStringList lines = logLines();
  // The log names the code's length, eight for "5E0C7D1F", and the new user.
  EXPECT_TRUE(lines.contains(QStringLiteral("activating with code (length=8)")));
  EXPECT_TRUE(lines.contains(QStringLiteral("activation complete — user=alice")));
  // The code itself is never logged.
  EXPECT_TRUE(lines.filter(QStringLiteral("5E0C7D1F")).isEmpty());
}

TEST_F(AccountTest, TheSecondVersionDocumentIsFetchedOnlyWhenTheFirstOffersNoMethods) {
  // Each case says whether the first document lists "available_methods" and which addresses are
  // fetched, in order, during the activation.
  struct Case {
    const char* name;
    bool firstListsMethods;
    QStringList fetched;
  };
  // The address change itself refreshes the offered methods from the second-version document,
  // so that one is always fetched once after the first.
  const std::vector<Case> cases = {
      {"methods listed", true, {kNewAccountUrl, kNewAccountXhttpUrl}},
      {"no methods listed", false, {kNewAccountUrl, kNewAccountXhttpUrl, kNewAccountXhttpUrl}},
  };
  startModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the address first makes every case's activation a real switch from no account.
    run(model().setSubscriptionUrl(QString()));
    offerAccount(QStringLiteral("CODE"));
    // offerAccount served this document afresh, so the erase affects only this case.
    if (!c.firstListsMethods) accounts->documents[kNewAccountUrl].erase("available_methods");
    // Only the fetches made by the activation below are compared.
    accounts->fetched.clear();

    run(model().activateWithCode(QStringLiteral("CODE")));

    EXPECT_EQ(model().activationError(), std::nullopt);
    EXPECT_EQ(accounts->fetched, c.fetched);
  }
}

TEST_F(AccountTest, AFailingDocumentFetchKeepsThePreviousAccount) {
  // The model starts with an active account under kSubscriptionUrl, and the name "old" is seeded
  // before it starts.
  activate();
  prefs->seed(QStringLiteral("user_name"), QStringLiteral("old"));
  startModel();
  offerAccount(QStringLiteral("CODE"));
  // Without the new account's document the fetch fails with the fake's "no document for" text,
  // which becomes the activation error.
  accounts->documents.erase(kNewAccountUrl);

  run(model().activateWithCode(QStringLiteral("CODE")));

  EXPECT_EQ(model().activationError(), "no document for " + kNewAccountUrl);
  EXPECT_EQ(model().subscriptionUrl(), kSubscriptionUrl);
  EXPECT_EQ(model().userName(), "old");
  EXPECT_EQ(prefs->getString(QStringLiteral("subscription_url")), kSubscriptionUrl);
}

// A failed activation, whether refused early or after part of the switch, must leave every stored
// value, the offered methods and the host's copy as they were for the old account.
TEST_F(AccountTest, AnActivationIsWhollyTheNewAccountOrWhollyTheOldOne) {
  struct Case {
    // Each case arranges one failure after offerAccount has re-served both documents, so an
    // earlier case's edit never carries over.
    const char* name;
    std::function<void()> arrange;
    QString activationError;
  };
  const std::vector<Case> cases = {
      {"offered methods not a list",
       [this] { accounts->documents[kNewAccountUrl]["available_methods"] = "direct"; },
       "Invalid subscription config: available_methods must be a list"},
      {"second document offers nothing supported",
       [this] {
         accounts->documents[kNewAccountUrl].erase("available_methods");
         accounts->documents[kNewAccountXhttpUrl]["available_methods"] = Json::array({"grpc"});
       },
       "Invalid subscription config: available_methods must include at least one supported "
       "method"},
      // A step after the switch fails: everything switched so far is put back.
      {"name cannot be stored",
       [this] { prefs->failNextWriteOf(QStringLiteral("user_name"), QStringLiteral("disk full")); },
       "disk full"},
  };
  activate();
  prefs->seed(QStringLiteral("user_name"), QStringLiteral("old"));
  // The old account's sync state is seeded so the test can show that a failed switch leaves it
  // untouched.
  prefs->seed(QStringLiteral("settings_dirty"), true);
  prefs->seed(QStringLiteral("settings_synced_at"), QStringLiteral("t1"));
  startModel();
  // The methods offered before any attempt, which every failed case must leave unchanged.
  const QStringList methodsBefore = VpnStateAccountTestAccess::availableMethods(model());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offerAccount(QStringLiteral("CODE"), QStringLiteral("alice"));
    c.arrange();

    run(model().activateWithCode(QStringLiteral("CODE")));

    VpnState& s = model();
    EXPECT_EQ(s.activationError(), c.activationError);
    EXPECT_EQ(s.subscriptionUrl(), kSubscriptionUrl);
    EXPECT_EQ(s.userName(), "old");
    EXPECT_EQ(VpnStateAccountTestAccess::availableMethods(s), methodsBefore);
    EXPECT_EQ(prefs->getString(QStringLiteral("subscription_url")), kSubscriptionUrl);
    EXPECT_EQ(prefs->getString(QStringLiteral("user_name")), QStringLiteral("old"));
    EXPECT_EQ(prefs->getBool(QStringLiteral("settings_dirty")), true);
    EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), QStringLiteral("t1"));
    // The host's copy names the old account too (when the mirror ran at all).
    const auto mirrored = backend->sharedDefaults.find(QStringLiteral("subscription_url"));
    if (mirrored != backend->sharedDefaults.end()) {
      EXPECT_EQ(mirrored->second, kSubscriptionUrl);
    }
    EXPECT_NE(backend->sharedDefaults[QStringLiteral("user_name")], "alice");
    EXPECT_FALSE(s.activating());
  }
  // A malformed answer is refused before anything is switched: the host never sees the new
  // address.
  EXPECT_EQ(eventsNamed("subscription_url_updated").size(), 1u);
}

// Switching accounts drops the previous account's pending settings edit and its sync stamp.
TEST_F(AccountTest, AnotherAccountStartsWithoutThePreviousAccountsSyncState) {
  activate();
  prefs->seed(QStringLiteral("settings_dirty"), true);
  // The old account's sync stamp is later than the stamp the new account's settings carry below.
  prefs->seed(QStringLiteral("settings_synced_at"), QStringLiteral("2099-01-01"));
  startModel();
  // The previous account's edit waits for its push.
  VpnStateTestAccess::scheduleSettingsPush(model());
  offerAccount(QStringLiteral("CODE"));

  run(model().activateWithCode(QStringLiteral("CODE")));

  ASSERT_EQ(model().subscriptionUrl(), kNewAccountUrl);
  // The switch removes both sync keys rather than resetting them, so they read as absent.
  EXPECT_EQ(prefs->getBool(QStringLiteral("settings_dirty")), std::nullopt);
  EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), std::nullopt);
  EXPECT_FALSE(VpnStateTestAccess::settingsPushArmed(model()));
  // Ten seconds of scheduler time pass, so a push still armed from the old account would have run
  // by now.
  scheduler.advance(10'000);
  EXPECT_TRUE(accounts->pushes.empty()) << "the old account's edits reach no panel";

  // The new account's organisation settings are not held back by the old stamp.
  Json settings = Json::object();
  settings["settings_updated_at"] = "2026-01-01";
  settings["ai_bypass"] = false;
  Json document = Json::object();
  document["_kivo_settings"] = settings;
  // The new account's settings turn the AI bypass off, which shows they were applied despite
  // carrying the older stamp.
  run(VpnStateAccountTestAccess::applyRemoteSettings(model(), document));
  EXPECT_FALSE(model().aiBypass());

  // Setting the same address again is no switch.
  prefs->seed(QStringLiteral("settings_dirty"), true);
  run(model().setSubscriptionUrl(kNewAccountUrl));
  // The dirty flag survives because setting the current address again clears no sync state.
  EXPECT_EQ(prefs->getBool(QStringLiteral("settings_dirty")), true);
}

TEST_F(AccountTest, OneActivationAtATime) {
  startModel();
  offerAccount(QStringLiteral("CODE"));
  // A one-second delay keeps the first activation waiting on the exchange while the second one is
  // tried.
  accounts->activationDelayMs = 1000;
  int notifications = 0;
  model().addListener([&] { ++notifications; });

  auto first = observeTask(model().activateWithCode(QStringLiteral("CODE")));
  scheduler.runUntilIdle();
  EXPECT_TRUE(model().activating());
  // The listener has heard at least one change, the move into the activating state.
  EXPECT_GE(notifications, 1);
  auto second = observeTask(model().activateWithCode(QStringLiteral("CODE")));
  scheduler.runUntilIdle();
  // The second call finishes at once while the first is still pending.
  EXPECT_TRUE(second.isDone());
  EXPECT_FALSE(first.isDone());

  driveUntilDone(scheduler, first);
  // Only the first call reached the exchange, and that call completed the activation.
  EXPECT_EQ(accounts->activationRequests.size(), 1);
  EXPECT_FALSE(model().activating());
  EXPECT_TRUE(model().isActivated());
}

TEST_F(AccountTest, TheCodeIsOnePathSegmentOfTheActivationAddress) {
  startModel();
  // The code's "/", "?" and "#" must be percent-encoded, so the code can neither climb the path
  // nor start a query or fragment.
  run(model().activateWithCode(QStringLiteral("AB/../X?Y#Z")));
  ASSERT_EQ(accounts->activationRequests.size(), 1);
  EXPECT_EQ(accounts->activationRequests[0], activationUrl(QStringLiteral("AB%2F..%2FX%3FY%23Z")));
  const QUrl sent(accounts->activationRequests[0]);
  // The fully encoded path keeps the code as one segment after "/activate/": "AB/../X?Y#Z" becomes
  // "AB%2F..%2FX%3FY%23Z".
  EXPECT_EQ(sent.path(QUrl::FullyEncoded), QStringLiteral("/activate/AB%2F..%2FX%3FY%23Z"));
  EXPECT_FALSE(sent.hasQuery());
  EXPECT_FALSE(sent.hasFragment());
}

}  // namespace
}  // namespace kivo
