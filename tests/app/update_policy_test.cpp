// The update policy: its strict parser, the decision table, the soft-prompt dismissal, the link
// allow-list and the install information with its channel rules and time limit.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/services/deployment_values.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/services/update/app_update.h"
#include "engine/async/scheduler.h"
#include "engine/channels/binary_messenger.h"
#include "engine/plugins/plugin_registry.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// kDayMs = 24 × 3,600,000 = 86,400,000 ms.
constexpr qint64 kHourMs = 3600LL * 1000;
constexpr qint64 kDayMs = 24 * kHourMs;
const QString kKey = QStringLiteral("macos/download");

std::string webHost() { return kDeploymentWebHost; }
// The link is https, then the web host, then /static/releases/, then a file name: the only path
// the download channel's allow-list accepts on that host.
std::string releaseUrl(const std::string& file = "Kivo-2.0.dmg") {
  return "https://" + webHost() + "/static/releases/" + file;
}

// A valid download target; tests change one member at a time.
Json downloadTarget(qint64 latestBuild = 110) {
  return Json{{"latest_build", latestBuild}, {"url", releaseUrl()}};
}

// Revision is taken as Json so tests can pass values that are not integers, such as text,
// fractions and null.
Json policyJson(Json targets, Json revision = 3) {
  return Json{{"schema", 1}, {"revision", std::move(revision)}, {"targets", std::move(targets)}};
}

// The target that `value` under `key` becomes, or none when the parser rejects it.
std::optional<AppUpdateTarget> parsedTarget(const Json& value,
                                            const std::string& key = "macos/download") {
  const AppUpdatePolicy policy = AppUpdatePolicy::parse(policyJson(Json{{key, value}}));
  const AppUpdateTarget* target = policy.target(QString::fromStdString(key));
  if (!target) {
    EXPECT_EQ(policy.rejectedTargets, QStringList{QString::fromStdString(key)});
    return std::nullopt;
  }
  return *target;
}

// Adapts a SharedTask to a QCoro::Task, so a Completer's future can stand in as the package
// reader.
QCoro::Task<AppPackageInfo> awaitShared(SharedTask<AppPackageInfo> result) {
  co_return co_await result;
}

// Returns a copy with one member set; calls can be nested to change two.
Json with(Json value, const std::string& key, Json member) {
  value[key] = std::move(member);
  return value;
}

// ---------------------------------------------------------------------------------------------
// Parser

TEST(AppUpdatePolicyParse, WholePolicyFailuresCarryTheirCode) {
  // Builds keys pa/download through pq/download: 17 distinct keys, each with a valid target.
  Json seventeen = Json::object();
  for (int i = 0; i < 17; ++i)
    seventeen["p" + std::string(1, char('a' + i)) + "/download"] = downloadTarget();
  const struct {
    const char* name;
    Json json;
    QString code;
  } cases[] = {
      {"a list", Json::array({1}), QStringLiteral("malformed")},
      {"a text", Json("policy"), QStringLiteral("malformed")},
      {"no schema", Json{{"targets", Json::object()}}, QStringLiteral("unsupported_schema")},
      {"schema 2", Json{{"schema", 2}, {"targets", Json::object()}},
       QStringLiteral("unsupported_schema")},
      {"schema as text", Json{{"schema", "1"}, {"targets", Json::object()}},
       QStringLiteral("unsupported_schema")},
      {"schema as 1.0", Json{{"schema", 1.0}, {"targets", Json::object()}},
       QStringLiteral("unsupported_schema")},
      {"no targets", Json{{"schema", 1}}, QStringLiteral("malformed")},
      {"targets as a list", Json{{"schema", 1}, {"targets", Json::array()}},
       QStringLiteral("malformed")},
      {"17 valid targets", policyJson(seventeen), QStringLiteral("malformed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must throw the format exception, whose text is the code prefixed with
    // "FormatException: ".
    try {
      AppUpdatePolicy::parse(c.json);
      ADD_FAILURE() << "parsed";
    } catch (const AppUpdatePolicyFormatException& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.text(), QStringLiteral("FormatException: ") + c.code);
    }
  }
  // With one key removed, 16 targets parse. The limit is 16, and 17 rejects the whole policy.
  seventeen.erase(seventeen.begin());
  EXPECT_EQ(AppUpdatePolicy::parse(policyJson(seventeen)).targets.size(), 16u);
}

// Invalid revisions fall back to 0 rather than rejecting the policy. A float such as 7.0 counts as
// invalid like -1 or text.
TEST(AppUpdatePolicyParse, RevisionIsANonNegativeIntegerOrZero) {
  const struct {
    Json revision;
    qint64 expected;
  } cases[] = {{7, 7}, {0, 0}, {-1, 0}, {2.5, 0}, {7.0, 0}, {"7", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision.dump());
    EXPECT_EQ(AppUpdatePolicy::parse(policyJson(Json::object(), c.revision)).revision, c.expected);
  }
}

// Rejected here are an unknown channel, a platform in the wrong case and a beta channel. The kept
// targets keep document order, and the channel comes from the key's second part.
TEST(AppUpdatePolicyParse, DefectiveTargetsAreListedInDocumentOrderAndTheRestKept) {
  const Json targets = {
      {"macos/unknown", downloadTarget()},
      {"macos/download", downloadTarget()},
      {"macOS/download", downloadTarget()},
      {"ios/appstore", Json{{"latest_build", 5}, {"url", "https://apps.apple.com/app/id1"}}},
      {"macos/beta", downloadTarget()}};
  const AppUpdatePolicy policy = AppUpdatePolicy::parse(policyJson(targets));
  ASSERT_EQ(policy.targets.size(), 2u);
  EXPECT_EQ(policy.targets[0].first, "macos/download");
  EXPECT_EQ(policy.targets[1].first, "ios/appstore");
  EXPECT_EQ(policy.targets[1].second.channel, AppUpdateChannel::appstore);
  EXPECT_EQ(policy.rejectedTargets, (QStringList{"macos/unknown", "macOS/download", "macos/beta"}));
}

// Keys need exactly platform/channel. Builds must be positive integers, not text or 5.0, and a
// null minimum_build counts as absent. enforce_after is integer seconds with an upper bound, where
// the bound passes and one more fails. minimum_os is text of at most three numeric parts, with no
// letters and no trailing line feed.
TEST(AppUpdatePolicyParse, TargetFieldRules) {
  const Json base = downloadTarget();
  Json noUrl = base;
  noUrl.erase("url");
  const struct {
    const char* name;
    Json value;
    std::string key;
    bool accepted;
  } cases[] = {
      {"valid", base, "macos/download", true},
      {"key with a third part", base, "macos/download/x", false},
      {"key without a channel", base, "macos", false},
      {"value not an object", Json::array({base}), "macos/download", false},
      {"latest_build 0", with(base, "latest_build", 0), "macos/download", false},
      {"latest_build as text", with(base, "latest_build", "5"), "macos/download", false},
      {"latest_build 5.0", with(base, "latest_build", 5.0), "macos/download", false},
      {"no url", noUrl, "macos/download", false},
      {"url not text", with(base, "url", 5), "macos/download", false},
      {"minimum_build 0", with(base, "minimum_build", 0), "macos/download", false},
      {"minimum_build as text", with(base, "minimum_build", "3"), "macos/download", false},
      {"minimum_build null", with(base, "minimum_build", nullptr), "macos/download", true},
      {"enforce_after at 2100", with(base, "enforce_after", 4102444800LL), "macos/download", true},
      {"enforce_after after 2100", with(base, "enforce_after", 4102444801LL), "macos/download",
       false},
      {"enforce_after 0", with(base, "enforce_after", 0), "macos/download", false},
      {"enforce_after fractional", with(base, "enforce_after", 1.5), "macos/download", false},
      {"minimum_os 13.5", with(base, "minimum_os", "13.5"), "macos/download", true},
      {"minimum_os with four parts", with(base, "minimum_os", "13.5.1.2"), "macos/download", false},
      {"minimum_os with letters", with(base, "minimum_os", "13a"), "macos/download", false},
      {"minimum_os with a line feed", with(base, "minimum_os", "13.5\n"), "macos/download", false},
      {"minimum_os as a number", with(base, "minimum_os", 13), "macos/download", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsedTarget(c.value, c.key).has_value(), c.accepted);
  }
}

// The first round's values are each dropped while the target stays: recommended 0, latest_version
// "2.0" and an uppercase signer. The second round's values, 105, "2.0.10" and a lowercase signer,
// are kept.
TEST(AppUpdatePolicyParse, OptionalFieldsAreDroppedWithoutLosingTheTarget) {
  Json value = downloadTarget();
  value["recommended_build"] = 0;
  value["latest_version"] = "2.0";
  value["signer_sha256"] = std::string(64, 'A');
  std::optional<AppUpdateTarget> target = parsedTarget(value);
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->recommendedBuild);
  EXPECT_FALSE(target->latestVersion);
  EXPECT_FALSE(target->signerSha256);

  value["recommended_build"] = 105;
  value["latest_version"] = "2.0.10";
  value["signer_sha256"] = std::string(64, 'a');
  target = parsedTarget(value);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->recommendedBuild, 105);
  EXPECT_EQ(target->latestVersion, "2.0.10");
  EXPECT_EQ(target->signerSha256, QString(64, QLatin1Char('a')));
}

TEST(AppUpdatePolicyParse, MessagesAreCleanedAndCutToThreeHundredCodePoints) {
  // An astral character is two UTF-16 units: the cut counts code points, not units.
  QString astral;
  // 400 astral characters are 800 UTF-16 units; the expected 300 code points are 600 units.
  for (int i = 0; i < 400; ++i) astral += QString::fromUcs4(U"\U0001F600", 1);
  QString exact;
  for (int i = 0; i < 300; ++i) exact += QString::fromUcs4(U"\U0001F600", 1);

  Json value = downloadTarget();
  // A message made only of control and blank characters is cleaned to nothing, and its language is
  // dropped.
  value["message"] = {{"ru", astral.toStdString()}, {"en", "\x01\t\x7f  \xc2\x85"}};
  std::optional<AppUpdateTarget> target = parsedTarget(value);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->messages.value("ru"), exact);
  EXPECT_FALSE(target->messages.contains("en"));

  value["message"] = {
      {"en", exact.toStdString()}, {"ru", " Обновите\nприложение\x1b "}, {"de", "Aktualisieren"}};
  target = parsedTarget(value);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->messages.value("en"), exact);
  EXPECT_EQ(target->messages.value("ru"), QStringLiteral("Обновите приложение"));
  EXPECT_FALSE(target->messages.contains("de"));
  EXPECT_EQ(target->messageFor("ru"), QStringLiteral("Обновите приложение"));
  // A language without a message falls back to English, and without English to Russian.
  EXPECT_EQ(target->messageFor("de"), exact);

  value["message"] = {{"ru", "Только русский"}};
  target = parsedTarget(value);
  EXPECT_EQ(target->messageFor("en"), QStringLiteral("Только русский"));
  value["message"] = "not an object";
  // A message that is not an object leaves no messages at all.
  EXPECT_EQ(parsedTarget(value)->messageFor("en"), std::nullopt);
}

TEST(AppUpdatePolicyParse, ToJsonParsesBackToTheSamePolicy) {
  Json full = downloadTarget();
  full["latest_version"] = "2.0.1";
  full["minimum_build"] = 105;
  full["enforce_after"] = 1767229200;
  full["recommended_build"] = 108;
  full["minimum_os"] = "13.5";
  full["signer_sha256"] = std::string(64, 'f');
  full["message"] = {{"en", "Update"}, {"ru", "Обновите"}};
  // The rejected windows/beta target must not be written back.
  const Json targets = {{"macos/download", full},
                        {"ios/testflight", Json{{"latest_build", 9},
                                                {"url", "https://testflight.apple.com/join/AbC"}}},
                        {"windows/beta", downloadTarget()}};
  const AppUpdatePolicy policy = AppUpdatePolicy::parse(policyJson(targets, 12));

  const Json written = policy.toJson();
  // Written order is fixed: latest_build, url, then the optional fields. Messages come out ru
  // before en whatever the input order.
  EXPECT_EQ(written.dump(),
            Json({{"schema", 1},
                  {"revision", 12},
                  {"targets",
                   {{"macos/download",
                     {{"latest_build", 110},
                      {"url", releaseUrl()},
                      {"latest_version", "2.0.1"},
                      {"minimum_build", 105},
                      {"enforce_after", 1767229200},
                      {"recommended_build", 108},
                      {"minimum_os", "13.5"},
                      {"signer_sha256", std::string(64, 'f')},
                      {"message", {{"ru", "Обновите"}, {"en", "Update"}}}}},
                    {"ios/testflight",
                     {{"latest_build", 9}, {"url", "https://testflight.apple.com/join/AbC"}}}}}})
                .dump());
  const AppUpdatePolicy again = AppUpdatePolicy::parse(written);
  EXPECT_EQ(again.revision, 12);
  EXPECT_EQ(again.targets, policy.targets);
  EXPECT_TRUE(again.rejectedTargets.isEmpty());
  // enforce_after, given in seconds, comes back as a UTC time.
  EXPECT_EQ(policy.target("macos/download")->enforceAfterTime()->toString(Qt::ISODate),
            "2026-01-01T01:00:00Z");
}

// Documents whose first parse used to differ from the parse of its own output: a store link whose
// fragment holds a "#" (written back percent-encoded), links with escapes and other characters
// an encoder rewrites, and a message whose cut at the length limit ends in a space.
TEST(AppUpdatePolicyParse, ParsingTheOutputAgainGivesTheSameTargetsAndLinkText) {
  struct Case {
    const char* name;
    std::string key;
    Json target;
  };
  // 299 letters, two spaces, then "tail": the cut at 300 code points leaves 299 letters and a
  // space, and cleaning trims that to the 299 letters checked below.
  const std::string longMessage = std::string(299, 'a') + "  tail";
  const std::vector<Case> cases = {
      {"fragment with a hash", "ios/appstore",
       Json{{"latest_build", 3}, {"url", "https://apps.apple.com/app/id1#a#b"}}},
      {"escapes and brackets", "windows/microsoft",
       Json{{"latest_build", 3},
            {"url", "https://apps.microsoft.com/detail/%7e[x]?q=a%20b&r=%41#f%2Fg"}}},
      {"message cut before a space", "macos/download",
       with(downloadTarget(), "message", Json{{"en", longMessage}, {"ru", longMessage}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppUpdatePolicy policy = AppUpdatePolicy::parse(policyJson(Json{{c.key, c.target}}));
    ASSERT_EQ(policy.targets.size(), 1u);
    const Json written = policy.toJson();
    // The link's text is written back exactly as given, with no re-encoding.
    EXPECT_EQ(written["targets"][c.key]["url"], c.target["url"]);
    const AppUpdatePolicy again = AppUpdatePolicy::parse(written);
    EXPECT_EQ(again.targets, policy.targets);
    EXPECT_TRUE(again.rejectedTargets.isEmpty());
    // A third round gives identical JSON, so output is stable after one pass.
    EXPECT_EQ(again.toJson(), written);
  }
  const AppUpdatePolicy cut =
      AppUpdatePolicy::parse(policyJson(Json{{"macos/download", cases[2].target}}));
  EXPECT_EQ(cut.targets[0].second.messages.value("en"), QString(299, QLatin1Char('a')));
}

// ---------------------------------------------------------------------------------------------
// Link allow-list

TEST(AppUpdateLinks, OnlyTheChannelsOwnHttpsLinksPass) {
  const std::string web = webHost();
  const std::string panel = kDeploymentPanelHost;
  const struct {
    const char* key;
    std::string url;
    bool allowed;
  } cases[] = {
      {"macos/download", releaseUrl(), true},
      {"macos/download", "https://" + panel + "/static/releases/mac/Kivo_2.0-b110.dmg", true},
      {"macos/download", "HTTPS://" + web + "/static/releases/Kivo.dmg", true},
      {"macos/download", "http://" + web + "/static/releases/Kivo.dmg", false},
      {"macos/download", "https://" + web + "/downloads/Kivo.dmg", false},
      {"macos/download", "https://" + web + "/mirror/static/releases/Kivo.dmg", false},
      {"macos/download", "https://" + web + "/static/releases/", false},
      {"macos/download", "https://" + web + "/static/releases/../secret", false},
      {"macos/download", "https://" + web + "/static/releases/%2e%2e/secret", false},
      {"macos/download", "https://" + web + "/static/releases/Kivo.dmg?x=1", false},
      {"macos/download", "https://" + web + "/static/releases/Kivo.dmg?", false},
      {"macos/download", "https://" + web + "/static/releases/Kivo.dmg#top", false},
      {"macos/download", "https://" + web + ":443/static/releases/Kivo.dmg", false},
      {"macos/download", "https://user@" + web + "/static/releases/Kivo.dmg", false},
      {"macos/download", "https://user:pw@" + web + "/static/releases/Kivo.dmg", false},
      {"macos/download", "https://" + web + ".evil.net/static/releases/Kivo.dmg", false},
      {"macos/download", "https://evil.net/static/releases/Kivo.dmg", false},
      {"macos/download", "https://" + web + "/static/releases/Kivo.dmg\n", false},
      {"macos/download", "https://" + web + "/static/releases/Kivo.dmg%0A", false},
      {"macos/download", "https://" + web + "/static/releases/Kivo dmg", false},
      {"macos/download", "//" + web + "/static/releases/Kivo.dmg", false},
      {"ios/appstore", "https://apps.apple.com/app/kivo/id123?l=ru#x", true},
      {"ios/appstore", "https://play.google.com/store/apps/details?id=is.kivonet.vpn", false},
      {"ios/testflight", "https://testflight.apple.com/join/AbC", true},
      {"ios/testflight", "https://apps.apple.com/app/kivo/id123", false},
      {"android/googleplay", "https://play.google.com/store/apps/details?id=x", true},
      {"android/googleplay", "https://play.google.com:8443/store", false},
      {"windows/microsoft", "https://apps.microsoft.com/detail/9NBLGGH", true},
      {"windows/microsoft", "https://" + web + "/static/releases/Kivo.msi", false},
  };
  // Each link is tried as the sole target with latest_build 5, so only the link decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.url);
    Json target = Json{{"latest_build", 5}, {"url", c.url}};
    EXPECT_EQ(parsedTarget(target, c.key).has_value(), c.allowed);
  }
}

// QUrl objects are built with setters and given to the allow-list directly, without the parser. An
// unknown channel refuses every link, and an empty QUrl is refused.
TEST(AppUpdateLinks, TheAllowListAloneRefusesWhatALinkCouldSmuggle) {
  QUrl withPort(QString::fromStdString(releaseUrl()));
  withPort.setPort(443);
  QUrl withUser(QString::fromStdString(releaseUrl()));
  withUser.setUserName(QStringLiteral("x"));
  const QUrl good(QString::fromStdString(releaseUrl()));

  EXPECT_TRUE(isAllowedUpdateUrl(AppUpdateChannel::download, good));
  EXPECT_FALSE(isAllowedUpdateUrl(AppUpdateChannel::unknown, good));
  EXPECT_FALSE(isAllowedUpdateUrl(AppUpdateChannel::appstore, good));
  EXPECT_FALSE(isAllowedUpdateUrl(AppUpdateChannel::download, withPort));
  EXPECT_FALSE(isAllowedUpdateUrl(AppUpdateChannel::download, withUser));
  EXPECT_FALSE(isAllowedUpdateUrl(AppUpdateChannel::download, QUrl()));
}

// ---------------------------------------------------------------------------------------------
// Decision

class AppUpdateDecisionTest : public ::testing::Test {
 protected:
  // Default virtual time in ms, the same clock the decisions and dismissals are measured on.
  static constexpr qint64 kNow = ManualScheduler::kDefaultNow;

  static AppInstallInfo install(qint64 build, const QString& platform = QStringLiteral("macos"),
                                AppUpdateChannel channel = AppUpdateChannel::download) {
    AppInstallInfo info;
    info.platform = platform;
    info.build = build;
    info.channel = channel;
    info.osVersion = QStringLiteral("14.2");
    return info;
  }

  // Revision 9, so each decision's policyRevision can be checked against it.
  static AppUpdatePolicy policy(Json target, const std::string& key = "macos/download") {
    return AppUpdatePolicy::parse(policyJson(Json{{key, std::move(target)}}, 9));
  }
};

TEST_F(AppUpdateDecisionTest, DecisionTable) {
  // enforce_after is in seconds while kNow is in ms.
  const qint64 nowSeconds = kNow / 1000;
  Json minimum = with(downloadTarget(110), "minimum_build", 105);
  AppInstallInfo android = install(100, "android", AppUpdateChannel::googleplay);
  android.signerSha256 = QString(64, QLatin1Char('a'));
  AppInstallInfo oldOs = install(100);
  oldOs.osVersion = QStringLiteral("13.4.1");
  AppInstallInfo newerOs = install(100);
  newerOs.osVersion = QStringLiteral("13.10");
  AppInstallInfo noOs = install(100);
  noOs.osVersion.reset();
  const Json androidTarget =
      Json{{"latest_build", 110},
           {"minimum_build", 105},
           {"url", "https://play.google.com/store/apps/details?id=is.kivonet.vpn"}};

  // fetchedAgo is how long before kNow the policy was fetched, and withTarget says whether a
  // matching target is attached.
  const struct {
    const char* name;
    AppInstallInfo info;
    Json target;
    std::string key;
    std::optional<qint64> fetchedAgo;  // none: never fetched
    AppUpdateState state;
    std::optional<QString> reason;
    // Traced: build 100 with latest 100 is up to date whatever the minimum. A minimum of 120 above
    // latest 110 is ignored. Below minimum 105, a fetch at most 30 days old is required, while 31
    // days or never fetched drops to recommended with stale_policy. An enforce_after an hour ahead
    // gives deferred, and one at now gives required. OS 13.4.1 < 13.5 but 13.10 > 13.5, and an
    // unknown OS counts as unsupported. Android needs a matching signer.
    bool withTarget;
  } cases[] = {
      {"up to date, whatever the minimum",
       install(100),
       with(with(downloadTarget(100), "minimum_build", 120), "recommended_build", 120),
       "macos/download",
       10 * kDayMs,
       AppUpdateState::none,
       {},
       true},
      {"minimum above latest is ignored",
       install(100),
       with(downloadTarget(110), "minimum_build", 120),
       "macos/download",
       10 * kDayMs,
       AppUpdateState::none,
       {},
       true},
      {"below minimum, fresh policy",
       install(100),
       minimum,
       "macos/download",
       10 * kDayMs,
       AppUpdateState::required,
       {},
       true},
      {"below minimum, exactly 30 days",
       install(100),
       minimum,
       "macos/download",
       30 * kDayMs,
       AppUpdateState::required,
       {},
       true},
      {"below minimum, 31 days", install(100), minimum, "macos/download", 31 * kDayMs,
       AppUpdateState::recommended, QStringLiteral("stale_policy"), true},
      {"below minimum, never fetched", install(100), minimum, "macos/download", std::nullopt,
       AppUpdateState::recommended, QStringLiteral("stale_policy"), true},
      {"deadline an hour ahead",
       install(100),
       with(minimum, "enforce_after", nowSeconds + 3600),
       "macos/download",
       10 * kDayMs,
       AppUpdateState::deferred,
       {},
       true},
      {"deadline now",
       install(100),
       with(minimum, "enforce_after", nowSeconds),
       "macos/download",
       10 * kDayMs,
       AppUpdateState::required,
       {},
       true},
      {"at the minimum",
       install(105),
       minimum,
       "macos/download",
       10 * kDayMs,
       AppUpdateState::none,
       {},
       true},
      {"below recommended",
       install(100),
       with(downloadTarget(110), "recommended_build", 105),
       "macos/download",
       10 * kDayMs,
       AppUpdateState::recommended,
       {},
       true},
      {"at recommended",
       install(105),
       with(downloadTarget(110), "recommended_build", 105),
       "macos/download",
       10 * kDayMs,
       AppUpdateState::none,
       {},
       true},
      {"OS too old", oldOs, with(minimum, "minimum_os", "13.5"), "macos/download", 10 * kDayMs,
       AppUpdateState::none, QStringLiteral("os_unsupported"), true},
      {"OS compared numerically",
       newerOs,
       with(minimum, "minimum_os", "13.5"),
       "macos/download",
       10 * kDayMs,
       AppUpdateState::required,
       {},
       true},
      {"OS unknown", noOs, with(minimum, "minimum_os", "13.5"), "macos/download", 10 * kDayMs,
       AppUpdateState::none, QStringLiteral("os_unsupported"), true},
      {"other platform's target",
       install(100, "windows"),
       minimum,
       "macos/download",
       10 * kDayMs,
       AppUpdateState::none,
       {},
       false},
      {"other channel's target",
       install(100, "macos", AppUpdateChannel::appstore),
       minimum,
       "macos/download",
       10 * kDayMs,
       AppUpdateState::none,
       {},
       false},
      {"android signer matches",
       android,
       with(androidTarget, "signer_sha256", std::string(64, 'a')),
       "android/googleplay",
       10 * kDayMs,
       AppUpdateState::required,
       {},
       true},
      {"android signer differs", android,
       with(androidTarget, "signer_sha256", std::string(64, 'b')), "android/googleplay",
       10 * kDayMs, AppUpdateState::none, QStringLiteral("signer_mismatch"), true},
      {"android target without signer", android, androidTarget, "android/googleplay", 10 * kDayMs,
       AppUpdateState::none, QStringLiteral("signer_mismatch"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppUpdatePolicy p = policy(c.target, c.key);
    ASSERT_TRUE(p.rejectedTargets.isEmpty());
    std::optional<qint64> fetchedAt;
    // The fetch time is kNow minus the case's age; none stays none.
    if (c.fetchedAgo) fetchedAt = kNow - *c.fetchedAgo;
    const AppUpdateDecision decision = evaluateAppUpdate(true, c.info, kNow, p, fetchedAt);
    // States are compared by name so a failure prints readable values.
    EXPECT_EQ(appUpdateStateName(decision.state), appUpdateStateName(c.state));
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.installInfo, c.info);
    EXPECT_EQ(decision.policyRevision, 9);
    EXPECT_EQ(decision.target.has_value(), c.withTarget);
    EXPECT_EQ(decision.targetKey.has_value(), c.withTarget);
    if (c.withTarget) {
      EXPECT_EQ(decision.targetKey, QString::fromStdString(c.key));
    }
  }
}

// A false first argument, or no install info, gives a default decision. With no policy, the
// install info is kept but there is no revision. An unknown build gives build_unknown with the
// revision but no target. An unknown channel gives none with no reason and no target.
TEST_F(AppUpdateDecisionTest, MissingInputsGiveNoneWithWhatIsKnown) {
  const AppUpdatePolicy p = policy(with(downloadTarget(110), "minimum_build", 105));
  const AppUpdateDecision empty;

  EXPECT_EQ(evaluateAppUpdate(false, install(100), kNow, p, kNow), empty);
  EXPECT_EQ(evaluateAppUpdate(true, std::nullopt, kNow, p, kNow), empty);

  const AppUpdateDecision noPolicy =
      evaluateAppUpdate(true, install(100), kNow, std::nullopt, kNow);
  EXPECT_EQ(noPolicy.state, AppUpdateState::none);
  EXPECT_EQ(noPolicy.installInfo, install(100));
  EXPECT_FALSE(noPolicy.policyRevision);

  AppInstallInfo noBuild = install(100);
  noBuild.build.reset();
  const AppUpdateDecision unknownBuild = evaluateAppUpdate(true, noBuild, kNow, p, kNow);
  EXPECT_EQ(unknownBuild.state, AppUpdateState::none);
  EXPECT_EQ(unknownBuild.reason, "build_unknown");
  EXPECT_EQ(unknownBuild.policyRevision, 9);
  EXPECT_FALSE(unknownBuild.target);

  const AppUpdateDecision unknownChannel =
      evaluateAppUpdate(true, install(100, "macos", AppUpdateChannel::unknown), kNow, p, kNow);
  EXPECT_EQ(unknownChannel.state, AppUpdateState::none);
  EXPECT_FALSE(unknownChannel.reason);
  EXPECT_FALSE(unknownChannel.target);
}

TEST_F(AppUpdateDecisionTest, SoftPromptStaysHiddenForADayAfterDismissingThatBuild) {
  const AppUpdatePolicy p = policy(with(downloadTarget(110), "recommended_build", 105));
  const AppUpdateDecision recommended = evaluateAppUpdate(true, install(100), kNow, p, kNow);
  ASSERT_EQ(recommended.state, AppUpdateState::recommended);
  // Minimum 105 with enforcement an hour ahead makes the same install deferred.
  const AppUpdateDecision deferred =
      evaluateAppUpdate(true, install(100), kNow,
                        policy(with(with(downloadTarget(110), "minimum_build", 105),
                                    "enforce_after", kNow / 1000 + 3600)),
                        kNow);
  ASSERT_EQ(deferred.state, AppUpdateState::deferred);
  // The copy keeps the deferred decision's target, so only the state differs.
  AppUpdateDecision required = deferred;
  required.state = AppUpdateState::required;
  AppUpdateDecision withoutTarget = recommended;
  withoutTarget.target.reset();
  const AppUpdateDecision none;

  // A dismissal hides the prompt only if it is for build 110, the target's latest, under 24 h old
  // and not dated after now. Required, none and target-less decisions never show a soft prompt.
  const struct {
    const char* name;
    const AppUpdateDecision& decision;
    std::optional<qint64> dismissedAgo;
    std::optional<qint64> dismissedBuild;
    bool shown;
  } cases[] = {
      {"never dismissed", recommended, std::nullopt, std::nullopt, true},
      {"dismissed 23 h ago", recommended, 23 * kHourMs, 110, false},
      {"dismissed 24 h ago", recommended, 24 * kHourMs, 110, true},
      {"dismissed for an older build", recommended, 23 * kHourMs, 108, true},
      {"dismissal dated in the future", recommended, -kHourMs, 110, true},
      {"dismissed build without time", recommended, std::nullopt, 110, true},
      {"deferred, dismissed an hour ago", deferred, kHourMs, 110, false},
      {"deferred, never dismissed", deferred, std::nullopt, std::nullopt, true},
      {"required", required, std::nullopt, std::nullopt, false},
      {"none", none, std::nullopt, std::nullopt, false},
      {"without target", withoutTarget, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<qint64> dismissedAt;
    if (c.dismissedAgo) dismissedAt = kNow - *c.dismissedAgo;
    // The dismissal time is kNow minus the case's age, so -kHourMs puts it an hour in the future.
    EXPECT_EQ(shouldShowSoftPrompt(c.decision, dismissedAt, c.dismissedBuild, kNow), c.shown);
  }
}

// Missing parts count as zero, so "14" equals "14.0.0". Parts compare as numbers, so 13.10 is
// above 13.5, and "14.x" equals "14.0".
TEST(AppUpdateOsVersions, CompareNumericallyAndParseTheFirstVersion) {
  EXPECT_LT(compareOsVersions("13.4.1", "13.5"), 0);
  EXPECT_GT(compareOsVersions("13.10", "13.5"), 0);
  EXPECT_EQ(compareOsVersions("14", "14.0.0"), 0);
  EXPECT_EQ(compareOsVersions("14.x", "14.0"), 0);
  EXPECT_GT(compareOsVersions("15", "14.9.9"), 0);

  // The first dotted version is taken, at most three parts, so "10.0.22631.3007" gives
  // "10.0.22631". Non-ASCII digits are skipped, and text with no digit gives none.
  EXPECT_EQ(parseOsVersion("Version 14.2.1 (Build 23C71)"), "14.2.1");
  EXPECT_EQ(parseOsVersion("10.0.22631.3007"), "10.0.22631");
  EXPECT_EQ(parseOsVersion("unknown"), std::nullopt);
  // The edges of "the first dotted version": a dot needs a digit after it, only ASCII digits
  // count, and the version may start anywhere.
  const std::pair<QString, std::optional<QString>> edges[] = {
      {QStringLiteral("1."), QStringLiteral("1")},
      {QStringLiteral("12..3"), QStringLiteral("12")},
      {QStringLiteral(".5.6"), QStringLiteral("5.6")},
      {QStringLiteral("a1b2"), QStringLiteral("1")},
      {QStringLiteral("v1.2.x.3"), QStringLiteral("1.2")},
      {QStringLiteral("Linux 6.1.0-17-amd64"), QStringLiteral("6.1.0")},
      {QStringLiteral("\u0661\u0662.3"), QStringLiteral("3")},
      {QString(), std::nullopt},
      {QStringLiteral("."), std::nullopt},
  };
  for (const auto& [text, version] : edges)
    EXPECT_EQ(parseOsVersion(text), version) << text.toStdString();
}

// ---------------------------------------------------------------------------------------------
// Install information

// A telemetry journal in a private folder on the test's virtual time.
class InstallInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    TelemetryService::Dependencies deps;
    deps.scheduler = &scheduler;
    deps.packageInfo = []() -> QCoro::Task<PackageInfo> { co_return PackageInfo{}; };
    deps.applicationSupportDirectory = [this] { return temp.path(); };
    deps.temporaryDirectory = [this] { return temp.path(); };
    // Each call returns a new counter value, so any random draw is repeatable.
    deps.random = [this] { return ++randomCalls; };
    TelemetryService::resetForTesting(std::move(deps));
  }
  // Reset after each test, so the singleton does not keep this test's temporary folder.
  void TearDown() override { TelemetryService::resetForTesting({}); }

  // Runs queued work first so records land. It reads pending files in name order, then the current
  // file, parses each non-blank line and keeps records whose event matches; unopenable files are
  // skipped.
  std::vector<Json> events(const std::string& name) {
    scheduler.runUntilIdle();
    TelemetryService& telemetry = TelemetryService::instance();
    QStringList files;
    for (const QString& file : QDir(telemetry.pendingDir()).entryList(QDir::Files, QDir::Name)) {
      files << telemetry.pendingDir() + QLatin1Char('/') + file;
    }
    if (!telemetry.currentFile().isEmpty()) files << telemetry.currentFile();
    std::vector<Json> found;
    for (const QString& path : files) {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) continue;
      for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        Json record = Json::parse(line.toStdString());
        if (record["event"] == name) found.push_back(std::move(record));
      }
    }
    return found;
  }

  // The executable path contains spaces. typeOf records each queried path and reports a directory
  // or nothing, and packageInfo counts its reads.
  AppInstallInfoOptions options(const QString& os, bool extensionPresent,
                                AppPackageInfo package = {}) {
    AppInstallInfoOptions o;
    o.os = os;
    o.resolvedExecutable = QStringLiteral("/Applications/Kivo B2B.app/Contents/MacOS/Kivo B2B");
    o.operatingSystemVersion = QStringLiteral("Version 14.2.1 (Build 23C71)");
    o.typeOf = [this, extensionPresent](const QString& path) {
      typeQueries << path;
      return extensionPresent ? AppFileType::directory : AppFileType::notFound;
    };
    o.packageInfo = [this, package]() -> QCoro::Task<AppPackageInfo> {
      ++packageReads;
      co_return package;
    };
    o.scheduler = &scheduler;
    return o;
  }

  static AppPackageInfo package(const QString& build, const QString& installer = {},
                                const QString& signature = {}) {
    AppPackageInfo info;
    info.buildNumber = build;
    info.installerStore = installer;
    info.buildSignature = signature;
    return info;
  }

  QTemporaryDir temp;
  ManualScheduler scheduler;
  quint32 randomCalls = 0;
  QStringList typeQueries;
  int packageReads = 0;
};

// macOS is download only with the system extension; without it, the channel is unknown and the
// package is never read. Windows is download. Build "4x2" gives no build but keeps the channel. On
// iOS the installer store decides among testflight, appstore and unknown. On Android from Play the
// signer loses its colons and is lowercased ("AB:CD:"+60 E gives "abcd"+60 e), while other stores
// give download with no signer. Linux stays unknown without reading.
TEST_F(InstallInfoTest, ChannelRulesByPlatform) {
  const QString signature = QStringLiteral("AB:CD:") + QString(60, QLatin1Char('E'));
  const struct {
    const char* name;
    QString os;
    bool extension;
    AppPackageInfo package;
    std::optional<qint64> build;
    AppUpdateChannel channel;
    std::optional<QString> signer;
    bool readsPackage;
  } cases[] = {
      {"macos with the system extension",
       "macos",
       true,
       package("42"),
       42,
       AppUpdateChannel::download,
       {},
       true},
      {"macos without it", "macos", false, package("42"), {}, AppUpdateChannel::unknown, {}, false},
      {"windows", "windows", false, package("42"), 42, AppUpdateChannel::download, {}, true},
      {"build number not a number",
       "windows",
       false,
       package("4x2"),
       {},
       AppUpdateChannel::download,
       {},
       true},
      {"ios from TestFlight",
       "ios",
       false,
       package("7", "com.apple.testflight"),
       7,
       AppUpdateChannel::testflight,
       {},
       true},
      {"ios from the App Store",
       "ios",
       false,
       package("7", "com.apple"),
       7,
       AppUpdateChannel::appstore,
       {},
       true},
      {"ios sideloaded",
       "ios",
       false,
       package("7", "com.example"),
       7,
       AppUpdateChannel::unknown,
       {},
       true},
      {"android from Google Play", "android", false, package("9", "com.android.vending", signature),
       9, AppUpdateChannel::googleplay, QStringLiteral("abcd") + QString(60, QLatin1Char('e')),
       true},
      {"android downloaded, unsigned",
       "android",
       false,
       package("9", "org.fdroid"),
       9,
       AppUpdateChannel::download,
       {},
       true},
      {"another platform", "linux", true, package("42"), {}, AppUpdateChannel::unknown, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packageReads = 0;
    const AppInstallInfo info =
        runTask(scheduler, loadAppInstallInfo(options(c.os, c.extension, c.package)));
    EXPECT_EQ(info.platform, c.os);
    EXPECT_EQ(info.build, c.build);
    EXPECT_EQ(appUpdateChannelName(info.channel), appUpdateChannelName(c.channel));
    EXPECT_EQ(info.signerSha256, c.signer);
    EXPECT_EQ(info.osVersion, "14.2.1");
    EXPECT_EQ(packageReads > 0, c.readsPackage);
  }
  // The extension is looked for inside the bundle's Contents folder, reached from the executable's
  // path.
  EXPECT_EQ(typeQueries.first(),
            "/Applications/Kivo B2B.app/Contents/Library/SystemExtensions/"
            "is.kivonet.vpn.VPNExtension.systemextension");
  // None of these loads may record a storage failure.
  EXPECT_TRUE(events("app_update_storage_failed").empty());
}

// Without the extension the build is unknown, so even 100 below minimum 105 gives none with
// build_unknown.
TEST_F(InstallInfoTest, WithoutTheSystemExtensionTheDecisionIsNoneForAnUnknownBuild) {
  const AppInstallInfo info =
      runTask(scheduler, loadAppInstallInfo(options("macos", false, package("100"))));
  const AppUpdatePolicy policy = AppUpdatePolicy::parse(
      policyJson(Json{{"macos/download", with(downloadTarget(110), "minimum_build", 105)}}));
  const AppUpdateDecision decision =
      evaluateAppUpdate(true, info, scheduler.now(), policy, scheduler.now());
  EXPECT_EQ(decision.state, AppUpdateState::none);
  EXPECT_EQ(decision.reason, "build_unknown");
}

TEST_F(InstallInfoTest, APackageReadThatOutlastsTheLimitGivesTheFallback) {
  AppInstallInfoOptions slow = options("windows", false);
  Completer<AppPackageInfo> never(scheduler);
  slow.packageInfo = [never] { return awaitShared(never.future()); };

  auto loading = observeTask(loadAppInstallInfo(slow));
  // The limit is 2000 ms: at 1999 ms the load is still waiting, and one more millisecond ends it.
  scheduler.advance(1999);
  EXPECT_FALSE(loading.isDone());
  scheduler.advance(1);
  ASSERT_TRUE(loading.hasValue());
  const AppInstallInfo info = loading.value();
  // The fallback keeps platform and OS version, and drops build and channel.
  EXPECT_EQ(info.platform, "windows");
  EXPECT_EQ(info.build, std::nullopt);
  EXPECT_EQ(info.channel, AppUpdateChannel::unknown);
  EXPECT_EQ(info.osVersion, "14.2.1");

  const std::vector<Json> reported = events("app_update_storage_failed");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["level"], "warning");
  EXPECT_EQ(reported[0]["fields"].dump(),
            R"({"update_reason":"install_info_timeout","error_type":"TimeoutException"})");

  // The read answers at last, into nothing: the fallback stands and no record follows.
  AppPackageInfo late;
  late.buildNumber = QStringLiteral("77");
  never.complete(late);
  scheduler.runUntilIdle();
  EXPECT_EQ(loading.value().build, std::nullopt);
  EXPECT_EQ(events("app_update_storage_failed").size(), 1u);
}

// A missing plugin is recorded as a warning with MissingPluginException, and a thrown read as an
// error, in call order.
TEST_F(InstallInfoTest, AMissingPluginOrAFailedReadGivesTheFallback) {
  BinaryMessenger messenger(scheduler);
  PluginRegistry emptyRegistry(messenger, scheduler);
  AppInstallInfoOptions missing = options("windows", false);
  missing.packageInfo = pluginAppPackageInfo(emptyRegistry);
  AppInstallInfo info = runTask(scheduler, loadAppInstallInfo(missing));
  EXPECT_EQ(info.channel, AppUpdateChannel::unknown);
  EXPECT_EQ(info.build, std::nullopt);

  AppInstallInfoOptions failing = options("windows", false);
  failing.packageInfo = []() -> QCoro::Task<AppPackageInfo> {
    // The co_return makes the lambda a coroutine, so the throw surfaces when the loader awaits it,
    // not when the lambda is called.
    throw Exception(QStringLiteral("package store unreadable"));
    co_return AppPackageInfo{};
  };
  info = runTask(scheduler, loadAppInstallInfo(failing));
  EXPECT_EQ(info.channel, AppUpdateChannel::unknown);

  const std::vector<Json> reported = events("app_update_storage_failed");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0]["level"], "warning");
  EXPECT_EQ(reported[0]["fields"].dump(), R"({"error_type":"MissingPluginException"})");
  EXPECT_EQ(reported[1]["level"], "error");
  EXPECT_EQ(reported[1]["fields"]["error_type"], "Exception");
}

TEST_F(InstallInfoTest, ThePluginLoaderReadsTheRegisteredPackage) {
  BinaryMessenger messenger(scheduler);
  PluginRegistry registry(messenger, scheduler);
  PackageInfo registered;
  registered.buildNumber = QStringLiteral("77");
  // The plugin is registered under its own key so pluginAppPackageInfo finds it; its build text
  // "77" becomes the integer 77.
  registry.registrarFor(QString::fromLatin1(PackageInfoPlugin::kKey))
      .setPlugin(std::make_shared<PackageInfoPlugin>(registered));
  AppInstallInfoOptions fromPlugin = options("windows", false);
  fromPlugin.packageInfo = pluginAppPackageInfo(registry);
  EXPECT_EQ(runTask(scheduler, loadAppInstallInfo(fromPlugin)).build, 77);
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// This build is only ever downloaded: without a platform named by the caller its channel is
// `download`, so a panel's policy for macos/download reaches it; naming macOS keeps the bundle
// rule of the store and direct builds.
TEST_F(InstallInfoTest, TheRunningBuildIsADownloadWithItsBuildNumber) {
  AppInstallInfoOptions running = options("macos", false, package("42"));
  // With os, executable and type check all unset, the loader still reports macos and download and
  // reads the package once.
  running.os.reset();
  running.resolvedExecutable.reset();
  running.typeOf = nullptr;
  const AppInstallInfo info = runTask(scheduler, loadAppInstallInfo(running));
  EXPECT_EQ(info.platform, "macos");
  EXPECT_EQ(info.channel, AppUpdateChannel::download);
  EXPECT_EQ(info.build, 42);
  EXPECT_EQ(info.target(), "macos/download");
  EXPECT_EQ(packageReads, 1);

  // Naming macOS with no extension present applies the bundle rule, so the channel is unknown.
  const AppInstallInfo named = runTask(scheduler, loadAppInstallInfo(options("macos", false)));
  EXPECT_EQ(named.channel, AppUpdateChannel::unknown);
}

}  // namespace
}  // namespace kivo
