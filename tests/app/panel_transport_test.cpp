// The panel transport's pure parts: dial targets, port candidates, redacted addresses and
// endpoint fields, and the pinned client's origin rules against a fake executor.

#include "app/services/subscription/panel_transport.h"

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// Turns each URL back into its text form, so a candidate list compares as plain strings and a
// failed check prints readable URLs.
QStringList texts(const QList<QUrl>& urls) {
  QStringList result;
  for (const QUrl& url : urls) result << url.toString();
  return result;
}

// Pinning needs both an https scheme and a table host, with the host matched case-insensitively
// and the port ignored (WEB.test:8443 still pins). A pinned result lists the table address first,
// then a nullopt entry for a direct dial; any other URL gets only the nullopt entry.
TEST(PanelTransportTest, DialTargetsPutThePinnedAddressFirstForHttpsOnTableHosts) {
  const PinnedPanelAddresses table{{QStringLiteral("panel.test"), QStringLiteral("127.0.0.1")},
                                   {QStringLiteral("web.test"), QStringLiteral("127.0.0.1")}};
  const QList<DialTarget> pinned{QStringLiteral("127.0.0.1"), std::nullopt};
  const QList<DialTarget> direct{std::nullopt};
  EXPECT_EQ(panelDialTargets(QUrl(QStringLiteral("https://panel.test/subs/t/config.json")), table),
            pinned);
  EXPECT_EQ(panelDialTargets(QUrl(QStringLiteral("https://WEB.test:8443/activate/x")), table),
            pinned);
  EXPECT_EQ(panelDialTargets(QUrl(QStringLiteral("http://panel.test/")), table), direct);
  // The host must match exactly: panel.test.evil ends in a table host but gets no pinned address.
  EXPECT_EQ(panelDialTargets(QUrl(QStringLiteral("https://panel.test.evil/")), table), direct);
  EXPECT_EQ(panelDialTargets(QUrl(QStringLiteral("https://other.test/")), table), direct);
}

// Both entries compare equal, so the two hosts in the shipped table resolve to one address.
TEST(PanelTransportTest, DeploymentTableHoldsBothHostsAtOneAddress) {
  const PinnedPanelAddresses& table = pinnedPanelAddresses();
  ASSERT_EQ(table.size(), 2);
  EXPECT_EQ(table.first(), table.last());
}

// For https on the default port (none or an explicit 443), the URL itself comes first, then a
// :9443 copy. An input already on 9443 yields a default-port copy first. Other ports and plain
// http yield only the input. Query and fragment are carried over unchanged.
TEST(PanelTransportTest, BootstrapCandidatesTryTheStandardPortThenTheAlternate) {
  const struct {
    const char* url;
    QStringList candidates;
  } cases[] = {
      {"https://panel.test/subs/t/config.json?a=1",
       {"https://panel.test/subs/t/config.json?a=1",
        "https://panel.test:9443/subs/t/config.json?a=1"}},
      {"https://panel.test:443/x", {"https://panel.test:443/x", "https://panel.test:9443/x"}},
      {"https://panel.test:9443/x#f", {"https://panel.test/x#f", "https://panel.test:9443/x#f"}},
      {"https://panel.test:8443/x", {"https://panel.test:8443/x"}},
      {"http://panel.test/x", {"http://panel.test/x"}},
      {"http://panel.test:9443/x", {"http://panel.test:9443/x"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.url);
    EXPECT_EQ(texts(_bootstrapCandidateUris(QUrl(QString::fromLatin1(test.url)))), test.candidates);
  }
}

// A candidate is the alternate only when scheme, host, path, query and fragment all match and the
// effective port differs. An explicit :443 equals https's default, so it is not an alternate.
TEST(PanelTransportTest, AlternateCandidateDiffersOnlyInTheEffectivePort) {
  const QUrl base(QStringLiteral("https://panel.test/p?q=1#f"));
  const struct {
    const char* other;
    bool alternate;
  } cases[] = {
      {"https://panel.test:9443/p?q=1#f", true},
      {"https://panel.test:443/p?q=1#f", false},  // 443 is the default port
      {"https://panel.test/p?q=1#f", false},
      {"https://panel.test:9443/other?q=1#f", false},
      {"https://panel.test:9443/p?q=2#f", false},
      {"https://panel.test:9443/p?q=1#g", false},
      {"https://web.test:9443/p?q=1#f", false},
      {"http://panel.test:9443/p?q=1#f", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.other);
    EXPECT_EQ(_isAlternateBootstrapCandidate(base, QUrl(QString::fromLatin1(test.other))),
              test.alternate);
  }
  // The rule is about effective ports in general, not 9443: http's default 80 against 8080 also
  // counts.
  EXPECT_TRUE(_isAlternateBootstrapCandidate(QUrl(QStringLiteral("http://h/")),
                                             QUrl(QStringLiteral("http://h:8080/"))));
}

// The secret segment after subs/ (or subs/v2/), api/settings/, api/vk-turn-credentials/ and
// activate/ is replaced with <redacted>. The query is dropped but a bare "?" is always appended,
// the fragment is kept, and user info is removed. Other paths pass through.
TEST(PanelTransportTest, RedactedUriHidesTokensInviteCodesAndTheQuery) {
  const struct {
    const char* url;
    const char* redacted;
  } cases[] = {
      {"https://panel.test/subs/tok123/config.json?key=abc",
       "https://panel.test/subs/<redacted>/config.json?"},
      {"https://panel.test:9443/subs/v2/tok123/config.json#frag",
       "https://panel.test:9443/subs/v2/<redacted>/config.json?#frag"},
      {"https://panel.test/api/settings/tok123", "https://panel.test/api/settings/<redacted>?"},
      {"https://panel.test/api/vk-turn-credentials/tok123?x=1",
       "https://panel.test/api/vk-turn-credentials/<redacted>?"},
      // The invite code is as secret as the token it is traded for.
      {"https://web.test/activate/INVITE-42", "https://web.test/activate/<redacted>?"},
      // A user name is dropped with the password: either may be a credential.
      {"https://user:pw@panel.test/other/path", "https://panel.test/other/path?"},
      {"https://member@panel.test:9443/subs/tok123/config.json",
       "https://panel.test:9443/subs/<redacted>/config.json?"},
      {"http://panel.test/", "http://panel.test/?"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.url);
    EXPECT_EQ(_redactUri(QUrl(QString::fromLatin1(test.url))), QString::fromLatin1(test.redacted));
  }
}

// With no prefix argument the keys use "target_". The port is the effective one (443 for https, 80
// for http). Comparing dump() output with ordered_json also checks key order.
TEST(PanelTransportTest, EndpointFieldsNameSchemeHostPortAndPathClass) {
  EXPECT_EQ(_endpointFields(QUrl(QStringLiteral("https://panel.test/subs/t/config.json"))).dump(),
            Json({{"target_scheme", "https"},
                  {"target_host", "panel.test"},
                  {"target_port", 443},
                  {"target_path_class", "subscription"}})
                .dump());
  EXPECT_EQ(_endpointFields(QUrl(QStringLiteral("https://web.test:9443/activate/c")),
                            QStringLiteral("alternate"))
                .dump(),
            Json({{"alternate_scheme", "https"},
                  {"alternate_host", "web.test"},
                  {"alternate_port", 9443},
                  {"alternate_path_class", "activation"}})
                .dump());
  EXPECT_EQ(
      _endpointFields(QUrl(QStringLiteral("http://panel.test/api/settings/t")))["target_port"], 80);
  // Only subscription and activation paths get their own class; api/settings falls to "other" even
  // though its segment is redacted.
  EXPECT_EQ(_pathClass(QStringLiteral("/api/settings/t")), QStringLiteral("other"));
}

// Each listed exception type maps to its own kind. Anything else falls to "other", as
// HttpException and std::runtime_error both show.
TEST(PanelTransportTest, FailuresAreClassifiedByType) {
  const std::pair<std::exception_ptr, PanelFailure> cases[] = {
      {std::make_exception_ptr(CertificateException(QStringLiteral("x"))),
       PanelFailure::certificate},
      {std::make_exception_ptr(HandshakeException(QStringLiteral("x"))), PanelFailure::handshake},
      {std::make_exception_ptr(TlsException(QStringLiteral("x"))), PanelFailure::tls},
      {std::make_exception_ptr(SocketException(QStringLiteral("x"))), PanelFailure::socket},
      {std::make_exception_ptr(TimeoutException(5, QStringLiteral("x"))), PanelFailure::timeout},
      {std::make_exception_ptr(OSError(QStringLiteral("x"))), PanelFailure::os},
      {std::make_exception_ptr(HttpException(QStringLiteral("x"))), PanelFailure::other},
      {std::make_exception_ptr(std::runtime_error("x")), PanelFailure::other},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(classifyPanelFailure(error), kind);
}

// A pinned client in front of an executor that records each request and answers `answer`.
class PinnedClientTest : public ::testing::Test {
 protected:
  // Logs the request before answering, so tests can inspect what reached the executor; the reply
  // is whatever answer holds when the coroutine runs.
  static QCoro::Task<HttpResponse> exchange(PinnedClientTest* self, HttpRequest request) {
    self->sent.push_back(request);
    co_return self->answer;
  }

  PanelClient client(DialTarget dial = QStringLiteral("127.0.0.1")) {
    return PanelClient([this](HttpRequest request) { return exchange(this, std::move(request)); },
                       QUrl(QStringLiteral("https://panel.test/subs/tok/config.json")),
                       QByteArray("CA-PEM"), std::move(dial));
  }

  static HttpRequest get(const QString& url) {
    HttpRequest request;
    request.url = QUrl(url);
    return request;
  }

  // Runs the send to completion on the manual scheduler and returns its response.
  HttpResponse send(const PanelClient& panelClient, const QString& url) {
    return runTask(scheduler, panelClient.send(get(url)));
  }

  // Drives every coroutine these tests start; nothing runs until the scheduler is pumped.
  ManualScheduler scheduler;
  // Shared reply for every request; tests set it before sending.
  HttpResponse answer;
  // Requests in the order the executor received them; empty means nothing was sent.
  std::vector<HttpRequest> sent;
};

// The request keeps host panel.test in its URL while dialAddress carries the pinned IP. The CA
// bytes and connect timeout come from the client, and redactedUrl drops the x=1 query.
TEST_F(PinnedClientTest, PinnedRequestDialsTheAddressWithTrustAndARedactedUri) {
  answer.statusCode = 200;
  EXPECT_EQ(
      send(client(), QStringLiteral("https://panel.test/subs/tok/config.json?x=1")).statusCode,
      200);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dialAddress, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(sent[0].url.host(), QStringLiteral("panel.test"));
  EXPECT_EQ(sent[0].extraCaPem, QByteArray("CA-PEM"));
  EXPECT_EQ(sent[0].connectTimeoutMs, PanelClient::kConnectTimeoutMs);
  EXPECT_EQ(sent[0].redactedUrl, QStringLiteral("https://panel.test/subs/<redacted>/config.json?"));

  // Cleared so the next check sees only the unpinned client's request.
  sent.clear();
  send(client(std::nullopt), QStringLiteral("https://panel.test/subs/tok/config.json"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].dialAddress.has_value());
}

// A foreign host or plain http is rejected before the executor is called, which sent.empty() below
// confirms.
TEST_F(PinnedClientTest, NothingLeavesTheHostOnThePinnedPath) {
  const QString changed = QStringLiteral("Bad state: Pinned panel connection changed origin");
  // A request for another host or scheme never reaches the pinned address.
  for (const char* url : {"https://evil.test/subs/tok/config.json", "http://panel.test/"}) {
    SCOPED_TRACE(url);
    auto observer = observeTask(client().send(get(QString::fromLatin1(url))));
    driveUntilDone(scheduler, observer);
    EXPECT_EQ(observer.errorText(), changed);
  }
  EXPECT_TRUE(sent.empty());

  // A redirect is never followed; one that would leave the host fails the request.
  const struct {
    const char* location;
    bool leaves;
  } redirects[] = {
      {"https://evil.test/subs/tok/config.json", true},
      {"http://panel.test/subs/tok/config.json", true},
      {"//evil.test/x", true},
      {"/subs/tok/other.json", false},
      {"https://panel.test:9443/x", false},
  };
  for (const auto& redirect : redirects) {
    SCOPED_TRACE(redirect.location);
    // The reply is replaced each iteration: status 302, one Location header, empty body.
    answer = HttpResponse{302, {{"Location", redirect.location}}, {}};
    auto observer =
        observeTask(client().send(get(QStringLiteral("https://panel.test/subs/t/c.json"))));
    driveUntilDone(scheduler, observer);
    if (redirect.leaves) {
      EXPECT_EQ(observer.errorText(), changed);
    } else {
      EXPECT_EQ(observer.value().statusCode, 302);
    }
    // Without pinning the answer is only an answer.
    auto direct = observeTask(
        client(std::nullopt).send(get(QStringLiteral("https://panel.test/subs/t/c.json"))));
    driveUntilDone(scheduler, direct);
    EXPECT_EQ(direct.value().statusCode, 302);
  }
}

// The HTTPS check happens at call time: connectPinnedHttps throws before returning a task, so
// ADD_FAILURE is reached only if no exception is thrown. The empty log shows the executor was
// never called.
TEST_F(PinnedClientTest, PinnedConnectionsRequireHttps) {
  const HttpExecutor executor = [this](HttpRequest request) {
    return exchange(this, std::move(request));
  };
  HttpRequest request;
  request.url = QUrl(QStringLiteral("http://panel.test/"));
  try {
    auto task = connectPinnedHttps(executor, request, QStringLiteral("127.0.0.1"), {});
    ADD_FAILURE() << "a plain-HTTP request was sent to the pinned address";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.text(),
              QStringLiteral("Invalid argument(s): Pinned panel connections require HTTPS"));
  }
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace kivo
