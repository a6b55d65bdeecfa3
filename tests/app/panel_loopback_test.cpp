// SubscriptionService over real TLS against the local test panel: panel.test and web.test are
// pinned to 127.0.0.1 and trusted through the test CA. Name resolution is stood in for by the
// same loopback address, and the limits are shortened so that stalls end quickly.

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>

#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/errors.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/test_panel.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kToken[] = "tokLoop42";
constexpr char kInvite[] = "INVITE-LOOP";

const QByteArray kDocument = R"({"inbounds":[{"type":"tun"}],)"
                             R"("outbounds":[{"type":"vless","tag":"proxy"}],)"
                             R"("dns":{"servers":[{"tag":"remote"}]},"route":{}})";

class PanelLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    TelemetryService::Dependencies telemetry;
    telemetry.applicationSupportDirectory = [this] { return temp.path(); };
    TelemetryService::resetForTesting(std::move(telemetry));
  }

  void TearDown() override { TelemetryService::resetForTesting({}); }

  std::unique_ptr<SubscriptionService> makeService() {
    SubscriptionService::Dependencies deps;
    deps.preferences = std::make_shared<InMemoryPreferences>();
    deps.loadCaPem = [] { return TestPanel::testCaPem(); };
    deps.pinnedAddresses =
        PinnedPanelAddresses{{QStringLiteral("panel.test"), QStringLiteral("127.0.0.1")},
                             {QStringLiteral("web.test"), QStringLiteral("127.0.0.1")}};
    deps.executor = [this](HttpRequest request) {
      sent.push_back(request);
      if (!request.dialAddress) request.dialAddress = QStringLiteral("127.0.0.1");
      request.responseTimeoutMs = qMin<qint64>(request.responseTimeoutMs, 2000);
      request.bodyTimeoutMs = qMin<qint64>(request.bodyTimeoutMs, 300);
      HttpClient client;
      return client.send(std::move(request));
    };
    return std::make_unique<SubscriptionService>(std::move(deps));
  }

  // QCoro::waitFor never returns when the task throws, so the failure is carried out by hand.
  template <typename T>
  T wait(QCoro::Task<T> task) {
    std::exception_ptr failure;
    auto run = [&]() -> QCoro::Task<std::optional<T>> {
      try {
        co_return co_await task;
      } catch (...) {
        failure = std::current_exception();
      }
      co_return std::nullopt;
    };
    std::optional<T> result = QCoro::waitFor(run());
    if (failure) std::rethrow_exception(failure);
    return *result;
  }

  template <typename T>
  QString errorOf(QCoro::Task<T> task) {
    try {
      wait(std::move(task));
    } catch (const std::exception& error) {
      return errorText(error);
    }
    return {};
  }

  QString url(const TestPanel& panel, const char* host, const QString& pathAndQuery) const {
    return QStringLiteral("https://%1:%2%3")
        .arg(QLatin1String(host))
        .arg(panel.port())
        .arg(pathAndQuery);
  }

  QString subscriptionUrl(const TestPanel& panel) const {
    return url(panel, "panel.test",
               QStringLiteral("/subs/") + kToken + QStringLiteral("/config.json"));
  }

  QString activationUrl(const TestPanel& panel) const {
    return url(panel, "web.test", QStringLiteral("/activate/") + kInvite);
  }

  QByteArray journal() const {
    QFile file(TelemetryService::instance().currentFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QTemporaryDir temp;
  std::vector<HttpRequest> sent;
};

TEST_F(PanelLoopbackTest, PinnedRequestsNameTheHostNeverTheAddress) {
  TestPanel panel;
  auto service = makeService();
  const QByteArray settingsPath = QByteArray("/api/settings/") + kToken;
  panel.route("GET", QByteArray("/subs/") + kToken + "/config.json", {200, {}, kDocument});
  panel.route(
      "GET", QByteArray("/activate/") + kInvite,
      {200, {}, R"({"subscription_url":"https://panel.test/subs/t/config.json","name":"Acme"})"});
  panel.route("GET", settingsPath,
              {200,
               {},
               R"({"settings":{"ai_bypass":false,"bypass_domains":["x.com"]},"updated_at":"t1"})"});
  panel.route("PUT", settingsPath, {200, {}, R"({"updated_at":"t2"})"});

  EXPECT_EQ(QByteArray::fromStdString(wait(service->fetchConfig(subscriptionUrl(panel))).dump()),
            kDocument);
  EXPECT_EQ(wait(service->fetchActivation(activationUrl(panel)))["name"], "Acme");
  EXPECT_EQ(wait(service->fetchSettings(subscriptionUrl(panel))),
            SyncedSettings(false, {QStringLiteral("x.com")}, QStringLiteral("t1")));
  EXPECT_EQ(wait(service->pushSettings(subscriptionUrl(panel), Json{{"ai_bypass", true}})),
            QStringLiteral("t2"));

  ASSERT_EQ(panel.requests().size(), 4);
  const QByteArray port = QByteArray::number(panel.port());
  const struct {
    QByteArray serverName;
    QByteArray method;
  } expected[] = {
      {"panel.test", "GET"}, {"web.test", "GET"}, {"panel.test", "GET"}, {"panel.test", "PUT"}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const TestPanel::Request& request = panel.requests()[i];
    EXPECT_EQ(request.serverName, expected[i].serverName);
    EXPECT_EQ(request.host, expected[i].serverName + ':' + port);
    EXPECT_EQ(request.method, expected[i].method);
  }
  EXPECT_EQ(panel.requests()[3].header("content-type"), "application/json");
  EXPECT_EQ(panel.requests()[3].body, R"({"ai_bypass":true})");
  for (const HttpRequest& request : sent) EXPECT_TRUE(request.dialAddress.has_value());
}

TEST_F(PanelLoopbackTest, StalledBodyEndsAsATimeoutThatNamesNoSecret) {
  TestPanel panel;
  auto service = makeService();
  TestPanel::Answer stalled{200, {}, QByteArray(4096, ' ')};
  stalled.behaviour = TestPanel::Behaviour::StallMidBody;
  stalled.stallAfter = 10;
  panel.routePrefix("", "/", stalled);

  // Both dial targets are tried, each ends when its body limit runs out.
  const QString expected =
      QStringLiteral(
          "TimeoutException after 0:00:00.300000: HTTP response body timed out, uri = ") +
      url(panel, "web.test", QStringLiteral("/activate/<redacted>?"));
  EXPECT_EQ(errorOf(service->fetchActivation(activationUrl(panel))), expected);
  EXPECT_EQ(panel.requests().size(), 2);

  EXPECT_FALSE(wait(service->fetchSettings(subscriptionUrl(panel))).has_value());
  EXPECT_EQ(panel.requests().size(), 4);
  // Appends run in call order: once this one is written, so are the records before it.
  auto marker = []() -> QCoro::Task<bool> {
    QCoro::Task<void> written = TelemetryService::instance().logEvent(QStringLiteral("marker"));
    co_await written;
    co_return true;
  };
  wait(marker());
  const QByteArray written = journal();
  EXPECT_TRUE(written.contains("settings_fetch_failed"));
  EXPECT_TRUE(written.contains("HTTP response body timed out"));
  EXPECT_FALSE(written.contains(kToken));
  EXPECT_FALSE(written.contains(kInvite));
}

TEST_F(PanelLoopbackTest, ClosedConnectionIsASocketErrorThatNamesNoSecret) {
  TestPanel panel;
  auto service = makeService();
  TestPanel::Answer closed;
  closed.behaviour = TestPanel::Behaviour::Close;
  panel.routePrefix("", "/", closed);
  const QString error = errorOf(service->fetchActivation(activationUrl(panel)));
  EXPECT_TRUE(error.startsWith(QStringLiteral("SocketException: "))) << error.toStdString();
  EXPECT_TRUE(error.endsWith(url(panel, "web.test", QStringLiteral("/activate/<redacted>?"))))
      << error.toStdString();
}

TEST_F(PanelLoopbackTest, RejectedCertificateIsNotRetriedThroughNameResolution) {
  TestPanel rogue(TestPanel::Certificate::Rogue);
  auto service = makeService();
  EXPECT_TRUE(errorOf(service->fetchConfig(subscriptionUrl(rogue)))
                  .startsWith(QStringLiteral("CertificateException: ")));
  EXPECT_EQ(sent.size(), 1u);
  sent.clear();
  EXPECT_EQ(errorOf(service->fetchActivation(activationUrl(rogue))),
            QStringLiteral("Exception: TLS validation failed for activation endpoint."));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(rogue.requests().isEmpty());
}

TEST_F(PanelLoopbackTest, RedirectToAnotherHostOnThePinnedPathFails) {
  TestPanel panel;
  auto service = makeService();
  panel.route("GET", QByteArray("/subs/") + kToken + "/config.json",
              TestPanel::redirect("https://evil.test:" + QByteArray::number(panel.port()) +
                                  "/subs/x/config.json"));
  EXPECT_EQ(errorOf(service->fetchConfig(subscriptionUrl(panel))),
            QStringLiteral("Bad state: Pinned panel connection changed origin"));
  EXPECT_EQ(panel.requests().size(), 1);
}

}  // namespace
}  // namespace kivo
