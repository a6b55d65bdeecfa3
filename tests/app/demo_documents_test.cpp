// The demo panel's account must work in the real app: its documents pass the subscription checks
// and the engine-configuration builders with default settings, and the panel answers the app's
// requests (activation, both documents, settings) over real TLS.

#include "tests/support/demo_documents.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QTemporaryDir>
#include <QUrl>
#include <fstream>

#include "app/services/deployment.h"
#include "app/services/egress_probe.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/subscription/subscription_validation.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/services/update/app_update.h"
#include "app/state/catalog/connection_methods.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/engine_config/config_checks.h"
#include "app/state/engine_config/singbox_config.h"
#include "app/state/engine_config/xray_config.h"
#include "engine/errors.h"
#include "engine/plugins/package_info.h"
#include "tests/support/demo_panel/demo_panel.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/test_panel.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

const QStringList kServerIds{QStringLiteral("nl-amsterdam"), QStringLiteral("de-frankfurt")};

TEST(DemoDocuments, BothListTheTwoServersAndBothMethods) {
  for (const Json& document : {demo::subscriptionDocument(), demo::xhttpSubscriptionDocument()}) {
    const catalog::ParsedServers parsed =
        catalog::_parseServersFromConfig(document, QStringLiteral("select"));
    ASSERT_TRUE(parsed.servers.has_value());
    QStringList ids;
    for (const Server& server : *parsed.servers) ids << server.id;
    EXPECT_EQ(ids, kServerIds);
    EXPECT_EQ(catalog::_normalizeAvailableMethods(document.at("available_methods"), false),
              (QStringList{QStringLiteral("direct"), QStringLiteral("xhttp")}));
  }
}

TEST(DemoDocuments, FirstVersionBuildsTheDirectConfigurationForEveryServer) {
  const Json document = demo::subscriptionDocument();
  ASSERT_NO_THROW(_validateConfig(document));
  for (const QString& id : kServerIds) {
    SCOPED_TRACE(id.toStdString());
    engine_config::RoutingInputs inputs;
    inputs.selectedServerId = id.toStdString();
    const engine_config::SingboxPatchResult patched =
        engine_config::_applySettings(document, inputs);
    EXPECT_FALSE(patched.fallbackServerId.has_value()) << "the selector does not list the server";
    EXPECT_EQ(patched.selectedServerId, id.toStdString());
    EXPECT_NO_THROW(engine_config::_validatePatchedConfig(patched.config, patched.selectorTag));
  }
}

TEST(DemoDocuments, SecondVersionBuildsTheXrayConfigurationForEveryServer) {
  const Json document = demo::xhttpSubscriptionDocument();
  ASSERT_NO_THROW(_validateConfig(document));
  ASSERT_NO_THROW(_validateXhttpV2Config(document));
  for (const QString& id : kServerIds) {
    SCOPED_TRACE(id.toStdString());
    const std::string tag = engine_config::_xhttpOutboundTag(document, id.toStdString());
    const engine_config::XrayBuildResult built =
        engine_config::_buildXhttpRuntimeConfig(document, tag, engine_config::RoutingInputs{});
    EXPECT_EQ(built.config["routing"]["rules"].back()["outboundTag"], tag);
  }
}

TEST(DemoDocuments, AddressesCarryTheTokenWhereTheAppLooksForIt) {
  EXPECT_EQ(SubscriptionService::_extractSubscriptionToken(demo::subscriptionUrl()),
            QLatin1String(demo::kSubscriptionToken));
  QString derived = demo::subscriptionUrl();
  derived.replace(QStringLiteral("/subs/"), QStringLiteral("/subs/v2/"));
  EXPECT_EQ(demo::xhttpSubscriptionUrl(), derived);
}

// The demo panel's routes on an ephemeral-port panel, reached the way the app reaches it: the
// host names pinned to 127.0.0.1 and trusted through the test CA.
class DemoPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    TelemetryService::Dependencies telemetry;
    telemetry.applicationSupportDirectory = [this] { return temp.path(); };
    TelemetryService::resetForTesting(std::move(telemetry));

    SubscriptionService::Dependencies deps;
    deps.preferences = std::make_shared<InMemoryPreferences>();
    deps.loadCaPem = [] { return TestPanel::testCaPem(); };
    deps.pinnedAddresses =
        PinnedPanelAddresses{{QStringLiteral("panel.test"), QStringLiteral("127.0.0.1")},
                             {QStringLiteral("web.test"), QStringLiteral("127.0.0.1")}};
    deps.executor = [](HttpRequest request) {
      request.responseTimeoutMs = qMin<qint64>(request.responseTimeoutMs, 5000);
      request.bodyTimeoutMs = qMin<qint64>(request.bodyTimeoutMs, 5000);
      HttpClient client;
      return client.send(std::move(request));
    };
    service = std::make_unique<SubscriptionService>(std::move(deps));
  }

  void TearDown() override { TelemetryService::resetForTesting({}); }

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

  // `url` (on the default port) moved to the panel's ephemeral port.
  QString onPanel(QString url) const {
    QUrl moved(url);
    moved.setPort(panel.port());
    return moved.toString();
  }

  QString activationUrl(const char* code) const {
    return QStringLiteral("https://web.test:%1/activate/%2").arg(panel.port()).arg(code);
  }

  QTemporaryDir temp;
  TestPanel panel;
  QStringList log;
  demo::DemoPanel routes{panel, Scheduler::main(), [this](const QString& line) { log << line; }};
  std::unique_ptr<SubscriptionService> service;
};

TEST_F(DemoPanelTest, ActivatesOnlyTheDemoCode) {
  const Json answer = wait(service->fetchActivation(activationUrl(demo::kInviteCode)));
  EXPECT_EQ(answer, (Json{{"subscription_url", demo::subscriptionUrl().toStdString()},
                          {"name", demo::kMemberName}}));

  try {
    wait(service->fetchActivation(activationUrl("5E0C7D1F")));
    ADD_FAILURE() << "another code was accepted";
  } catch (const std::exception& error) {
    EXPECT_EQ(errorText(error), QStringLiteral("Exception: Invalid activation code"));
  }
}

TEST_F(DemoPanelTest, ServesBothDocumentsThroughTheSubscriptionChecks) {
  EXPECT_EQ(wait(service->fetchConfig(onPanel(demo::subscriptionUrl()))),
            demo::subscriptionDocument());
  EXPECT_EQ(wait(service->fetchConfig(onPanel(demo::xhttpSubscriptionUrl()))),
            demo::xhttpSubscriptionDocument());
  // The log names each request but never the member's token.
  ASSERT_EQ(log.size(), 2);
  EXPECT_TRUE(log[0].contains(QStringLiteral("GET /subs/<token>/config.json -> 200")))
      << log[0].toStdString();
  EXPECT_FALSE(log.join('\n').contains(QLatin1String(demo::kSubscriptionToken)));
}

TEST_F(DemoPanelTest, KeepsTheSettingsTheAppPushes) {
  const QString url = onPanel(demo::subscriptionUrl());
  EXPECT_FALSE(wait(service->fetchSettings(url)).has_value()) << "no settings before a push";

  const std::optional<QString> updatedAt = wait(service->pushSettings(
      url, Json{{"ai_bypass", false}, {"bypass_domains", Json::array({"example.com"})}}));
  ASSERT_TRUE(updatedAt.has_value());
  EXPECT_EQ(wait(service->fetchSettings(url)),
            SyncedSettings(false, {QStringLiteral("example.com")}, *updatedAt));

  // A push that names one setting leaves the other as it was.
  const std::optional<QString> later = wait(service->pushSettings(url, Json{{"ai_bypass", true}}));
  ASSERT_TRUE(later.has_value());
  EXPECT_GE(*later, *updatedAt);
  EXPECT_EQ(wait(service->fetchSettings(url)),
            SyncedSettings(true, {QStringLiteral("example.com")}, *later));
}

// The update accounts: each answers its own code, and both of its documents carry one policy that
// gives this build the state the account promises. Both must carry it: the app applies every
// document it fetches, and a document without a policy withdraws the one in force.
TEST_F(DemoPanelTest, UpdateAccountsServeTheSamePolicyInBothDocuments) {
  std::ifstream deploymentFile(KIVO_TEST_SUPPORT_DIR "/../../deployment/demo.json");
  const Json demoDeployment = Json::parse(deploymentFile);
  const qint64 build = PackageInfoPlugin::buildInfo().buildNumber.toLongLong();
  AppInstallInfo installed;
  installed.platform = QStringLiteral("macos");
  installed.build = build;
  installed.channel = AppUpdateChannel::download;
  const qint64 now = Scheduler::main().now();
  for (const demo::UpdateDemoAccount& account : demo::kUpdateAccounts) {
    SCOPED_TRACE(account.inviteCode);
    const Json answer = wait(service->fetchActivation(activationUrl(account.inviteCode)));
    EXPECT_EQ(answer["subscription_url"],
              demo::subscriptionUrl(account.subscriptionToken).toStdString());

    const Json first =
        wait(service->fetchConfig(onPanel(demo::subscriptionUrl(account.subscriptionToken))));
    const Json second =
        wait(service->fetchConfig(onPanel(demo::xhttpSubscriptionUrl(account.subscriptionToken))));
    const Json policy = first["_kivo_settings"]["app_update"];
    EXPECT_EQ(second["_kivo_settings"]["app_update"], policy);

    // The link is on the demo deployment's web host; this test build trusts its own deployment's,
    // so the host is moved there for the decision.
    const QUrl link(
        QString::fromStdString(policy["targets"]["macos/download"]["url"].get<std::string>()));
    EXPECT_EQ(link.host(), QString::fromStdString(demoDeployment["web_host"].get<std::string>()));
    Json local = policy;
    QUrl moved = link;
    moved.setHost(QString::fromLatin1(kDeploymentWebHost));
    local["targets"]["macos/download"]["url"] = moved.toString().toStdString();
    const AppUpdatePolicy parsed = AppUpdatePolicy::parse(local);
    EXPECT_TRUE(parsed.rejectedTargets.isEmpty());
    const AppUpdateDecision decision = evaluateAppUpdate(true, installed, now, parsed, now);
    EXPECT_EQ(appUpdateStateName(decision.state), QString::fromLatin1(account.state));
  }
  EXPECT_FALSE(log.join('\n').contains(QLatin1String(demo::kUpdateAccounts[0].subscriptionToken)));
}

// The demo deployment's egress probes, as the demo build sends them (system roots plus the test
// CA), answered by the probe endpoints on a panel that presents the probe certificate.
TEST(DemoProbeEndpoints, AnswerBothProbeAddressesWithinTheSuccessRule) {
  TestPanel endpoints(TestPanel::Certificate::Probe, Scheduler::main(), {0});
  QStringList log;
  demo::DemoPanel::installProbeRoutes(endpoints, [&log](const QString& line) { log << line; });
  HttpEgressProbeTransport transport(Scheduler::main(), TestPanel::testCaPem());

  QStringList failures;
  auto probe = [&](QString url) -> QCoro::Task<void> {
    try {
      co_await transport.probe(QUrl(url));
      failures << QString();
    } catch (...) {
      failures << errorText(std::current_exception());
    }
  };
  const QStringList urls = demo::probeUrls(endpoints.port());
  ASSERT_EQ(urls.size(), 2);
  for (const QString& url : urls) QCoro::waitFor(probe(url));
  QUrl elsewhere(urls[0]);
  elsewhere.setPath(QStringLiteral("/elsewhere"));
  QCoro::waitFor(probe(elsewhere.toString()));

  EXPECT_EQ(failures[0], QString());
  EXPECT_EQ(failures[1], QString());
  EXPECT_TRUE(failures[2].contains(QStringLiteral("Unexpected HTTP status 404")))
      << failures[2].toStdString();
  ASSERT_EQ(endpoints.requests().size(), 3);
  EXPECT_EQ(endpoints.requests()[1].path(), "/resolve");
  // Each probe is logged in one line, the confirmation with its query.
  ASSERT_EQ(log.size(), 3);
  EXPECT_TRUE(log[0].contains(QStringLiteral("GET / -> 200"))) << log[0].toStdString();
  EXPECT_TRUE(log[1].contains(QStringLiteral("GET /resolve?name=example.com&type=A -> 200")))
      << log[1].toStdString();
}

}  // namespace
}  // namespace kivo
