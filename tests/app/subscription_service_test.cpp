// SubscriptionService against a fake executor on virtual time: the order of attempts over dial
// targets and ports, which failures move on and which are final, the stored copy of the
// subscription document, the account endpoints, and what reaches the telemetry journal.

#include "app/services/subscription/subscription_service.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/services/subscription/subscription_cache.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/async/tasks.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// The token segment of kSubscriptionUrl. Several tests check that the journal text never contains
// it. The settings tests expect it as the last path segment of /api/settings/.
constexpr char kToken[] = "s3cr3tTok";
// Appended to activation paths. The first test checks that, like the token, it never reaches the
// journal.
constexpr char kInvite[] = "INVITE-7788";
// There is no explicit port, so the https default of 443 applies. panel.test is pinned, so a first
// attempt on this URL shows as "pinned:443" in attempts().
const QString kSubscriptionUrl = QStringLiteral("https://panel.test/subs/s3cr3tTok/config.json");

// Key order and 2.0 must survive the round trip through the service and the store.
const QByteArray kDocument = R"({"version":2.0,"inbounds":[{"type":"tun"}],)"
                             R"("outbounds":[{"type":"vless","tag":"proxy"}],)"
                             R"("dns":{"servers":[{"tag":"remote"}]},"route":{"final":"proxy"}})";

// Status-only answers such as answerOf(404) get an empty body and no headers, through the
// defaulted parameters.
HttpResponse answerOf(int status, QByteArray body = {}, HttpHeaders headers = {}) {
  HttpResponse response;
  response.statusCode = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// The coroutine completes without suspending, so telemetry init gets its package info without
// needing the scheduler to run.
QCoro::Task<PackageInfo> testPackageInfo() {
  PackageInfo info;
  info.version = QStringLiteral("1.0.0");
  info.buildNumber = QStringLiteral("1");
  co_return info;
}

// Each test gets a fresh virtual-time scheduler, temporary directory and in-memory preferences.
// The service is built lazily through service(), so a test may change answer, worker, preferences
// or caFailure before its first call and the service picks them up.
class SubscriptionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops the test before telemetry is pointed at a directory that does not
    // exist.
    ASSERT_TRUE(temp.isValid());
    TelemetryService::Dependencies telemetry;
    telemetry.scheduler = &scheduler;
    telemetry.packageInfo = testPackageInfo;
    telemetry.applicationSupportDirectory = [this] { return temp.path(); };
    telemetry.temporaryDirectory = [this] { return temp.path(); };
    // The telemetry service is a process-wide instance, so every test replaces its dependencies.
    // All its files then land in this test's temporary directory and follow this test's scheduler.
    TelemetryService::resetForTesting(std::move(telemetry));
    // init runs to completion first, so the journal file exists before any test takes
    // records().size() as a mark.
    runTask(scheduler, TelemetryService::instance().init());
  }

  // Resetting with empty dependencies drops the pointers to this fixture's scheduler and temporary
  // directory, which are destroyed with the fixture.
  void TearDown() override { TelemetryService::resetForTesting({}); }

  // Every request is recorded, then answered by `answer` after `delayMs` of virtual time.
  static QCoro::Task<HttpResponse> exchange(SubscriptionServiceTest* self, HttpRequest request) {
    // The request is recorded before any delay, so attempts() already lists it while the exchange
    // is still waiting on virtual time.
    self->requests.push_back(request);
    // With delayMs at zero there is no suspension, and the answer is produced in the same turn as
    // the request.
    if (self->delayMs > 0) co_await sleep(self->scheduler, self->delayMs);
    // answer may throw. The exception leaves the executor's task, which is how every transport
    // failure in these tests reaches the service.
    co_return self->answer(request);
  }

  // The dependencies are built afresh from the current fields on every call, so replacing
  // preferences or worker before service() first runs changes what the service receives.
  SubscriptionService::Dependencies dependencies() {
    SubscriptionService::Dependencies deps;
    deps.scheduler = &scheduler;
    deps.preferences = preferences;
    // The executor captures this, so no service built here may outlive the fixture.
    deps.executor = [this](HttpRequest request) { return exchange(this, std::move(request)); };
    deps.loadCaPem = [this] {
      // Counting loads lets the first test assert a single load across all its operations and
      // cases.
      ++caLoads;
      // When set, the load throws an Exception with this text, and the CA test expects exactly
      // that text as the request's error.
      if (caFailure) throw Exception(*caFailure);
      return QByteArray("TEST-CA");
    };
    // Both hosts pin to the loopback address. Hosts not listed, such as other.test, get only
    // "dns:" attempts.
    deps.pinnedAddresses =
        PinnedPanelAddresses{{QStringLiteral("panel.test"), QStringLiteral("127.0.0.1")},
                             {QStringLiteral("web.test"), QStringLiteral("127.0.0.1")}};
    // The worker is copied at this moment, so a HeldWorker must be assigned before service()
    // builds the service.
    deps.worker = worker;
    return deps;
  }

  SubscriptionService& service() {
    // The service is cached in service_. Resetting service_ makes the next call build a new one
    // from the fields as they are then.
    if (!service_) service_ = std::make_unique<SubscriptionService>(dependencies());
    return *service_;
  }

  // Runs `task` to its end, lets the records it left behind be written, and answers its outcome.
  template <typename T>
  TaskObserver<T> run(QCoro::Task<T> task) {
    // Observing the task starts it and keeps its outcome (value or error text) for the test to
    // inspect.
    auto observer = observeTask(std::move(task));
    // This advances virtual time until the task finishes, so delays such as delayMs are passed
    // through rather than waited for.
    driveUntilDone(scheduler, observer);
    // Records the service posts after its task has already answered are written only once the
    // scheduler runs them. Without this, records() could miss them.
    scheduler.runUntilIdle();
    return observer;
  }

  // "pinned:443", "dns:9443", …: each request's dial target and effective port, in order.
  QStringList attempts() const {
    QStringList result;
    for (const HttpRequest& request : requests) {
      result << (request.dialAddress ? QStringLiteral("pinned:") : QStringLiteral("dns:")) +
                    QString::number(request.url.port(
                        request.url.scheme() == QLatin1String("https") ? 443 : 80));
    }
    return result;
  }

  std::vector<Json> records() const {
    std::vector<Json> result;
    // The path is asked for on each call, so the helper reads whichever file the journal is
    // currently writing.
    QFile file(TelemetryService::instance().currentFile());
    // A journal that cannot be opened reads as no records, so a mark taken then is 0.
    if (!file.open(QIODevice::ReadOnly)) return result;
    for (const QByteArray& line : file.readAll().split('\n')) {
      // The journal holds one JSON record per line. The trailing newline's empty piece is skipped,
      // and a malformed line makes the parse throw and fails the test.
      if (!line.isEmpty()) result.push_back(Json::parse(line.toStdString()));
    }
    return result;
  }

  QByteArray journalText() const {
    QFile file(TelemetryService::instance().currentFile());
    // These are the raw bytes, so a substring check covers every field and message of every
    // record.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // Records written since `mark` (a count of records) under `event`.
  std::vector<Json> recordsOf(const std::string& event, size_t mark = 0) const {
    std::vector<Json> all = records();
    std::vector<Json> result;
    // mark is an index into the full record list. Passing records().size() taken before an
    // operation keeps only what that operation wrote.
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i]["event"] == event) result.push_back(all[i]);
    }
    return result;
  }

  // Event names since `mark`, without the log lines and the journal's own start record.
  std::vector<std::string> eventsSince(size_t mark) const {
    std::vector<Json> all = records();
    std::vector<std::string> result;
    for (size_t i = mark; i < all.size(); ++i) {
      // The conversion throws if a record's event is missing or not a string.
      const std::string event = all[i]["event"];
      // component_log records are read through logLines() instead. The start record appears once
      // per init and would shift every expected sequence.
      if (event != "component_log" && event != "telemetry_initialized") result.push_back(event);
    }
    return result;
  }

  QStringList logLines(size_t mark = 0) const {
    QStringList lines;
    for (const Json& record : recordsOf("component_log", mark)) {
      // get<std::string>() throws if a log record's message is not a string.
      lines << QString::fromStdString(record["message"].get<std::string>());
    }
    return lines;
  }

  // Fetches kDocument once, so that a copy of it is stored, and forgets the requests.
  void storeCopy() {
    // The 200 answer stays in place after the helper returns, until the test sets its own answer.
    answer = [](const HttpRequest&) { return answerOf(200, kDocument); };
    // An ASSERT here only leaves this helper. The calling test goes on, with a failure already
    // recorded.
    ASSERT_TRUE(run(service().fetchConfig(kSubscriptionUrl)).hasValue());
    // Clearing the requests means attempts() afterwards shows only the test's own requests, not
    // this fetch.
    requests.clear();
  }

  // Virtual time: nothing scheduled runs, and now() does not move, unless the test or the run
  // helpers drive it.
  ManualScheduler scheduler;
  QTemporaryDir temp;
  std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
  // By default every attempt fails at the network level. Tests that set no answer therefore see
  // the full walk over dial targets and ports.
  std::function<HttpResponse(const HttpRequest&)> answer = [](const HttpRequest&) -> HttpResponse {
    throw SocketException(QStringLiteral("Connection refused"));
  };
  // With 250 here, a successful fetch reports elapsed_ms of 250 and logs "Fetched in 250ms".
  qint64 delayMs = 0;
  // These accumulate across operations until a test clears them, so attempts() must be read after
  // a clear and the operation.
  std::vector<HttpRequest> requests;
  int caLoads = 0;
  // nullopt lets loadCaPem return the test CA bytes.
  std::optional<QString> caFailure;
  // Assigning a HeldWorker's worker here before service() makes the service's decoding wait for
  // runAll().
  Worker worker;  // empty: inline
  // Declared last, so it is destroyed first, while the executor's captured fixture and the
  // scheduler it uses still exist.
  std::unique_ptr<SubscriptionService> service_;
};

// Inside this template the parameter name hides kivo::Exception. The message pointer is captured
// by value, so it must outlive the lambda, as string literals do.
template <typename Exception>
std::function<HttpResponse(const HttpRequest&)> failWith(const char* message) {
  return [message](const HttpRequest&) -> HttpResponse {
    throw Exception(QString::fromLatin1(message));
  };
}

// ---------------------------------------------------------------------------------------------
// Transport: attempts and their records

TEST_F(SubscriptionServiceTest, NetworkFailuresWalkEveryDialTargetAndPort) {
  // Each row is one panel origin. The counts are what one operation leaves in the journal for that
  // origin.
  const struct {
    const char* origin;
    QStringList attempts;
    size_t alternatePortEvents;  // activation and settings
    size_t pinnedEvents;         // subscription fetch
    size_t alternateBootstrapEvents;
    size_t panelConnectionFailures;
  } cases[] = {
      {"https://panel.test", {"pinned:443", "pinned:9443", "dns:443", "dns:9443"}, 2, 2, 2, 2},
      // The 443 candidate of a 9443 URL is the alternate; the second candidate is the URL itself.
      {"https://panel.test:9443", {"pinned:443", "pinned:9443", "dns:443", "dns:9443"}, 0, 2, 2, 2},
      {"https://panel.test:8443", {"pinned:8443", "dns:8443"}, 0, 1, 0, 2},
      {"http://panel.test", {"dns:80"}, 0, 0, 0, 1},
      {"https://other.test", {"dns:443", "dns:9443"}, 1, 0, 1, 1},
  };
  // The same service and journal serve every case, so each check uses a mark taken just before its
  // own operation.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.origin);
    const QString origin = QString::fromLatin1(test.origin);
    const QString subscription =
        origin + QStringLiteral("/subs/") + kToken + QStringLiteral("/config.json");

    // Activation and both settings requests share the transport's two fallbacks.
    const std::function<void()> operations[] = {
        [&] {
          // This activation URL carries the invite code, which the checks after the loop require
          // to be absent from the journal.
          auto observer =
              run(service().fetchActivation(origin + QStringLiteral("/activate/") + kInvite));
          // Activation reports the last transport error as it was thrown. The two settings
          // operations answer an empty result instead.
          EXPECT_EQ(observer.errorText(), QStringLiteral("SocketException: Connection refused"));
        },
        [&] { EXPECT_FALSE(run(service().fetchSettings(subscription)).value().has_value()); },
        [&] { EXPECT_FALSE(run(service().pushSettings(subscription, Json::object())).value()); },
    };
    // Each operation starts with no requests and its own mark, so the same expected attempt list
    // applies to all three.
    for (const auto& operation : operations) {
      requests.clear();
      const size_t mark = records().size();
      operation();
      EXPECT_EQ(attempts(), test.attempts);
      // For the default-port origin there is one alternate-port record per dial target, two in
      // all. A 9443 origin records none because its alternate is itself, and 8443 has no
      // alternate.
      EXPECT_EQ(recordsOf("panel_fetch_retrying_alternate_port", mark).size(),
                test.alternatePortEvents);
      // There is one record per dial target that fails: two where a pinned address exists, one for
      // http or an unpinned host.
      EXPECT_EQ(recordsOf("panel_connection_failed", mark).size(), test.panelConnectionFailures);
    }

    // The subscription fetch runs its own port loop with its own records.
    requests.clear();
    const size_t mark = records().size();
    EXPECT_EQ(run(service().fetchConfig(subscription)).errorText(),
              QStringLiteral("SocketException: Connection refused"));
    // The subscription fetch walks the same candidates in the same order, but through its own
    // loop.
    EXPECT_EQ(attempts(), test.attempts);
    EXPECT_EQ(recordsOf("subscription_fetch_retrying_pinned_address", mark).size(),
              test.pinnedEvents);
    EXPECT_EQ(recordsOf("subscription_fetch_retrying_alternate_bootstrap", mark).size(),
              test.alternateBootstrapEvents);
    // The subscription fetch writes none of the panel port records, only its own
    // subscription_fetch_* events.
    EXPECT_EQ(recordsOf("panel_fetch_retrying_alternate_port", mark).size(), 0u);
    EXPECT_EQ(recordsOf("panel_connection_failed", mark).size(), test.panelConnectionFailures);
    const auto failed = recordsOf("subscription_fetch_failed", mark);
    // Only the final failure is recorded as subscription_fetch_failed, not each attempt.
    ASSERT_EQ(failed.size(), 1u);
    // SocketException is classified as "socket" in the record's fields.
    EXPECT_EQ(failed[0]["fields"]["error_kind"], "socket");
  }

  // Neither the token nor the invite code reaches the journal, in records or in log lines.
  const QByteArray journal = journalText();
  EXPECT_FALSE(journal.contains(kToken));
  EXPECT_FALSE(journal.contains(kInvite));
  // In the redacted form, the token segment becomes <redacted> and a trailing "?" is added.
  EXPECT_TRUE(logLines().contains(QStringLiteral(
      "Retrying via alternate panel port https://panel.test:9443/api/settings/<redacted>?")));
  EXPECT_TRUE(logLines().contains(
      QStringLiteral("Panel connection via 127.0.0.1 failed, falling back to hostname DNS")));
  EXPECT_TRUE(
      logLines().contains(QStringLiteral("Dialing pinned address 127.0.0.1 first for "
                                         "https://panel.test/subs/<redacted>/config.json?")));
  EXPECT_TRUE(
      logLines().contains(QStringLiteral("Retrying subscription fetch via alternate bootstrap "
                                         "https://panel.test:9443/subs/<redacted>/config.json?")));
  // Every case and operation together share one service and one CA load.
  EXPECT_EQ(caLoads, 1) << "the extra CA is read once per service";
}

TEST_F(SubscriptionServiceTest, RequestsCarryTheirLimitsTrustAndRedactedAddress) {
  // 404 is an answer, so each of the four calls makes exactly one attempt.
  answer = [](const HttpRequest&) { return answerOf(404); };
  run(service().fetchConfig(kSubscriptionUrl));
  run(service().fetchActivation(QStringLiteral("https://web.test/activate/") + kInvite));
  run(service().fetchSettings(kSubscriptionUrl));
  run(service().pushSettings(kSubscriptionUrl, Json::object()));
  // That is one request per call, in call order, which the expected table below follows.
  ASSERT_EQ(requests.size(), 4u);
  // request is the overall limit, with 0 for the subscription and activation requests. response
  // and body are the limits for the answer's head and its body.
  const struct {
    qint64 request, response, body;
    const char* redacted;
  } expected[] = {
      {0, 30000, 30000, "https://panel.test/subs/<redacted>/config.json?"},
      {0, 30000, 30000, "https://web.test/activate/<redacted>?"},
      {10000, 10000, 10000, "https://panel.test/api/settings/<redacted>?"},
      {10000, 10000, 10000, "https://panel.test/api/settings/<redacted>?"},
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    // Every request has the same 10-second connect limit, whatever its kind.
    EXPECT_EQ(requests[i].connectTimeoutMs, 10000);
    EXPECT_EQ(requests[i].requestTimeoutMs, expected[i].request);
    EXPECT_EQ(requests[i].responseTimeoutMs, expected[i].response);
    // A body that stalls ends as a timeout instead of holding the request open.
    EXPECT_EQ(requests[i].bodyTimeoutMs, expected[i].body);
    EXPECT_EQ(requests[i].redactedUrl, QString::fromLatin1(expected[i].redacted));
    // The CA bytes from loadCaPem are attached to every request, including the ones made after the
    // first load.
    EXPECT_EQ(requests[i].extraCaPem, QByteArray("TEST-CA"));
    // Both web.test and panel.test are pinned, so every first attempt carries the pinned address.
    EXPECT_EQ(requests[i].dialAddress, QStringLiteral("127.0.0.1"));
  }
}

TEST_F(SubscriptionServiceTest, RejectedCertificateTriesTheOtherPortButNeverNameResolution) {
  // The certificate message includes a URI, but activation reports its own fixed text, so that URI
  // never reaches the caller.
  answer = failWith<CertificateException>("Certificate rejected, uri = https://web.test/x?");
  const size_t mark = records().size();
  auto activation =
      run(service().fetchActivation(QStringLiteral("https://web.test/activate/c0de")));
  EXPECT_EQ(activation.errorText(),
            QStringLiteral("Exception: TLS validation failed for activation endpoint."));
  // After a rejected certificate, activation moves to the other port on the same pinned address
  // and never tries name resolution.
  EXPECT_EQ(attempts(), (QStringList{"pinned:443", "pinned:9443"}));
  EXPECT_EQ(eventsSince(mark),
            (std::vector<std::string>{"panel_fetch_retrying_alternate_port",
                                      "panel_connection_failed", "activation_tls_failed"}));
  // The connection failure record names the exception type that ended the walk.
  EXPECT_EQ(recordsOf("panel_connection_failed", mark)[0]["fields"]["error_type"],
            "CertificateException");

  // The subscription fetch does not even try the other port, and never falls back to the copy.
  storeCopy();
  // storeCopy left a copy in place, so this checks that a TLS failure never hands it out.
  answer = failWith<CertificateException>("Certificate rejected");
  const size_t fetchMark = records().size();
  EXPECT_EQ(run(service().fetchConfig(kSubscriptionUrl)).errorText(),
            QStringLiteral("CertificateException: Certificate rejected"));
  // The subscription fetch stops after the first rejected certificate, without trying 9443.
  EXPECT_EQ(attempts(), QStringList{"pinned:443"});
  // The order starts, announces the pinned dial, then records the TLS failure before and after the
  // connection failure. No subscription_fetch_failed appears because no copy is used.
  EXPECT_EQ(eventsSince(fetchMark),
            (std::vector<std::string>{
                "subscription_fetch_started", "subscription_fetch_retrying_pinned_address",
                "subscription_tls_failed", "panel_connection_failed", "subscription_tls_failed"}));
}

TEST_F(SubscriptionServiceTest, InterruptedHandshakeMovesOnAndIsReportedInItsOwnWords) {
  // An interrupted handshake is treated like a network failure: every dial target and port is
  // tried.
  answer = failWith<HandshakeException>("Connection reset during handshake");
  size_t mark = records().size();
  auto activation =
      run(service().fetchActivation(QStringLiteral("https://web.test/activate/c0de")));
  EXPECT_EQ(activation.errorText(),
            QStringLiteral("Exception: Secure connection to the activation endpoint was "
                           "interrupted. This is usually network interference — try again."));
  // That is two ports on each of two dial targets for web.test.
  EXPECT_EQ(attempts().size(), 4);
  const auto interrupted = recordsOf("activation_handshake_interrupted", mark);
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0]["level"], "warning");
  // The record keeps the exception's own text, while the caller gets the explanatory message.
  EXPECT_EQ(interrupted[0]["message"], "HandshakeException: Connection reset during handshake");

  requests.clear();
  mark = records().size();
  EXPECT_EQ(run(service().fetchConfig(kSubscriptionUrl)).errorText(),
            QStringLiteral("HandshakeException: Connection reset during handshake"));
  EXPECT_EQ(attempts().size(), 4);
  // One record per attempt, so four.
  EXPECT_EQ(recordsOf("subscription_handshake_interrupted", mark).size(), 4u);
  // The final failure is classified as tls_handshake rather than socket.
  EXPECT_EQ(recordsOf("subscription_fetch_failed", mark)[0]["fields"]["error_kind"],
            "tls_handshake");
}

TEST_F(SubscriptionServiceTest, ActivationStatusesAreFinalAnswers) {
  // Each status has its own text, and anything else, including a redirect, becomes "Activation
  // failed: <status>".
  const std::pair<int, const char*> cases[] = {
      {404, "Exception: Invalid activation code"}, {403, "Exception: Account is disabled"},
      {410, "Exception: Activation code expired"}, {500, "Exception: Activation failed: 500"},
      {302, "Exception: Activation failed: 302"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    requests.clear();
    // A copy is made so the lambda captures a plain int rather than a binding from the structured
    // declaration.
    const int code = status;
    answer = [code](const HttpRequest&) { return answerOf(code, "{}"); };
    const size_t mark = records().size();
    EXPECT_EQ(run(service().fetchActivation(QStringLiteral("https://web.test/activate/c0de")))
                  .errorText(),
              QString::fromUtf8(text));
    // Neither the other port nor name resolution is tried after an answer.
    EXPECT_EQ(attempts(), QStringList{"pinned:443"});
    // Exactly one connection failure record for the single attempt that got a non-200 answer.
    EXPECT_EQ(recordsOf("panel_connection_failed", mark).size(), 1u);
  }

  answer = [](const HttpRequest&) {
    return answerOf(
        200, R"({"subscription_url":"https://panel.test/subs/t/config.json","name":"Acme"})");
  };
  // On 200, the parsed JSON object is the result, with its fields as the panel sent them.
  const Json accepted =
      run(service().fetchActivation(QStringLiteral("https://web.test/activate/c0de"))).value();
  EXPECT_EQ(accepted["name"], "Acme");
  answer = [](const HttpRequest&) { return answerOf(200, "[1]"); };
  // A 200 whose body is a JSON array fails with a FormatException, not a status error.
  EXPECT_TRUE(run(service().fetchActivation(QStringLiteral("https://web.test/activate/c0de")))
                  .errorText()
                  .startsWith(QStringLiteral("FormatException: ")));
}

TEST_F(SubscriptionServiceTest, ExtraCaThatCannotBeLoadedFailsTheRequestBeforeAnyConnection) {
  // The CA load is the first step of a request. Its failure ends the call before the executor is
  // reached.
  caFailure = QStringLiteral("Unable to load asset: \"assets/kivovpn_ca.crt\".");
  EXPECT_EQ(
      run(service().fetchActivation(QStringLiteral("https://web.test/activate/c0de"))).errorText(),
      QStringLiteral("Exception: Unable to load asset: \"assets/kivovpn_ca.crt\"."));
  // No request was recorded, so no connection was made.
  EXPECT_TRUE(requests.empty());
}

TEST_F(SubscriptionServiceTest, RedirectOffTheHostOnThePinnedPathFails) {
  // The stored copy exists, yet the redirect failure below must not fall back to it.
  storeCopy();
  answer = [](const HttpRequest&) {
    // The Location leaves panel.test, the host the pinned address was dialed for.
    return answerOf(302, {}, {{"Location", "https://evil.test/subs/s3cr3tTok/config.json"}});
  };
  const size_t mark = records().size();
  EXPECT_EQ(run(service().fetchConfig(kSubscriptionUrl)).errorText(),
            QStringLiteral("Bad state: Pinned panel connection changed origin"));
  EXPECT_EQ(attempts(), QStringList{"pinned:443"});
  EXPECT_EQ(recordsOf("panel_connection_failed", mark).size(), 1u);
  // No subscription_fetch_failed record appears, which shows the copy was not used.
  EXPECT_TRUE(recordsOf("subscription_fetch_failed", mark).empty()) << "no stored copy stands in";

  // A redirect that stays on the host is only an answer that is not 200.
  requests.clear();
  // A relative Location stays on panel.test, so it is not followed and counts as a non-200 answer.
  answer = [](const HttpRequest&) { return answerOf(301, {}, {{"Location", "/subs/other"}}); };
  EXPECT_EQ(run(service().fetchConfig(kSubscriptionUrl)).errorText(),
            QStringLiteral("Exception: Failed to fetch subscription: 301"));
  EXPECT_EQ(attempts(), QStringList{"pinned:443"});
}

TEST_F(SubscriptionServiceTest, ServiceMayGoWhileItsRequestWaits) {
  // The request is held for 1000 ms of virtual time, long enough to destroy the service partway
  // through.
  delayMs = 1000;
  answer = [](const HttpRequest&) { return answerOf(200, kDocument); };
  auto observer = observeTask(service().fetchConfig(kSubscriptionUrl));
  // 10 ms lets the fetch send its request and enter the exchange's 1000 ms wait.
  scheduler.advance(10);
  // The service is destroyed while its fetch is suspended, and the fetch must still finish.
  service_.reset();
  driveUntilDone(scheduler, observer);
  // The document still arrives intact after the service is gone.
  EXPECT_EQ(observer.value().dump(), Json::parse(kDocument).dump());
}

TEST_F(SubscriptionServiceTest, NoArgumentServiceUsesTheConfiguredDefaults) {
  // These defaults are process-wide state, which the test sets here and clears before it ends.
  SubscriptionService::configureDefaults(dependencies());
  answer = [](const HttpRequest&) { return answerOf(200, kDocument); };
  {
    // The no-argument constructor takes the configured defaults, including this fixture's executor
    // and preferences.
    SubscriptionService plain;
    EXPECT_TRUE(run(plain.fetchConfig(kSubscriptionUrl)).hasValue());
  }
  // Clearing the defaults keeps later tests from building services that point at this fixture.
  SubscriptionService::configureDefaults({});
  EXPECT_EQ(attempts(), QStringList{"pinned:443"});
  // The copy lands in the fixture's preferences, which shows the default preferences were used.
  EXPECT_TRUE(preferences->containsKey(_cacheKey(kSubscriptionUrl)));
}

// ---------------------------------------------------------------------------------------------
// Subscription document and its stored copy

// The answer's decoding and checks and the stored copy's decoding happen in the worker's work:
// nothing of them runs on the caller's thread before the worker runs it.
TEST_F(SubscriptionServiceTest, DocumentsAreDecodedAndCheckedByTheWorker) {
  // The held worker queues work until runAll(), so the test can look at the state before decoding
  // runs.
  HeldWorker held(scheduler);
  // The worker is set before service() builds the service in the loop, so the service uses it.
  worker = held.worker();
  struct Case {
    const char* name;
    QByteArray body;
    bool accepted;
  };
  const Case cases[] = {
      {"a document", kDocument, true},
      {"not JSON", "{\"outbounds\": [", false},
      {"failing the checks", R"({"outbounds":[]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh preferences and a fresh service per case, so a copy stored by an earlier case cannot
    // count.
    preferences = std::make_shared<InMemoryPreferences>();
    service_.reset();
    answer = [body = c.body](const HttpRequest&) { return answerOf(200, body); };
    auto fetching = observeTask(service().fetchConfig(kSubscriptionUrl));
    // The request has been answered, but the fetch waits on the queued work.
    scheduler.runUntilIdle();
    ASSERT_FALSE(fetching.isDone());
    // Decoding and checking the answer is a single piece of work.
    ASSERT_EQ(held.pending(), 1u);
    // Nothing is stored before the worker has checked the document.
    EXPECT_FALSE(preferences->containsKey(_cacheKey(kSubscriptionUrl)));
    held.runAll();
    driveUntilDone(scheduler, fetching);
    EXPECT_EQ(fetching.hasValue(), c.accepted) << fetching.errorText().toStdString();
    EXPECT_EQ(preferences->containsKey(_cacheKey(kSubscriptionUrl)), c.accepted);
    if (!c.accepted) continue;
    // The ordered JSON keeps key order and prints 2.0 as written, so the dump equals the original
    // bytes.
    EXPECT_EQ(QByteArray::fromStdString(fetching.value().dump()), kDocument);

    // Reading the stored copy also goes through the worker, as a single piece of work.
    auto reading = observeTask(service().cachedConfigFor(kSubscriptionUrl));
    scheduler.runUntilIdle();
    ASSERT_FALSE(reading.isDone());
    ASSERT_EQ(held.pending(), 1u);
    held.runAll();
    driveUntilDone(scheduler, reading);
    ASSERT_TRUE(reading.value().has_value());
    EXPECT_EQ(QByteArray::fromStdString(reading.value()->dump()), kDocument);
  }
}

TEST_F(SubscriptionServiceTest, FetchedDocumentIsReturnedAndStoredAsFetched) {
  // The 250 ms delay is the only virtual time that passes, so elapsed_ms and the log line both
  // show 250.
  delayMs = 250;
  answer = [](const HttpRequest&) { return answerOf(200, kDocument); };
  const size_t mark = records().size();
  const Json document = run(service().fetchConfig(kSubscriptionUrl)).value();
  EXPECT_EQ(QByteArray::fromStdString(document.dump()), kDocument);
  // The stored string is the body's text, byte for byte.
  EXPECT_EQ(preferences->getString(_cacheKey(kSubscriptionUrl)), QString::fromUtf8(kDocument));
  // The stamp equals now() after the run, so the copy is dated when the answer arrived, after the
  // 250 ms delay.
  EXPECT_EQ(preferences->getInt(_cacheMetaKey(kSubscriptionUrl)), scheduler.now());
  EXPECT_EQ(run(service().cachedConfigFor(kSubscriptionUrl)).value()->dump(), document.dump());

  EXPECT_EQ(eventsSince(mark),
            (std::vector<std::string>{"subscription_fetch_started",
                                      "subscription_fetch_retrying_pinned_address",
                                      "subscription_fetch_succeeded"}));
  const Json started = recordsOf("subscription_fetch_started", mark)[0];
  // The fields describe the target without its path. The path is only classed as "subscription",
  // which keeps the token out.
  EXPECT_EQ(started["fields"].dump(), Json({{"target_scheme", "https"},
                                            {"target_host", "panel.test"},
                                            {"target_port", 443},
                                            {"target_path_class", "subscription"}})
                                          .dump());
  const Json pinned = recordsOf("subscription_fetch_retrying_pinned_address", mark)[0];
  EXPECT_EQ(pinned["fields"]["dial_address"], "127.0.0.1");
  // The pinned address is dialed first, and the record says so.
  EXPECT_EQ(pinned["fields"]["dial_order"], "pinned_first");
  EXPECT_EQ(recordsOf("subscription_fetch_succeeded", mark)[0]["metrics"]["elapsed_ms"], 250);
  // The byte count is the size of the body as received.
  EXPECT_TRUE(
      logLines(mark).contains(QStringLiteral("Fetched in 250ms (%1 bytes)").arg(kDocument.size())));
}

// A store whose writes land on disk only when released: the cache is updated at once, as the
// file store does, and each write's task ends when the file would hold it.
class HeldWritePreferences final : public PreferencesStore {
 public:
  // The completer runs on the test's scheduler, so released writes resume when the scheduler runs.
  explicit HeldWritePreferences(Scheduler& scheduler) : landed_(scheduler) {}
  // This completes once. Every write waiting on it is released, and writes made later pass
  // straight through.
  void land() { landed_.complete(); }

  // Reads go straight to the inner store, so a value is visible before its write has landed.
  std::optional<bool> getBool(const QString& key) const override { return inner_.getBool(key); }
  std::optional<qint64> getInt(const QString& key) const override { return inner_.getInt(key); }
  std::optional<double> getDouble(const QString& key) const override {
    return inner_.getDouble(key);
  }
  std::optional<QString> getString(const QString& key) const override {
    return inner_.getString(key);
  }
  std::optional<QStringList> getStringList(const QString& key) const override {
    return inner_.getStringList(key);
  }
  bool containsKey(const QString& key) const override { return inner_.containsKey(key); }
  QStringList getKeys() const override { return inner_.getKeys(); }
  // Each setter hands its write to held(), which lets the inner store apply it at once.
  QCoro::Task<bool> setBool(const QString& key, bool value) override {
    return held(inner_.setBool(key, value));
  }
  QCoro::Task<bool> setInt(const QString& key, qint64 value) override {
    return held(inner_.setInt(key, value));
  }
  QCoro::Task<bool> setDouble(const QString& key, double value) override {
    return held(inner_.setDouble(key, value));
  }
  QCoro::Task<bool> setString(const QString& key, const QString& value) override {
    return held(inner_.setString(key, value));
  }
  QCoro::Task<bool> setStringList(const QString& key, const QStringList& value) override {
    return held(inner_.setStringList(key, value));
  }
  QCoro::Task<bool> remove(const QString& key) override { return held(inner_.remove(key)); }
  QCoro::Task<bool> clear() override { return held(inner_.clear()); }

 private:
  // The inner write is awaited first, so the cached value changes now, and only then does the task
  // wait to land.
  QCoro::Task<bool> held(QCoro::Task<bool> write) {
    const bool stored = co_await write;
    // Each write waits on the same shared future, so one land() releases all of them.
    SharedTask<void> landing = landed_.future();
    co_await landing;
    // The result is the inner store's answer, unchanged by the wait.
    co_return stored;
  }

  InMemoryPreferences inner_;
  Completer<void> landed_;
};

// The fetch answers once the stored copy is in the preferences file, as every other write of the
// service is waited for: a copy that has not landed is not there to stand in for a later failure.
TEST_F(SubscriptionServiceTest, FetchedDocumentWaitsUntilItsStoredCopyHasLanded) {
  // A store whose writes do not land until the test says so.
  auto store = std::make_shared<HeldWritePreferences>(scheduler);
  SubscriptionService::Dependencies deps = dependencies();
  deps.preferences = store;
  SubscriptionService held(std::move(deps));
  answer = [](const HttpRequest&) { return answerOf(200, kDocument); };
  auto fetching = observeTask(held.fetchConfig(kSubscriptionUrl));
  // Everything that can run has run, and the only thing left waiting is the write.
  scheduler.runUntilIdle();
  // The fetch must not answer while its copy's write is still held.
  EXPECT_FALSE(fetching.isDone()) << "answered before the copy's file was written";
  // The copy is already readable from the cache even though it has not landed.
  EXPECT_EQ(store->getString(_cacheKey(kSubscriptionUrl)), QString::fromUtf8(kDocument));
  // Releasing the writes lets the fetch finish on the next run.
  store->land();
  scheduler.runUntilIdle();
  ASSERT_TRUE(fetching.isDone());
  EXPECT_EQ(QByteArray::fromStdString(fetching.value().dump()), kDocument);
  // The time stamp was written and released too.
  EXPECT_EQ(store->getInt(_cacheMetaKey(kSubscriptionUrl)), scheduler.now());
}

// Through the program's own store: when the fetch answers, the file holds the copy.
TEST_F(SubscriptionServiceTest, StoredCopyIsInThePreferencesFileWhenTheFetchAnswers) {
  // The store's file sits in a subdirectory of the temporary directory.
  const QString path = temp.filePath(QStringLiteral("prefs/shared_preferences.json"));
  auto store = std::make_shared<FilePreferencesStore>(path, scheduler);
  SubscriptionService::Dependencies deps = dependencies();
  deps.preferences = store;
  SubscriptionService onFile(std::move(deps));
  answer = [](const HttpRequest&) { return answerOf(200, kDocument); };
  auto fetching = observeTask(onFile.fetchConfig(kSubscriptionUrl));
  // File writes complete outside virtual time. Each turn runs the scheduler, then waits for the
  // store's pending writes. Ten turns bound the loop if the fetch never finishes.
  for (int turn = 0; turn < 10 && !fetching.isDone(); ++turn) {
    scheduler.runUntilIdle();
    store->waitForPendingWrites();
  }
  scheduler.runUntilIdle();
  ASSERT_TRUE(fetching.isDone());
  EXPECT_EQ(QByteArray::fromStdString(fetching.value().dump()), kDocument);
  // A second store reads the file afresh, so the check is against disk and not the first store's
  // cache.
  FilePreferencesStore onDisk(path, scheduler);
  EXPECT_EQ(onDisk.getString(_cacheKey(kSubscriptionUrl)), QString::fromUtf8(kDocument));
  EXPECT_EQ(onDisk.getInt(_cacheMetaKey(kSubscriptionUrl)), scheduler.now());
}

// The stored copy is the body as the panel sent it, also when the JSON library would print the
// document differently (layout, escapes, a duplicated key), and it reads back to the same document.
TEST_F(SubscriptionServiceTest, StoredCopyIsTheBodyAsSent) {
  // The body differs from what the JSON library would print: it has indentation, an escaped
  // character next to the same raw UTF-8 character, and outbounds twice.
  const QByteArray body =
      "{\n  \"inbounds\": [ {\"type\": \"tun\"} ],\n  \"note\": \"caf\\u00e9 \xc3\xa9\",\n"
      "  \"outbounds\": [{\"type\":\"vless\",\"tag\":\"proxy\"}], \"outbounds\": "
      "[{\"type\":\"vless\",\"tag\":\"proxy\"}],\n"
      "  \"dns\": {\"servers\": [{\"tag\": \"remote\"}]}, \"route\": {\"final\": \"proxy\"}\n}\n";
  answer = [body](const HttpRequest&) { return answerOf(200, body); };
  const Json document = run(service().fetchConfig(kSubscriptionUrl)).value();
  // What is stored is the body text as sent, not a reprint of the parsed document.
  EXPECT_EQ(preferences->getString(_cacheKey(kSubscriptionUrl)), QString::fromUtf8(body));
  // The escape and the raw bytes decode to the same characters.
  EXPECT_EQ(document["note"], "caf\xc3\xa9 \xc3\xa9");
  const std::optional<Json> stored = run(service().cachedConfigFor(kSubscriptionUrl)).value();
  ASSERT_TRUE(stored.has_value());
  // Reading the copy back gives the same document as the fetch, including how the repeated key
  // resolved.
  EXPECT_EQ(stored->dump(), document.dump());
}

TEST_F(SubscriptionServiceTest, TimeoutsHandOutTheStoredCopyWithItsAge) {
  storeCopy();
  // 125 × 60,000 ms is 7,500,000 ms, which is 2 h 5 min. The warning below shows it as "2h 5m".
  scheduler.setNow(scheduler.now() + 125 * 60'000);
  answer = [](const HttpRequest&) -> HttpResponse {
    // Timeouts move on like network failures, so all four attempts run before the copy is used.
    throw TimeoutException(30000, QStringLiteral("HTTP response head timed out"));
  };
  const size_t mark = records().size();
  const Json document = run(service().fetchConfig(kSubscriptionUrl)).value();

  EXPECT_EQ(attempts().size(), 4);
  Json expected = Json::parse(kDocument);
  // The warning is added only to the document handed out.
  expected["_warning"] = "Using cached config (2h 5m) — live endpoint unavailable";
  EXPECT_EQ(document.dump(), expected.dump());
  const auto failed = recordsOf("subscription_fetch_failed", mark);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warning");
  // The failure fields name the target host and port, but not the path.
  EXPECT_EQ(failed[0]["fields"].dump(),
            Json({{"error_kind", "timeout"}, {"target_host", "panel.test"}, {"target_port", 443}})
                .dump());
  // The 30,000 ms limit appears as 0:00:30.000000 in the message.
  EXPECT_EQ(failed[0]["message"],
            "TimeoutException after 0:00:30.000000: HTTP response head timed out");
  EXPECT_TRUE(failed[0]["metrics"].contains("elapsed_ms"));

  // The stored copy itself carries no warning.
  EXPECT_FALSE(run(service().cachedConfigFor(kSubscriptionUrl)).value()->contains("_warning"));
}

TEST_F(SubscriptionServiceTest, StoredCopyWithoutItsTimeHasTheShortWarning) {
  // The copy is seeded without its time stamp. Its age is unknown, so the warning drops the age.
  preferences->seed(_cacheKey(kSubscriptionUrl), QString::fromUtf8(kDocument));
  // The default answer refuses the connection, so the copy is what comes back.
  const Json document = run(service().fetchConfig(kSubscriptionUrl)).value();
  EXPECT_EQ(document["_warning"], "Using cached config — live endpoint unavailable");
}

TEST_F(SubscriptionServiceTest, AnswersAndBadDocumentsNeverFallBackToTheStoredCopy) {
  storeCopy();
  // The list of writes is taken as a snapshot, to show at the end that nothing rewrote the copy.
  const QStringList writesBefore = preferences->writes();
  const struct {
    HttpResponse response;
    const char* error;
  } cases[] = {
      {answerOf(503, "busy"), "Exception: Failed to fetch subscription: 503"},
      {answerOf(200, R"({"inbounds":[{}],"outbounds":[{"type":"vless"}]})"),
       "Exception: Invalid subscription config: missing dns"},
      {answerOf(200, "[]"), "FormatException: Subscription answer is not a JSON object"},
      {answerOf(200, "{\"a\":"), "FormatException: Answer is not valid JSON (at byte 6)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.error);
    requests.clear();
    // A copy is made so the lambda captures a response rather than a binding of the loop variable.
    const HttpResponse response = test.response;
    answer = [response](const HttpRequest&) { return response; };
    const size_t mark = records().size();
    EXPECT_EQ(run(service().fetchConfig(kSubscriptionUrl)).errorText(),
              QString::fromUtf8(test.error));
    // An answer, good or bad, ends the fetch on the first attempt.
    EXPECT_EQ(attempts(), QStringList{"pinned:443"});
    // No subscription_fetch_failed record, because the copy is never handed out for these.
    EXPECT_TRUE(recordsOf("subscription_fetch_failed", mark).empty());
  }
  EXPECT_EQ(preferences->writes(), writesBefore) << "the stored copy is left as it was";
}

TEST_F(SubscriptionServiceTest, StoredCopyThatFailsTheChecksCountsAsNone) {
  // This stored copy lacks the outbounds, dns and route sections, so it fails the checks.
  preferences->seed(_cacheKey(kSubscriptionUrl), QStringLiteral(R"({"inbounds":[{}]})"));
  preferences->seed(_cacheMetaKey(kSubscriptionUrl), scheduler.now());
  // With no usable copy, the network error itself is the result.
  EXPECT_EQ(run(service().fetchConfig(kSubscriptionUrl)).errorText(),
            QStringLiteral("SocketException: Connection refused"));
  // Reading the copy also answers none rather than the stored text.
  EXPECT_FALSE(run(service().cachedConfigFor(kSubscriptionUrl)).value().has_value());
}

TEST_F(SubscriptionServiceTest, UnparseableUrlIsReportedWithoutItsText) {
  const size_t mark = records().size();
  // Port 99999 is out of range, so the URL cannot be parsed.
  EXPECT_EQ(
      run(service().fetchConfig(QStringLiteral("https://panel.test:99999/subs/x/config.json")))
          .errorText(),
      QStringLiteral("FormatException: Invalid subscription URL"));
  // The start record holds only the parse flag, with no host, port or path.
  EXPECT_EQ(recordsOf("subscription_fetch_started", mark)[0]["fields"].dump(),
            Json({{"target_parse_error", true}}).dump());
  // The fetch ends before any request.
  EXPECT_TRUE(requests.empty());
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST_F(SubscriptionServiceTest, SettingsUrlKeepsEverythingButThePath) {
  // 404 on settings means the panel keeps none. The result is empty and no failure is recorded.
  answer = [](const HttpRequest&) { return answerOf(404); };
  const size_t mark = records().size();
  EXPECT_FALSE(run(service().fetchSettings(
                       QStringLiteral("https://panel.test:8443/subs/abc/config.json?x=1")))
                   .value()
                   .has_value());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // Only the path changes to /api/settings/<token>. The scheme, host, port and query are kept.
  EXPECT_EQ(requests[0].url.toString(),
            QStringLiteral("https://panel.test:8443/api/settings/abc?x=1"));
  EXPECT_TRUE(recordsOf("settings_fetch_failed", mark).empty()) << "404 is no settings, no failure";
}

TEST_F(SubscriptionServiceTest, SettingsAnswersBecomeSyncedSettings) {
  const struct {
    const char* body;
    std::optional<SyncedSettings> settings;
    bool recorded;
  } cases[] = {
      {R"({"settings":{"ai_bypass":"no"}})", SyncedSettings(true, {}, std::nullopt), false},
      {R"({"settings":{"ai_bypass":false,"bypass_domains":["a",1]},"updated_at":"2026-01-02"})",
       SyncedSettings(false, {"a", "1"}, QStringLiteral("2026-01-02")), false},
      {R"({"settings":{"ai_bypass":null,"bypass_domains":"a"},"updated_at":null})",
       SyncedSettings(true, {}, std::nullopt), false},
      // No settings object: the panel keeps no settings, which is not "Extended Bypass on".
      {R"({"settings":[]})", std::nullopt, false},
      {R"({"settings":null,"updated_at":"2026-01-02"})", std::nullopt, false},
      {R"({"updated_at":"2026-01-02"})", std::nullopt, false},
      {"[]", std::nullopt, false},
      {R"({"updated_at":5})", std::nullopt, true},
      {"not json", std::nullopt, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.body);
    const QByteArray body = test.body;
    answer = [body](const HttpRequest&) { return answerOf(200, body); };
    const size_t mark = records().size();
    // Each case compares the whole optional, so fields and presence must both match.
    EXPECT_EQ(run(service().fetchSettings(kSubscriptionUrl)).value(), test.settings);
    // Only malformed answers are recorded. A missing or non-object settings answer is treated as
    // no settings.
    EXPECT_EQ(recordsOf("settings_fetch_failed", mark).size(), test.recorded ? 1u : 0u);
  }
}

TEST_F(SubscriptionServiceTest, SettingsFailuresBecomeNoneAndAreRecordedWithoutTheToken) {
  answer = [](const HttpRequest&) { return answerOf(500, "oops"); };
  size_t mark = records().size();
  // A 500 is a failure, which settings calls turn into an empty result instead of an error.
  EXPECT_FALSE(run(service().fetchSettings(kSubscriptionUrl)).value().has_value());
  // The status answer ends the call after its first attempt.
  EXPECT_EQ(attempts(), QStringList{"pinned:443"}) << "a status answer is not retried";
  auto failed = recordsOf("settings_fetch_failed", mark);
  ASSERT_EQ(failed.size(), 1u);
  // The message names the status and the redacted settings URL.
  EXPECT_EQ(failed[0]["message"],
            "HttpException: Settings fetch failed: HTTP 500, uri = "
            "https://panel.test/api/settings/<redacted>?");
  EXPECT_EQ(failed[0]["fields"]["error_type"], "HttpException");
  EXPECT_TRUE(logLines(mark).contains(
      QStringLiteral("settings fetch failed: HttpException: Settings fetch failed: HTTP 500, "
                     "uri = https://panel.test/api/settings/<redacted>?")));

  // A subscription URL without a token never reaches the panel.
  requests.clear();
  mark = records().size();
  // The URL has no token segment, so the settings URL cannot be formed and no request is made.
  EXPECT_FALSE(run(service().fetchSettings(QStringLiteral("https://panel.test/subs/config.json")))
                   .value()
                   .has_value());
  EXPECT_FALSE(run(service().pushSettings(QStringLiteral("https://panel.test/subs/config.json"),
                                          Json::object()))
                   .value()
                   .has_value());
  EXPECT_TRUE(requests.empty());
  // The failure record gives the reason without any part of the URL's text.
  EXPECT_EQ(recordsOf("settings_fetch_failed", mark)[0]["message"],
            "Exception: Invalid subscription URL: cannot derive user token");
  // The push records its own failure event for the same reason.
  EXPECT_EQ(recordsOf("settings_push_http_failed", mark).size(), 1u);
  // The journal never holds the token, after failures of both kinds.
  EXPECT_FALSE(journalText().contains(kToken));
}

TEST_F(SubscriptionServiceTest, PushSendsThePayloadAndAnswersUpdatedAt) {
  const Json payload = {{"ai_bypass", false}, {"bypass_domains", {"example.com"}}};
  answer = [](const HttpRequest&) { return answerOf(200, R"({"updated_at":"t1"})"); };
  // The result is the updated_at string of the answer.
  EXPECT_EQ(run(service().pushSettings(kSubscriptionUrl, payload)).value(), QStringLiteral("t1"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  // The settings path ends in the subscription's token.
  EXPECT_EQ(requests[0].url.path(), QStringLiteral("/api/settings/s3cr3tTok"));
  // The only header is the JSON content type.
  EXPECT_EQ(requests[0].headers, (HttpHeaders{{"content-type", "application/json"}}));
  // The payload is sent compact, with its keys in the order they were built.
  EXPECT_EQ(requests[0].body, R"({"ai_bypass":false,"bypass_domains":["example.com"]})");

  const struct {
    HttpResponse response;
    std::optional<QString> updatedAt;
    bool recorded;
  } cases[] = {
      {answerOf(404), std::nullopt, false},
      {answerOf(200, R"({"ok":true})"), std::nullopt, false},
      {answerOf(200, "[]"), std::nullopt, false},
      {answerOf(200, R"({"updated_at":[1]})"), std::nullopt, true},
      {answerOf(500), std::nullopt, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.response.statusCode);
    const HttpResponse response = test.response;
    answer = [response](const HttpRequest&) { return response; };
    const size_t mark = records().size();
    // Each case compares the whole optional result.
    EXPECT_EQ(run(service().pushSettings(kSubscriptionUrl, payload)).value(), test.updatedAt);
    EXPECT_EQ(recordsOf("settings_push_http_failed", mark).size(), test.recorded ? 1u : 0u);
  }
}

TEST(SubscriptionTokenTest, TokenIsTheSegmentBetweenSubsAndConfigJson) {
  const struct {
    const char* url;
    const char* token;  // or the failure
  } cases[] = {
      {"https://panel.test/subs/abc/config.json", "abc"},
      {"https://panel.test/prefix/subs/abc/config.json?x=1", "abc"},
      {"https://panel.test/subs/abc/config.json/extra", "abc"},
      {"https://panel.test/subs/a%20b/config.json", "a b"},
      {"https://panel.test/subs/config.json", "cannot derive user token"},
      {"https://panel.test/subs/abc/other.json", "cannot derive user token"},
      {"https://panel.test/api/abc/config.json", "cannot derive user token"},
      {"https://panel.test/subs/abc/config.json%0A", "cannot derive user token"},
      {"https://panel.test/subs//config.json", "empty user token"},
      {"https://panel.test/subs/config.json/config.json", "empty user token"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.url);
    QString outcome;
    try {
      // The token comes back decoded, so a%20b gives "a b".
      outcome = SubscriptionService::_extractSubscriptionToken(QString::fromLatin1(test.url));
    } catch (const Exception& error) {
      // Stripping the shared prefix leaves just the reason, so rows can be compared as a token or
      // a reason.
      outcome = error.text().remove(QStringLiteral("Exception: Invalid subscription URL: "));
    }
    EXPECT_EQ(outcome, QString::fromLatin1(test.token));
  }
  // An escaped character in the token stays escaped in the settings URL.
  EXPECT_EQ(SubscriptionService::_settingsUrl(
                QStringLiteral("https://panel.test/subs/a%2Fb/config.json#f"))
                .toString(QUrl::FullyEncoded),
            QStringLiteral("https://panel.test/api/settings/a%2Fb#f"));
}

}  // namespace
}  // namespace kivo
