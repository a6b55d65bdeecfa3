// The connection-privacy check against scripted geo-IP and DNS-leak services: both sections, each
// failing alone, the five-minute reuse, the time-zone comparison and the leak verdict.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/services/stealth/stealth_check_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/async/scheduler.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// Each scripted request and lookup waits this long on the virtual clock, so elapsed time counts
// rounds of network work: three requests plus one round of lookups take 4 × 40 = 160 ms.
constexpr qint64 kNetworkDelayMs = 40;

// Returns a copy of the JSON value with one member set or replaced. A case can then vary one field
// of the base answer while the caller's object stays as it was, because the value is taken by
// value.
Json with(Json value, const std::string& key, Json member) {
  value[key] = std::move(member);
  return value;
}
// The scripted dns.test hands out this id. The leak-result path and the six probe host names are
// both built from it, so a check that used any other id would fall through to the 404 branch of
// get.
const QString kTestId = QStringLiteral("k3x9q2");

class StealthCheckTest : public ::testing::Test {
 protected:
  // Telemetry is reset onto this test's temporary directory and manual scheduler, so events()
  // reads only what this test logged. The random source counts up from one, which keeps its values
  // fixed from run to run. The default geo and leak answers are set here, and each test edits them
  // before its first run.
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    TelemetryService::Dependencies telemetry;
    telemetry.scheduler = &scheduler;
    telemetry.packageInfo = []() -> QCoro::Task<PackageInfo> { co_return PackageInfo{}; };
    telemetry.applicationSupportDirectory = [this] { return temp.path(); };
    telemetry.temporaryDirectory = [this] { return temp.path(); };
    telemetry.random = [this] { return ++randomCalls; };
    TelemetryService::resetForTesting(std::move(telemetry));

    // The country code arrives in lower case, and BothSectionsSucceed expects "DE", so the service
    // upper-cases it.
    geoAnswer = Json{{"success", true},
                     {"ip", "203.0.113.7"},
                     {"country_code", "de"},
                     {"timezone", {{"id", "Europe/Berlin"}, {"offset", 3600}, {"utc", "+01:00"}}}};
    // The trailing newline has to be trimmed by the service before the id is used; the "  \n" case
    // shows that an id of only whitespace counts as empty.
    idAnswer = kTestId + QStringLiteral("\n");
    // BothSectionsSucceed keeps only two of these six entries: the first dns entry, and the dns
    // entry without a country (country ""). The entry of type "ip", the entry with an empty ip,
    // the bare string and the conclusion entry are all dropped.
    leakAnswer = Json::array({{{"ip", "198.51.100.1"}, {"country", "ru"}, {"type", "dns"}},
                              {{"ip", "203.0.113.7"}, {"country", "DE"}, {"type", "ip"}},
                              {{"ip", ""}, {"country", "DE"}, {"type", "dns"}},
                              {{"ip", "198.51.100.2"}, {"type", "dns"}},
                              "conclusion",
                              {{"ip", nullptr}, {"type", "conclusion"}}});
  }
  // Both singletons go back to empty state so a shared service or telemetry setup from one test
  // cannot carry into the next.
  void TearDown() override {
    StealthCheckService::resetSharedForTesting({});
    TelemetryService::resetForTesting({});
  }

  // The device zone is fixed to Europe/Berlin, so deviceUtcOffsetSeconds depends only on the
  // scheduler's current time. Get and lookup go to the scripted members of this fixture.
  StealthCheckService::Dependencies dependencies() {
    StealthCheckService::Dependencies deps;
    deps.scheduler = &scheduler;
    deps.httpGet = [this](QUrl url) { return get(std::move(url)); };
    deps.dnsLookup = [this](QString host) { return lookup(std::move(host)); };
    deps.timeZone = QTimeZone("Europe/Berlin");
    deps.geoIpHost = QStringLiteral("geo.test");
    deps.dnsLeakHost = QStringLiteral("dns.test");
    return deps;
  }

  // The checker is created on first use and then kept. A test that assigns checker first, as the
  // no-leak-service test does, runs its own instance. Keeping one instance across runs is what
  // lets the reuse window be observed.
  StealthCheckService& service() {
    if (!checker) checker = std::make_unique<StealthCheckService>(dependencies());
    return *checker;
  }

  // Runs the check through runTask on the manual scheduler. With force set, a fresh check is made
  // even inside the reuse window, as AResultIsReusedForFiveMinutes shows.
  StealthCheckResult run(bool force = false) { return runTask(scheduler, service().run(force)); }

  // The scripted services: each path answers its text or fails with its error.
  QCoro::Task<QString> get(QUrl url) {
    // The URL is recorded before the delay, so requests lists calls in the order the service made
    // them, including calls that later fail.
    const QString target = url.toString(QUrl::FullyEncoded);
    requests << target;
    co_await sleep(scheduler, kNetworkDelayMs);
    // Path and query are compared as one string, so the leak-result route matches only with
    // exactly "?json=2".
    const QString path = url.path() + (url.hasQuery() ? "?" + url.query() : QString());
    if (url.host() == "geo.test" && path == "/") {
      // A stored failure is rethrown unchanged, so a case can fail the exit section with any
      // exception type and check the error text the service builds from it.
      if (geoFailure) std::rethrow_exception(geoFailure);
      co_return QString::fromStdString(geoText ? *geoText : geoAnswer.dump());
    }
    if (url.host() == "dns.test" && path == "/id") {
      if (idFailure) std::rethrow_exception(idFailure);
      co_return QString(idAnswer);
    }
    if (url.host() == "dns.test" && path == "/dnsleak/test/" + kTestId + "?json=2") {
      co_return QString::fromStdString(leakText ? *leakText : leakAnswer.dump());
    }
    // Any other host or path fails like an HTTP 404 instead of answering empty text.
    throw HttpException(QStringLiteral("HTTP 404"), target);
  }

  // Each host is recorded, and after one delay every host answers the same single address, or a
  // SocketException when lookupsFail is set.
  QCoro::Task<QStringList> lookup(QString host) {
    lookups << host;
    co_await sleep(scheduler, kNetworkDelayMs);
    if (lookupsFail) throw SocketException(QStringLiteral("Failed host lookup: ") + host);
    co_return QStringList{QStringLiteral("192.0.2.1")};
  }

  std::vector<Json> events(const std::string& name) {
    // Drains the manual scheduler first, so queued work has run before any file is read. Pending
    // files are read in name order, then the current file, with one JSON record per non-empty
    // line.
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
      // A file that cannot be opened is skipped instead of failing the test.
      if (!file.open(QIODevice::ReadOnly)) continue;
      for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        Json record = Json::parse(line.toStdString());
        if (record["event"] == name) found.push_back(std::move(record));
      }
    }
    return found;
  }

  QTemporaryDir temp;
  ManualScheduler scheduler;
  // Incremented by the telemetry random source on each call.
  quint32 randomCalls = 0;
  std::unique_ptr<StealthCheckService> checker;

  Json geoAnswer;
  std::optional<std::string> geoText;  // replaces geoAnswer when set
  // When set, the geo request throws this instead of answering.
  std::exception_ptr geoFailure;
  QString idAnswer;
  // When set, the id request throws this instead of answering.
  std::exception_ptr idFailure;
  Json leakAnswer;
  std::optional<std::string> leakText;  // replaces leakAnswer when set
  bool lookupsFail = false;

  // Append-only logs of URLs and looked-up hosts; only a test that clears them resets them.
  QStringList requests;
  QStringList lookups;
};

// Builds the exit info the fixture's geo answer should parse into. The defaults match the Berlin
// answer, and only the country has to be given.
StealthExitInfo exitIn(const QString& country, qint64 offset = 3600,
                       const QString& zone = QStringLiteral("Europe/Berlin")) {
  StealthExitInfo exit;
  exit.ip = QStringLiteral("203.0.113.7");
  exit.countryCode = country;
  exit.timezoneId = zone;
  exit.utcOffsetSeconds = offset;
  return exit;
}

// A resolver at a fixed address. An empty country stands for a resolver whose country the service
// did not get.
StealthDnsResolver resolverIn(const QString& country) {
  StealthDnsResolver resolver;
  resolver.ip = QStringLiteral("198.51.100.1");
  resolver.countryCode = country;
  return resolver;
}

TEST_F(StealthCheckTest, BothSectionsSucceed) {
  const StealthCheckResult result = run();

  ASSERT_TRUE(result.exit);
  EXPECT_EQ(*result.exit, exitIn("DE"));
  ASSERT_EQ(result.resolvers.size(), 2);
  EXPECT_EQ(result.resolvers[0], resolverIn("RU"));
  EXPECT_EQ(result.resolvers[1].ip, "198.51.100.2");
  EXPECT_EQ(result.resolvers[1].countryCode, "");
  EXPECT_FALSE(result.exitError);
  EXPECT_FALSE(result.dnsError);
  // The scheduler does not move after run returns, so this equality ties checkedAt to the clock of
  // the finished run.
  EXPECT_EQ(result.checkedAt, scheduler.now());
  EXPECT_EQ(result.deviceUtcOffsetSeconds, 3600);
  // True because the exit offset 3600 equals Berlin's offset at the scheduler's current time.
  EXPECT_EQ(result.timezoneMatches(), true);
  // True because the exit is in DE while one resolver is in RU.
  EXPECT_EQ(result.dnsLeakSuspected(), true);

  // The geo request comes first, then the id, then the leak result. The six numbered probe hosts
  // under the id are looked up between the last two requests.
  EXPECT_EQ(requests, (QStringList{"https://geo.test/", "https://dns.test/id",
                                   "https://dns.test/dnsleak/test/k3x9q2?json=2"}));
  EXPECT_EQ(lookups, (QStringList{"1.k3x9q2.dns.test", "2.k3x9q2.dns.test", "3.k3x9q2.dns.test",
                                  "4.k3x9q2.dns.test", "5.k3x9q2.dns.test", "6.k3x9q2.dns.test"}));
  EXPECT_TRUE(events("stealth_check_section_failed").empty());
  EXPECT_TRUE(events("stealth_check_dns_probes_failed").empty());
}

// With 40 ms per call, six lookups made one after another would add 6 × 40 ms. A total of four
// delays shows the lookups overlap while the three requests run one after another; three
// overlapping sections would take only three delays.
TEST_F(StealthCheckTest, TheProbeLookupsRunAtTheSameTime) {
  const qint64 start = scheduler.elapsed();
  run();
  // Three requests and one round of lookups, each one network delay.
  EXPECT_EQ(scheduler.elapsed() - start, 4 * kNetworkDelayMs);
}

// Each case breaks the geo answer in one way, through its payload or a thrown error. The exit
// section must fail with the listed text while the DNS section still yields its two resolvers, and
// timezoneMatches then has nothing to compare.
TEST_F(StealthCheckTest, AFailedExitSectionLeavesTheDnsSection) {
  const Json base = geoAnswer;
  Json noIp = base;
  noIp.erase("ip");
  Json noZoneId = base;
  noZoneId["timezone"].erase("id");
  const struct {
    const char* name;
    std::optional<Json> answer;
    std::optional<std::string> text;
    std::exception_ptr failure;
    QString error;
  } cases[] = {
      {"success false",
       Json{{"success", false}, {"message", "reserved range"}},
       {},
       {},
       "FormatException: geo.test reported failure"},
      {"success as text",
       with(base, "success", "true"),
       {},
       {},
       "FormatException: geo.test reported failure"},
      {"not an object", Json::array({base}), {}, {}, "FormatException: geo.test reported failure"},
      {"no ip", noIp, {}, {}, "FormatException: geo.test payload missing fields"},
      {"no country",
       with(base, "country_code", ""),
       {},
       {},
       "FormatException: geo.test payload missing fields"},
      {"timezone not an object",
       with(base, "timezone", "Europe/Berlin"),
       {},
       {},
       "FormatException: geo.test payload missing fields"},
      {"no zone id", noZoneId, {}, {}, "FormatException: geo.test timezone missing"},
      {"offset not a number",
       with(base, "timezone", {{"id", "X"}, {"offset", "+1h"}}),
       {},
       {},
       "FormatException: geo.test timezone missing"},
      {"not JSON", {}, "<html>", {}, "FormatException: geo.test answered invalid JSON"},
      {"HTTP status",
       {},
       {},
       std::make_exception_ptr(HttpException("HTTP 503", "https://geo.test/")),
       "HttpException: HTTP 503, uri = https://geo.test/"},
      {"time-out",
       {},
       {},
       std::make_exception_ptr(TimeoutException(10000, "response head")),
       "TimeoutException after 0:00:10.000000: response head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // value_or(base) restores the base answer for cases that fail through text or an exception.
    // geoText and geoFailure are also assigned on every pass, even when empty, so an earlier
    // case's setting never carries over.
    geoAnswer = c.answer.value_or(base);
    geoText = c.text;
    geoFailure = c.failure;
    // force makes each case really query, because the previous case's result would otherwise be
    // reused.
    const StealthCheckResult result = run(/*force=*/true);
    EXPECT_FALSE(result.exit);
    EXPECT_EQ(result.exitError, c.error);
    EXPECT_EQ(result.resolvers.size(), 2);
    EXPECT_FALSE(result.dnsError);
    EXPECT_EQ(result.timezoneMatches(), std::nullopt);
  }
  const std::vector<Json> reported = events("stealth_check_section_failed");
  // One event per case: every forced run reports its own failure.
  ASSERT_EQ(reported.size(), std::size(cases));
  EXPECT_EQ(reported[0]["fields"].dump(),
            R"({"section":"exit","error":"FormatException: geo.test reported failure"})");
}

// The result keeps the full 317-character error, but the telemetry field is cut to 200 characters.
// "SocketException: " takes 17 of them, which leaves 183 x's.
TEST_F(StealthCheckTest, ASectionFailureIsReportedWithItsTextCut) {
  geoFailure = std::make_exception_ptr(SocketException(QString(300, QLatin1Char('x'))));
  const StealthCheckResult result = run();
  EXPECT_EQ(result.exitError, QStringLiteral("SocketException: ") + QString(300, QLatin1Char('x')));

  const std::vector<Json> reported = events("stealth_check_section_failed");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["level"], "warning");
  EXPECT_EQ(reported[0]["fields"]["section"], "exit");
  EXPECT_EQ(reported[0]["fields"]["error"].get<std::string>(),
            "SocketException: " + std::string(200 - 17, 'x'));
}

// The offset is read from numeric text as well as from numbers. 19800.9 becomes 19800, so
// fractions are truncated rather than rounded, and negative offsets keep their sign.
TEST_F(StealthCheckTest, OffsetsAreReadFromNumbersAndText) {
  const struct {
    Json offset;
    qint64 seconds;
  } cases[] = {{"10800", 10800}, {10800, 10800}, {19800.9, 19800}, {-12600, -12600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.dump());
    geoAnswer["timezone"]["offset"] = c.offset;
    const StealthCheckResult result = run(/*force=*/true);
    ASSERT_TRUE(result.exit);
    EXPECT_EQ(result.exit->utcOffsetSeconds, c.seconds);
  }
}

// The first four cases are ids the service rejects before sending any probe (zero lookups): upper
// case, over 64 characters, empty after trimming, or containing a dot. The last three have a valid
// id, so all six probes are sent before the result is judged. The exit section stays whole in
// every case.
TEST_F(StealthCheckTest, AFailedDnsSectionLeavesTheExitSection) {
  const struct {
    const char* name;
    QString id;
    std::optional<std::string> leak;
    bool probes;
    QString error;
  } cases[] = {
      {"upper-case id", "AbC", {}, false, "FormatException: unexpected dns.test test id: AbC"},
      {"id of 65 characters",
       QString(65, QLatin1Char('a')),
       {},
       false,
       "FormatException: unexpected dns.test test id: " + QString(65, QLatin1Char('a'))},
      {"empty id", "  \n", {}, false, "FormatException: unexpected dns.test test id: "},
      {"id with a dot",
       "ab.evil.net",
       {},
       false,
       "FormatException: unexpected dns.test test id: ab.evil.net"},
      {"result not a list", kTestId, R"({"ip":"198.51.100.1"})", true,
       "FormatException: unexpected dns.test result payload"},
      {"result not JSON", kTestId, "oops", true,
       "FormatException: unexpected dns.test result payload"},
      {"no resolver entries", kTestId, R"([{"type":"ip","ip":"203.0.113.7"}])", true,
       "Bad state: dns.test saw no resolver queries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // leakText is nullopt for the id cases, which restores the default leak answer. lookups is
    // cleared so the probe count is checked per case.
    idAnswer = c.id;
    leakText = c.leak;
    lookups.clear();
    const StealthCheckResult result = run(/*force=*/true);
    EXPECT_EQ(result.dnsError, c.error);
    EXPECT_TRUE(result.resolvers.isEmpty());
    EXPECT_EQ(result.exit, exitIn("DE"));
    EXPECT_FALSE(result.exitError);
    EXPECT_EQ(result.dnsLeakSuspected(), std::nullopt);
    EXPECT_EQ(lookups.size(), c.probes ? 6 : 0);
  }
  const std::vector<Json> reported = events("stealth_check_section_failed");
  ASSERT_EQ(reported.size(), std::size(cases));
  EXPECT_EQ(reported.back()["fields"].dump(),
            R"({"section":"dns","error":"Bad state: dns.test saw no resolver queries"})");
}

// An empty dnsLeakHost fails the DNS section with a fixed error before any DNS request or lookup,
// so only the geo URL is requested.
TEST_F(StealthCheckTest, WithoutADnsLeakServiceTheSectionFailsAndNothingIsSent) {
  StealthCheckService::Dependencies deps = dependencies();
  deps.dnsLeakHost = QString();
  checker = std::make_unique<StealthCheckService>(std::move(deps));
  const StealthCheckResult result = run();
  ASSERT_TRUE(result.exit.has_value());
  EXPECT_TRUE(result.resolvers.isEmpty());
  EXPECT_EQ(result.dnsError, StealthCheckService::noDnsLeakServiceError());
  EXPECT_EQ(StealthCheckService::noDnsLeakServiceError(),
            QStringLiteral("Bad state: no DNS-leak test service in this deployment"));
  EXPECT_EQ(requests, QStringList{QStringLiteral("https://geo.test/")});
  EXPECT_TRUE(lookups.isEmpty());
}

// A failed lookup for every probe is logged once as a warning with the count 6, but the section
// still succeeds because the leak result lists resolvers. Only a result without resolver entries
// fails it, as the second half shows.
TEST_F(StealthCheckTest, FailedProbesAloneDoNotFailTheSection) {
  lookupsFail = true;
  StealthCheckResult result = run();
  EXPECT_FALSE(result.dnsError);
  EXPECT_EQ(result.resolvers.size(), 2);
  std::vector<Json> reported = events("stealth_check_dns_probes_failed");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["level"], "warning");
  EXPECT_EQ(reported[0]["fields"].dump(), R"({"probes":6})");

  leakAnswer = Json::array();
  result = run(/*force=*/true);
  EXPECT_EQ(result.dnsError, "Bad state: dns.test saw no resolver queries");
}

TEST_F(StealthCheckTest, AResultIsReusedForFiveMinutes) {
  const StealthCheckResult first = run();
  EXPECT_EQ(requests.size(), 3);

  // This is still inside the reuse window, so the changed geo answer is not seen and no request is
  // made.
  scheduler.advance(StealthCheckService::kReuseMs - 1000);
  geoAnswer["ip"] = "203.0.113.99";
  EXPECT_EQ(run(), first);
  EXPECT_EQ(requests.size(), 3);

  // A forced run ignores the cached result and replaces it as lastResult. Its three requests raise
  // the count to six.
  const StealthCheckResult forced = run(/*force=*/true);
  EXPECT_EQ(requests.size(), 6);
  EXPECT_EQ(forced.exit->ip, "203.0.113.99");
  EXPECT_GT(forced.checkedAt, first.checkedAt);
  EXPECT_EQ(service().lastResult(), forced);

  // The forced result is now at least kReuseMs old, so an unforced run queries again.
  scheduler.advance(StealthCheckService::kReuseMs);
  geoAnswer["ip"] = "203.0.113.100";
  EXPECT_EQ(run().exit->ip, "203.0.113.100");
  EXPECT_EQ(requests.size(), 9);
}

// Even a run where both sections failed is reused: the second run inside the window returns the
// same errors, although both services would now answer.
TEST_F(StealthCheckTest, ARunWithBothSectionsFailedIsCachedToo) {
  geoFailure = std::make_exception_ptr(SocketException(QStringLiteral("Network is unreachable")));
  idFailure = geoFailure;
  const StealthCheckResult first = run();
  EXPECT_FALSE(first.exit);
  EXPECT_TRUE(first.resolvers.isEmpty());
  EXPECT_EQ(first.exitError, "SocketException: Network is unreachable");
  EXPECT_EQ(first.dnsError, "SocketException: Network is unreachable");
  EXPECT_EQ(events("stealth_check_section_failed").size(), 2u);

  geoFailure = nullptr;
  idFailure = nullptr;
  EXPECT_EQ(run(), first);
}

// The device offset comes from deps.timeZone at the scheduler's time. At the starting time Berlin
// is at 3600, and moving the clock into summer time gives 7200. Matching compares offsets only,
// not zone ids: Moscow's 10800 against 3600 is false, while Johannesburg's 7200 matches Berlin in
// summer.
TEST_F(StealthCheckTest, TheDeviceOffsetComesFromTheClockAndTheTimeZone) {
  // Berlin is UTC+1 in January and UTC+2 in July; the exit answers Moscow's offset as text.
  geoAnswer["timezone"] = {{"id", "Europe/Moscow"}, {"offset", "10800"}};
  StealthCheckResult result = run();
  EXPECT_EQ(result.deviceUtcOffsetSeconds, 3600);
  EXPECT_EQ(result.exit->utcOffsetSeconds, 10800);
  EXPECT_EQ(result.timezoneMatches(), false);

  scheduler.setNow(QDateTime(QDate(2026, 7, 1), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch());
  result = run(/*force=*/true);
  EXPECT_EQ(result.deviceUtcOffsetSeconds, 7200);

  // Equal offsets with different zone names count as a match.
  geoAnswer["timezone"] = {{"id", "Africa/Johannesburg"}, {"offset", 7200}};
  EXPECT_EQ(run(/*force=*/true).timezoneMatches(), true);
}

// hasRuResolver is true when any resolver's country is RU. dnsLeakSuspected gives a verdict only
// with a known exit outside Russia and at least one resolver, and is nullopt otherwise.
TEST(StealthCheckResultVerdict, RussianResolverWarning) {
  const struct {
    const char* name;
    std::optional<StealthExitInfo> exit;
    QList<StealthDnsResolver> resolvers;
    bool hasRu;
    std::optional<bool> leak;
  } cases[] = {
      {"exit in Germany, resolver in Russia",
       exitIn("DE"),
       {resolverIn("DE"), resolverIn("RU")},
       true,
       true},
      {"exit in Germany, resolvers abroad",
       exitIn("DE"),
       {resolverIn("DE"), resolverIn("")},
       false,
       false},
      {"exit in Russia", exitIn("RU"), {resolverIn("RU")}, true, std::nullopt},
      {"no exit", std::nullopt, {resolverIn("RU")}, true, std::nullopt},
      {"no resolvers", exitIn("DE"), {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StealthCheckResult result;
    result.exit = c.exit;
    result.resolvers = c.resolvers;
    EXPECT_EQ(result.hasRuResolver(), c.hasRu);
    EXPECT_EQ(result.dnsLeakSuspected(), c.leak);
  }
}

TEST_F(StealthCheckTest, TheSharedInstanceIsMadeFromTheConfiguredDependencies) {
  // shared() is built from the dependencies passed here and returns the same object each time, so
  // its run goes to the scripted geo service.
  StealthCheckService::resetSharedForTesting(dependencies());
  StealthCheckService& shared = StealthCheckService::shared();
  EXPECT_EQ(&shared, &StealthCheckService::shared());
  EXPECT_TRUE(runTask(scheduler, shared.run()).exit);
  EXPECT_EQ(requests.first(), "https://geo.test/");
}

// Hostile answers of the services end their own section, never the check or the process.
TEST_F(StealthCheckTest, HostileServiceAnswersEndOnlyTheirSection) {
  // The outer object, the member x and these arrays together nest exactly kJsonMaxDepth levels
  // deep, which must still parse.
  const std::string deepZone = std::string(kJsonMaxDepth - 2, '[') +
                               std::string(kJsonMaxDepth - 2, ']');  // object, member, arrays
  // kJsonMaxDepth + 1 nested arrays go one level past the limit. Both services get this text, and
  // each section must fail alone with its own format error.
  const std::string tooDeep =
      std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  const struct {
    const char* name;
    std::optional<std::string> geo;
    std::optional<std::string> leak;
    std::optional<QString> exitError;
    std::optional<QString> dnsError;
  } cases[] = {
      {"nesting at the limit", with(geoAnswer, "x", Json::parse("{\"a\":" + deepZone + "}")).dump(),
       std::nullopt, std::nullopt, std::nullopt},
      {"nesting one past the limit", tooDeep, tooDeep,
       QStringLiteral("FormatException: geo.test answered invalid JSON"),
       QStringLiteral("FormatException: unexpected dns.test result payload")},
      {"number out of range", R"({"success": true, "ip": 1e999})",
       "[{\"type\":\"dns\",\"ip\":1e999}]",
       QStringLiteral("FormatException: geo.test answered invalid JSON"),
       QStringLiteral("FormatException: unexpected dns.test result payload")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both texts are set on each pass, and nullopt brings back the scripted default answer.
    geoText = c.geo;
    leakText = c.leak;
    const StealthCheckResult result = run(/*force=*/true);
    EXPECT_EQ(result.exitError, c.exitError);
    EXPECT_EQ(result.exit.has_value(), !c.exitError);
    EXPECT_EQ(result.dnsError, c.dnsError);
  }
}

// ---------------------------------------------------------------------------------------------
// The production HTTP GET and DNS lookup against local servers.

// A plain HTTP server on loopback that answers every request with the same raw bytes (or nothing
// at all), and counts the requests it read.
class RawHttpServer {
 public:
  // Listens on a free loopback port. request_ and answered_ belong to the server, not to a
  // connection, so it answers one request in total. In hang mode the request is counted but
  // nothing is written and the socket stays open.
  explicit RawHttpServer(QByteArray answer, bool hang = false)
      : answer_(std::move(answer)), hang_(hang) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      QTcpSocket* socket = server_.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        request_ += socket->readAll();
        // A GET has no body, so the blank line that ends the headers completes the request.
        if (!request_.contains("\r\n\r\n") || answered_) return;
        answered_ = true;
        ++requests_;
        if (hang_) return;
        socket->write(answer_);
        // Closing after the write ends the body for a client that reads until close, matching the
        // Connection: close header.
        socket->disconnectFromHost();
      });
    });
  }

  QUrl url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
  }
  int requests() const { return requests_; }

 private:
  QTcpServer server_;
  QByteArray answer_;
  bool hang_;
  QByteArray request_;
  bool answered_ = false;
  int requests_ = 0;
};

// The reason phrase is a placeholder. Content-Length is computed from the body unless extraHeaders
// already carry one, which lets a case announce a length that differs from the body. Each extra
// header must end in CRLF.
QByteArray rawAnswer(int status, const QByteArray& body, const QByteArray& extraHeaders = {}) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
  if (!extraHeaders.contains("Content-Length")) {
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  }
  return head + extraHeaders + "Connection: close\r\n\r\n" + body;
}

// Outlives every test of this file: a late answer of a lookup whose time ran out still lands on
// a live scheduler.
ManualScheduler& lastingClock() {
  // The object is allocated and never deleted, so no destructor runs even at exit.
  static auto* const clock = new ManualScheduler;
  return *clock;
}

// Drives the real event loop and the virtual clock until `done` holds (at most ten seconds of
// real time: these are loopback sockets).
template <typename Done>
void pumpUntil(Done done) {
  // Each turn lets the real sockets progress, then runs the work that is due on the lasting clock.
  // The 1 ms sleep keeps the loop from spinning. After ten seconds it stops either way, so a stuck
  // task shows up as a failed expectation instead of a hang.
  QElapsedTimer spent;
  spent.start();
  while (!done() && spent.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    lastingClock().runUntilIdle();
    if (!done()) QThread::msleep(1);
  }
}

template <typename T>
void pumpUntilDone(const TaskObserver<T>& observer) {
  pumpUntil([&observer] { return observer.isDone(); });
}

template <typename T>
T waitReal(QCoro::Task<T> task) {
  // An error of the task comes out of value() as an exception, which AnswersTextOrFails catches.
  TaskObserver<T> observer = observeTask(std::move(task));
  pumpUntilDone(observer);
  return observer.value();
}

struct ProductionGetCase {
  const char* name;
  QByteArray answer;
  QString expected;  // the text, or the start of the error text
};

// Makes gtest print the case name instead of a byte dump of the struct.
void PrintTo(const ProductionGetCase& c, std::ostream* os) { *os << c.name; }

class StealthProductionGetTest : public ::testing::TestWithParam<ProductionGetCase> {};

// Each answer is fetched through the production GET on the main scheduler. The outcome is the body
// text or the error's text, matched by prefix. Exactly one request per case shows that the 302 is
// not followed.
TEST_P(StealthProductionGetTest, AnswersTextOrFails) {
  const ProductionGetCase& c = GetParam();
  RawHttpServer server(c.answer);
  const QUrl url = server.url(QStringLiteral("/id"));
  const StealthCheckService::HttpGet get = StealthCheckService::_defaultHttpGet(Scheduler::main());
  QString outcome;
  try {
    outcome = waitReal(get(url));
  } catch (const std::exception& error) {
    outcome = errorText(error);
  }
  // A "%1" in the expected text is replaced by the URL as requested.
  const QString expected = c.expected.contains(QLatin1String("%1"))
                               ? c.expected.arg(url.toString(QUrl::FullyEncoded))
                               : c.expected;
  EXPECT_TRUE(outcome.startsWith(expected)) << outcome.left(200).toStdString();
  EXPECT_EQ(server.requests(), 1);
}

// The limit is kMaxAnswerBytes. A body of exactly that size passes, and one more byte fails. An
// announced length over the limit fails even though only one byte is sent. A length promising 50
// bytes when 3 are sent before close ends in a SocketException. Invalid or cut-off UTF-8 is an
// error, not replaced text.
INSTANTIATE_TEST_SUITE_P(
    Answers, StealthProductionGetTest,
    ::testing::Values(
        ProductionGetCase{"Ok", rawAnswer(200, "k3x9q2\n"), QStringLiteral("k3x9q2\n")},
        ProductionGetCase{"Utf8Text", rawAnswer(200, "Zürich"), QStringLiteral("Zürich")},
        ProductionGetCase{"NotFound", rawAnswer(404, "k3x9q2"),
                          QStringLiteral("HttpException: HTTP 404, uri = %1")},
        ProductionGetCase{"Redirect", rawAnswer(302, "", "Location: http://127.0.0.1:1/\r\n"),
                          QStringLiteral("HttpException: HTTP 302, uri = %1")},
        ProductionGetCase{"BrokenUtf8", rawAnswer(200, "k3x\xff"),
                          QStringLiteral("FormatException: invalid UTF-8 in the answer of")},
        ProductionGetCase{"CutUtf8", rawAnswer(200, "Z\xc3"),
                          QStringLiteral("FormatException: invalid UTF-8 in the answer of")},
        ProductionGetCase{"BodyAtLimit",
                          rawAnswer(200, QByteArray(StealthCheckService::kMaxAnswerBytes, 'a')),
                          QStringLiteral("aaaa")},
        ProductionGetCase{
            "BodyOneByteOver",
            rawAnswer(200, QByteArray(StealthCheckService::kMaxAnswerBytes + 1, 'a')),
            QStringLiteral("HttpException: Answer body exceeds 262144 bytes, uri = %1")},
        ProductionGetCase{
            "LengthAnnouncedOverLimit", rawAnswer(200, "a", "Content-Length: 262145\r\n"),
            QStringLiteral("HttpException: Answer body exceeds 262144 bytes, uri = %1")},
        ProductionGetCase{"LengthPromisesMoreThanSent",
                          rawAnswer(200, "abc", "Content-Length: 50\r\n"),
                          QStringLiteral("SocketException: ")}),
    [](const ::testing::TestParamInfo<ProductionGetCase>& info) {
      // The name becomes the gtest test suffix, so it may contain only letters, digits and
      // underscores.
      return std::string(info.param.name);
    });

// The hanging server never answers, and the production GET runs on the lasting clock, so its time
// limit can be advanced by hand. One millisecond short of kHttpPhaseLimitMs leaves the task
// pending, and the last millisecond ends it with the ten-second time-out for the response head.
TEST(StealthProductionNetwork, GetGivesEachPhaseTenSeconds) {
  RawHttpServer server({}, /*hang=*/true);
  ManualScheduler& clock = lastingClock();
  auto observer =
      observeTask(StealthCheckService::_defaultHttpGet(clock)(server.url(QStringLiteral("/id"))));
  pumpUntil([&server] { return server.requests() > 0; });
  ASSERT_EQ(server.requests(), 1);
  clock.advance(StealthCheckService::kHttpPhaseLimitMs - 1);
  QCoreApplication::processEvents();
  EXPECT_FALSE(observer.isDone());
  clock.advance(1);
  pumpUntilDone(observer);
  ASSERT_TRUE(observer.hasError());
  EXPECT_TRUE(observer.errorText().startsWith(
      QStringLiteral("TimeoutException after 0:00:10.000000: HTTP response head timed out")))
      << observer.errorText().toStdString();
}

TEST(StealthProductionNetwork, LookupAnswersAddressesWithinFiveSeconds) {
  // The real system resolver on the main scheduler; either loopback address is accepted.
  const QStringList addresses = waitReal(
      StealthCheckService::_defaultDnsLookup(Scheduler::main())(QStringLiteral("localhost")));
  EXPECT_TRUE(addresses.contains(QStringLiteral("127.0.0.1")) ||
              addresses.contains(QStringLiteral("::1")))
      << addresses.join(',').toStdString();

  // The answer never comes in time when the clock runs out before the loop gets a turn.
  ManualScheduler& clock = lastingClock();
  auto late =
      observeTask(StealthCheckService::_defaultDnsLookup(clock)(QStringLiteral("localhost")));
  // No event loop turn runs between these steps, so the real lookup cannot answer, and only the
  // clock decides.
  clock.advance(StealthCheckService::kDnsLookupLimitMs - 1);
  EXPECT_FALSE(late.isDone());
  clock.advance(1);
  // Runs the time-out that fell due with the last millisecond, failing the lookup after five
  // seconds.
  clock.runUntilIdle();
  ASSERT_TRUE(late.hasError());
  EXPECT_EQ(late.errorText(), QStringLiteral("TimeoutException after 0:00:05.000000: DNS lookup"));
}

}  // namespace
}  // namespace kivo
