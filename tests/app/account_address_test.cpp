// The subscription address: the second-version address, setting an address, the offered methods
// of the second-version document and the organisation's settings object of a subscription.

#include "app/state/subscription_url.h"
#include "tests/app/account_fixture.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;
using Access = VpnStateAccountTestAccess;

// One table for the two derived forms of an address: the second-version address (or the text
// of its failure) and the form log lines show, with the token shortened.
TEST(SubscriptionAddressForms, SecondVersionAndLogForm) {
  // The two failure texts the derivation throws, as Error::text() gives them, with the "Exception:
  // " prefix.
  const QString cannotDerive =
      QStringLiteral("Exception: Invalid subscription URL: cannot derive XHTTP config URL");
  const QString emptyToken =
      QStringLiteral("Exception: Invalid subscription URL: empty user token");
  // Tokens longer than eight characters are logged as their first and last four characters, so
  // "0123456789" becomes "0123...6789".
  const struct {
    QString address;
    QString secondVersion;
    QString logForm;
  } cases[] = {
      {"https://panel.test/subs/abc/config.json", "https://panel.test/subs/v2/abc/config.json",
       "https://panel.test/subs/abc/config.json"},
      // Port, query and fragment survive both forms.
      {"https://panel.test:9443/subs/abc/config.json?x=1#top",
       "https://panel.test:9443/subs/v2/abc/config.json?x=1#top",
       "https://panel.test:9443/subs/abc/config.json?x=1#top"},
      {"https://panel.test:9443/subs/0123456789/config.json?x=1&y=2#top",
       "https://panel.test:9443/subs/v2/0123456789/config.json?x=1&y=2#top",
       "https://panel.test:9443/subs/0123...6789/config.json?x=1&y=2#top"},
      {"https://panel.test/base/subs/abc/config.json",
       "https://panel.test/base/subs/v2/abc/config.json",
       "https://panel.test/base/subs/abc/config.json"},
      {"https://panel.test/subs/abc/config.json/extra",
       "https://panel.test/subs/v2/abc/config.json",
       "https://panel.test/subs/abc/config.json/extra"},
      // Second-version addresses: the token follows "v2"; 8 characters stay whole.
      {"https://panel.test/subs/v2/abc/config.json", "https://panel.test/subs/v2/abc/config.json",
       "https://panel.test/subs/v2/abc/config.json"},
      {"https://p.test/subs/v2/0123456789/config.json",
       "https://p.test/subs/v2/0123456789/config.json",
       "https://p.test/subs/v2/0123...6789/config.json"},
      {"https://p.test/subs/01234567/config.json", "https://p.test/subs/v2/01234567/config.json",
       "https://p.test/subs/01234567/config.json"},
      {"https://panel.test/subs/v2/abc", cannotDerive, "https://panel.test/subs/v2/abc"},
      {"https://panel.test/subs/abc/other.json", cannotDerive,
       "https://panel.test/subs/abc/other.json"},
      {"https://panel.test/subs/abc", cannotDerive, "https://panel.test/subs/abc"},
      // No "subs" segment: the address as the URI library prints it, query kept.
      {"https://panel.test/other/abc/config.json?k=v", cannotDerive,
       "https://panel.test/other/abc/config.json?k=v"},
      {"https://panel.test/subs/config.json", emptyToken, "https://panel.test/subs/conf...json"},
      {"", cannotDerive, "(empty)"},
      {"https://panel.test:99999/subs/abc/config.json", cannotDerive, "(invalid)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    QString derived;
    try {
      // Derivation inserts "v2" after "subs" and ends the path at "config.json", so a trailing
      // "/extra" is dropped.
      derived = _xhttpSubscriptionUrl(c.address);
    } catch (const Error& error) {
      // A failing derivation throws, and its text is compared in the same column as a derived
      // address.
      derived = error.text();
    }
    EXPECT_EQ(derived, c.secondVersion);
    // The log form needs no valid token: "subs/config.json" logs its last segment shortened to
    // "conf...json", an empty address logs "(empty)" and an out-of-range port "(invalid)".
    EXPECT_EQ(_redactSubscriptionUrl(c.address), c.logForm);
  }
  // Acceptance checks only scheme and host: empty text is accepted, the scheme is matched without
  // regard to case, and ftp or a missing host is refused.
  EXPECT_TRUE(isAcceptableSubscriptionUrl(QString()));
  EXPECT_TRUE(isAcceptableSubscriptionUrl(QStringLiteral("HTTPS://p.test/x")));
  EXPECT_FALSE(isAcceptableSubscriptionUrl(QStringLiteral("ftp://p.test/x")));
  EXPECT_FALSE(isAcceptableSubscriptionUrl(QStringLiteral("https:///x")));
}

TEST_F(AccountTest, RefusedAddressesChangeNothing) {
  // Each refused address, with the scheme and host presence its warning event must report.
  struct Case {
    QString url;
    std::string scheme;
    bool hasHost;
  };
  activate();
  startModel();
  const std::vector<Case> cases = {
      {"ftp://panel.test/subs/abc/config.json", "ftp", true},
      {"https:///subs/abc/config.json", "https", false},
      {"http://[::1/subs", "(unparseable)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    run(model().setSubscriptionUrl(c.url));
    // Neither the model nor the stored preference moves off the active account.
    EXPECT_EQ(model().subscriptionUrl(), kSubscriptionUrl);
    EXPECT_EQ(prefs->getString(QStringLiteral("subscription_url")), kSubscriptionUrl);
  }
  // No refusal clears the host's runtime state.
  EXPECT_EQ(backend->callCount(QStringLiteral("clearRuntimeState")), 0);
  const auto rejected = eventsNamed("subscription_url_rejected");
  ASSERT_EQ(rejected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rejected[i]["level"], "warning");
    // An address that does not parse reports the scheme "(unparseable)" and no host.
    EXPECT_EQ(rejected[i]["fields"]["scheme"], cases[i].scheme);
    EXPECT_EQ(rejected[i]["fields"]["has_host"], cases[i].hasHost);
  }
  // No refused address counts as an update.
  EXPECT_TRUE(eventsNamed("subscription_url_updated").empty());
}

TEST_F(AccountTest, AnEmptyAddressEndsTheAccountAndResetsTheOfferedMethods) {
  activate();
  // Only "direct" is offered, so the reset to the default list is visible.
  prefs->seed(QStringLiteral("available_methods"), QStringList{QStringLiteral("direct")});
  // Without the second-version document the start-up refresh cannot replace the seeded list.
  subscriptions->documents.erase(kXhttpUrl);
  startModel();
  ASSERT_EQ(Access::availableMethods(model()), QStringList{QStringLiteral("direct")});
  // Clearing the record shows that ending the account fetches nothing.
  accounts->fetched.clear();

  run(model().setSubscriptionUrl(QString()));

  EXPECT_FALSE(model().isActivated());
  EXPECT_EQ(prefs->getString(QStringLiteral("subscription_url")), QString());
  // Ending the account restores the default offer of "direct" and "xhttp", both in memory and in
  // the preferences.
  EXPECT_EQ(Access::availableMethods(model()), (QStringList{"direct", "xhttp"}));
  EXPECT_EQ(prefs->getStringList(QStringLiteral("available_methods")),
            (QStringList{"direct", "xhttp"}));
  EXPECT_TRUE(accounts->fetched.isEmpty());
  // The host's engine payloads of the old account are cleared while no tunnel runs.
  EXPECT_EQ(backend->callCount(QStringLiteral("clearRuntimeState")), 1);
  const auto updated = eventsNamed("subscription_url_updated");
  ASSERT_EQ(updated.size(), 1u);
  // The update event reports the account as no longer configured.
  EXPECT_EQ(updated[0]["fields"]["configured"], false);
}

TEST_F(AccountTest, OfferedMethodsComeFromTheSecondVersionDocument) {
  // Each case sets the account address and a script run after start-up, then gives the refresh's
  // result, the methods it leaves and the event it must add, if any.
  struct Case {
    const char* name;
    QString account;
    std::function<void()> script;
    bool result;
    QStringList methods;
    const char* event;
  };
  Json cached = fixture("xhttp_minimal.json");
  // The stored-copy case serves a document marked "_warning"; its methods are applied, yet the
  // refresh reports false.
  cached["_warning"] = "offline copy";
  const QString other = QStringLiteral("https://panel.test/other/abc/config.json");
  const std::vector<Case> cases = {
      {"live document", kSubscriptionUrl, [] {}, true, {"direct", "xhttp"}, nullptr},
      {"stored copy",
       kSubscriptionUrl,
       [&] { accounts->documents[kXhttpUrl] = cached; },
       false,
       {"direct", "xhttp"},
       nullptr},
      {"fetch failure",
       kSubscriptionUrl,
       [&] { accounts->fetchFailure = QStringLiteral("offline"); },
       false,
       {"direct"},
       "available_methods_refresh_failed"},
      {"address without token",
       other,
       [] {},
       false,
       {"direct"},
       "available_methods_refresh_skipped"},
      {"no account", QString(), [] {}, false, {"direct"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh state with only "direct" offered.
    state.reset();
    accounts->fetchFailure.reset();
    accounts->documents[kXhttpUrl] = fixture("xhttp_minimal.json");
    prefs->seed(QStringLiteral("subscription_url"), c.account);
    prefs->seed(QStringLiteral("available_methods"), QStringList{QStringLiteral("direct")});
    prefs->seed(QStringLiteral("start_on_startup"), false);
    // Fetches fail during start-up so the model's own refresh cannot change the seeded methods;
    // the failure is lifted before the refresh under test.
    accounts->fetchFailure = QStringLiteral("not during start-up");
    startModel();
    accounts->fetchFailure.reset();
    c.script();
    // Counting beforehand lets the check require exactly one new event.
    const size_t eventsBefore = c.event ? eventsNamed(c.event).size() : 0;

    // An address whose second-version form cannot be derived skips the fetch with
    // "available_methods_refresh_skipped", and no account gives false without any event.
    EXPECT_EQ(runTask(scheduler, Access::refreshAvailableMethods(model())), c.result);
    EXPECT_EQ(Access::availableMethods(model()), c.methods);
    // Whatever the outcome, no refresh is left counted as in flight.
    EXPECT_EQ(Access::methodsRefreshesInFlight(model()), 0);
    if (c.event) {
      EXPECT_EQ(eventsNamed(c.event).size(), eventsBefore + 1);
    }
  }
}

TEST_F(AccountTest, AResultForAnAddressNoLongerCurrentIsDropped) {
  activate();
  prefs->seed(QStringLiteral("available_methods"), QStringList{QStringLiteral("direct")});
  accounts->fetchFailure = QStringLiteral("not during start-up");
  startModel();
  accounts->fetchFailure.reset();
  // A one-second fetch delay keeps the refresh pending while the account switches.
  accounts->fetchDelayMs = 1000;

  auto refresh = observeTask(Access::refreshAvailableMethods(model()));
  scheduler.runUntilIdle();
  EXPECT_EQ(Access::methodsRefreshesInFlight(model()), 1);
  // Switching the account mid-flight makes the address the refresh fetched for stale.
  static_cast<void>(AccountStatePeer::of(model()).switchTo(kNewAccountUrl));
  driveUntilDone(scheduler, refresh);

  // A stale result reports false and leaves the seeded methods in place; the in-flight count still
  // returns to zero.
  EXPECT_FALSE(refresh.value());
  EXPECT_EQ(Access::availableMethods(model()), QStringList{QStringLiteral("direct")});
  EXPECT_EQ(Access::methodsRefreshesInFlight(model()), 0);
}

TEST_F(AccountTest, TheOrganisationSettingsObjectOfASubscription) {
  startModel();
  // Returns empty text when the document is applied and the error text when applying throws.
  const auto apply = [&](const char* text) -> QString {
    try {
      run(Access::applyRemoteSettings(model(), Json::parse(text)));
      return QString();
    } catch (const Error& error) {
      return error.text();
    }
  };
  struct Case {
    const char* document;
    QString failure;
    QStringList remoteDomains;
  };
  const QStringList listed{"example.com", "foo.org"};
  // The cases run in order on one model, so each expects the list left by the one before it.
  const std::vector<Case> cases = {
      {R"({"outbounds": []})", QString(), {}},
      {R"({"_kivo_settings": {"ai_bypass_domains": ["Example.COM", "https://foo.org/a/b",
                                                    "not a domain", 5]}})",
       QString(), listed},
      // Anything but a list keeps the previous list.
      {R"({"_kivo_settings": {"ai_bypass_domains": "bar.org"}})", QString(), listed},
      {R"({"_kivo_settings": {}})", QString(), listed},
      {R"({"_kivo_settings": ["ai_bypass_domains"]})",
       "Exception: Invalid subscription config: _kivo_settings must be an object", listed},
      {R"({"_kivo_settings": {"ai_bypass_domains": []}})", QString(), {}},
  };
  int applied = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(apply(c.document), c.failure);
    // A failure keeps the previous list, and an empty list clears it.
    EXPECT_EQ(Access::remoteAiBypassDomains(model()), c.remoteDomains);
    if (c.failure.isEmpty()) ++applied;
  }
  // Five of the six documents apply, the one with no settings object included, so five log lines
  // are expected.
  EXPECT_EQ(logLines().count(QStringLiteral("remote settings applied")), applied);
}

}  // namespace
}  // namespace kivo
