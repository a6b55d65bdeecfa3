// The app-update controller: the policy taken from network documents, stored and restored at the
// next launch, corrupt records, a deadline that passes, the soft prompt's dismissal, the update
// and support links, a failing install-information load, the update check and the resume refresh.

#include <QUrl>

#include "app/services/deployment.h"
#include "engine/plugins/url_opener.h"
#include "engine/text.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// Millisecond spans for the scheduler clock. For example, `kDayMs` is 86,400,000.
constexpr qint64 kHourMs = 3600LL * 1000;
constexpr qint64 kDayMs = 24 * kHourMs;

// The tests read and seed these preference keys directly, so they must match the keys the model
// uses.
const QString kPolicyKey = QStringLiteral("app_update_policy_v1");
const QString kDismissedKey = QStringLiteral("app_update_prompt_dismissed_v1");
const QString kGatedBuildKey = QStringLiteral("app_update_gated_build_v1");

QString releaseUrl(qint64 build) {
  return QStringLiteral("https://") + QString::fromLatin1(kDeploymentWebHost) +
         QStringLiteral("/static/releases/kivo-") + QString::number(build) + QStringLiteral(".dmg");
}

// A macos/download target for `latest`, with further members.
Json downloadTarget(qint64 latest, const Json& extra = Json::object()) {
  // `update` merges `extra` into the target, with `extra` winning on shared keys.
  // `downloadTarget(110, {{"minimum_build", 105}})` gives `latest_build` 110, the release url and
  // `minimum_build` 105.
  Json target = {{"latest_build", latest}, {"url", utf8(releaseUrl(latest))}};
  target.update(extra);
  return target;
}

Json policyOf(const Json& target, qint64 revision = 1) {
  // The revision defaults to 1. It is reported back as `policy_revision` when the policy is
  // applied.
  return Json{{"schema", 1}, {"revision", revision}, {"targets", {{"macos/download", target}}}};
}

// Against the installed build 100, a minimum of 105 makes 110 required (revision 7). A recommended
// build of 105 makes it only recommended.
Json required110() { return policyOf(downloadTarget(110, {{"minimum_build", 105}}), 7); }
Json recommended110() { return policyOf(downloadTarget(110, {{"recommended_build", 105}})); }

QCoro::Task<AppInstallInfo> answerInstallInfo(Scheduler& scheduler, AppInstallInfo info,
                                              qint64 delayMs, std::optional<QString> failure) {
  // The delay runs first, so a failure in the timeout case would still come only after `delayMs`.
  if (delayMs > 0) co_await sleep(scheduler, delayMs);
  if (failure) throw Exception(*failure);
  co_return info;
}

class FakeUrlOpener final : public UrlOpener {
 public:
  QList<QUrl> opened;
  bool answer = true;
  std::optional<QString> failure;

  QCoro::Task<bool> openUrl(const QUrl& url) override {
    // The url is recorded before any throw, so failed and declined attempts still appear in
    // `opened`.
    opened << url;
    if (failure) throw Exception(*failure);
    co_return answer;
  }
};

class AppUpdateTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    // Tests that want the second-version document serve it themselves, so the refresh that
    // start-up begins brings no policy of its own.
    subscriptions->documents.erase(kXhttpUrl);
    // Installed build 100 on the macOS download channel, below every target build used in these
    // tests.
    installInfo.platform = QStringLiteral("macos");
    installInfo.build = 100;
    installInfo.channel = AppUpdateChannel::download;
    installInfo.osVersion = QStringLiteral("14.2");
  }

  // Starts a new model over the same preferences, as the next launch of the application would.
  void launch() {
    if (state) {
      // The previous model is disposed and kept in `retired` instead of being destroyed.
      state->dispose();
      retired.push_back(std::move(state));
    }
    VpnState::Dependencies deps;
    deps.backend = backend;
    deps.preferences = prefs;
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = subscriptions;
    deps.urlOpener = opener;
    // The loader captures `this`, so it reads the install info, delay and failure at call time.
    // Tests change them before `launch` to shape the next start-up.
    deps.installInfoLoader = [this] {
      return answerInstallInfo(scheduler, installInfo, installInfoDelayMs, installInfoFailure);
    };
    deps.random = [] { return 7u; };
    state = std::make_unique<VpnState>(std::move(deps));
    startModel();
  }

  void servePolicy(const Json& policy) {
    // The policy goes into the first subscription document under `_kivo_settings.app_update`, the
    // place a connect reads it from.
    subscriptions->documents[kSubscriptionUrl]["_kivo_settings"]["app_update"] = policy;
  }

  void storePolicy(const Json& policy, qint64 fetchedAt) {
    // The same record shape the model writes: the policy, the fetch time in ms, and its source.
    const Json record = {{"policy", policy}, {"fetched_at", fetchedAt}, {"source", "network"}};
    prefs->seed(kPolicyKey, QString::fromStdString(record.dump()));
  }

  Json storedRecord(const QString& key) {
    const std::optional<QString> text = prefs->getString(key);
    // An absent key yields a null JSON value, which compares unequal to any stored record.
    return text ? Json::parse(text->toStdString()) : Json();
  }

  std::optional<qint64> latestBuild() {
    const AppUpdateDecision decision = model().appUpdate();
    // Empty when the decision has no target, as when no policy applies.
    return decision.target ? std::optional<qint64>(decision.target->latestBuild) : std::nullopt;
  }

  void disconnectNow() {
    run(model().disconnect());
    scheduler.runUntilIdle();
  }

  // Bounded at 60 seconds of simulated time, so a check that never answers fails the test instead
  // of hanging.
  AppUpdateCheckResult check() { return runTask(scheduler, model().checkForAppUpdate(), 60'000); }

  AppInstallInfo installInfo;
  qint64 installInfoDelayMs = 0;
  std::optional<QString> installInfoFailure;
  std::shared_ptr<FakeUrlOpener> opener = std::make_shared<FakeUrlOpener>();
  std::vector<std::unique_ptr<VpnState>> retired;
};

TEST_F(AppUpdateTest, PolicyFromTheNetworkIsStoredAndRestoredAtTheNextLaunch) {
  activate();
  servePolicy(required110());
  launch();
  // The policy is only in the served document, which has not been fetched yet, so the first launch
  // decides nothing.
  EXPECT_EQ(model().appUpdate().state, AppUpdateState::none);

  connectNow();
  EXPECT_TRUE(model().appUpdateRequired());
  const Json record = storedRecord(kPolicyKey);
  EXPECT_EQ(record["policy"], AppUpdatePolicy::parse(required110()).toJson());
  EXPECT_TRUE(record["fetched_at"].is_number_integer());
  EXPECT_LE(record["fetched_at"].get<qint64>(), scheduler.now());
  EXPECT_EQ(record["source"], "network");
  // While an update is required, the installed build 100 is remembered as gated.
  EXPECT_EQ(prefs->getInt(kGatedBuildKey), 100);
  const auto applied = eventsNamed("app_update_policy_applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["fields"]["update_state"], "required");
  EXPECT_EQ(applied[0]["fields"]["update_channel"], "download");
  EXPECT_EQ(applied[0]["fields"]["update_source"], "network");
  EXPECT_EQ(applied[0]["metrics"], (Json{{"installed_build", 100},
                                         {"minimum_build", 105},
                                         {"latest_build", 110},
                                         {"policy_revision", 7}}));
  EXPECT_TRUE(logLines().contains("app update required for macos/download (network)"));

  // The next launch needs no network to know that an update is required.
  disconnectNow();
  subscriptions->fetched.clear();
  launch();
  EXPECT_TRUE(model().appUpdateRequired());
  EXPECT_EQ(latestBuild(), 110);
  // The stored record alone decides the state. No fetch of the subscription happens at launch.
  EXPECT_FALSE(subscriptions->fetched.contains(kSubscriptionUrl));
  // The tunnel keeps working while an update is required: the update screen connects through it
  // to download the new build. The first policy from the network in this run is reported even
  // though it decides the same.
  const std::size_t reports = eventsNamed("app_update_policy_applied").size();
  connectNow();
  disconnectNow();
  const auto again = eventsNamed("app_update_policy_applied");
  ASSERT_EQ(again.size(), reports + 1);
  EXPECT_EQ(again.back()["fields"]["update_source"], "network");

  // The user installed the new build: reported once, and the gated build is forgotten.
  installInfo.build = 110;
  // The first launch with build 110 clears the requirement. The second shows that
  // `app_update_completed` is still reported only once.
  launch();
  EXPECT_FALSE(model().appUpdateRequired());
  launch();
  const auto completed = eventsNamed("app_update_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["fields"]["update_channel"], "download");
  EXPECT_EQ(completed[0]["metrics"], (Json{{"from_build", 100}, {"installed_build", 110}}));
  EXPECT_FALSE(prefs->containsKey(kGatedBuildKey));
}

TEST_F(AppUpdateTest, CorruptStoredRecordsAreRemovedAndReported) {
  Json large = {{"policy", required110()}, {"fetched_at", 1}, {"source", ""}};
  // The x padding makes the dump exactly 65,537 bytes: it fills the gap between that size and the
  // dump with an empty source.
  large["source"] = std::string(65'537 - large.dump().size(), 'x');
  ASSERT_EQ(large.dump().size(), 65'537u);
  const Json fractionalTime = {{"policy", required110()}, {"fetched_at", 1.5}};
  const Json schema2 = {{"policy", {{"schema", 2}, {"targets", Json::object()}}},
                        {"fetched_at", 1}};

  struct Case {
    const char* name;
    QString key;
    QString stored;
    QString logged;
    std::string errorType;
  };
  const std::vector<Case> cases = {
      {"too large", kPolicyKey, QString::fromStdString(large.dump()),
       "app update storage failed: FormatException: stored app update policy too large",
       "FormatException"},
      {"not JSON", kPolicyKey, "{\"policy\":", "stored app update policy malformed",
       "FormatException"},
      {"fractional time", kPolicyKey, QString::fromStdString(fractionalTime.dump()),
       "stored app update policy malformed", "FormatException"},
      {"unsupported schema", kPolicyKey, QString::fromStdString(schema2.dump()),
       "unsupported_schema", "AppUpdatePolicyFormatException"},
      {"dismissal not JSON", kDismissedKey, "later!", "stored app update dismissal is not JSON",
       "FormatException"},
  };
  std::size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh preferences for each case keep earlier records out. Telemetry events accumulate across
    // cases, hence the running `reported` count.
    prefs = std::make_shared<InMemoryPreferences>();
    activate();
    prefs->seed(c.key, c.stored);
    launch();

    // Every corrupt record is deleted and leaves no update state.
    EXPECT_FALSE(prefs->containsKey(c.key));
    EXPECT_EQ(model().appUpdate().state, AppUpdateState::none);
    bool logged = false;
    for (const QString& line : logLines()) {
      logged =
          logged || (line.startsWith("app update storage failed: ") && line.contains(c.logged));
    }
    EXPECT_TRUE(logged);
    const auto failures = eventsNamed("app_update_storage_failed");
    ASSERT_EQ(failures.size(), ++reported);
    EXPECT_EQ(failures.back()["level"], "warning");
    EXPECT_EQ(failures.back()["fields"]["error_type"], c.errorType);
  }
}

TEST_F(AppUpdateTest, PassingTheDeadlineMakesTheUpdateRequired) {
  activate();
  // `enforce_after` is in seconds: now in seconds plus 3600, one hour ahead.
  const qint64 deadline = scheduler.now() / 1000 + 3600;
  servePolicy(policyOf(downloadTarget(110, {{"minimum_build", 105}, {"enforce_after", deadline}})));
  launch();
  connectNow();
  ASSERT_EQ(model().appUpdate().state, AppUpdateState::deferred);
  EXPECT_TRUE(model().showAppUpdatePrompt());
  EXPECT_FALSE(prefs->containsKey(kGatedBuildKey));

  int notified = 0;
  model().addListener([&] { ++notified; });
  // Advances to 1 ms before the deadline in milliseconds. The count is reset afterwards, so only
  // the recompute's notifications are counted.
  scheduler.advance(deadline * 1000 - 1 - scheduler.now());
  notified = 0;
  model()._recomputeAppUpdate();
  EXPECT_EQ(model().appUpdate().state, AppUpdateState::deferred);
  // An unchanged decision notifies no listener.
  EXPECT_EQ(notified, 0);

  scheduler.advance(1);
  notified = 0;
  // At the deadline the same stored policy now gates. It is reported with source "stored", and
  // build 100 is remembered as gated.
  model()._recomputeAppUpdate();
  EXPECT_TRUE(model().appUpdateRequired());
  EXPECT_FALSE(model().showAppUpdatePrompt());
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(prefs->getInt(kGatedBuildKey), 100);
  EXPECT_TRUE(logLines().contains("app update required for macos/download (stored)"));
  const auto applied = eventsNamed("app_update_policy_applied");
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied.back()["fields"]["update_state"], "required");
  EXPECT_EQ(applied.back()["fields"]["update_source"], "stored");
}

TEST_F(AppUpdateTest, LaterHidesThePromptForADayOrUntilANewerBuild) {
  activate();
  servePolicy(recommended110());
  launch();
  connectNow();
  ASSERT_EQ(model().appUpdate().state, AppUpdateState::recommended);
  ASSERT_TRUE(model().showAppUpdatePrompt());
  // Showing the prompt twice records only one `app_update_prompt_shown` event.
  model().recordAppUpdatePromptShown();
  model().recordAppUpdatePromptShown();
  EXPECT_EQ(eventsNamed("app_update_prompt_shown").size(), 1u);

  int notified = 0;
  model().addListener([&] { ++notified; });
  const qint64 dismissedAt = scheduler.now();
  run(model().dismissAppUpdatePrompt());
  EXPECT_FALSE(model().showAppUpdatePrompt());
  EXPECT_GE(notified, 1);
  // The dismissal stores the latest build it hid, 110, and the time in ms.
  EXPECT_EQ(storedRecord(kDismissedKey), (Json{{"build", 110}, {"at", dismissedAt}}));
  const auto actions = eventsNamed("app_update_action");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["fields"]["update_action"], "later");
  EXPECT_EQ(actions[0]["fields"]["update_state"], "recommended");

  // Still hidden after 23 hours, also in the next launch.
  disconnectNow();
  // 23 hours is short of a day, so a relaunch still hides the prompt.
  scheduler.advance(23 * kHourMs);
  launch();
  EXPECT_EQ(model().appUpdate().state, AppUpdateState::recommended);
  EXPECT_FALSE(model().showAppUpdatePrompt());

  // Advances to exactly one day after the dismissal, which brings the prompt back on recompute.
  scheduler.advance(dismissedAt + kDayMs - scheduler.now());
  model()._recomputeAppUpdate();
  EXPECT_TRUE(model().showAppUpdatePrompt());

  // A dismissal that cannot be stored still hides the prompt for this run, and is reported.
  prefs->setFailAllWrites(true);
  run(model().dismissAppUpdatePrompt());
  prefs->setFailAllWrites(false);
  EXPECT_FALSE(model().showAppUpdatePrompt());
  EXPECT_TRUE(
      logLines().contains("app update storage failed: Exception: Preferences write failed"));
  const auto failures = eventsNamed("app_update_storage_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["fields"]["error_type"], "Exception");

  // A newer latest build brings the prompt back at once.
  servePolicy(policyOf(downloadTarget(111, {{"recommended_build", 105}})));
  connectNow();
  EXPECT_EQ(latestBuild(), 111);
  EXPECT_TRUE(model().showAppUpdatePrompt());
}

TEST_F(AppUpdateTest, NetworkDocumentsReplaceThePolicyCachedOnesDoNot) {
  activate();
  storePolicy(recommended110(), scheduler.now());
  launch();
  ASSERT_EQ(latestBuild(), 110);

  // A policy the parser refuses leaves the one in force.
  servePolicy(Json{{"schema", 2}, {"targets", Json::object()}});
  connectNow();
  disconnectNow();
  EXPECT_EQ(latestBuild(), 110);
  EXPECT_TRUE(logLines().contains("app update policy rejected (connect): unsupported_schema"));
  const auto invalid = eventsNamed("app_update_policy_invalid");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["fields"],
            (Json{{"update_reason", "unsupported_schema"}, {"update_source", "network"}}));

  // A stored copy of the document says nothing about the panel's current policy.
  Json withoutPolicy = fixture("direct_minimal.json");
  subscriptions->cached[kSubscriptionUrl] = withoutPolicy;
  connectNow();
  disconnectNow();
  subscriptions->cached.clear();
  EXPECT_EQ(latestBuild(), 110);
  EXPECT_TRUE(prefs->containsKey(kPolicyKey));

  // A network document without a policy lifts it.
  subscriptions->documents[kSubscriptionUrl] = withoutPolicy;
  connectNow();
  EXPECT_EQ(model().appUpdate().state, AppUpdateState::none);
  EXPECT_EQ(latestBuild(), std::nullopt);
  EXPECT_FALSE(prefs->containsKey(kPolicyKey));
}

TEST_F(AppUpdateTest, UpdateLinkOpensOnlyAnAllowedTargetAndReportsFailures) {
  activate();
  storePolicy(recommended110(), scheduler.now());
  launch();

  struct Case {
    const char* name;
    bool answer;
    std::optional<QString> failure;
    bool opened;
    std::optional<std::string> errorType;
  };
  const std::vector<Case> cases = {
      {"opened", true, std::nullopt, true, std::nullopt},
      {"declined by the desktop", false, std::nullopt, false, std::nullopt},
      {"opener failed", true, QStringLiteral("no browser"), false, "Exception"},
  };
  std::size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opener->opened.clear();
    opener->answer = c.answer;
    opener->failure = c.failure;
    // `runTask` returns what `openAppUpdateUrl` returned. It is true only when the opener answered
    // true without throwing.
    EXPECT_EQ(runTask(scheduler, model().openAppUpdateUrl()), c.opened);
    // The opener is called with the release link in every case, including when it declines or
    // throws.
    EXPECT_EQ(opener->opened, QList<QUrl>{QUrl(releaseUrl(110))});
    const auto events = eventsNamed("app_update_open_failed");
    if (c.opened) {
      // A successful open adds no failure event.
      EXPECT_EQ(events.size(), failures);
      continue;
    }
    ASSERT_EQ(events.size(), ++failures);
    EXPECT_EQ(events.back()["level"], "warning");
    EXPECT_EQ(events.back()["fields"]["update_state"], "recommended");
    // `error_type` is present only when the opener threw. A plain decline reports no type.
    EXPECT_EQ(events.back()["fields"].contains("error_type"), c.errorType.has_value());
    if (c.errorType) {
      EXPECT_EQ(events.back()["fields"]["error_type"], *c.errorType);
    }
  }
  EXPECT_TRUE(logLines().contains("app update link open failed: Exception: no browser"));

  opener->opened.clear();
  opener->answer = true;
  opener->failure.reset();
  EXPECT_TRUE(runTask(scheduler, model().openSupportUrl()));
  EXPECT_EQ(opener->opened,
            QList<QUrl>{QUrl(QStringLiteral("https://") + QString::fromLatin1(kDeploymentWebHost) +
                             QStringLiteral("/support"))});

  // Without a target there is no link to open.
  prefs = std::make_shared<InMemoryPreferences>();
  activate();
  launch();
  opener->opened.clear();
  EXPECT_FALSE(runTask(scheduler, model().openAppUpdateUrl()));
  EXPECT_TRUE(opener->opened.isEmpty());
  const auto refused = eventsNamed("app_update_open_failed");
  ASSERT_EQ(refused.size(), failures + 1);
  EXPECT_EQ(refused.back()["fields"]["update_reason"], "url_rejected");
  EXPECT_EQ(refused.back()["fields"]["update_state"], "none");
}

TEST_F(AppUpdateTest, InstallInfoThatCannotBeLoadedLeavesTheGateOff) {
  struct Case {
    const char* name;
    qint64 delayMs;
    std::optional<QString> failure;
  };
  // A 60-second delay exceeds start-up's wait; an immediate throw covers the failing load.
  const std::vector<Case> cases = {
      {"timeout", 60'000, std::nullopt},
      {"failure", 0, QStringLiteral("no package information")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs = std::make_shared<InMemoryPreferences>();
    activate();
    storePolicy(required110(), scheduler.now());
    installInfoDelayMs = c.delayMs;
    installInfoFailure = c.failure;
    const qint64 started = scheduler.elapsed();
    launch();
    // Start-up waits 2.5 s at most, not for the loader.
    EXPECT_LT(scheduler.elapsed() - started, 10'000);
    EXPECT_FALSE(model().appUpdateRequired());
    EXPECT_EQ(model().appUpdate().state, AppUpdateState::none);
    // A required policy from the network changes nothing for the rest of the run.
    servePolicy(required110());
    connectNow();
    disconnectNow();
    EXPECT_FALSE(model().appUpdateRequired());
  }

  // A timeout is logged as a warning with reason `install_info_timeout`. A thrown failure is
  // logged at error level with the exception's type.
  const auto failures = eventsNamed("app_update_storage_failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0]["level"], "warning");
  EXPECT_EQ(failures[0]["fields"],
            (Json{{"update_reason", "install_info_timeout"}, {"error_type", "TimeoutException"}}));
  EXPECT_EQ(failures[1]["level"], "error");
  EXPECT_EQ(failures[1]["fields"]["error_type"], "Exception");
  const QStringList lines = logLines();
  EXPECT_TRUE(lines.contains("install info timed out; app update gate stays off"));
  EXPECT_TRUE(lines.contains("install info failed: Exception: no package information"));
}

TEST_F(AppUpdateTest, CheckAnswersAtOnceWithoutAnAccountOrWithinFifteenSeconds) {
  // Without an account the check fails immediately and fetches nothing.
  launch();
  ASSERT_FALSE(model().isActivated());
  const AppUpdateCheckResult noAccount = check();
  EXPECT_FALSE(noAccount.success);
  EXPECT_FALSE(noAccount.stillRequired);
  EXPECT_TRUE(subscriptions->fetched.isEmpty());

  activate();
  storePolicy(required110(), scheduler.now());
  launch();
  subscriptions->fetched.clear();
  // No second-version document is served: nothing fresh is found.
  const AppUpdateCheckResult first = check();
  EXPECT_FALSE(first.success);
  EXPECT_TRUE(first.stillRequired);
  const qsizetype fetches = subscriptions->fetched.size();
  scheduler.advance(14'000);
  // 14 seconds later the same answer comes back without another fetch.
  const AppUpdateCheckResult again = check();
  EXPECT_EQ(again, first);
  EXPECT_EQ(subscriptions->fetched.size(), fetches);
}

TEST_F(AppUpdateTest, CheckFindsANewerPolicy) {
  activate();
  storePolicy(recommended110(), scheduler.now());
  launch();
  ASSERT_EQ(model().appUpdate().state, AppUpdateState::recommended);

  Json second = fixture("xhttp_minimal.json");
  second["_kivo_settings"]["app_update"] =
      policyOf(downloadTarget(120, {{"minimum_build", 115}}), 2);
  subscriptions->documents[kXhttpUrl] = second;
  subscriptions->fetched.clear();
  subscriptions->fetchDelayMs = 1'000;

  // Two taps while the check runs share it.
  auto firstTap = observeTask(model().checkForAppUpdate());
  auto secondTap = observeTask(model().checkForAppUpdate());
  driveUntilDone(scheduler, firstTap, 60'000);
  driveUntilDone(scheduler, secondTap, 60'000);
  EXPECT_EQ(subscriptions->fetched.count(kXhttpUrl), 1);
  EXPECT_EQ(firstTap.value(), (AppUpdateCheckResult{true, true}));
  EXPECT_EQ(secondTap.value(), (AppUpdateCheckResult{true, true}));
  EXPECT_EQ(latestBuild(), 120);
  EXPECT_EQ(storedRecord(kPolicyKey)["policy"]["targets"]["macos/download"]["latest_build"], 120);

  // A refresh that answers after 20 s: the check gives up, the late policy still applies.
  scheduler.advance(16'000);
  second["_kivo_settings"]["app_update"] = policyOf(downloadTarget(130), 3);
  subscriptions->documents[kXhttpUrl] = second;
  subscriptions->fetchDelayMs = 30'000;
  auto slow = observeTask(model().checkForAppUpdate());
  // The fetch now takes 30 seconds. After 20 seconds the check has given up, answering not
  // successful but still required.
  scheduler.advance(20'000);
  ASSERT_TRUE(slow.isDone());
  EXPECT_EQ(slow.value(), (AppUpdateCheckResult{false, true}));
  EXPECT_TRUE(logLines().contains("app update check: no answer within the UI timeout"));
  // At 30 seconds the late fetch lands. The new policy, latest build 130 with no minimum, applies
  // and the requirement lifts.
  scheduler.advance(10'000);
  EXPECT_EQ(latestBuild(), 130);
  EXPECT_FALSE(model().appUpdateRequired());
}

TEST_F(AppUpdateTest, ResumeRefreshesAtMostOncePerDayAndOnlyForAnOldPolicy) {
  activate();
  // The stored policy is 23 hours old at launch.
  storePolicy(recommended110(), scheduler.now() - 23 * kHourMs);
  launch();
  const auto refreshes = [this] {
    return logLines().count("resume: refreshing subscription for the app update policy");
  };

  model().maybeRefreshAppUpdatePolicyOnResume();
  // At 23 hours the policy is not yet old enough to trigger a refresh.
  EXPECT_EQ(refreshes(), 0);

  scheduler.advance(kHourMs);
  // At 24 hours one refresh starts. The immediate second call does not start another.
  model().maybeRefreshAppUpdatePolicyOnResume();
  model().maybeRefreshAppUpdatePolicyOnResume();
  EXPECT_EQ(refreshes(), 1);

  // 1 ms short of a day after that refresh nothing starts; at exactly one day a second refresh
  // does.
  scheduler.advance(kDayMs - 1);
  model().maybeRefreshAppUpdatePolicyOnResume();
  EXPECT_EQ(refreshes(), 1);
  scheduler.advance(1);
  model().maybeRefreshAppUpdatePolicyOnResume();
  EXPECT_EQ(refreshes(), 2);
}

}  // namespace
}  // namespace kivo
